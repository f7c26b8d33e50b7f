/*
 * Checks texture headers and the transforms that work on whole textures: level sizes and offsets,
 * refusal of impossible headers, vertical flips, alpha-weighted mipmaps, and transcoding between
 * RGBA8, the 16-bit formats and PVRTC. Each test builds a Texture from a TextureHeader with
 * Texture::create, writes its bytes directly and then reads data() or level_data() after the
 * transform. Transforms report refusal by returning false, and some tests also check that a
 * refused texture keeps its bytes, format or flag.
 */
#include "texkit/texture.h"
#include "texkit/transform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace {

using texkit::PixelFormat;
using texkit::Texture;
using texkit::TextureHeader;

// PVRTC4 32 x 16 takes 32·16/2 = 256 bytes and 16 x 8 takes 64, while 8 x 4 down to 1 x 1 take 32
// each. RGBA8 5 x 3 halves, rounding down, to 2 x 1 and then 1 x 1.
TEST(TextureHeader, LevelGeometry) {
    struct {
        PixelFormat format;
        uint32_t w, h, levels;
        size_t bytes;
    } cases[] = {
        {PixelFormat::Pvrtc4, 32, 16, 6, 256 + 64 + 4 * 32}, // levels below 8 x 8 take the 8 x 8 grid
        {PixelFormat::Pvrtc2, 32, 16, 6, 128 + 32 + 4 * 32}, // and below 16 x 8 the 16 x 8 grid
        {PixelFormat::Rgba8, 5, 3, 3, 5 * 3 * 4 + 2 * 1 * 4 + 1 * 1 * 4},
        {PixelFormat::Rgb565, 8, 2, 4, (16 + 4 + 2 + 1) * 2},
        {PixelFormat::Rgba4444, 1, 1, 1, 2},
    };
    for (const auto& c : cases) {
        const TextureHeader h{c.format, c.w, c.h, c.levels};
        EXPECT_TRUE(h.valid()) << c.w << "x" << c.h;
        EXPECT_EQ(h.data_size(), c.bytes) << c.w << "x" << c.h;
        // Every chain here ends at width 1 on its last level, for example 32 → 16 → 8 → 4 → 2 → 1.
        EXPECT_EQ(h.level_width(c.levels - 1), 1u);
    }
}

// Zero sides or levels, more levels than halving allows, PVRTC sides that are not powers of two,
// and oversized sides must all fail both valid() and create().
TEST(TextureHeader, RefusesImpossibleTextures) {
    const TextureHeader bad[] = {
        {PixelFormat::Rgba8, 0, 4, 1},
        {PixelFormat::Rgba8, 4, 0, 1},
        {PixelFormat::Rgba8, 4, 4, 0},
        {PixelFormat::Rgba8, 4, 4, 4}, // 4 x 4 has three levels
        {PixelFormat::Pvrtc4, 12, 8, 1},
        {PixelFormat::Pvrtc2, 16, 24, 1},
        {PixelFormat::Rgba8, texkit::kMaxDimension * 2, 1, 1},
    };
    for (const auto& h : bad) {
        EXPECT_FALSE(h.valid()) << h.width << "x" << h.height << " levels " << h.levels;
        EXPECT_FALSE(Texture::create(h));
    }
}

// Writes the bytes 0, 1, 2, … from first_value, wrapping at 256, so that moved bytes can be
// traced. The header must be one that create accepts.
Texture rgba_texture(uint32_t w, uint32_t h, uint32_t levels, uint8_t first_value = 0) {
    auto t = Texture::create({PixelFormat::Rgba8, w, h, levels});
    std::iota(t->data().begin(), t->data().end(), first_value);
    return *t;
}

TEST(Flip, ReversesRowsOfEveryLevelAndRecordsIt) {
    Texture t = rgba_texture(2, 4, 2); // 2 x 4 then 1 x 2
    const std::vector<uint8_t> before = t.data();
    ASSERT_TRUE(texkit::flip_y(t));
    EXPECT_TRUE(t.header().flipped_y);
    // Level 0 rows are 2 pixels × 4 bytes = 8 bytes, and row y must land at row 3 − y.
    for (uint32_t y = 0; y < 4; ++y)
        EXPECT_TRUE(
            std::equal(before.begin() + y * 8, before.begin() + y * 8 + 8, t.data().begin() + (3 - y) * 8));
    // Level 1 is 1 x 2, so its two 4-byte rows swap places.
    const size_t l1 = t.header().level_offset(1);
    EXPECT_TRUE(std::equal(before.begin() + l1, before.begin() + l1 + 4, t.data().begin() + l1 + 4));
    EXPECT_TRUE(std::equal(before.begin() + l1 + 4, before.begin() + l1 + 8, t.data().begin() + l1));

    // A second flip restores the bytes and clears flipped_y, so the flag follows whether the
    // number of flips is odd.
    ASSERT_TRUE(texkit::flip_y(t));
    EXPECT_FALSE(t.header().flipped_y);
    EXPECT_EQ(t.data(), before);
}

TEST(Flip, WorksOnSixteenBitRowsAndRefusesPvrtc) {
    auto t = Texture::create({PixelFormat::Rgb565, 3, 2, 1});
    std::iota(t->data().begin(), t->data().end(), uint8_t(1));
    ASSERT_TRUE(texkit::flip_y(*t));
    // Three RGB565 pixels make 6-byte rows, so bytes 1–6 and 7–12 change places.
    EXPECT_EQ(t->data(), (std::vector<uint8_t>{7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}));

    auto p = Texture::create({PixelFormat::Pvrtc4, 8, 8, 1});
    EXPECT_FALSE(texkit::flip_y(*p));
    EXPECT_FALSE(p->header().flipped_y);
}

TEST(MipMaps, BoxFilterWeightsColoursByAlpha) {
    auto t = Texture::create({PixelFormat::Rgba8, 4, 2, 1});
    const uint8_t px[8][4] = {
        // left 2 x 2: one opaque red pixel among transparent blue ones
        {255, 0, 0, 255}, {0, 0, 255, 0}, {10, 20, 30, 40},    {50, 60, 70, 80},     // row 0
        {0, 0, 255, 0},   {0, 0, 255, 0}, {90, 100, 110, 120}, {130, 140, 150, 160}, // row 1
    };
    std::memcpy(t->data().data(), px, sizeof px);
    ASSERT_TRUE(texkit::generate_mipmaps(*t));
    ASSERT_EQ(t->header().levels, 3u); // 4x2, 2x1, 1x1
    const uint8_t* l1 = t->level_data(1);
    // Only the red pixel has any alpha, so it alone sets the colour; alpha averages (255 + 0 + 0 +
    // 0) / 4 = 63.75, which rounds to 64.
    EXPECT_EQ(std::vector<uint8_t>(l1, l1 + 4), (std::vector<uint8_t>{255, 0, 0, 64}));
    // right 2 x 2: colours weighted by alpha 40, 80, 120, 160 (sum 400)
    const auto weighted = [](int a, int b, int c, int d) {
        // Adding 200, half of 400, rounds to nearest: for red, 36200 / 400 gives 90.
        return (a * 40 + b * 80 + c * 120 + d * 160 + 200) / 400;
    };
    EXPECT_EQ(l1[4], weighted(10, 50, 90, 130));
    EXPECT_EQ(l1[5], weighted(20, 60, 100, 140));
    // Alpha is the plain mean here: (40 + 80 + 120 + 160) / 4 = 100.
    EXPECT_EQ(l1[7], 100);
}

TEST(MipMaps, ChainLengthAndOddSides) {
    Texture t = rgba_texture(8, 2, 1);
    ASSERT_TRUE(texkit::generate_mipmaps(t));
    EXPECT_EQ(t.header().levels, 4u); // 8x2, 4x1, 2x1, 1x1
    Texture capped = rgba_texture(8, 2, 1);
    ASSERT_TRUE(texkit::generate_mipmaps(capped, 2));
    EXPECT_EQ(capped.header().levels, 2u);
    // The capped texture's two levels must match the full chain's first two levels byte for byte.
    EXPECT_TRUE(std::equal(capped.data().begin(), capped.data().end(), t.data().begin()));

    // 3 x 3 -> 1 x 1 takes all nine pixels.
    auto odd = Texture::create({PixelFormat::Rgba8, 3, 3, 1});
    for (int i = 0; i < 9; ++i)
        odd->data()[i * 4] = uint8_t(i * 10), odd->data()[i * 4 + 3] = 255;
    ASSERT_TRUE(texkit::generate_mipmaps(*odd));
    ASSERT_EQ(odd->header().levels, 2u);
    // The red values 0 to 80 in steps of 10, all opaque, average 360 / 9 = 40.
    EXPECT_EQ(odd->level_data(1)[0], 40);

    auto packed = Texture::create({PixelFormat::Rgba4444, 4, 4, 1});
    EXPECT_FALSE(texkit::generate_mipmaps(*packed));
}

TEST(Transcode, SixteenBitWordLayoutAndRounding) {
    struct {
        PixelFormat format;
        uint8_t rgba[4];
        uint16_t word;
        uint8_t back[4];
    } cases[] = {
        {PixelFormat::Rgb565, {255, 0, 0, 255}, 0xF800, {255, 0, 0, 255}},
        {PixelFormat::Rgb565, {0, 255, 0, 7}, 0x07E0, {0, 255, 0, 255}},
        {PixelFormat::Rgb565, {0, 0, 255, 0}, 0x001F, {0, 0, 255, 255}},
        {PixelFormat::Rgb565, {132, 130, 4, 255}, 0x8400 | 32 << 5 | 0, {132, 130, 0, 255}},
        {PixelFormat::Rgba4444, {0x11, 0x22, 0xEE, 0x80}, 0x12E8, {0x11, 0x22, 0xEE, 0x88}},
        {PixelFormat::Rgba4444, {8, 9, 255, 0}, 0x01F0, {0, 0x11, 255, 0}},
        {PixelFormat::Rgba5551, {255, 255, 255, 128}, 0xFFFF, {255, 255, 255, 255}},
        {PixelFormat::Rgba5551, {255, 0, 0, 127}, 0xF800, {255, 0, 0, 0}},
        {PixelFormat::Rgba5551, {0, 8, 0, 255}, 1 << 6 | 1, {0, 8, 0, 255}},
    };
    for (const auto& c : cases) {
        auto t = Texture::create({PixelFormat::Rgba8, 1, 1, 1});
        std::memcpy(t->data().data(), c.rgba, 4);
        ASSERT_TRUE(texkit::transcode(*t, c.format));
        ASSERT_EQ(t->data().size(), 2u);
        // Words are stored low byte first. In the RGB565 case 132, 130, 4, red 132·31/255 ≈ 16.04
        // becomes 16, green 130·63/255 ≈ 32.1 becomes 32, and blue 4·31/255 ≈ 0.49 becomes 0.
        EXPECT_EQ(t->data()[0] | t->data()[1] << 8, c.word) << std::hex << c.word;
        // On the way back, RGB565 gives alpha 255, and RGBA5551's single alpha bit falls between
        // 127 and 128.
        ASSERT_TRUE(texkit::transcode(*t, PixelFormat::Rgba8));
        EXPECT_EQ(t->data(), std::vector<uint8_t>(c.back, c.back + 4)) << std::hex << c.word;
    }
}

TEST(Transcode, PvrtcChainRoundTripAndRefusal) {
    auto t = Texture::create({PixelFormat::Rgba8, 32, 16, 6});
    for (size_t i = 0; i < t->data().size(); i += 4)
        t->data()[i] = 200, t->data()[i + 1] = 40, t->data()[i + 2] = 90, t->data()[i + 3] = 255;
    const std::vector<uint8_t> source = t->data();
    // Each PVRTC format encodes all six levels of the flat chain, and every byte must come back
    // within 8 of the source.
    for (PixelFormat f : {PixelFormat::Pvrtc4, PixelFormat::Pvrtc2}) {
        Texture c = *t;
        ASSERT_TRUE(texkit::transcode(c, f));
        EXPECT_EQ(c.data().size(), c.header().data_size());
        ASSERT_TRUE(texkit::transcode(c, PixelFormat::Rgb565)); // through RGBA8
        ASSERT_TRUE(texkit::transcode(c, PixelFormat::Rgba8));
        ASSERT_EQ(c.data().size(), source.size());
        for (size_t i = 0; i < source.size(); ++i)
            ASSERT_NEAR(c.data()[i], source[i], 8) << i;
    }

    Texture npot = rgba_texture(24, 8, 1);
    const std::vector<uint8_t> before = npot.data();
    // 24 is not a power of two, so PVRTC4 is refused, and the format and bytes stay as they were.
    EXPECT_FALSE(texkit::transcode(npot, PixelFormat::Pvrtc4));
    EXPECT_EQ(npot.header().format, PixelFormat::Rgba8);
    EXPECT_EQ(npot.data(), before);
}

} // namespace
