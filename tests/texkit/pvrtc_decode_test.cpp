#include "test_support.h"
#include "texkit/pvr_header.h"
#include "texkit/pvrtc.h"
#include "texkit_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

namespace {

using texkit_test::read_png_rgba;

// Every golden texture, every level, must decode to its reference picture bit for bit.
TEST(PvrtcDecode, ReproducesGoldenDecodes) {
    BREVOK_REQUIRE_SHARED(dir, "fixtures/pvrtc4-decode");
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".pvr")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 20u) << "golden set incomplete";

    size_t levels_checked = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::vector<uint8_t> pvr = testsupport::read_file(file);
        const auto header = texkit::read_pvr3_header(pvr.data(), pvr.size());
        ASSERT_TRUE(header);
        ASSERT_EQ(texkit::pvr_kit_format(*header), texkit::PixelFormat::Pvrtc4);
        const auto layout = texkit::read_pvr_layout(pvr.data(), pvr.size(), *header);
        ASSERT_TRUE(layout);
        uint32_t h = header->height, w = header->width;
        const uint32_t levels = std::max(header->levels, 1u);
        size_t offset = size_t(layout->data_offset);
        const std::string stem = file.stem().string();
        for (uint32_t level = 0; level < levels; ++level) {
            SCOPED_TRACE("level " + std::to_string(level));
            const size_t bytes = texkit::pvrtc_data_size(w, h, false);
            ASSERT_GT(bytes, 0u);
            ASSERT_LE(offset + bytes, pvr.size());
            const auto ref_name =
                levels > 1 ? stem + ".level" + std::to_string(level) + ".ref.png" : stem + ".ref.png";
            const auto ref = read_png_rgba(dir / ref_name);
            ASSERT_TRUE(ref) << ref_name;
            ASSERT_EQ(ref->width, w);
            ASSERT_EQ(ref->height, h);

            std::vector<uint8_t> decoded(size_t(w) * h * 4);
            ASSERT_TRUE(texkit::decode_pvrtc(pvr.data() + offset, w, h, false, decoded.data()));
            const auto diff = std::mismatch(decoded.begin(), decoded.end(), ref->pixels.begin());
            if (diff.first != decoded.end()) {
                const size_t at = size_t(diff.first - decoded.begin());
                const size_t px = at / 4;
                FAIL() << "first difference at pixel (" << px % w << ", " << px / w << ") channel " << at % 4
                       << ": " << int(*diff.first) << " instead of " << int(*diff.second);
            }
            ++levels_checked;
            offset += bytes;
            w = std::max(w / 2, 1u);
            h = std::max(h / 2, 1u);
        }
        EXPECT_EQ(offset, pvr.size());
    }
    EXPECT_GE(levels_checked, 25u);
}

} // namespace

namespace {

// A 2 bpp texture of bx x by blocks (both powers of two, at least 2) whose blocks are given in raster
// order as (modulation word, colour word) and stored in the format's block order.
std::vector<uint8_t> make_2bpp(uint32_t blocks_x, uint32_t blocks_y,
                               const std::vector<std::pair<uint32_t, uint32_t>>& raster) {
    std::vector<uint8_t> data(raster.size() * 8);
    const uint32_t square = std::min(blocks_x, blocks_y);
    for (uint32_t by = 0; by < blocks_y; ++by)
        for (uint32_t bx = 0; bx < blocks_x; ++bx) {
            uint32_t index = 0, k = 0;
            for (; (1u << k) < square; ++k)
                index |= ((by >> k) & 1) << (2 * k) | ((bx >> k) & 1) << (2 * k + 1);
            index |= (blocks_x > blocks_y ? bx : by) >> k << (2 * k);
            const auto [mod, colour] = raster[by * blocks_x + bx];
            for (int i = 0; i < 4; ++i) {
                data[index * 8 + i] = uint8_t(mod >> (8 * i));
                data[index * 8 + 4 + i] = uint8_t(colour >> (8 * i));
            }
        }
    return data;
}

constexpr uint32_t kBlackWhite = 0xFFFF8000; // colour A opaque black, colour B opaque white

// At 2 bpp with A black and B white everywhere, a pixel shows 255 x (modulation weight) / 8. Block 0 of a
// 16 x 8 texture gets the modulation word below, the other three blocks weight 0 everywhere.
struct Mod2Case {
    const char* what;
    uint32_t mode;     // bit 0 of the colour word
    uint32_t mod_word; // of block 0
    uint32_t x, y;
    int expected;
};

void PrintTo(const Mod2Case& c, std::ostream* os) {
    *os << c.what;
}

class Pvrtc2ModulationTest : public testing::TestWithParam<Mod2Case> {};

TEST_P(Pvrtc2ModulationTest, PixelShowsItsModulation) {
    const Mod2Case& c = GetParam();
    std::vector<std::pair<uint32_t, uint32_t>> blocks(4, {0, kBlackWhite | c.mode});
    blocks[0].first = c.mod_word;
    const auto data = make_2bpp(2, 2, blocks);
    std::vector<uint8_t> rgba(16 * 8 * 4);
    ASSERT_TRUE(texkit::decode_pvrtc(data.data(), 16, 8, true, rgba.data()));
    const uint8_t* px = &rgba[(c.y * 16 + c.x) * 4];
    EXPECT_EQ(px[0], c.expected);
    EXPECT_EQ(px[1], c.expected);
    EXPECT_EQ(px[2], c.expected);
    EXPECT_EQ(px[3], 255);
}

// Stored pixels of a mode-1 block in order: row 0 x = 0,2,4,6; row 1 x = 1,3,5,7; row 2 x = 0,2,4,6 ...
// so (2,0) is value 1 (bits 2-3) and the centre (4,2) is value 10 (bits 20-21).
INSTANTIATE_TEST_SUITE_P(
    Cases, Pvrtc2ModulationTest,
    testing::Values(Mod2Case{"direct bit 3 is pixel (3,0)", 0, 1u << 3, 3, 0, 255},
                    Mod2Case{"direct bit 9 is pixel (1,1)", 0, 1u << 9, 1, 1, 255},
                    Mod2Case{"direct clear bit", 0, 1u << 9, 2, 1, 0},
                    Mod2Case{"stored value", 1, 0xCu, 2, 0, 255},
                    Mod2Case{"stored value 1 weighs 3", 1, 0x4u, 2, 0, 95},
                    Mod2Case{"both directions: (8 + 0 + 0 + 0 + 2) / 4", 1, 0xCu, 1, 0, 63},
                    Mod2Case{"both directions below", 1, 0xCu, 2, 1, 63},
                    Mod2Case{"first value has one bit (bit 1)", 1, 0x2u, 0, 0, 255},
                    Mod2Case{"horizontal only: (0 + 8 + 1) / 2", 1, 0xDu, 1, 0, 127},
                    Mod2Case{"horizontal only ignores the pixel above", 1, 0xDu, 2, 1, 0},
                    Mod2Case{"vertical only: (8 + 0 + 1) / 2", 1, 0xDu | 1u << 20, 2, 1, 127},
                    Mod2Case{"vertical only ignores the pixel left", 1, 0xDu | 1u << 20, 1, 0, 0},
                    Mod2Case{"centre value has one bit (bit 21)", 1, 0x1u | 1u << 21, 4, 2, 255},
                    Mod2Case{"centre bit 20 only selects the direction", 1, 0x1u | 1u << 20, 4, 2, 0}));

// Colours are upscaled between block centres, which at 2 bpp lie at pixel (4, 2) of each 8 x 4 block.
TEST(PvrtcDecode, TwoBppUpscalesBetweenBlockCentres) {
    // Four block columns: colour A red 0, 31, 31, 31 (5 bits); modulation 0 shows colour A.
    std::vector<std::pair<uint32_t, uint32_t>> blocks(8, {0, 0x80008000u | 31u << 10});
    blocks[0].second = blocks[4].second = 0x80008000u;
    const auto data = make_2bpp(4, 2, blocks);
    std::vector<uint8_t> rgba(32 * 8 * 4);
    ASSERT_TRUE(texkit::decode_pvrtc(data.data(), 32, 8, true, rgba.data()));
    const std::pair<uint32_t, int> expected[] = {{4, 0},   {6, 63}, {8, 127}, {12, 255},
                                                 {0, 127}, {2, 63}, {30, 191}};
    for (const auto& [x, red] : expected)
        for (uint32_t y = 0; y < 8; ++y)
            EXPECT_EQ(rgba[(y * 32 + x) * 4], red) << "x " << x << " y " << y;
}

TEST(PvrtcDecode, RefusesSizesThatAreNoPowerOfTwo) {
    std::vector<uint8_t> data(1024), rgba(64 * 64 * 4, 0xAB);
    for (bool two_bpp : {false, true}) {
        EXPECT_FALSE(texkit::decode_pvrtc(data.data(), 12, 16, two_bpp, rgba.data()));
        EXPECT_FALSE(texkit::decode_pvrtc(data.data(), 16, 0, two_bpp, rgba.data()));
        EXPECT_EQ(texkit::pvrtc_data_size(24, 8, two_bpp), 0u);
    }
    EXPECT_EQ(rgba[0], 0xAB);
}

TEST(PvrtcDecode, DataSizeCountsTheMinimumGrid) {
    struct {
        uint32_t w, h;
        bool two_bpp;
        size_t bytes;
    } cases[] = {{8, 8, false, 32},          {1, 1, false, 32},   {4, 2, false, 32}, {256, 8, false, 1024},
                 {1024, 512, false, 262144}, {16, 8, true, 32},   {8, 8, true, 32},  {1, 1, true, 32},
                 {32, 8, true, 64},          {64, 64, true, 1024}};
    for (const auto& c : cases)
        EXPECT_EQ(texkit::pvrtc_data_size(c.w, c.h, c.two_bpp), c.bytes)
            << c.w << "x" << c.h << " " << c.two_bpp;
}

} // namespace

namespace {

// The level held for local decoding shows every pixel as the whole-level decoder does, also after blocks
// were replaced (modes mixed, punch-through included), on square, wide, tall and minimum-grid levels.
TEST(Pvrtc4Level, LocalDecodeMatchesTheDecoder) {
    struct Size {
        uint32_t w, h;
    } sizes[] = {{32, 32}, {64, 16}, {8, 64}, {4, 2}, {1, 1}};
    uint32_t seed = 99;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        std::vector<uint8_t> data(texkit::pvrtc_data_size(s.w, s.h, false));
        for (auto& b : data)
            b = uint8_t(next() >> 24);
        texkit::Pvrtc4Level level(data.data(), s.w, s.h);
        ASSERT_EQ(level.grid_width(), std::max(s.w, 8u));
        for (int round = 0; round < 3; ++round) {
            std::vector<uint8_t> whole(size_t(s.w) * s.h * 4);
            ASSERT_TRUE(texkit::decode_pvrtc(data.data(), s.w, s.h, false, whole.data(), 4));
            for (uint32_t y = 0; y < s.h; ++y)
                for (uint32_t x = 0; x < s.w; ++x) {
                    uint8_t px[4];
                    level.decode_pixel(x, y, px);
                    ASSERT_EQ(std::memcmp(px, &whole[(size_t(y) * s.w + x) * 4], 4), 0) << x << "," << y;
                }
            // Replace a few blocks in both.
            for (int i = 0; i < 3; ++i) {
                const uint32_t bx = next() % level.blocks_x(), by = next() % level.blocks_y();
                uint8_t block[8];
                for (auto& b : block)
                    b = uint8_t(next() >> 24);
                std::memcpy(&data[level.block_offset(bx, by)], block, 8);
                level.set_block(bx, by, block);
            }
        }
    }
}

} // namespace
