/*
 * Round-trips the kit's textures through its PVR writers (version 3 and legacy) and loader, then
 * pins the exact header words each writer emits. It also feeds the loader altered and truncated
 * files, which it must refuse. It checks ETC textures against the ETC kit's own decoder and a
 * stored PVRTC4 MIP chain against reference PNGs. Every texture comes from `sample`, so equal data
 * after a round trip proves that bytes were neither moved nor dropped.
 */
#include "test_support.h"
#include "texkit/byte_order.h"
#include "texkit/pvr_file.h"
#include "texkit/transform.h"
#include "texkit_test_util.h"

#include "etckit/etc.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using texkit::PixelFormat;
using texkit::Texture;

// Reads the little-endian word at byte offset `at`; nothing is bounds-checked, so `at + 4` must
// lie within `d`.
uint32_t le32(const std::vector<uint8_t>& d, size_t at) {
    return texkit::load_le32(d.data() + at);
}
// Overwrites one header word in place so that a test can alter a single field of an otherwise
// valid file.
void set_le32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    texkit::store_le32(d.data() + at, v);
}

// Fills the data with 7, 8, 9, … wrapping at 256, so no two neighbouring bytes are equal and a
// shift or a lost level shows up as a mismatch.
Texture sample(PixelFormat format, uint32_t w, uint32_t h, uint32_t levels, bool flipped) {
    auto t = Texture::create({format, w, h, levels, flipped});
    std::iota(t->data().begin(), t->data().end(), uint8_t(7));
    return *t;
}

// Every format that both containers can carry; ETC is tested apart because the legacy container
// has no type for most of it.
constexpr PixelFormat kAllFormats[] = {PixelFormat::Rgba8,    PixelFormat::Pvrtc2,   PixelFormat::Pvrtc4,
                                       PixelFormat::Rgba4444, PixelFormat::Rgba5551, PixelFormat::Rgb565};

// Whatever is saved loads back as the same texture: format, size, levels, orientation and data.
TEST(PvrFile, SaveThenLoadGivesTheSameTexture) {
    // Loops over 6 formats × 2 containers × 2 orientations × 3 level counts, 72 files in all.
    for (PixelFormat f : kAllFormats)
        for (bool legacy : {false, true})
            for (bool flipped : {false, true})
                for (uint32_t levels : {1u, 3u, 6u}) {
                    SCOPED_TRACE(testing::Message() << "format " << int(f) << (legacy ? " legacy" : " v3")
                                                    << (flipped ? " flipped" : "") << " levels " << levels);
                    const Texture t = sample(f, 32, 16, levels, flipped);
                    const auto file = legacy ? texkit::save_pvr_legacy(t) : texkit::save_pvr3(t);
                    // Both headers are 52 bytes; only version 3 adds the 15-byte orientation block
                    // (12-byte block header plus 3 data bytes), while legacy marks the orientation
                    // with a flag. For example, Rgba8 32×16 with one level, flipped, in version 3:
                    // 52 + 15 + 2048 = 2115.
                    EXPECT_EQ(file.size(), 52 + (flipped && !legacy ? 15 : 0) + t.data().size());
                    const auto back = texkit::load_pvr(file.data(), file.size());
                    ASSERT_TRUE(back);
                    EXPECT_EQ(back->header().format, f);
                    EXPECT_EQ(back->header().width, 32u);
                    EXPECT_EQ(back->header().height, 16u);
                    EXPECT_EQ(back->header().levels, levels);
                    EXPECT_EQ(back->header().flipped_y, flipped);
                    EXPECT_EQ(back->data(), t.data());
                }
}

// ETC textures: whole 4 x 4 blocks per level, loaded back and decoded by the ETC kit's decoders; only ETC1
// has a legacy pixel type.
TEST(PvrFile, EtcTexturesLoadAndDecode) {
    struct Case {
        PixelFormat format;
        etckit::Format etc;
        // ETC1, ETC2 RGB and ETC2 RGB A1 blocks are 8 bytes and ETC2 RGBA blocks are 16: 6 × 8 =
        // 48 and 6 × 16 = 96.
        size_t level0_bytes; // 10 x 6 pixels: 3 x 2 blocks
    };
    for (const Case& c : {Case{PixelFormat::Etc1, etckit::Format::Etc1, 48}, Case{PixelFormat::Etc2Rgb, etckit::Format::Etc2Rgb, 48},
                          Case{PixelFormat::Etc2Rgba, etckit::Format::Etc2Rgba, 96},
                          Case{PixelFormat::Etc2RgbA1, etckit::Format::Etc2RgbA1, 48}}) {
        const Texture t = sample(c.format, 10, 6, 2, false);
        EXPECT_EQ(t.header().level_size(0), c.level0_bytes);
        EXPECT_EQ(t.header().level_size(1), 2 * etckit::block_bytes(c.etc)); // 5 x 3: 2 x 1 blocks
        for (bool legacy : {false, true}) {
            const auto file = legacy ? texkit::save_pvr_legacy(t) : texkit::save_pvr3(t);
            // The legacy writer signals an unsupported format by returning an empty vector rather
            // than a partial file.
            if (legacy && c.format != PixelFormat::Etc1) {
                EXPECT_TRUE(file.empty());
                continue;
            }
            auto back = texkit::load_pvr(file.data(), file.size());
            ASSERT_TRUE(back);
            EXPECT_EQ(back->header().format, c.format);
            EXPECT_EQ(back->data(), t.data());
            // `transcode` rewrites `back` in place as RGBA8, so `level_data(0)` now points at 10 ×
            // 6 × 4 decoded bytes.
            ASSERT_TRUE(texkit::transcode(*back, PixelFormat::Rgba8));
            std::vector<uint8_t> expected(10 * 6 * 4);
            ASSERT_TRUE(etckit::decode_image(c.etc, t.level_data(0), c.level0_bytes, 10, 6, expected.data()));
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), back->level_data(0)));
        }
        // The kit decodes ETC but does not code it (the ETC kit's compressors do, with their settings).
        Texture rgba = sample(PixelFormat::Rgba8, 8, 8, 1, false);
        // Both calls must fail without encoding: there is no ETC encoder here, and flipping would
        // need re-encoding the blocks.
        EXPECT_FALSE(texkit::transcode(rgba, c.format));
        Texture etc = sample(c.format, 8, 8, 1, false);
        EXPECT_FALSE(texkit::flip_y(etc));
    }
}

// Words in order are: version, flags, the pixel format (low, then high), colour space, channel
// type, height, width, depth, surfaces, faces, levels and metadata size. So 32 is the height and
// 64 the width.
TEST(PvrFile, Version3HeaderFields) {
    const auto file = texkit::save_pvr3(sample(PixelFormat::Pvrtc4, 64, 32, 2, true));
    const uint32_t expected[13] = {0x03525650, 0, 3, 0, 0, 0, 32, 64, 1, 1, 1, 2, 15};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(le32(file, size_t(i) * 4), expected[i]) << "word " << i;
    // Orientation block: "PVR" 3, key 3, three data bytes, the vertical axis pointing up.
    EXPECT_EQ(le32(file, 52), 0x03525650u);
    EXPECT_EQ(le32(file, 56), 3u);
    EXPECT_EQ(le32(file, 60), 3u);
    EXPECT_EQ(file[64], 0);
    EXPECT_EQ(file[65], 2);
    EXPECT_EQ(file[66], 0);

    const auto rgba = texkit::save_pvr3(sample(PixelFormat::Rgba8, 4, 4, 1, false));
    // For uncompressed data, the low pixel-format word names the channels in order and the high
    // word (offset 12) gives each channel's bit count.
    EXPECT_EQ(le32(rgba, 8), uint32_t('r' | 'g' << 8 | 'b' << 16 | 'a' << 24));
    EXPECT_EQ(le32(rgba, 12), 0x08080808u);
    // Without a flip there is no orientation block, so the metadata size is 0 and the data follows
    // at 52: 52 + 4 × 4 × 4 = 116.
    EXPECT_EQ(le32(rgba, 48), 0u);
    EXPECT_EQ(rgba.size(), 52u + 64);

    // PVRTC labelled as opaque (formats 0 and 2) holds the same data.
    for (auto [saved, opaque] : {std::pair{PixelFormat::Pvrtc2, 0u}, std::pair{PixelFormat::Pvrtc4, 2u}}) {
        auto labelled = texkit::save_pvr3(sample(saved, 16, 16, 1, false));
        // Only the pixel-format word is changed; the loader must map both labels back to the same
        // kit format.
        set_le32(labelled, 8, opaque);
        const auto back = texkit::load_pvr(labelled.data(), labelled.size());
        ASSERT_TRUE(back) << opaque;
        EXPECT_EQ(back->header().format, saved);
    }
}

TEST(PvrFile, LegacyHeaderFields) {
    struct {
        PixelFormat format;
        uint32_t levels;
        bool flipped;
        // `flags` is the whole expected flags word; its low byte is the legacy pixel type.
        uint32_t flags, bpp;
    } cases[] = {
        {PixelFormat::Pvrtc4, 1, false, 0x19 | 0x8000, 4},
        {PixelFormat::Pvrtc2, 3, true, 0x18 | 0x8000 | 0x100 | 0x10000, 2},
        {PixelFormat::Rgb565, 2, false, 0x13 | 0x100, 16},
        {PixelFormat::Rgba4444, 1, true, 0x10 | 0x8000 | 0x10000, 16},
    };
    for (const auto& c : cases) {
        const Texture t = sample(c.format, 16, 16, c.levels, c.flipped);
        const auto file = texkit::save_pvr_legacy(t);
        EXPECT_EQ(le32(file, 0), 52u);
        EXPECT_EQ(le32(file, 4), 16u);
        EXPECT_EQ(le32(file, 8), 16u);
        // The legacy MIP-count word excludes the top level, so one level is written as 0.
        EXPECT_EQ(le32(file, 12), c.levels - 1);
        EXPECT_EQ(le32(file, 16), c.flags);
        EXPECT_EQ(le32(file, 20), t.data().size());
        EXPECT_EQ(le32(file, 24), c.bpp);
        EXPECT_EQ(le32(file, 44), 0x21525650u);
        EXPECT_EQ(le32(file, 48), 1u);
    }
}

// Files that count all levels in the MIP-count word (as the texture library's own legacy files do) load
// with the levels their data-size word covers.
TEST(PvrFile, LegacyMipCountIncludingTheTopLevel) {
    const Texture t = sample(PixelFormat::Pvrtc4, 64, 64, 3, false);
    auto file = texkit::save_pvr_legacy(t);
    // Overwrites the MIP count to count all three levels. The data-size word still says 2688 bytes
    // (2048 + 512 + 128 for 64, 32 and 16 pixels square), so the loader keeps three levels.
    set_le32(file, 12, 3);
    const auto back = texkit::load_pvr(file.data(), file.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->header().levels, 3u);
    EXPECT_EQ(back->data(), t.data());

    // Without a data-size word the MIP-count word is all there is, and the data is one level short.
    set_le32(file, 20, 0);
    EXPECT_FALSE(texkit::load_pvr(file.data(), file.size()));
}

// Data shorter than the header implies is refused, at every length.
TEST(PvrFile, RefusesShortData) {
    for (bool legacy : {false, true}) {
        const Texture t = sample(PixelFormat::Pvrtc4, 16, 16, 2, true);
        const auto file = legacy ? texkit::save_pvr_legacy(t) : texkit::save_pvr3(t);
        // Tries every prefix from empty up to one byte short. This covers a cut inside the header,
        // inside the version 3 orientation block and inside either level.
        for (size_t size = 0; size < file.size(); ++size) {
            const std::vector<uint8_t> cut(file.begin(), file.begin() + ptrdiff_t(size));
            EXPECT_FALSE(texkit::load_pvr(cut.data(), cut.size())) << size << (legacy ? " legacy" : " v3");
        }
    }
}

TEST(PvrFile, RefusesHeadersItCannotDecode) {
    // Each case below changes one word in a fresh copy of one of these two files, both of which
    // load as they stand.
    const auto v3 = texkit::save_pvr3(sample(PixelFormat::Pvrtc4, 16, 16, 1, true));
    const auto legacy = texkit::save_pvr_legacy(sample(PixelFormat::Rgba8, 16, 16, 1, false));
    struct {
        const char* what;
        bool legacy;
        size_t offset;
        uint32_t value;
    } cases[] = {
        {"PVRTC II pixel format", false, 8, 5},
        {"unknown channel bits", false, 12, 0x08080807},
        {"width 0", false, 28, 0},
        {"height not a power of two", false, 24, 24},
        {"huge width", false, 28, 0x80000000},
        {"depth 2", false, 32, 2},
        {"six faces", false, 40, 6},
        {"more levels than the chain has", false, 44, 6},
        {"metadata past the end", false, 48, 0xFFFFFFF0},
        {"metadata block larger than the metadata", false, 60, 4},
        {"metadata block size overflow", false, 60, 0xFFFFFFFF},
        {"legacy pixel type 14", true, 16, 14},
        {"legacy cube map", true, 16, 0x12 | 0x1000},
        {"legacy twiddled RGBA", true, 16, 0x12 | 0x200},
        {"legacy header size past the end", true, 0, 0x7FFFFFFF},
        {"legacy two surfaces", true, 48, 2},
        {"legacy data-size word past the end", true, 20, 16 * 16 * 4 + 1},
        {"legacy data-size word below one level", true, 20, 16 * 16 * 4 - 1},
    };
    for (const auto& c : cases) {
        auto file = c.legacy ? legacy : v3;
        set_le32(file, c.offset, c.value);
        EXPECT_FALSE(texkit::load_pvr(file.data(), file.size())) << c.what;
    }
    // A null pointer is refused even with a non-zero size.
    EXPECT_FALSE(texkit::load_pvr(nullptr, 100));
    std::vector<uint8_t> zeros(200);
    EXPECT_FALSE(texkit::load_pvr(zeros.data(), zeros.size()));
}

// The golden MIP chain through the kit's loader and transcoder.
TEST(PvrFile, LoadsAndDecodesTheGoldenMipChain) {
    // The test needs the shared fixture directory, which holds both the `.pvr` file and one
    // reference PNG per level.
    BREVOK_REQUIRE_SHARED(dir, "fixtures/pvrtc4-decode");
    const auto file = testsupport::read_file(dir / "pvrtc4_32x16_mips.pvr");
    auto t = texkit::load_pvr(file.data(), file.size());
    ASSERT_TRUE(t);
    ASSERT_EQ(t->header().levels, 6u);
    ASSERT_TRUE(texkit::transcode(*t, PixelFormat::Rgba8));
    for (uint32_t level = 0; level < 6; ++level) {
        const auto ref = texkit_test::read_png_rgba(
            dir / ("pvrtc4_32x16_mips.level" + std::to_string(level) + ".ref.png"));
        ASSERT_TRUE(ref);
        const uint8_t* got = t->level_data(level);
        // The comparison runs over the reference's length, starting at the transcoded level's
        // first byte.
        EXPECT_TRUE(std::equal(ref->pixels.begin(), ref->pixels.end(), got)) << "level " << level;
    }
}

} // namespace
