// ETC2 conversion over the ETC kit: block grid and clamping, argument checks, quality mapping, the order
// of an RGBA block, cancelling, a block the kit abandons, and output that does not depend on threads.
#include "etckit/compress.h"
#include "etckit/etc.h"
#include "pvrtexture/cmt_pool.h"
#include "pvrtexture/etcpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <random>
#include <vector>

namespace {

using namespace pvrtexture;

// A BGRA picture with smooth colour, some edges and varied alpha.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t seed = 1) {
    // The seed drives only the red noise; blue is a ramp that wraps at 256, green alternates 200
    // and 40 in stripes 3 columns wide and 5 rows tall, and alpha rises across each row.
    std::mt19937 r(seed);
    std::vector<uint8_t> bgra(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x * 9 + y * 3), p[1] = uint8_t((x / 3 + y / 5) % 2 ? 200 : 40),
            p[2] = uint8_t(r() % 64 + y * 7);
            // Alpha goes from 0 at x = 0 to 255 at x = w - 1, so with w = 8, x = 3 gives 765 / 7 =
            // 109. The max keeps a one-pixel-wide picture from dividing by zero.
            p[3] = uint8_t(x * 255 / std::max(w - 1, 1u));
        }
    return bgra;
}

std::vector<uint8_t> convert(const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h, int mode,
                             ZELPVR_CALLBACK callback = nullptr, void* user = nullptr, int* result = nullptr,
                             bool* short_of_memory = nullptr) {
    // Sides are rounded up to whole 4x4 blocks, so a 5x5 picture needs 2 x 2 blocks. In RGB mode
    // that is 32 bytes, as the tests below assert.
    std::vector<uint8_t> out(size_t((w + 3) / 4) * ((h + 3) / 4) * etcpack_block_bytes(mode));
    const int ok = etcpack_conv_etc2(bgra.data(), bgra.size(), w, h, mode, out.data(), out.size(), callback,
                                     user, short_of_memory);
    // A caller that passes `result` checks the return value itself; otherwise the conversion must
    // succeed.
    if (result)
        *result = ok;
    else
        EXPECT_EQ(ok, 1);
    return out;
}

class Etcpack : public ::testing::Test {
protected:
    // Quality, the thread override and the allocation failure injection are global, so every test
    // starts from quality 1 and leaves all three reset.
    void SetUp() override { etcpack_set_option(1); }
    void TearDown() override {
        cmt_set_num_procs_override(0);
        etcpack_set_option(1);
        etcpack_fail_allocation_for_testing(0);
    }
};

TEST_F(Etcpack, PartialBlocksRepeatTheLastColumnAndRow) {
    const std::vector<uint8_t> image = picture(5, 5);
    const std::vector<uint8_t> out = convert(image, 5, 5, ETCPACK_RGB);
    ASSERT_EQ(out.size(), 32u);
    // Block (1, 1) holds pixel (4, 4) everywhere; block (1, 0) repeats column 4.
    for (int b = 0; b < 4; ++b) {
        // Blocks are taken in row-major order, 8 bytes each: b = 1 is block (1, 0) at out[8].
        const int bx = b % 2, by = b / 2;
        uint8_t rgba[64];
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
                // Clamping to 4 repeats the last column and row. In block (1, 0), i = 2 reads x =
                // min(6, 4) = 4.
                const int x = std::min(bx * 4 + i, 4), y = std::min(by * 4 + j, 4);
                const uint8_t* p = &image[(y * 5 + x) * 4];
                uint8_t* q = rgba + (j * 4 + i) * 4;
                // etcpack_encode takes RGBA, so the test swaps the picture's blue and red.
                q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
            }
        uint8_t expected[8];
        ASSERT_EQ(etcpack_encode(rgba, expected, ETCPACK_RGB), 1);
        EXPECT_EQ(std::memcmp(expected, &out[b * 8], 8), 0) << "block " << b;
    }
}

TEST_F(Etcpack, RefusesWrongSizesAndModes) {
    const std::vector<uint8_t> image = picture(5, 5);
    std::vector<uint8_t> out(64);
    // The refusals in turn: an output one byte short of 32, RGBA given only RGB's 32 bytes, input
    // one byte short, mode 3, null input and zero width.
    EXPECT_EQ(
        etcpack_conv_etc2(image.data(), image.size(), 5, 5, ETCPACK_RGB, out.data(), 31, nullptr, nullptr),
        0);
    EXPECT_EQ(
        etcpack_conv_etc2(image.data(), image.size(), 5, 5, ETCPACK_RGBA, out.data(), 32, nullptr, nullptr),
        0);
    EXPECT_EQ(etcpack_conv_etc2(image.data(), image.size() - 1, 5, 5, ETCPACK_RGB, out.data(), 32, nullptr,
                                nullptr),
              0);
    EXPECT_EQ(etcpack_conv_etc2(image.data(), image.size(), 5, 5, 3, out.data(), 32, nullptr, nullptr), 0);
    EXPECT_EQ(etcpack_conv_etc2(nullptr, image.size(), 5, 5, ETCPACK_RGB, out.data(), 32, nullptr, nullptr),
              0);
    EXPECT_EQ(etcpack_conv_etc2(image.data(), 0, 0, 5, ETCPACK_RGB, out.data(), 16, nullptr, nullptr), 0);
}

TEST_F(Etcpack, QualityOutsideZeroToThreeIsOne) {
    // Values 0 to 3 are kept as given; 4, 7 and -1 all become 1.
    for (const auto& [given, kept] : {std::pair{0, 0}, {2, 2}, {3, 3}, {4, 1}, {7, 1}, {-1, 1}}) {
        etcpack_set_option(given);
        EXPECT_EQ(etcpack_get_option(), kept) << given;
    }
}

TEST_F(Etcpack, QualityZeroIsTheKitsFastBlock) {
    etcpack_set_option(0);
    std::mt19937 r(3);
    for (int n = 0; n < 20; ++n) {
        uint8_t rgba[64], rgb[48], out[8], fast[8];
        for (int i = 0; i < 64; ++i)
            rgba[i] = uint8_t(r());
        // The kit call takes packed RGB, so alpha is dropped before comparing with the fast,
        // plain-metric kit block.
        for (int i = 0; i < 16; ++i)
            std::memcpy(rgb + i * 3, rgba + i * 4, 3);
        ASSERT_EQ(etcpack_encode(rgba, out, ETCPACK_RGB), 1);
        etckit::compress_colour(etckit::Format::Etc2Rgb, rgb, nullptr, etckit::Effort::Fast,
                                etckit::Metric::Plain, fast);
        EXPECT_EQ(std::memcmp(out, fast, 8), 0);
    }
}

TEST_F(Etcpack, RgbaBlocksStartWithTheAlphaBlock) {
    const std::vector<uint8_t> image = picture(8, 4);
    for (int quality : {0, 2}) {
        etcpack_set_option(quality);
        // An 8x4 RGBA picture is 2 blocks in 32 bytes, so each block is 16 bytes. The first
        // block's leading bytes decode as EAC alpha within 6 of the source pixels of columns 0 to
        // 3.
        const std::vector<uint8_t> out = convert(image, 8, 4, ETCPACK_RGBA);
        ASSERT_EQ(out.size(), 32u);
        uint8_t alpha[16];
        etckit::decode_eac_alpha(out.data(), alpha);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_NEAR(alpha[y * 4 + x], image[(y * 8 + x) * 4 + 3], 6) << x << "," << y;
    }
}

TEST_F(Etcpack, PunchThroughFollowsAlpha) {
    const std::vector<uint8_t> image = picture(8, 8);
    // Alpha is x * 255 / 7, so columns 0 to 3 (109 at most) must decode transparent and columns 4
    // to 7 (145 at least) opaque.
    const std::vector<uint8_t> out = convert(image, 8, 8, ETCPACK_RGB_A1);
    std::vector<uint8_t> rgba(8 * 8 * 4);
    ASSERT_TRUE(etckit::decode_image(etckit::Format::Etc2RgbA1, out.data(), out.size(), 8, 8, rgba.data()));
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(rgba[i * 4 + 3], image[i * 4 + 3] >= 128 ? 255 : 0) << i;
}

TEST_F(Etcpack, SameBytesOnOneThreadAndOnMany) {
    // A 36x20 picture is 9 by 5 blocks; for each mode and quality, the bytes from one thread must
    // equal those from eight.
    const std::vector<uint8_t> image = picture(36, 20, 5);
    for (int mode : {ETCPACK_RGB, ETCPACK_RGBA, ETCPACK_RGB_A1})
        for (int quality : {1, 2}) {
            etcpack_set_option(quality);
            cmt_set_num_procs_override(1);
            const std::vector<uint8_t> one = convert(image, 36, 20, mode);
            cmt_set_num_procs_override(8);
            const std::vector<uint8_t> many = convert(image, 36, 20, mode);
            EXPECT_EQ(one, many) << "mode " << mode << " quality " << quality;
        }
}

TEST_F(Etcpack, SmallImagesAndSingleProcessorsReportEachBlockRow) {
    struct Calls {
        std::vector<int> percent;
        // Returning 0 lets the conversion go on; every reported percentage is kept in order.
        static ZELPVR_CALLBACK_RESULT record(void* self, int32_t p) {
            static_cast<Calls*>(self)->percent.push_back(p);
            return 0;
        }
    };
    cmt_set_num_procs_override(8);
    Calls small;
    convert(picture(4, 4), 4, 4, ETCPACK_RGB, Calls::record, &small);
    EXPECT_EQ(small.percent, std::vector<int>{0});
    cmt_set_num_procs_override(1);
    Calls rows;
    // An 8x10 picture has block rows starting at pixel rows 0, 4 and 8, which of a height of 10
    // are 0, 40 and 80 percent.
    convert(picture(8, 10), 8, 10, ETCPACK_RGB, Calls::record, &rows);
    EXPECT_EQ(rows.percent, (std::vector<int>{0, 40, 80}));
}

TEST_F(Etcpack, CancelFailsAndClosesTheWrapper) {
    // On several threads the callback is asked only while the work goes on: enough work that it is.
    etcpack_set_option(2);
    // The callback answers 1 on every call, which cancels.
    auto stop = [](void*, int32_t) -> ZELPVR_CALLBACK_RESULT { return 1; };
    for (const auto& [procs, side] : {std::pair{1, 64u}, {8, 512u}}) {
        cmt_set_num_procs_override(procs);
        int result = -1;
        // short_of_memory starts true, so the check shows that the conversion writes false on a
        // cancel.
        bool short_of_memory = true;
        convert(picture(side, side), side, side, ETCPACK_RGB, stop, nullptr, &result, &short_of_memory);
        EXPECT_EQ(result, 0) << procs << " processors";
        EXPECT_FALSE(short_of_memory) << "a cancel is no shortage of memory";
        EXPECT_FALSE(etcpack_is_open());
    }
}

// A texture with a block missing is no texture: the kit abandons a block only for want of memory, and the
// whole conversion fails as short of memory, on the calling thread and on the pool alike, with nothing
// left in the allocation lists.
TEST_F(Etcpack, ABlockTheKitAbandonsFailsTheConversionAsShortOfMemory) {
    // The exhaustive search allocates once per block: the fifth allocation fails. (Punch-through blocks are
    // always searched fast, without allocating.)
    etcpack_set_option(2);
    const std::vector<uint8_t> image = picture(16, 16, 9);
    for (int procs : {1, 8})
        for (int mode : {ETCPACK_RGB, ETCPACK_RGBA}) {
            SCOPED_TRACE(testing::Message() << procs << " processors, mode " << mode);
            cmt_set_num_procs_override(procs);
            // A 16x16 picture is 16 blocks; the fifth allocation of the exhaustive search fails
            // partway through.
            etcpack_fail_allocation_for_testing(5);
            std::vector<uint8_t> out(16 * etcpack_block_bytes(mode));
            // It starts false, so the check shows that the failure sets it.
            bool short_of_memory = false;
            EXPECT_EQ(etcpack_conv_etc2(image.data(), image.size(), 16, 16, mode, out.data(), out.size(),
                                        nullptr, nullptr, &short_of_memory),
                      0);
            EXPECT_TRUE(short_of_memory);
            // Even the blocks that did allocate must have given their memory back.
            EXPECT_EQ(etcpack_live_allocations_for_testing(), 0u);
            EXPECT_FALSE(etcpack_is_open());
        }
    // The same conversion with its memory answers success, and says nothing of memory.
    etcpack_fail_allocation_for_testing(0);
    // It starts true, so the check shows that a success clears it.
    bool short_of_memory = true;
    std::vector<uint8_t> out(16 * 8);
    EXPECT_EQ(etcpack_conv_etc2(image.data(), image.size(), 16, 16, ETCPACK_RGB, out.data(), out.size(),
                                nullptr, nullptr, &short_of_memory),
              1);
    EXPECT_FALSE(short_of_memory);
}

// A failed allocation of the kit is a failed allocation to everyone above it; any other fatal code is not.
TEST_F(Etcpack, KitExitForAFailedAllocationIsOutOfMemory) {
    // Code 3 must still leave etc_exit by an exception, just not bad_alloc; a return or a
    // bad_alloc fails the test.
    EXPECT_THROW(etc_exit(etckit::kFailedAllocation), std::bad_alloc);
    try {
        etc_exit(3);
        ADD_FAILURE() << "etc_exit returned";
    } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "code 3 taken for a failed allocation";
    } catch (...) {
    }
}

TEST_F(Etcpack, KitHooksDrawTheirNumbersFromTheGivenState) {
    uint32_t state = 0;
    etc_srand(&state, 1);
    // The state lives in the caller's variable: 1 * 214013 + 2531011 = 2745024, and 2745024 >> 16
    // = 41.
    EXPECT_EQ(etc_rand(&state), 41); // (1 * 214013 + 2531011) >> 16 & 0x7FFF
    EXPECT_EQ(etc_rand(&state), 18467);
    void* p = etc_malloc(100);
    ASSERT_NE(p, nullptr);
    // Memory from etc_malloc comes back zeroed and counts as a live allocation until etc_free.
    EXPECT_EQ(static_cast<uint8_t*>(p)[99], 0);
    EXPECT_EQ(etcpack_live_allocations_for_testing(), 1u);
    etc_free(p);
    EXPECT_EQ(etcpack_live_allocations_for_testing(), 0u);
    EXPECT_ANY_THROW(etc_exit(3));
}

TEST_F(Etcpack, ErrorMeasuresWeighLumaAndAlpha) {
    uint8_t a[48] = {}, b[48] = {};
    b[0] = 10; // red only: Y 2.99, Cb -1.684, Cr 5
    // The squared luma term counts twice: 2 * 8.9401 + 2.8359 + 25 = 45.716.
    EXPECT_NEAR(calc_img_diff_rgb(a, b), 2 * 2.99 * 2.99 + 1.684 * 1.684 + 25, 1e-9);
    uint8_t x[16] = {}, y[16] = {};
    y[5] = 3;
    // One alpha value off by 3 gives 36, four times its square.
    EXPECT_DOUBLE_EQ(calc_img_diff_alpha(x, y), 36);
}

} // namespace
