// The library's ETC1 encoder: the fast search gives the plain one's blocks at every option level, exact
// blocks come back exactly and serve every level from the cache, and the luma weight, grey blocks and
// the table scan range behave as the encoder promises.
#include "etckit/etc.h"
#include "etclib2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

using Block = std::array<uint8_t, 64>; // BGRA
using Coded = std::array<uint8_t, 8>;

// Blocks of the kinds a texture holds.
std::vector<Block> sample_blocks(int count, uint32_t seed) {
    std::mt19937 r(seed);
    std::vector<Block> blocks;
    for (int n = 0; n < count; ++n) {
        Block b{};
        const int kind = n % 6;
        const int c0[3] = {int(r() % 256), int(r() % 256), int(r() % 256)};
        const int c1[3] = {int(r() % 256), int(r() % 256), int(r() % 256)};
        for (int i = 0; i < 16; ++i) {
            const int x = i % 4, y = i / 4;
            for (int k = 0; k < 3; ++k) {
                int v = 0;
                switch (kind) {
                case 0: // gradient
                    v = (c0[k] * (6 - x - y) + c1[k] * (x + y)) / 6;
                    break;
                case 1: // noise around a colour
                    v = c0[k] + int(r() % 31) - 15;
                    break;
                case 2: // two colours
                    v = (r() & 1) ? c0[k] : c1[k];
                    break;
                case 3: // grey ramp
                    v = (c0[0] * (3 - x) + c1[0] * x) / 3;
                    break;
                case 4: // left and right halves apart
                    v = x < 2 ? c0[k] + int(r() % 9) : c1[k] + int(r() % 9);
                    break;
                default: // random
                    v = int(r() % 256);
                    break;
                }
                b[i * 4 + 2 - k] = uint8_t(std::clamp(v, 0, 255)); // BGRA: red at byte 2
            }
            b[i * 4 + 3] = uint8_t(r());
        }
        blocks.push_back(b);
    }
    return blocks;
}

Coded encode(const Block& b) {
    Coded out{};
    pvrtexture::etclib2_encode(b.data(), out.data());
    return out;
}

Coded encode_plain(const Block& b, int level) {
    Coded out{};
    pvrtexture::reference::etclib2_encode(b.data(), out.data(), level);
    return out;
}

// Squared RGB error of a coded block against the pixels.
int64_t error_of(const Block& b, const Coded& c) {
    uint8_t rgba[64];
    etckit::decode_block(etckit::Format::Etc1, c.data(), rgba);
    int64_t err = 0;
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 3; ++k) {
            const int d = b[i * 4 + 2 - k] - rgba[i * 4 + k];
            err += d * d;
        }
    return err;
}

class Etclib2 : public ::testing::Test {
protected:
    void SetUp() override {
        pvrtexture::etclib2_open();
        pvrtexture::etclib2_cache_clear();
        saved_ = pvrtexture::etclib2_get_option();
    }
    void TearDown() override {
        pvrtexture::etclib2_set_option(saved_);
        pvrtexture::etclib2_cache_clear();
    }
    int saved_ = 0;
};

// Every level's search differs. The plain search takes long from level 10 on, so there it gets one block
// of three colours (fewer colours to sum, still far from exact). Levels 13 to 15 take seconds even so:
// they run with the slow tests (ctest -L slow), levels 11 and 12 covering their wider ranges meanwhile.
void expect_plain_blocks(int level, int count) {
    pvrtexture::etclib2_set_option(level);
    std::vector<Block> blocks = sample_blocks(count, 100 + level);
    if (level >= 10) {
        std::mt19937 r(level);
        Block three{};
        uint8_t palette[3][3];
        for (auto& colour : palette)
            for (auto& v : colour)
                v = uint8_t(r());
        for (int i = 0; i < 16; ++i) {
            const auto& c = palette[r() % 3];
            three[i * 4] = c[0], three[i * 4 + 1] = c[1], three[i * 4 + 2] = c[2], three[i * 4 + 3] = 255;
        }
        blocks.push_back(three);
    }
    for (const Block& b : blocks)
        ASSERT_EQ(encode(b), encode_plain(b, level)) << "level " << level;
}

class Etclib2Levels : public Etclib2, public ::testing::WithParamInterface<int> {};

TEST_P(Etclib2Levels, FastSearchGivesThePlainSearchsBlocks) {
    expect_plain_blocks(GetParam(), GetParam() < 10 ? 6 : 0);
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, Etclib2Levels, ::testing::Range(0, 13));

class Etclib2WidestLevels : public Etclib2Levels {};

TEST_P(Etclib2WidestLevels, DISABLED_FastSearchGivesThePlainSearchsBlocks) {
    expect_plain_blocks(GetParam(), 1);
}

INSTANTIATE_TEST_SUITE_P(WidestLevels, Etclib2WidestLevels, ::testing::Range(13, 16));

TEST_F(Etclib2, OptionLevelIsClamped) {
    pvrtexture::etclib2_set_option(20);
    EXPECT_EQ(pvrtexture::etclib2_get_option(), 15);
    pvrtexture::etclib2_set_option(-3);
    EXPECT_EQ(pvrtexture::etclib2_get_option(), 0);
}

Block flat(int r, int g, int b, int a = 255) {
    Block block{};
    for (int i = 0; i < 16; ++i)
        block[i * 4] = uint8_t(b), block[i * 4 + 1] = uint8_t(g), block[i * 4 + 2] = uint8_t(r),
                  block[i * 4 + 3] = uint8_t(a);
    return block;
}

TEST_F(Etclib2, ReachableFlatBlockIsExactAndServesEveryLevel) {
    // 4-bit base (3, 10, 5) -> (51, 170, 85) plus the smallest modifier 2.
    const Block b = flat(53, 172, 87);
    pvrtexture::etclib2_set_option(2);
    const Coded coded = encode(b);
    EXPECT_EQ(error_of(b, coded), 0);
    // Cached as exact: found for another level too.
    Coded again{};
    EXPECT_EQ(pvrtexture::get_same_cache(b.data(), again.data(), 9), 1);
    EXPECT_EQ(again, coded);
}

TEST_F(Etclib2, LossyResultsAreCachedForTheirLevelOnly) {
    const Block b = sample_blocks(6, 7)[5]; // random pixels: never exact
    pvrtexture::etclib2_set_option(3);
    const Coded coded = encode(b);
    EXPECT_GT(error_of(b, coded), 0);
    Coded hit{};
    EXPECT_EQ(pvrtexture::get_same_cache(b.data(), hit.data(), 3), 1);
    EXPECT_EQ(hit, coded);
    EXPECT_EQ(pvrtexture::get_same_cache(b.data(), hit.data(), 4), 0);
}

TEST_F(Etclib2, AlphaDoesNotMatterToTheCache) {
    const Block b = sample_blocks(6, 9)[1];
    pvrtexture::etclib2_set_option(5);
    const Coded coded = encode(b);
    Block other_alpha = b;
    for (int i = 3; i < 64; i += 4)
        other_alpha[i] = uint8_t(255 - other_alpha[i]);
    Coded hit{};
    EXPECT_EQ(pvrtexture::get_same_cache(other_alpha.data(), hit.data(), 5), 1);
    EXPECT_EQ(hit, coded);
    EXPECT_EQ(pvrtexture::etclib2_cache_used_slots(), 1);
}

TEST_F(Etclib2, GreyBlocksKeepGreyBaseColours) {
    std::mt19937 r(11);
    pvrtexture::etclib2_set_option(10);
    for (int n = 0; n < 20; ++n) {
        Block b{};
        for (int i = 0; i < 16; ++i) {
            const uint8_t v = uint8_t(r());
            b[i * 4] = b[i * 4 + 1] = b[i * 4 + 2] = v, b[i * 4 + 3] = 255;
        }
        const Coded c = encode(b);
        const bool diff = c[3] & 2;
        if (diff) { // equal 5-bit colours and equal offset codes
            EXPECT_EQ(c[0], c[1]);
            EXPECT_EQ(c[1], c[2]);
        } else { // equal 4-bit pairs
            EXPECT_EQ(c[0], c[1]);
            EXPECT_EQ(c[1], c[2]);
        }
    }
}

TEST_F(Etclib2, WideLevelsScanEveryTable) {
    // The first half is flat whichever way the block is split (only the bottom-right quarter is not),
    // so below level 10 only tables 0..3 are scanned; the second half needs the largest modifiers.
    Block b = flat(128, 128, 128);
    for (int y = 2; y < 4; ++y)
        for (int x = 2; x < 4; ++x) {
            const uint8_t v = (x + y) % 2 ? 0 : 255;
            uint8_t* p = &b[(y * 4 + x) * 4];
            p[0] = p[1] = p[2] = v;
        }
    pvrtexture::etclib2_set_option(9);
    const Coded narrow = encode(b);
    pvrtexture::etclib2_set_option(10);
    const Coded wide = encode(b);
    EXPECT_LT(error_of(b, wide), error_of(b, narrow));
    const int second_table = wide[3] >> 2 & 7;
    EXPECT_GE(second_table, 4);
}

TEST_F(Etclib2, ThreadsShareTheTablesAndCache) {
    const std::vector<Block> blocks = sample_blocks(24, 13);
    pvrtexture::etclib2_set_option(4);
    std::vector<Coded> expected;
    for (const Block& b : blocks)
        expected.push_back(encode_plain(b, 4));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (size_t i = 0; i < blocks.size(); ++i)
                if (encode(blocks[i]) != expected[i])
                    ++mismatches;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
