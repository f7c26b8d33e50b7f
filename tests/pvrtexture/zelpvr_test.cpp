/*
 * Tests the zelpvr header reader, size calculators, option defaults and helpers on hand-built
 * inputs. header() writes little-endian 32-bit words at byte offsets into a zeroed buffer, so each
 * case sets only the fields it needs. zelpvr03 must refuse malformed headers with -4 and null or
 * empty arguments with -3. zelpvr04 and zelpvr07 return 0 for inputs they refuse.
 */
#include "pvrtexture/zelpvr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Each word is stored low byte first, so 4097 at offset 8 becomes bytes 01 10 00 00 at offsets
// 8..11; fields not listed stay 0.
std::vector<uint8_t> header(std::initializer_list<std::pair<size_t, uint32_t>> words, size_t size = 52) {
    std::vector<uint8_t> h(size);
    for (const auto& [at, v] : words)
        for (int i = 0; i < 4; ++i)
            h[at + i] = uint8_t(v >> (8 * i));
    return h;
}

constexpr uint32_t kMagic2 = 0x21525650, kVersion3 = 0x03525650;

// The expected values show the legacy layout: header size at 0, height at 4, width at 8, levels at
// 12, data size at 20 (required) and magic at 44. For v3, height is at 24, width at 28 and levels
// at 44, with a missing level count read as 1.
TEST(Zelpvr03, ReadsBothHeaderKinds) {
    struct {
        const char* what;
        std::vector<uint8_t> data;
        int result;
        uint32_t w, h, levels;
    } cases[] = {
        {"legacy", header({{0, 52}, {4, 64}, {8, 128}, {12, 3}, {20, 100}, {44, kMagic2}}), 0, 128, 64, 3},
        {"legacy without data size", header({{0, 52}, {4, 64}, {8, 128}, {44, kMagic2}}), -4, 0, 0, 0},
        {"legacy header size 51", header({{0, 51}, {4, 64}, {8, 128}, {20, 1}, {44, kMagic2}}), -4, 0, 0, 0},
        {"legacy width 4097", header({{0, 52}, {4, 64}, {8, 4097}, {20, 1}, {44, kMagic2}}), -4, 0, 0, 0},
        {"v3", header({{0, kVersion3}, {24, 16}, {28, 4096}, {44, 5}}), 0, 4096, 16, 5},
        {"v3 with no level count", header({{0, kVersion3}, {24, 16}, {28, 8}}), 0, 8, 16, 1},
        {"v3 height 0", header({{0, kVersion3}, {24, 0}, {28, 8}}), -4, 0, 0, 0},
        {"v3 in 51 bytes", header({{0, kVersion3}, {24, 8}, {28, 8}}, 51), -4, 0, 0, 0},
        {"no header", header({{0, 52}}), -4, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Starting at 99 shows what a refused read writes: every failing case expects 0 in all
        // three outputs.
        uint32_t w = 99, h = 99, levels = 99;
        EXPECT_EQ(zelpvr03(c.data.data(), c.data.size(), &w, &h, &levels), c.result) << c.what;
        EXPECT_EQ(w, c.w) << c.what;
        EXPECT_EQ(h, c.h) << c.what;
        EXPECT_EQ(levels, c.levels) << c.what;
    }
    const auto ok = header({{0, kVersion3}, {24, 8}, {28, 8}});
    uint32_t w = 99, h = 99, l = 99;
    // Null pointers and a zero length return -3 rather than -4; w ends at 0 after these refused
    // calls.
    EXPECT_EQ(zelpvr03(nullptr, 52, &w, &h, &l), -3);
    EXPECT_EQ(zelpvr03(ok.data(), 52, nullptr, &h, &l), -3);
    EXPECT_EQ(zelpvr03(ok.data(), 0, &w, &h, &l), -3);
    EXPECT_EQ(w, 0u);
}

TEST(Zelpvr04, ChainBytes) {
    // Each level is w*h*4 bytes and sides halve down to 1, so 5 x 3 over three levels is 60 + 8 +
    // 4.
    EXPECT_EQ(zelpvr04(5, 3, 3), 5u * 3 * 4 + 2 * 1 * 4 + 1 * 1 * 4);
    // Zero levels count as one, while 13 levels, width 0 or width 4097 give 0.
    EXPECT_EQ(zelpvr04(5, 3, 0), 60u);
    EXPECT_EQ(zelpvr04(8, 1, 4), (8u + 4 + 2 + 1) * 4);
    EXPECT_EQ(zelpvr04(1, 1, 12), 48u);
    EXPECT_EQ(zelpvr04(4096, 4096, 1), 4096u * 4096 * 4);
    EXPECT_EQ(zelpvr04(5, 3, 13), 0u);
    EXPECT_EQ(zelpvr04(0, 3, 1), 0u);
    EXPECT_EQ(zelpvr04(4097, 3, 1), 0u);
}

TEST(Zelpvr06, Defaults) {
    ZELPVR_ENCODE_OPTION o;
    // Filling with 0x5A first means every checked field must really have been written by zelpvr06.
    std::memset(&o, 0x5A, sizeof o);
    ASSERT_EQ(zelpvr06(&o), 0);
    EXPECT_EQ(o.format, 1);
    EXPECT_EQ(o.use_mipmaps, 0);
    EXPECT_EQ(o.gen_mipmap, 0);
    EXPECT_EQ(o.flip, 0);
    EXPECT_EQ(o.etc2_quality, 1);
    EXPECT_EQ(o.v3_header, 0);
    EXPECT_EQ(o.optimize, 0);
    EXPECT_EQ(o.filter, 3);
    EXPECT_EQ(o.edge, 0);
    EXPECT_EQ(o.select, 0);
    EXPECT_EQ(o.callback, nullptr);
    EXPECT_EQ(o.user_data, nullptr);
    EXPECT_EQ(zelpvr06(nullptr), -3);
}

ZELPVR_ENCODE_OPTION option(int32_t format, int32_t v3, int32_t flip = 0, int32_t use_mips = 0,
                            int32_t gen = 0) {
    ZELPVR_ENCODE_OPTION o;
    zelpvr06(&o);
    o.format = format, o.v3_header = v3, o.flip = flip, o.use_mipmaps = use_mips, o.gen_mipmap = gen;
    return o;
}

// gen_mipmap sizes the whole chain whatever `levels` says, `levels` counts only with use_mipmaps,
// and refused combinations give 0.
TEST(Zelpvr07, FileImageSizes) {
    struct {
        const char* what;
        uint32_t w, h, levels;
        ZELPVR_ENCODE_OPTION o;
        size_t bytes;
    } cases[] = {
        {"256 PVRTC 4bpp v3", 256, 256, 1, option(1, 1), 52 + 32768},
        {"flipped v3 adds the orientation block", 256, 256, 1, option(1, 1, 1), 52 + 15 + 32768},
        {"flipped legacy has no block", 256, 256, 1, option(1, 0, 1), 52 + 32768},
        {"64 x 64 whole chain", 64, 64, 1, option(1, 1, 0, 0, 1), 52 + 2048 + 512 + 128 + 4 * 32},
        {"256 x 64 chain stops at a side of 1", 256, 64, 1, option(1, 1, 0, 0, 1),
         52 + 8192 + 2048 + 512 + 128 + 64 + 32 + 32},
        {"levels counted only with use_mipmaps", 64, 64, 3, option(1, 1), 52 + 2048},
        {"three levels", 64, 64, 3, option(1, 1, 0, 1), 52 + 2048 + 512 + 128},
        {"100 x 60 padded to 128 x 64", 100, 60, 1, option(1, 1), 52 + 128 * 64 / 2},
        {"4 x 4 padded to 8 x 8", 4, 4, 1, option(1, 1), 52 + 32},
        {"4 x 4 at 2 bpp padded to 16 x 8", 4, 4, 1, option(0, 1), 52 + 32},
        {"2 bpp levels keep the 16 x 8 minimum", 32, 32, 6, option(0, 0, 0, 1), 52 + 256 + 64 + 4 * 32},
        {"3 x 5 ETC1", 3, 5, 1, option(2, 0), 52 + 4 * 8 / 2},
        {"3 x 5 RGB 565 keeps its size", 3, 5, 1, option(5, 0), 52 + 30},
        {"odd sides end the chain", 6, 4, 5, option(3, 1, 0, 1), 52 + 48 + 12},
        {"ETC2 with a v3 header", 2, 2, 1, option(7, 1), 52 + 16},
        {"ETC2 with a legacy header", 8, 8, 1, option(6, 0), 0},
        {"13 levels", 8, 8, 13, option(1, 1, 0, 1), 0},
        {"format 9", 8, 8, 1, option(9, 1), 0},
        {"v3_header 2", 8, 8, 1, option(1, 2), 0},
        {"width 4097", 4097, 8, 1, option(1, 1), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zelpvr07(c.w, c.h, c.levels, &c.o), c.bytes) << c.what;
    EXPECT_EQ(zelpvr07(8, 8, 1, nullptr), 0u);
}

TEST(Zelpvr, RoundUpPow2) {
    // Each case is value, minimum and expected result: the next power of two at least the minimum,
    // capped at 4096, so 5000 gives 4096 and 0 gives the minimum 16.
    const uint32_t cases[][3] = {{100, 8, 128}, {60, 8, 64},     {4, 8, 8},       {8, 8, 8},  {9, 16, 16},
                                 {17, 16, 32},  {4096, 8, 4096}, {5000, 8, 4096}, {0, 16, 16}};
    for (const auto& c : cases)
        EXPECT_EQ(round_up_pow2(c[0], c[1]), c[2]) << c[0] << " from " << c[1];
}

TEST(Zelpvr, CallProgress) {
    ZELPVR_ENCODE_OPTION o;
    zelpvr06(&o);
    // With no callback, or a null option, call_progress returns 0.
    EXPECT_EQ(call_progress(&o, 10), 0);
    EXPECT_EQ(call_progress(nullptr, 10), 0);
    int seen = -1;
    o.user_data = &seen;
    o.callback = [](void* user, int32_t percent) -> ZELPVR_CALLBACK_RESULT {
        *static_cast<int*>(user) = percent;
        return percent >= 50;
    };
    EXPECT_EQ(call_progress(&o, 20), 0);
    EXPECT_EQ(seen, 20);
    // The callback receives the percent and its nonzero answer is passed back.
    EXPECT_NE(call_progress(&o, 50), 0);
}

} // namespace
