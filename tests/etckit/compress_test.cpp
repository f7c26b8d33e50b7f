// The kit's compressors: every mode's search reports the error its block really has, the exhaustive
// search is never worse than the fast one, each metric optimises what it says, blocks a mode can code
// exactly come back exactly, punch-through keeps the transparency, and the hooks see every allocation.
#include "encode_internal.h"
#include "etckit/compress.h"
#include "test_support.h"
#include "texkit_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

using etckit::Effort;
using etckit::Format;
using etckit::Metric;

// One 4×4 block in raster order, with pixel (x, y) at index y * 4 + x: three interleaved RGB bytes
// per pixel in rgb and one byte per pixel in alpha, both zero-initialised.
struct Block {
    std::array<uint8_t, 48> rgb{};
    std::array<uint8_t, 16> alpha{};
};

// Kinds of blocks a texture holds, each made from the random source.
const std::vector<std::pair<const char*, std::function<Block(std::mt19937&)>>>& block_kinds() {
    // Built once on first call. The order of the kinds and the number of draws each generator
    // takes from the shared engine decide every seeded block in sample_blocks, so adding or
    // reordering a kind changes the blocks of every test.
    static const std::vector<std::pair<const char*, std::function<Block(std::mt19937&)>>> kinds = {
        {"flat",
         [](std::mt19937& r) {
             Block b;
             const uint8_t c[3] = {uint8_t(r()), uint8_t(r()), uint8_t(r())};
             for (int i = 0; i < 16; ++i)
                 for (int k = 0; k < 3; ++k)
                     b.rgb[i * 3 + k] = c[k];
             return b;
         }},
        {"two colours",
         [](std::mt19937& r) {
             Block b;
             const uint8_t c[2][3] = {{uint8_t(r()), uint8_t(r()), uint8_t(r())},
                                      {uint8_t(r()), uint8_t(r()), uint8_t(r())}};
             for (int i = 0; i < 16; ++i) {
                 // Each pixel independently takes one of the two colours; since both are random, a
                 // block can turn out flat or use only one colour.
                 const int which = r() & 1;
                 for (int k = 0; k < 3; ++k)
                     b.rgb[i * 3 + k] = c[which][k];
             }
             return b;
         }},
        {"gradient",
         [](std::mt19937& r) {
             Block b;
             int corner[4][3];
             for (auto& c : corner)
                 for (int& v : c)
                     v = int(r() % 256);
             for (int y = 0; y < 4; ++y)
                 for (int x = 0; x < 4; ++x)
                     for (int k = 0; k < 3; ++k) {
                         // Bilinear blend of the four corners: the x weights (3 - x) and x sum to
                         // 3, and the y weights sum to 3, so dividing by 9 keeps the range. For
                         // example, (0, 0) gives corner[0] * 9 / 9 and (3, 3) gives corner[3].
                         const int top = corner[0][k] * (3 - x) + corner[1][k] * x;
                         const int bottom = corner[2][k] * (3 - x) + corner[3][k] * x;
                         b.rgb[(y * 4 + x) * 3 + k] = uint8_t((top * (3 - y) + bottom * y) / 9);
                     }
             return b;
         }},
        {"noisy",
         [](std::mt19937& r) {
             Block b;
             const int c[3] = {int(r() % 256), int(r() % 256), int(r() % 256)};
             for (int i = 0; i < 16; ++i)
                 for (int k = 0; k < 3; ++k)
                     b.rgb[i * 3 + k] = uint8_t(std::clamp(c[k] + int(r() % 41) - 20, 0, 255));
             return b;
         }},
        {"saturated",
         [](std::mt19937& r) {
             Block b;
             for (uint8_t& v : b.rgb)
                 v = r() & 1 ? 255 : 0;
             return b;
         }},
        {"random",
         [](std::mt19937& r) {
             Block b;
             for (uint8_t& v : b.rgb)
                 v = uint8_t(r());
             return b;
         }},
    };
    return kinds;
}

// Blocks of every kind, with random alpha (some of it 0 or 255 throughout).
std::vector<Block> sample_blocks(int per_kind, uint32_t seed) {
    // A fixed seed gives the same blocks on every run, so any failure can be reproduced.
    std::mt19937 r(seed);
    std::vector<Block> blocks;
    for (const auto& [name, make] : block_kinds())
        for (int i = 0; i < per_kind; ++i) {
            Block b = make(r);
            // 0 makes the block opaque, 1 makes it fully transparent, 2 gives random bytes, and 3
            // sets each pixel to 0 or 255. These draws interleave with the colour draws, so they
            // also shift the next block's colours.
            const int alpha_kind = int(r() % 4);
            for (uint8_t& a : b.alpha)
                a = alpha_kind == 0   ? 255
                    : alpha_kind == 1 ? 0
                    : alpha_kind == 2 ? uint8_t(r())
                                      : (r() & 1) * 255;
            blocks.push_back(b);
        }
    return blocks;
}

// Decodes one colour block into 16 RGBA pixels of four bytes each, in raster order.
std::array<uint8_t, 64> decoded(Format format, const uint8_t* block) {
    std::array<uint8_t, 64> rgba{};
    etckit::decode_block(format, block, rgba.data());
    return rgba;
}

// Squared RGB error over the pixels whose source alpha is at least 128 (all, unless `punch`).
int64_t colour_error(const Block& b, const std::array<uint8_t, 64>& rgba, const int w[3], bool punch) {
    // With d at most 255 in magnitude, a weight times d * d over 16 pixels and 3 channels fits
    // easily in int64. The 128 cut-off matches the opacity threshold checked in the punch-through
    // test.
    int64_t err = 0;
    for (int i = 0; i < 16; ++i) {
        if (punch && b.alpha[i] < 128)
            continue;
        for (int k = 0; k < 3; ++k) {
            const int d = b.rgb[i * 3 + k] - rgba[i * 4 + k];
            err += int64_t(w[k]) * d * d;
        }
    }
    return err;
}

// Equal weights, which make colour_error the plain sum of squared differences.
constexpr int kPlain[3] = {1, 1, 1};

// Wraps compress_colour for the 8-byte colour block; callers pass their own hooks only in the
// allocation tests.
std::array<uint8_t, 8> compress(Format format, const Block& b, Effort effort, Metric metric,
                                const etckit::Hooks& hooks = etckit::default_hooks()) {
    std::array<uint8_t, 8> out{};
    etckit::compress_colour(format, b.rgb.data(), b.alpha.data(), effort, metric, out.data(), hooks);
    return out;
}

// ---- The searches against the decoder ----

TEST(EtcCompress, EveryModeReportsTheErrorItsBlockHas) {
    using namespace etckit::detail;
    // 12 blocks per kind over 6 kinds gives 72 blocks, each run through 12 variants.
    for (const Block& b : sample_blocks(12, 7)) {
        for (int variant = 0; variant < 12; ++variant) {
            Settings s;
            // variant % 3 cycles the depth, and variant / 3 % 2 flips the weights every three
            // variants. So variants 0–5 cover every depth with both weights and no alpha, the
            // punch-through variants 6–8 use plain weights, and the alpha-weighted variants 9–11
            // use perceptual ones.
            s.depth = Depth(variant % 3);
            s.weights = variant / 3 % 2 ? kPerceptualWeights : kPlainWeights;
            BlockPixels px;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    for (int k = 0; k < 3; ++k)
                        px.c[k][index_position(x, y)] = b.rgb[(y * 4 + x) * 3 + k];
            if (variant >= 9) { // RGBA: colour errors weighed by alpha
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x)
                        px.weight[index_position(x, y)] = (b.alpha[y * 4 + x] * kMaxPixelWeight + 254) / 255;
            } else if (variant >= 6) { // punch-through with the block's alpha
                s.punchthrough = true;
                px.opaque = 0;
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x)
                        if (b.alpha[y * 4 + x] >= 128)
                            px.opaque |= uint16_t(1u << index_position(x, y));
                // A block with no opaque pixel has no colour to code, so the variant is skipped.
                if (px.opaque == 0)
                    continue;
                // The transparent flag is set only when at least one pixel is clear; a fully
                // opaque punch-through block keeps it false.
                s.transparent = px.opaque != 0xFFFF;
            }
            Workspace ws(etckit::default_hooks(), 1);
            // The planar and T/H searches may report kNoError, and the loop below skips those. The
            // two-base search must always yield a coded block.
            const Coded modes[3] = {search_two_base_modes(px, s, ws), search_planar(px, s, kNoError),
                                    search_t_h(px, s, kNoError)};
            ASSERT_NE(modes[0].err, kNoError); // the two-base modes code every block
            for (int m = 0; m < 3; ++m) {
                if (modes[m].err != kNoError) {
                    // Recomputes the error from the emitted bits with the same pixels and
                    // settings. The search's own running figure must match it exactly, not merely
                    // bound it.
                    ASSERT_EQ(modes[m].err, coded_error(modes[m].bits, px, s))
                        << "mode " << m << " variant " << variant;
                }
            }
        }
    }
}

TEST(EtcCompress, ExhaustiveIsNeverWorseThanFast) {
    // Indexed below by the comparison metric == Perceptual, so 0 selects the plain weights and 1
    // the perceptual ones.
    const int* weights[2] = {etckit::detail::kPlainWeights.w, etckit::detail::kPerceptualWeights.w};
    for (Format format : {Format::Etc1, Format::Etc2Rgb, Format::Etc2RgbA1})
        for (Metric metric : {Metric::Plain, Metric::Perceptual})
            for (const Block& b : sample_blocks(6, 11)) {
                // Under punch-through, pixels with source alpha below 128 are left out of both
                // errors, since their colour is not shown.
                const bool punch = format == Format::Etc2RgbA1;
                const int* w = weights[metric == Metric::Perceptual];
                const auto fast = compress(format, b, Effort::Fast, metric);
                const auto slow = compress(format, b, Effort::Exhaustive, metric);
                // Compared after decoding, so the claim covers the bytes actually produced, not
                // the searches' internal figures.
                EXPECT_LE(colour_error(b, decoded(format, slow.data()), w, punch),
                          colour_error(b, decoded(format, fast.data()), w, punch));
            }
}

TEST(EtcCompress, EachMetricOptimisesItsOwnError) {
    // At the same depth (the fast perceptual coder searches deeper than the fast plain one).
    const int* perceptual = etckit::detail::kPerceptualWeights.w;
    // Only the exhaustive effort runs, so both metrics are searched at the same depth.
    for (Effort effort : {Effort::Exhaustive}) {
        int64_t plain_of_plain = 0, plain_of_perceptual = 0, weighted_of_plain = 0,
                weighted_of_perceptual = 0;
        for (const Block& b : sample_blocks(8, 13)) {
            const auto p =
                decoded(Format::Etc2Rgb, compress(Format::Etc2Rgb, b, effort, Metric::Plain).data());
            const auto q =
                decoded(Format::Etc2Rgb, compress(Format::Etc2Rgb, b, effort, Metric::Perceptual).data());
            // Each coder's output is scored under both weightings, summed over 48 blocks (8 per
            // kind).
            plain_of_plain += colour_error(b, p, kPlain, false);
            plain_of_perceptual += colour_error(b, q, kPlain, false);
            weighted_of_plain += colour_error(b, p, perceptual, false);
            weighted_of_perceptual += colour_error(b, q, perceptual, false);
        }
        // The comparisons are on the totals, so a single block may go the other way without
        // failing the test.
        EXPECT_LT(plain_of_plain, plain_of_perceptual);
        EXPECT_LT(weighted_of_perceptual, weighted_of_plain);
    }
}

// ---- Blocks that a mode codes exactly ----

TEST(EtcCompress, PlanarBlocksComeBackExactly) {
    std::mt19937 r(5);
    int unclamped = 0;
    for (int n = 0; n < 60; ++n) {
        // A planar block: origin, horizontal and vertical colours of 6, 7 and 6 bits, and the texels the
        // published formula gives for them (clamped to 0..255 where the plane leaves the range).
        const int bits[3] = {6, 7, 6};
        int o[3], h[3], v[3];
        for (int k = 0; k < 3; ++k) {
            // Bit replication widens a field to 8 bits. A 6-bit 12 becomes 48 | 0 = 48, a 7-bit 64
            // becomes 128 | 1 = 129, and a 6-bit 62 becomes 248 | 3 = 251.
            auto widen = [&](int q) { return bits[k] == 6 ? (q << 2 | q >> 4) : (q << 1 | q >> 6); };
            o[k] = widen(int(r() % (1u << bits[k]))), h[k] = widen(int(r() % (1u << bits[k]))),
            v[k] = widen(int(r() % (1u << bits[k])));
        }
        Block b;
        bool clamped = false;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                for (int k = 0; k < 3; ++k) {
                    // At (0, 0) this gives (4o + 2) >> 2 = o; at (3, 0) it gives (3h + o + 2) >>
                    // 2. A steep plane can push far corners below 0 or above 255.
                    const int value = (x * (h[k] - o[k]) + y * (v[k] - o[k]) + 4 * o[k] + 2) >> 2;
                    // The flag is set if any channel of any texel leaves 0..255.
                    clamped = clamped || value < 0 || value > 255;
                    b.rgb[(y * 4 + x) * 3 + k] = uint8_t(std::clamp(value, 0, 255));
                }
        // Counts the fully in-range blocks; the final check requires at least 10 of the 60, so the
        // fast effort is really exercised.
        unclamped += !clamped;
        // The exhaustive search always finds the plane; the fast one when no texel clamps.
        for (Effort effort : {Effort::Fast, Effort::Exhaustive}) {
            // For planes that clamp, only the exhaustive search is required to be exact.
            if (effort == Effort::Fast && clamped)
                continue;
            const auto out = compress(Format::Etc2Rgb, b, effort, Metric::Plain);
            EXPECT_EQ(colour_error(b, decoded(Format::Etc2Rgb, out.data()), kPlain, false), 0)
                << "block " << n << (effort == Effort::Fast ? " fast" : " exhaustive");
        }
    }
    EXPECT_GE(unclamped, 10);
}

TEST(EtcCompress, FlatColoursThatAModeReachesComeBackExactly) {
    struct Case {
        uint8_t colour[3];
        // Lists only the formats in which the colour can be coded with zero error.
        std::vector<Format> formats; // those that can code it exactly
    };
    const Case cases[] = {
        {{53, 172, 87}, {Format::Etc1, Format::Etc2Rgb}},                      // 4-bit base + 2
        {{2, 2, 2}, {Format::Etc1, Format::Etc2Rgb, Format::Etc2RgbA1}},       // 0 + 2
        {{255, 255, 255}, {Format::Etc1, Format::Etc2Rgb, Format::Etc2RgbA1}}, // clamped
        {{0, 0, 0}, {Format::Etc1, Format::Etc2Rgb, Format::Etc2RgbA1}},
        {{255, 0, 255}, {Format::Etc2Rgb, Format::Etc2RgbA1}},  // T's unmodified colour
        {{48, 129, 251}, {Format::Etc2Rgb, Format::Etc2RgbA1}}, // planar 12, 64, 62
    };
    for (const Case& c : cases)
        for (Format format : c.formats)
            for (Effort effort : {Effort::Fast, Effort::Exhaustive}) {
                Block b;
                // Full opacity keeps every pixel counted, including under punch-through.
                b.alpha.fill(255);
                for (int i = 0; i < 16; ++i)
                    std::copy(c.colour, c.colour + 3, b.rgb.begin() + i * 3);
                const auto out = compress(format, b, effort, Metric::Plain);
                EXPECT_EQ(colour_error(b, decoded(format, out.data()), kPlain, false), 0)
                    << int(c.colour[0]) << "," << int(c.colour[1]) << "," << int(c.colour[2]) << " format "
                    << int(format) << (effort == Effort::Fast ? " fast" : " exhaustive");
            }
}

TEST(EtcCompress, Etc1BlocksUseOnlyTheEtc1Modes) {
    for (const Block& b : sample_blocks(6, 17))
        for (Effort effort : {Effort::Fast, Effort::Exhaustive}) {
            const auto out = compress(Format::Etc1, b, effort, Metric::Plain);
            // Reads the 8 bytes big-endian, so bit 63 is the top bit of byte 0; bit 33 selects
            // between the two ETC1 layouts.
            const uint64_t bits = etckit::detail::load_be64(out.data());
            // With bit 33 clear there are no deltas, so there is nothing to check.
            if (!(bits >> 33 & 1))
                continue; // individual mode
            for (int k = 0; k < 3; ++k) {
                // For channel k, the 5-bit base sits at bits 63-8k..59-8k and the 3-bit delta at
                // 58-8k..56-8k. For red that is bits 63..59 and 58..56. The base plus signed3 of
                // the delta is the second colour.
                const int second =
                    int(bits >> (59 - 8 * k) & 31) + etckit::detail::signed3(int(bits >> (56 - 8 * k) & 7));
                // In ETC2 a sum outside 0..31 selects the T, H or planar mode, so an ETC1 block
                // has to keep every sum in range.
                EXPECT_TRUE(second >= 0 && second <= 31);
            }
        }
}

TEST(EtcCompress, RgbaColourSpendsItsBitsOnWhatShows) {
    // Half of each block is invisible (alpha 0) and wild; the other half is what counts.
    std::mt19937 r(47);
    int64_t weighted = 0, unweighted = 0;
    for (const Block& source : sample_blocks(6, 53)) {
        Block b = source;
        for (int i = 0; i < 16; ++i) {
            // Columns 0 and 1 are opaque and keep the sample's colours; columns 2 and 3 are
            // invisible and get random noise.
            b.alpha[i] = (i % 4) < 2 ? 255 : 0;
            if (b.alpha[i] == 0)
                for (int k = 0; k < 3; ++k)
                    b.rgb[i * 3 + k] = uint8_t(r());
        }
        std::array<uint8_t, 8> with{}, without{};
        // Passing alpha weights the colour search by it; the nullptr call below codes the same
        // colours with every pixel counted equally.
        etckit::compress_colour(Format::Etc2Rgba, b.rgb.data(), b.alpha.data(), Effort::Fast, Metric::Plain,
                                with.data());
        etckit::compress_colour(Format::Etc2Rgba, b.rgb.data(), nullptr, Effort::Fast, Metric::Plain,
                                without.data());
        // compress_colour writes only the colour half, which is read here with the Etc2Rgb
        // decoder. Setting punch to true scores only the opaque columns.
        weighted += colour_error(b, decoded(Format::Etc2Rgb, with.data()), kPlain, true);
        unweighted += colour_error(b, decoded(Format::Etc2Rgb, without.data()), kPlain, true);
    }
    // Equivalent to weighted < 0.75 × unweighted: if unweighted totals 1000, weighted must stay
    // below 750.
    EXPECT_LT(weighted * 4, unweighted * 3); // the visible pixels' error, at least a quarter smaller
}

// ---- Punch-through ----

TEST(EtcCompress, PunchThroughKeepsEveryPixelsOpacity) {
    for (const Block& b : sample_blocks(6, 19))
        for (Effort effort : {Effort::Fast, Effort::Exhaustive}) {
            // The samples include all-transparent and all-opaque blocks as well as mixed ones.
            const auto out = compress(Format::Etc2RgbA1, b, effort, Metric::Plain);
            const auto rgba = decoded(Format::Etc2RgbA1, out.data());
            for (int i = 0; i < 16; ++i) {
                // Alpha 127 must decode as 0 and alpha 128 as 255; ASSERT stops at the first pixel
                // that breaks this.
                ASSERT_EQ(rgba[i * 4 + 3], b.alpha[i] >= 128 ? 255 : 0) << "pixel " << i;
                if (b.alpha[i] < 128) {
                    // Transparent pixels decode as black: the channels are non-negative, so a zero
                    // sum means all three are zero.
                    EXPECT_EQ(rgba[i * 4] + rgba[i * 4 + 1] + rgba[i * 4 + 2], 0);
                }
            }
        }
}

TEST(EtcCompress, OpaqueCodingIgnoresAlpha) {
    // With one block per kind, index 2 is the third kind, a gradient. Zeroing its alpha would
    // change the result if the opaque coder read alpha.
    Block b = sample_blocks(1, 23)[2];
    b.alpha.fill(0);
    const auto with_alpha = compress(Format::Etc2Rgb, b, Effort::Fast, Metric::Plain);
    std::array<uint8_t, 8> without{};
    etckit::compress_colour(Format::Etc2Rgb, b.rgb.data(), nullptr, Effort::Fast, Metric::Plain,
                            without.data());
    EXPECT_EQ(with_alpha, without);
}

// ---- Determinism and hooks ----

TEST(EtcCompress, SameBytesOnEveryThread) {
    // 3 blocks per kind gives 18 blocks.
    const std::vector<Block> blocks = sample_blocks(3, 29);
    std::vector<std::array<uint8_t, 8>> expected;
    // The reference bytes come from the main thread before any worker starts.
    for (const Block& b : blocks)
        expected.push_back(compress(Format::Etc2Rgb, b, Effort::Exhaustive, Metric::Plain));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (size_t i = 0; i < blocks.size(); ++i)
                if (compress(Format::Etc2Rgb, blocks[i], Effort::Exhaustive, Metric::Plain) != expected[i])
                    ++mismatches;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

struct CountingHooks {
    // Static and shared by every test that uses these hooks, so each test calls reset first. A
    // fail_after of -1 disables failures; otherwise the allocation numbered fail_after and all
    // later ones fail.
    static inline std::atomic<int> live{0}, allocations{0}, fail_after{-1}, failures{0};
    static void* allocate(size_t bytes) {
        // A failed request returns nullptr without counting, so reset(0) makes the very first
        // allocation fail.
        if (fail_after.load() >= 0 && allocations.load() >= fail_after.load())
            return nullptr;
        // Only successful allocations are counted, both in the total and in the number still live.
        ++allocations, ++live;
        return etckit::default_hooks().allocate(bytes);
    }
    static void release(void* p) {
        // Releasing nullptr leaves live unchanged, so live counts exactly the successful
        // allocations not yet released.
        if (p)
            --live;
        etckit::default_hooks().release(p);
    }
    // Throws so the failed call unwinds out of compress; the tests catch std::runtime_error.
    static void fail_throwing(int code) {
        ++failures;
        throw std::runtime_error("failed " + std::to_string(code));
    }
    // Records the call and returns; the compressor is still expected to stop on its own.
    static void fail_returning(int) { ++failures; }
    // Starts from the default hooks and overrides three function pointers; any other fields keep
    // their defaults.
    static etckit::Hooks hooks(void (*fail)(int)) {
        etckit::Hooks h = etckit::default_hooks();
        h.allocate = allocate, h.release = release, h.fail = fail;
        return h;
    }
    static void reset(int fail_at) { live = 0, allocations = 0, fail_after = fail_at, failures = 0; }
};

TEST(EtcCompress, HooksSeeEveryAllocationReleased) {
    // -1 means no allocation is made to fail.
    CountingHooks::reset(-1);
    const etckit::Hooks hooks = CountingHooks::hooks(CountingHooks::fail_throwing);
    for (const Block& b : sample_blocks(2, 31))
        compress(Format::Etc2Rgb, b, Effort::Exhaustive, Metric::Plain, hooks);
    // Requiring at least one allocation keeps the live check below from passing vacuously.
    EXPECT_GT(CountingHooks::allocations.load(), 0);
    EXPECT_EQ(CountingHooks::live.load(), 0);
}

TEST(EtcCompress, AFailedAllocationEndsTheCallThroughTheFailHook) {
    // With one block per kind, index 5 is the sixth kind, fully random colours.
    const Block b = sample_blocks(1, 37)[5];
    {
        // The first allocation fails, so nothing is ever handed out.
        CountingHooks::reset(0);
        const etckit::Hooks hooks = CountingHooks::hooks(CountingHooks::fail_throwing);
        EXPECT_THROW(compress(Format::Etc2Rgb, b, Effort::Exhaustive, Metric::Plain, hooks),
                     std::runtime_error);
        // The fail hook must run exactly once, and nothing may remain allocated after the unwind.
        EXPECT_EQ(CountingHooks::failures.load(), 1);
        EXPECT_EQ(CountingHooks::live.load(), 0);
    }
    {
        // A fail hook that returns does not let the compressor go on.
        CountingHooks::reset(0);
        const etckit::Hooks hooks = CountingHooks::hooks(CountingHooks::fail_returning);
        try {
            // Reaching the next line means compress returned normally after the failure, which
            // fails the test. A non-Failure exception would escape and error the test.
            compress(Format::Etc2Rgb, b, Effort::Exhaustive, Metric::Plain, hooks);
            ADD_FAILURE() << "no exception";
        } catch (const etckit::Failure& f) {
            EXPECT_EQ(f.code(), etckit::kFailedAllocation);
        }
        EXPECT_EQ(CountingHooks::failures.load(), 1);
    }
    {
        // The default hooks throw Failure.
        etckit::Hooks hooks = etckit::default_hooks();
        // A captureless lambda converts to a plain function pointer; every allocation fails, and
        // the default fail hook must then throw Failure.
        hooks.allocate = [](size_t) -> void* { return nullptr; };
        EXPECT_THROW(compress(Format::Etc2Rgb, b, Effort::Exhaustive, Metric::Plain, hooks), etckit::Failure);
    }
}

// ---- EAC alpha ----

int64_t alpha_error(const std::array<uint8_t, 16>& alpha, const std::array<uint8_t, 8>& block) {
    uint8_t out[16];
    etckit::decode_eac_alpha(block.data(), out);
    int64_t err = 0;
    for (int i = 0; i < 16; ++i)
        err += (alpha[i] - out[i]) * (alpha[i] - out[i]);
    return err;
}

std::array<uint8_t, 8> compress_alpha(const std::array<uint8_t, 16>& alpha, Effort effort) {
    std::array<uint8_t, 8> out{};
    etckit::compress_alpha(alpha.data(), effort, out.data());
    return out;
}

TEST(EtcCompress, AlphaFlatAndTwoLevelBlocksAreExact) {
    // Includes both ends of the range, where any offset would clamp, and values next to them.
    for (int value : {0, 1, 77, 128, 254, 255}) {
        std::array<uint8_t, 16> alpha;
        alpha.fill(uint8_t(value));
        for (Effort effort : {Effort::Fast, Effort::Exhaustive})
            EXPECT_EQ(alpha_error(alpha, compress_alpha(alpha, effort)), 0) << value;
    }
    std::array<uint8_t, 16> edge{};
    // Columns 0 and 1 are 0 and columns 2 and 3 are 255: two levels a full 255 apart.
    for (int i = 0; i < 16; ++i)
        edge[i] = (i % 4) < 2 ? 0 : 255;
    for (Effort effort : {Effort::Fast, Effort::Exhaustive})
        EXPECT_EQ(alpha_error(edge, compress_alpha(edge, effort)), 0);
}

TEST(EtcCompress, AlphaSlowIsNeverWorseThanFast) {
    std::mt19937 r(41);
    for (int n = 0; n < 200; ++n) {
        std::array<uint8_t, 16> alpha;
        // lo is 0..255 and span is 0..255-lo-1, so every value stays at most 255. For example, lo
        // = 200 gives span up to 55. lo = 255 forces span 0, which makes the block flat.
        const int lo = int(r() % 256), span = int(r() % (256 - lo));
        for (uint8_t& a : alpha)
            a = uint8_t(lo + (span ? int(r() % (span + 1)) : 0));
        const int64_t fast = alpha_error(alpha, compress_alpha(alpha, Effort::Fast));
        const int64_t slow = alpha_error(alpha, compress_alpha(alpha, Effort::Exhaustive));
        EXPECT_LE(slow, fast);
    }
}

TEST(EtcCompress, AlphaBlocksOfOneTablesValuesComeBackExactly) {
    static constexpr int kTables[16][8] = {
        {-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12}, {-2, -5, -8, -13, 1, 4, 7, 12},
        {-2, -4, -6, -13, 1, 3, 5, 12}, {-3, -6, -8, -12, 2, 5, 7, 11},  {-3, -7, -9, -11, 2, 6, 8, 10},
        {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10},  {-2, -6, -8, -10, 1, 5, 7, 9},
        {-2, -5, -8, -10, 1, 4, 7, 9},  {-2, -4, -8, -10, 1, 3, 7, 9},   {-2, -5, -7, -10, 1, 4, 6, 9},
        {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},   {-4, -6, -8, -9, 3, 5, 7, 8},
        {-3, -5, -7, -9, 2, 4, 6, 8}};
    std::mt19937 r(43);
    for (int n = 0; n < 60; ++n) {
        // span is the distance between entries 7 and 3 of the row; for row 0 that is 14 - (-15) =
        // 29.
        const int table = int(r() % 16), span = kTables[table][7] - kTables[table][3];
        // Keeps span × multiplier at most 255 and the multiplier at most 15. For row 0, 255 / 29 =
        // 8, so the multiplier is 1..8.
        const int multiplier = 1 + int(r() % std::min(15, 255 / span));
        // The base range in which neither the index-3 nor the index-7 offset leaves 0..255. For
        // row 0 with multiplier 8, lo = 120 and hi = 255 - 112 = 143.
        const int lo = -kTables[table][3] * multiplier, hi = 255 - kTables[table][7] * multiplier;
        const int base = lo + int(r() % (hi - lo + 1)); // no value clamps
        std::array<uint8_t, 16> alpha;
        for (int i = 0; i < 16; ++i)
            alpha[i] = uint8_t(base + kTables[table][(i + r()) % 8] * multiplier);
        EXPECT_EQ(alpha_error(alpha, compress_alpha(alpha, Effort::Exhaustive)), 0)
            << "table " << table << " multiplier " << multiplier << " base " << base;
    }
}

// ---- Quality on pictures ----

// RGB PSNR of a picture compressed block by block (its size a multiple of 4 after cropping).
double picture_psnr(const texkit_test::RgbaImage& picture, Effort effort) {
    // Crops to whole blocks, so 21×32 becomes 20×32. Pixels are still addressed with the full
    // width as the row stride.
    const uint32_t w = picture.width / 4 * 4, h = picture.height / 4 * 4;
    double err = 0;
    for (uint32_t by = 0; by < h; by += 4)
        for (uint32_t bx = 0; bx < w; bx += 4) {
            Block b;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    for (int k = 0; k < 3; ++k)
                        b.rgb[(y * 4 + x) * 3 + k] =
                            picture.pixels[((by + y) * picture.width + bx + x) * 4 + k];
            const auto rgba =
                decoded(Format::Etc2Rgb, compress(Format::Etc2Rgb, b, effort, Metric::Plain).data());
            err += double(colour_error(b, rgba, kPlain, false));
        }
    // The peak term counts 3 × w × h samples because err sums all three channels of every pixel.
    return 10 * std::log10(255.0 * 255.0 * 3 * w * h / err);
}

TEST(EtcCompress, PictureQualityHoldsItsBaseline) {
    BREVOK_REQUIRE_SHARED(dir, "testsuites/pkm");
    struct Baseline {
        const char* picture;
        double fast, exhaustive; // dB, a little below what the searches reach today
    };
    for (const Baseline& base :
         {Baseline{"bricks-color.png", 30.9, 31.8}, Baseline{"mona-lisa.21x32.png", 29.35, 29.85}}) {
        const auto picture = texkit_test::read_png_rgba(dir / base.picture);
        // Stops the test if the picture cannot be read, rather than scoring an empty image.
        ASSERT_TRUE(picture);
        const double fast = picture_psnr(*picture, Effort::Fast),
                     slow = picture_psnr(*picture, Effort::Exhaustive);
        // Each effort must stay at or above its own floor for each picture.
        EXPECT_GE(fast, base.fast) << base.picture;
        EXPECT_GE(slow, base.exhaustive) << base.picture;
    }
}

} // namespace
