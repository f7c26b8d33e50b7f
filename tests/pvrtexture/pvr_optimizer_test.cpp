/*
 * Checks pvrtexture::pvrtc_bin_optimizer, which rewrites the PVRTC blocks of a PVR file image in
 * place and keeps a decode buffer in step with them, against reference::pvrtc_bin_optimizer, the
 * plain formulation it must match byte for byte. Each Case is turned into an Input (reference mip
 * chain, encoded file image and model decode); run hands copies of the file and decode to either
 * optimiser and returns them as an Output. ProcsOverride forces the processor count the worker
 * pool sees, so single-thread and multi-thread runs can be compared. Further tests pin golden
 * hashes and cover refusal of bad arguments, partial failure, flipped and legacy headers,
 * punch-through blocks, the per-filter search threshold, and progress reporting with cancellation.
 */
#include "pvr_optimizer_reference.h"
#include "pvrtc_fixture.h"

#include "pvrtexture/cmt_pool.h"
#include "pvrtexture/pvr_block.h"
#include "texkit/byte_order.h"
#include "texkit/pvr_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

using namespace pvrtexture;
using pvrfixture::Blocks;
using pvrfixture::Content;

namespace {

// Forces the processor count the optimiser sees for the lifetime of the object.
struct ProcsOverride {
    // Sets the override through cmt_set_num_procs_override in the constructor and writes 0 back in
    // the destructor, so the forced count lasts only for the enclosing scope.
    explicit ProcsOverride(int n) { cmt_set_num_procs_override(n); }
    ~ProcsOverride() { cmt_set_num_procs_override(0); }
};

// A named optimiser input: size, mip level count, kind of picture content, row orientation, how
// the starting blocks are made, and the seed that drives both the picture and the encode.
struct Case {
    const char* name;
    int width, height, levels;
    Content content;
    bool flip;
    Blocks blocks;
    uint32_t seed;
};

// Lets gtest print a parameter by its name instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// One optimiser input: reference chain, file image and its decode.
struct Input {
    Case c;
    std::vector<uint8_t> reference;
    pvrfixture::PvrImage image;
    std::vector<uint8_t> decoded;

    // The reference chain comes first, because the encode is made from it and the model decode is
    // made from that encode; all three share the case's seed.
    explicit Input(const Case& cs) : c(cs) {
        reference = pvrfixture::make_chain(c.width, c.height, c.levels, c.content, c.seed);
        image =
            pvrfixture::encode_chain(reference.data(), c.width, c.height, c.levels, c.flip, c.blocks, c.seed);
        decoded = pvrfixture::model_decode(image, c.width, c.height, c.levels, c.flip);
    }
};

struct Output {
    int result;
    std::vector<uint8_t> file, decoded;
    // Hashes the decode with the file's hash as its starting value, so a change in either buffer
    // changes the result.
    uint64_t hash() const {
        return pvrfixture::fnv1a64(decoded.data(), decoded.size(),
                                   pvrfixture::fnv1a64(file.data(), file.size()));
    }
};

using OptimizerFn = int (*)(const uint8_t*, int, int, uint8_t*, size_t, uint8_t*, int, int,
                            pvr_progress_callback, void*);

Output run(OptimizerFn fn, const Input& in, int filter, pvr_progress_callback cb = nullptr,
           void* user = nullptr) {
    // Copies the input's file and decode, so every run starts from the same bytes and the Input is
    // never changed.
    Output out{0, in.image.file, in.decoded};
    out.result = fn(in.reference.data(), in.c.width, in.c.height, out.file.data(), out.file.size(),
                    out.decoded.data(), in.c.levels, filter, cb, user);
    return out;
}

// The decode kept beside the file image always shows what the file's blocks decode to.
void expect_decode_in_step(const Output& out, const Case& c) {
    pvrfixture::PvrImage img;
    img.file = out.file;
    size_t offset = 0;
    bool flipped = false;
    // Finds where the blocks start inside the returned file, so the expected decode is rebuilt
    // from the bytes the optimiser actually wrote.
    ASSERT_TRUE(pvr_locate_texture_data(out.file.data(), out.file.size(), &offset, &flipped));
    img.data_offset = offset;
    // Levels the optimiser stops before (a side of 1) keep the input decode.
    int done = 0;
    // Counts levels while both sides are at least 2; for example, 8 x 8 with 4 levels counts 8, 4
    // and 2, but not 1, so done = 3.
    for (int w = c.width, h = c.height; done < c.levels && w >= 2 && h >= 2; w /= 2, h /= 2)
        ++done;
    const std::vector<uint8_t> want = pvrfixture::model_decode(img, c.width, c.height, done, c.flip);
    // Only the counted levels are compared; the bytes after them are left unchecked.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.decoded.begin()));
}

std::vector<uint8_t> mirror_levels(const std::vector<uint8_t>& chain, int width, int height, int levels) {
    std::vector<uint8_t> out(chain.size());
    size_t at = 0;
    for (int k = 0; k < levels; ++k) {
        // Levels are packed one after another, each side halving but never below 1; for example,
        // 16 x 16 with 3 levels takes 1024, 256 and 64 bytes.
        const int w = std::max(width >> k, 1), h = std::max(height >> k, 1);
        const size_t row = size_t(w) * 4;
        for (int y = 0; y < h; ++y)
            std::copy_n(&chain[at + size_t(y) * row], row, &out[at + size_t(h - 1 - y) * row]);
        at += row * size_t(h);
    }
    return out;
}

// Covers square, wide and tall sizes, 1 to 6 levels, levels down to 1 x 1, flipped rows, every
// content kind, and both simple and random starting blocks.
const Case kVaried[] = {
    {"opaque_32x32_mips", 32, 32, 6, Content::Opaque, false, Blocks::Simple, 3},
    {"alpha_16x16_mips", 16, 16, 5, Content::Alpha, false, Blocks::Simple, 5},
    {"punch_32x16", 32, 16, 1, Content::PunchThrough, false, Blocks::Simple, 7},
    {"flipped_alpha_16x8", 16, 8, 2, Content::Alpha, true, Blocks::Simple, 9},
    {"random_blocks_16x16", 16, 16, 1, Content::Noise, false, Blocks::Random, 11},
    {"tiny_8x8_to_1x1", 8, 8, 4, Content::Alpha, false, Blocks::Simple, 13},
    {"wide_flipped_64x8", 64, 8, 3, Content::Opaque, true, Blocks::Random, 15},
    {"tall_8x32", 8, 32, 2, Content::PunchThrough, false, Blocks::Simple, 17},
    {"alpha_32x32_mips", 32, 32, 6, Content::Alpha, false, Blocks::Simple, 19},
};

} // namespace

class PvrOptimizerEquivalence : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Varied, PvrOptimizerEquivalence, ::testing::ValuesIn(kVaried));

// The fast optimiser, on one thread and on eight, gives the plain formulation's bytes at every level.
TEST_P(PvrOptimizerEquivalence, FastMatchesPlainFormulationAtEveryFilterLevel) {
    const Case& c = GetParam();
    const Input in(c);
    for (int filter = 0; filter <= 5; ++filter) {
        SCOPED_TRACE("filter " + std::to_string(filter));
        // The plain formulation gives the expected bytes for each filter level; the fast optimiser
        // is checked against them with both 1 and 8 processors.
        const Output want = run(reference::pvrtc_bin_optimizer, in, filter);
        ASSERT_EQ(want.result, 1);
        EXPECT_NE(want.file, in.image.file); // the case does exercise the optimiser
        expect_decode_in_step(want, c);
        for (int procs : {1, 8}) {
            ProcsOverride force(procs);
            const Output got = run(pvrtc_bin_optimizer, in, filter);
            EXPECT_EQ(got.result, 1);
            EXPECT_EQ(got.file, want.file) << "procs " << procs;
            EXPECT_EQ(got.decoded, want.decoded) << "procs " << procs;
        }
    }
}

TEST(PvrOptimizer, GoldenOutputPerFilterLevel) {
    // Pins the optimiser's bytes (file image and decode) on two small inputs at every filter level.
    const Case cases[2] = {{"opaque", 16, 16, 5, Content::Opaque, false, Blocks::Simple, 31},
                           {"alpha_flipped", 16, 16, 1, Content::Alpha, true, Blocks::Simple, 33}};
    // The flipped alpha case has the same hash at filters 0 and 1, so those two levels produce
    // identical bytes on that input.
    const uint64_t golden[2][6] = {{0x22f8752ab1a51411, 0x5025a969438821d3, 0xded7122b3668aff9,
                                    0x6d23365c86df479f, 0x1d1f76cd1705aca4, 0x6f08722321147487},
                                   {0xd76529b7d01380ca, 0xd76529b7d01380ca, 0x321f3ec647e3a075,
                                    0x7a8c05f0053bc7fa, 0x5f9b47dd7525e1b3, 0xab012170d32ea38e}};
    // Both optimisers must reach the same pinned hash, which ties them to each other and to fixed
    // output.
    for (int i = 0; i < 2; ++i) {
        const Input in(cases[i]);
        for (int filter = 0; filter <= 5; ++filter) {
            const uint64_t plain = run(reference::pvrtc_bin_optimizer, in, filter).hash();
            const uint64_t fast = run(pvrtc_bin_optimizer, in, filter).hash();
            EXPECT_EQ(plain, golden[i][filter])
                << cases[i].name << " filter " << filter << std::hex << " 0x" << plain;
            EXPECT_EQ(fast, golden[i][filter]) << cases[i].name << " filter " << filter;
        }
    }
}

TEST(PvrOptimizer, ThreadCountNeverChangesTheBytes) {
    const Input in({"alpha_64", 64, 64, 3, Content::Alpha, false, Blocks::Simple, 41});
    Output first{};
    for (int procs : {1, 2, 3, 8, 40}) {
        ProcsOverride force(procs);
        const Output got = run(pvrtc_bin_optimizer, in, 3);
        ASSERT_EQ(got.result, 1);
        // procs 1 is the first value in the list, so first is filled before any comparison against
        // it.
        if (procs == 1)
            first = got;
        EXPECT_EQ(got.file, first.file) << procs;
        EXPECT_EQ(got.decoded, first.decoded) << procs;
    }
}

TEST(PvrOptimizer, RefusesWhatItCannotWorkOn) {
    const Input in({"opaque", 16, 16, 1, Content::Opaque, false, Blocks::Simple, 1});
    std::vector<uint8_t> file = in.image.file, dec = in.decoded;
    const uint8_t* ref = in.reference.data();
    std::vector<uint8_t> not_pvr(file.size(), 0);
    struct Row {
        const char* name;
        const uint8_t* ref;
        int w, h;
        uint8_t* file;
        size_t size;
        uint8_t* dec;
    } rows[] = {
        {"null reference", nullptr, 16, 16, file.data(), file.size(), dec.data()},
        {"null file", ref, 16, 16, nullptr, file.size(), dec.data()},
        {"null decode", ref, 16, 16, file.data(), file.size(), nullptr},
        {"width not a power of two", ref, 12, 16, file.data(), file.size(), dec.data()},
        {"zero height", ref, 16, 0, file.data(), file.size(), dec.data()},
        {"too wide", ref, 8192, 16, file.data(), file.size(), dec.data()},
        {"header only", ref, 16, 16, file.data(), 52, dec.data()},
        {"no PVR header", ref, 16, 16, not_pvr.data(), not_pvr.size(), dec.data()},
        // One byte short of the first level's data.
        {"short data", ref, 16, 16, file.data(), file.size() - 1, dec.data()},
    };
    // Filter 3 and one level are used throughout, so a refusal can only come from the broken
    // argument.
    for (const Row& r : rows) {
        EXPECT_EQ(pvrtc_bin_optimizer(r.ref, r.w, r.h, r.file, r.size, r.dec, 1, 3, nullptr, nullptr), 0)
            << r.name;
        EXPECT_EQ(
            reference::pvrtc_bin_optimizer(r.ref, r.w, r.h, r.file, r.size, r.dec, 1, 3, nullptr, nullptr), 0)
            << r.name;
    }
    // The shared file buffer is passed to most rows, so this also checks that no failed call wrote
    // to it.
    EXPECT_EQ(file, in.image.file); // nothing was written on refusal
}

TEST(PvrOptimizer, ShortLaterLevelFailsAfterTheFirstLevelWasRewritten) {
    const Input in({"opaque", 16, 16, 2, Content::Opaque, false, Blocks::Simple, 2});
    Output out{0, in.image.file, in.decoded};
    // The first 16 x 16 level holds 16 * 16 / 2 = 128 bytes of 4 bpp data, so it ends 128 bytes
    // past the data offset.
    const size_t first_level_end = in.image.data_offset + 16 * 16 / 2;
    // The size is one byte short of the second level only, so the call fails, yet the first level
    // has already been rewritten in place and the file is not restored.
    EXPECT_EQ(pvrtc_bin_optimizer(in.reference.data(), 16, 16, out.file.data(), out.file.size() - 1,
                                  out.decoded.data(), 2, 3, nullptr, nullptr),
              0);
    EXPECT_FALSE(
        std::equal(out.file.begin(), out.file.begin() + long(first_level_end), in.image.file.begin()));
}

TEST(PvrOptimizer, FlippedTextureUsesMirroredImageRows) {
    // A flipped texture of the mirrored image holds the same blocks as the plain texture of the image, so
    // the optimiser must write the same blocks and the mirrored decode.
    const Case plain{"plain", 16, 16, 3, Content::Alpha, false, Blocks::Simple, 23};
    const Input a(plain);
    Case flipped_case = plain;
    flipped_case.flip = true;
    Input b(flipped_case);
    // b keeps its flip setting but is rebuilt from the mirrored reference chain, so both textures
    // store the same blocks.
    b.reference = mirror_levels(a.reference, 16, 16, 3);
    b.image = pvrfixture::encode_chain(b.reference.data(), 16, 16, 3, true, Blocks::Simple, 23);
    b.decoded = pvrfixture::model_decode(b.image, 16, 16, 3, true);
    // Precondition for the rest of the test: the two files differ only in their headers, which are
    // not the same length.
    ASSERT_TRUE(std::equal(a.image.file.begin() + long(a.image.data_offset), a.image.file.end(),
                           b.image.file.begin() + long(b.image.data_offset)));
    for (int filter : {1, 3}) {
        const Output oa = run(pvrtc_bin_optimizer, a, filter), ob = run(pvrtc_bin_optimizer, b, filter);
        EXPECT_NE(oa.file, a.image.file);
        EXPECT_TRUE(std::equal(oa.file.begin() + long(a.image.data_offset), oa.file.end(),
                               ob.file.begin() + long(b.image.data_offset)));
        // The flipped run's decode must be the plain run's decode mirrored level by level.
        EXPECT_EQ(ob.decoded, mirror_levels(oa.decoded, 16, 16, 3));
    }
}

TEST(PvrOptimizer, LegacyHeaderGivesTheSameBlocks) {
    const Input v3({"opaque", 16, 16, 1, Content::Alpha, false, Blocks::Simple, 27});
    Input legacy = v3;
    // Turns the version 3 file into a legacy one of the same size: the header is cleared, its size
    // field (52) is written at offset 0 and the legacy magic at offset 44.
    std::fill(legacy.image.file.begin(), legacy.image.file.begin() + 52, 0);
    texkit::store_le32(legacy.image.file.data() + 0, 52);
    texkit::store_le32(legacy.image.file.data() + 44, texkit::kPvrLegacyMagic);
    const Output o3 = run(pvrtc_bin_optimizer, v3, 3), o2 = run(pvrtc_bin_optimizer, legacy, 3);
    // Neither file has metadata, so in both the blocks start at byte 52.
    EXPECT_TRUE(std::equal(o3.file.begin() + 52, o3.file.end(), o2.file.begin() + 52));
    EXPECT_EQ(o3.decoded, o2.decoded);
}

namespace {

// An 8 x 8 level of four opaque black/white blocks whose modulation already suits the reference.
struct PunchFixture {
    std::vector<uint8_t> ref = std::vector<uint8_t>(8 * 8 * 4);
    pvrfixture::PvrImage image;
    std::vector<uint8_t> decoded;

    // p[3] is alpha; only the top-left 4 x 4 block of the reference is transparent, while the
    // decoded black and white blocks are opaque everywhere.
    PunchFixture() {
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                uint8_t* p = &ref[size_t(y * 8 + x) * 4];
                p[0] = uint8_t(40 + 20 * x);
                p[1] = uint8_t(60 + 15 * y);
                p[2] = 128;
                p[3] = (x < 4 && y < 4) ? 0 : 255; // block (0,0) is invisible
            }
        image = pvrfixture::encode_chain(ref.data(), 8, 8, 1, false, Blocks::Simple);
        PVR_4BPP_BLOCK bw;
        bw.color_a_opaque = bw.color_b_opaque = true;
        bw.color_a = {0, 0, 0, 255};
        bw.color_b = {255, 255, 255, 255};
        // Overwrites all four blocks with the same opaque black/white block, so their colours can
        // only show alpha 255.
        for (int i = 0; i < 4; ++i)
            pvr_block_encode_4bpp(&image.file[image.data_offset + size_t(i) * 8], &bw);
        std::vector<uint8_t> scratch(ref.size());
        for (int y = 0; y < 8; y += 4)
            for (int x = 0; x < 8; x += 4) {
                PVR_4BPP_BLOCK nine[9];
                pvr_load_decode_9block(&image.file[image.data_offset], x, y, 8, 8, nine);
                // Recomputes each block's modulation from its 3 x 3 block neighbourhood and writes
                // it back into the file, so only the punch-through choice remains for the
                // optimiser to make.
                pvr_fix_modulation_data(ref.data(), false, x, y, 8, 8, nine, scratch.data(),
                                        &image.file[image.data_offset]);
            }
        decoded = pvrfixture::model_decode(image, 8, 8, 1, false);
    }

    PVR_4BPP_BLOCK block00(const std::vector<uint8_t>& file) const {
        PVR_4BPP_BLOCK b;
        // pvr_calc_swizzle maps block (0, 0) to its position in the stored block order, which need
        // not be the first 8 bytes.
        pvr_block_decode_4bpp(&file[image.data_offset + size_t(pvr_calc_swizzle(8, 8, 0, 0)) * 8], &b);
        return b;
    }
};

} // namespace

TEST(PvrOptimizer, PunchThroughRules) {
    struct Row {
        const char* name;
        int filter;
        bool decode_already_invisible;
        bool want_punch;
    } rows[] = {
        {"shows alpha, filter 1", 1, false, true},
        {"shows alpha, filter 5", 5, false, true},
        {"filter 0 never punches", 0, false, false},
        {"already invisible in the decode", 3, true, false},
    };
    // Each row is run through both optimisers on a fresh fixture, so the two must agree on every
    // rule.
    for (const Row& r : rows) {
        for (auto fn : {OptimizerFn(pvrtc_bin_optimizer), OptimizerFn(reference::pvrtc_bin_optimizer)}) {
            PunchFixture fx;
            if (r.decode_already_invisible) {
                // Clearing alpha in the decode's top-left block makes that block already
                // invisible, so there is nothing left for punch-through to fix.
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x)
                        fx.decoded[size_t(y * 8 + x) * 4 + 3] = 0;
            }
            ASSERT_EQ(fn(fx.ref.data(), 8, 8, fx.image.file.data(), fx.image.file.size(), fx.decoded.data(),
                         1, r.filter, nullptr, nullptr),
                      1);
            const PVR_4BPP_BLOCK b = fx.block00(fx.image.file);
            // Mode 1 means the block was switched to punch-through; every other case must leave it
            // in mode 0.
            EXPECT_EQ(b.mode, r.want_punch ? 1 : 0) << r.name;
            if (r.want_punch) {
                EXPECT_EQ(b.modulation_word, 0xAAAAAAAAu) << r.name;
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x)
                        EXPECT_EQ(fx.decoded[size_t(y * 8 + x) * 4 + 3], 0) << r.name;
            }
        }
    }
}

TEST(PvrOptimizer, SearchThresholdSeparatesFilterTwoFromThree) {
    // The decode differs from the reference only in block (0,0), by a block error of 63.875: filter 2
    // (threshold 64) leaves every block as it is, filter 3 (threshold 36) searches that block.
    std::vector<uint8_t> ref(8 * 8 * 4);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            uint8_t* p = &ref[size_t(y * 8 + x) * 4];
            p[0] = uint8_t(100 + 4 * x + 4 * y);
            p[1] = uint8_t(60 + 5 * y);
            p[2] = uint8_t(40 + 10 * x + 3 * y);
            p[3] = 255;
        }
    const pvrfixture::PvrImage image = pvrfixture::encode_chain(ref.data(), 8, 8, 1, false, Blocks::Simple);
    std::vector<uint8_t> decoded = ref;
    // All three changed pixels lie inside block (0, 0), whose pixels have x and y below 4; the
    // decode is BGRA, so the red change goes to byte 2.
    const struct { int x, y, dr, dg, db; } deltas[] = {{0, 0, 7, 3, 1}, {1, 0, 7, 0, 0}, {2, 3, 4, 4, 4}};
    for (const auto& d : deltas) {
        uint8_t* p = &decoded[size_t(d.y * 8 + d.x) * 4];
        p[2] = uint8_t(p[2] + d.dr);
        p[1] = uint8_t(p[1] + d.dg);
        p[0] = uint8_t(p[0] + d.db);
    }
    // pvr_calc_block_error is the measure the optimiser compares against its per-filter threshold.
    ASSERT_DOUBLE_EQ(pvr_calc_block_error(ref.data(), false, 0, 0, 8, 8, decoded.data()), 63.875);
    for (int filter : {2, 3}) {
        std::vector<uint8_t> file = image.file, dec = decoded;
        ASSERT_EQ(pvrtc_bin_optimizer(ref.data(), 8, 8, file.data(), file.size(), dec.data(), 1, filter,
                                      nullptr, nullptr),
                  1);
        // Looks up block (0, 0) through the swizzle so that exactly that block's 8 bytes are
        // compared.
        const size_t at = image.data_offset + size_t(pvr_calc_swizzle(8, 8, 0, 0)) * 8;
        const bool block_changed = !std::equal(&file[at], &file[at + 8], &image.file[at]);
        EXPECT_EQ(block_changed, filter == 3) << "filter " << filter;
        if (filter == 2) {
            // Below its threshold, filter 2 must leave the whole file, not just that block,
            // unchanged.
            EXPECT_EQ(file, image.file);
        }
    }
}

namespace {

struct ProgressLog {
    std::vector<int> percents;
    // -1 never matches a call index, so by default the log never asks to stop.
    int stop_at_call = -1; // answer non-zero on this call (0-based)
};

int record_progress(void* user, int percent) {
    auto* log = static_cast<ProgressLog*>(user);
    log->percents.push_back(percent);
    // Returns non-zero only on the call whose 0-based index equals stop_at_call; every call is
    // logged, including the ones after the stop.
    return int(log->percents.size()) - 1 == log->stop_at_call ? 1 : 0;
}

} // namespace

TEST(PvrOptimizer, ProgressAndCancelOnOneThread) {
    ProcsOverride force(1);
    const Case c{"opaque", 32, 32, 2, Content::Opaque, false, Blocks::Simple, 51};
    const Input in(c);
    ProgressLog all;
    const Output full = run(pvrtc_bin_optimizer, in, 3, record_progress, &all);
    EXPECT_EQ(full.result, 1);
    // With one thread each level reports once after each of four phases (30, 47, 65, 82), and the
    // same four values repeat for the second level.
    EXPECT_EQ(all.percents, (std::vector<int>{30, 47, 65, 82, 30, 47, 65, 82}));

    // A stop after the first phase ends that level's search pass; the later passes and levels still run,
    // the answer is still success and the decode matches the blocks.
    ProgressLog stop;
    stop.stop_at_call = 0;
    const Output cut = run(pvrtc_bin_optimizer, in, 3, record_progress, &stop);
    EXPECT_EQ(cut.result, 1);
    // The stop costs the first level its three later reports; the second level still reports all
    // four.
    EXPECT_EQ(stop.percents, (std::vector<int>{30, 30, 47, 65, 82}));
    EXPECT_NE(cut.file, full.file);
    expect_decode_in_step(cut, c);
    ProgressLog plain_stop;
    plain_stop.stop_at_call = 0;
    const Output plain_cut = run(reference::pvrtc_bin_optimizer, in, 3, record_progress, &plain_stop);
    // The plain optimiser must react to the stop in the same way and produce the same bytes.
    EXPECT_EQ(plain_cut.file, cut.file);
    EXPECT_EQ(plain_stop.percents, stop.percents);
}

TEST(PvrOptimizer, CancelWhileThePoolWorks) {
    // Large enough that the first search phase outlasts the pool's 100 ms wait, so the callback is asked
    // while the workers run; its stop ends the search pass at once.
    ProcsOverride force(2);
    // A 512 x 512 image with random starting blocks at filter 5 gives a search phase long enough
    // for the pool to call back while the workers are still busy.
    const Case c{"alpha", 512, 512, 1, Content::Alpha, false, Blocks::Random, 53};
    const Input in(c);
    ProgressLog stop;
    stop.stop_at_call = 0;
    const Output out = run(pvrtc_bin_optimizer, in, 5, record_progress, &stop);
    EXPECT_EQ(out.result, 1);
    ASSERT_EQ(stop.percents.size(), 1u);
    // The single report comes from inside the first search phase, so it lies between that phase's
    // start value (30) and the next report value (47).
    EXPECT_GE(stop.percents[0], 30);
    EXPECT_LE(stop.percents[0], 47);
    expect_decode_in_step(out, c);
}
