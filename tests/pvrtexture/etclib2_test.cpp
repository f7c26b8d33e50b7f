// The library's ETC1 encoder: the fast search gives the plain one's blocks at every option level, exact
// blocks come back exactly and serve every level from the cache, and the luma weight, grey blocks and
// the table scan range behave as the encoder promises.
#include "etclib2_fixture.h"

#include "etckit/etc.h"
#include "pvrtexture/etclib2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace etclib2fixture;

TEST_P(Etclib2Levels, FastSearchGivesThePlainSearchsBlocks) {
    expect_plain_blocks(GetParam(), GetParam() < 10 ? 6 : 0);
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, Etclib2Levels, ::testing::Range(0, 13));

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

// The pixels of an ETC1 block with two colours per half, in either mode and either flip, are coded exactly
// again at any level (the exact searches find them before the lossy one starts).
TEST_F(Etclib2, DecodedBlocksComeBackExactly) {
    std::mt19937 r(7);
    int checked = 0;
    while (checked < 200) {
        Coded c;
        for (auto& byte : c)
            byte = uint8_t(r());
        if (c[3] & 2) { // differential: every base plus its delta stays within 5 bits
            bool inside = true;
            for (int k = 0; k < 3; ++k) {
                const int delta = (c[k] & 7) >= 4 ? (c[k] & 7) - 8 : c[k] & 7;
                inside = inside && (c[k] >> 3) + delta >= 0 && (c[k] >> 3) + delta <= 31;
            }
            if (!inside)
                continue;
        }
        c[4] = c[5] = 0; // pixel indices from the first two modifiers only
        uint8_t rgba[64];
        etckit::decode_block(etckit::Format::Etc1, c.data(), rgba);
        Block b{};
        for (int i = 0; i < 16; ++i)
            b[i * 4] = rgba[i * 4 + 2], b[i * 4 + 1] = rgba[i * 4 + 1], b[i * 4 + 2] = rgba[i * 4],
                  b[i * 4 + 3] = 255;
        pvrtexture::etclib2_set_option(checked % 16);
        ASSERT_EQ(error_of(b, encode(b)), 0) << "coded " << ::testing::PrintToString(c);
        ++checked;
    }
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
