// The library's own ETC writers: block counts and clamping, headers and orientation, levels, cancelling,
// output that does not depend on the thread count, and memory running short.
#include "etckit/etc.h"
#include "pvrtexture/cmt_pool.h"
#include "pvrtexture/etclib2.h"
#include "pvrtexture/etcpack.h"
#include "pvrtexture/pvr_own_writers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace pvrtexture;

// Builds one buffer holding a BGRA chain of `levels` levels, each level half the previous size on
// each side (never below 1). Blue and red follow the byte index; green and alpha come from a
// Mersenne Twister seeded with `seed`, so equal seeds give equal chains. Example: 8x8 with 3
// levels is (64 + 16 + 4) * 4 = 336 bytes.
std::vector<uint8_t> chain_of(uint32_t w, uint32_t h, uint32_t levels, uint32_t seed = 1) {
    std::mt19937 r(seed);
    size_t bytes = 0;
    for (uint32_t l = 0, lw = w, lh = h; l < levels;
         ++l, lw = std::max(lw / 2, 1u), lh = std::max(lh / 2, 1u))
        bytes += size_t(lw) * lh * 4;
    std::vector<uint8_t> bgra(bytes);
    for (size_t i = 0; i < bytes; i += 4)
        bgra[i] = uint8_t(i * 7), bgra[i + 1] = uint8_t(r() % 32 + 100), bgra[i + 2] = uint8_t(i / 13),
        bgra[i + 3] = uint8_t(r());
    return bgra;
}

// Reads a little-endian 32-bit word at byte offset `at`, so word(f, i * 4) is header word i.
uint32_t word(const std::vector<uint8_t>& f, size_t at) {
    return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
}

// The ETC1 optimisation level defaults to 2 and the ETC2 quality to 1.
PvrlibSettings settings(bool flip, int etc1_level = 2, int etc2_quality = 1) {
    PvrlibSettings s;
    s.flip = flip, s.etc1_optimize = etc1_level, s.etc2_quality = etc2_quality;
    return s;
}

// Encodes without a progress callback. A failed status is recorded but the image is still
// returned, so the size assertions that follow also catch the failure.
std::vector<uint8_t> etc1(const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h, uint32_t levels, bool v3,
                          bool flip) {
    PvrFileImage out;
    EXPECT_EQ(pvr_etc1_file_image(bgra.data(), w, h, levels, v3, settings(flip), nullptr, nullptr, out),
              PvrlibStatus::Ok);
    return out;
}

// Returns the status rather than checking it, because some cases expect Failed or NoMemory. v3
// defaults to 1, which asks for a v3 header.
PvrlibStatus etc2(int32_t format, const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h, bool flip,
                  int quality, PvrFileImage& out, int32_t v3 = 1) {
    return pvr_etc2_file_image(format, bgra.data(), w, h, v3, settings(flip, 2, quality), nullptr, nullptr,
                               out);
}

// Both overrides are process-wide, so they are reset after every test; otherwise a thread count or
// an allocation failure set by one test would carry into the next.
class EtcWriters : public ::testing::Test {
protected:
    void TearDown() override {
        cmt_set_num_procs_override(0);
        etcpack_fail_allocation_for_testing(0);
    }
};

// The block count is ceil(w/4) * ceil(h/4): 10x6 gives 3 * 2 = 6, 5x9 gives 2 * 3 = 6, and 1x1
// still needs one block. The 52-byte header is followed by 8 bytes per block.
TEST_F(EtcWriters, Etc1BlockCountsAndClamping) {
    struct Case {
        uint32_t w, h, blocks;
    };
    const Etclib2ScratchPtr scratch = etclib2_make_scratch();
    for (const Case& c : {Case{6, 6, 4}, Case{4, 4, 1}, Case{10, 6, 6}, Case{1, 1, 1}, Case{5, 9, 6}}) {
        const std::vector<uint8_t> bgra = chain_of(c.w, c.h, 1);
        const std::vector<uint8_t> file = etc1(bgra, c.w, c.h, 1, false, false);
        ASSERT_EQ(file.size(), 52 + c.blocks * 8) << c.w << "x" << c.h;
        // Header word 5 holds the data size, which is 8 bytes per block.
        EXPECT_EQ(word(file, 20), c.blocks * 8);
        // Every block as the encoder codes the pixels with the last column and row repeated.
        const uint32_t bw = (c.w + 3) / 4;
        for (uint32_t b = 0; b < c.blocks; ++b) {
            uint8_t block[64], expected[8];
            for (uint32_t j = 0; j < 4; ++j)
                for (uint32_t i = 0; i < 4; ++i) {
                    // Clamping repeats the edge pixels. For a 6x6 image, block 1 covers x = 4..7,
                    // and x = 6 and 7 are read as column 5.
                    const uint32_t x = std::min(b % bw * 4 + i, c.w - 1),
                                   y = std::min(b / bw * 4 + j, c.h - 1);
                    std::memcpy(block + (j * 4 + i) * 4, &bgra[(y * c.w + x) * 4], 4);
                }
            // The writer's bytes are compared with the output of the single-block encoder, run on
            // the clamped block with one scratch reused for every block.
            etclib2_encode(block, expected, *scratch);
            EXPECT_EQ(std::memcmp(expected, &file[52 + b * 8], 8), 0) << c.w << "x" << c.h << " block " << b;
        }
    }
}

TEST_F(EtcWriters, Etc1Headers) {
    const std::vector<uint8_t> bgra = chain_of(8, 4, 1);
    // For an 8x4 image with one level, the legacy header is 13 words that start with its own size
    // of 52.
    const std::vector<uint8_t> legacy = etc1(bgra, 8, 4, 1, false, false);
    const uint32_t expected_legacy[13] = {52,         4,          8,          1, 54,         16, 4,
                                          0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0x21525650, 1};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(word(legacy, i * 4), expected_legacy[i]) << "word " << i;
    // The v3 header is also 13 words, with the 4 and the 8 at words 6 and 7.
    const std::vector<uint8_t> v3 = etc1(bgra, 8, 4, 1, true, false);
    const uint32_t expected_v3[13] = {0x03525650, 0, 6, 0, 0, 0, 4, 8, 1, 1, 1, 1, 0};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(word(v3, i * 4), expected_v3[i]) << "word " << i;
}

TEST_F(EtcWriters, FlipIsRecordedAndTheDataKeepsTheSourceRowOrder) {
    const std::vector<uint8_t> bgra = chain_of(8, 8, 1, 3);
    const std::vector<uint8_t> plain = etc1(bgra, 8, 8, 1, true, false);
    const std::vector<uint8_t> flipped = etc1(bgra, 8, 8, 1, true, true);
    // With flip, 15 bytes of metadata follow the 52-byte header, so an 8x8 image's four 8-byte
    // blocks start at offset 67. Word 12 records those 15 bytes.
    ASSERT_EQ(flipped.size(), 67 + 4 * 8u);
    EXPECT_EQ(word(flipped, 48), 15u);
    const uint8_t orientation[15] = {'P', 'V', 'R', 3, 3, 0, 0, 0, 3, 0, 0, 0, 0, 2, 0};
    EXPECT_EQ(std::memcmp(&flipped[52], orientation, 15), 0);
    // Only the header changes: the block data is byte for byte the unflipped data.
    EXPECT_TRUE(std::equal(plain.begin() + 52, plain.end(), flipped.begin() + 67));
    // A legacy header has no place for the flip; the data is the same.
    const std::vector<uint8_t> legacy = etc1(bgra, 8, 8, 1, false, true);
    EXPECT_TRUE(std::equal(plain.begin() + 52, plain.end(), legacy.begin() + 52));
}

TEST_F(EtcWriters, Etc1LevelsAndTheirCount) {
    struct Case {
        uint32_t w, h, requested, encoded, blocks;
    };
    // Levels are capped when the smaller side reaches 1. For 8x8, 12 requested levels give 8, 4, 2
    // and 1 (4 + 1 + 1 + 1 blocks). For 16x2, 8 requested give 16x2 and 8x1 (4 + 2 blocks).
    // Requesting 0 still encodes one level.
    for (const Case& c : {Case{8, 8, 3, 3, 4 + 1 + 1}, Case{16, 2, 8, 2, 4 + 2}, Case{4, 4, 0, 1, 1},
                          Case{8, 8, 12, 4, 4 + 1 + 1 + 1}}) {
        // The source chain always has at least one level, even when 0 levels are requested.
        const std::vector<uint8_t> bgra = chain_of(c.w, c.h, std::max(c.requested, 1u));
        const std::vector<uint8_t> file = etc1(bgra, c.w, c.h, c.requested, true, false);
        EXPECT_EQ(word(file, 44), c.encoded) << c.w << "x" << c.h << " " << c.requested;
        EXPECT_EQ(file.size(), 52 + c.blocks * 8) << c.w << "x" << c.h << " " << c.requested;
    }
}

TEST_F(EtcWriters, SameBytesOnOneThreadAndOnMany) {
    const std::vector<uint8_t> bgra = chain_of(40, 24, 2, 5);
    // Each ETC1 run starts from an empty block cache: the threaded run must encode every block itself, not
    // copy what the run on one thread left there.
    etclib2_cache_clear();
    cmt_set_num_procs_override(1);
    const std::vector<uint8_t> one = etc1(bgra, 40, 24, 2, true, false);
    etclib2_cache_clear();
    // Confirms the cache is really empty before the threaded run, so equal output cannot come from
    // cached blocks.
    ASSERT_EQ(etclib2_cache_used_slots(), 0);
    cmt_set_num_procs_override(8);
    EXPECT_EQ(etc1(bgra, 40, 24, 2, true, false), one);
    // The ETC2 writers take no such cache step here. Each format at quality 1 must give equal
    // images on one and on eight threads.
    for (int32_t format : {ZELPVR_FORMAT_ETC2_RGB, ZELPVR_FORMAT_ETC2_RGBA, ZELPVR_FORMAT_ETC2_RGB_A1}) {
        PvrFileImage a, b;
        cmt_set_num_procs_override(1);
        ASSERT_EQ(etc2(format, bgra, 40, 24, false, 1, a), PvrlibStatus::Ok);
        cmt_set_num_procs_override(8);
        ASSERT_EQ(etc2(format, bgra, 40, 24, false, 1, b), PvrlibStatus::Ok);
        EXPECT_EQ(a, b) << format;
    }
}

TEST_F(EtcWriters, CancelledEncodesLeaveNoFileImage) {
    // Returns 1 on every call, which the writer answers with Cancelled.
    auto stop = [](void*, int32_t) -> ZELPVR_CALLBACK_RESULT { return 1; };
    // A small image on one thread tests the serial path. A 1024x1024 image on eight threads tests
    // cancelling while the pool has many blocks queued.
    for (const auto& [procs, side] : {std::pair{1, 16u}, {8, 1024u}}) {
        cmt_set_num_procs_override(procs);
        const std::vector<uint8_t> bgra = chain_of(side, side, 1);
        PvrFileImage out;
        EXPECT_EQ(
            pvr_etc1_file_image(bgra.data(), side, side, 1, true, settings(false, 10), stop, nullptr, out),
            PvrlibStatus::Cancelled)
            << procs << " processors";
        // A cancelled encode hands back no partial bytes.
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(EtcWriters, Etc2FileHeaders) {
    const std::vector<uint8_t> bgra = chain_of(12, 8, 1, 7);
    struct Case {
        int32_t format;
        uint32_t pixel_format, block_bytes;
    };
    // A 12x8 image is 3 * 2 = 6 blocks. RGBA blocks take 16 bytes and the other two formats take
    // 8. Flip adds the same 15 bytes of metadata as ETC1, and word 12 records them.
    for (const Case& c : {Case{ZELPVR_FORMAT_ETC2_RGB, 22, 8}, Case{ZELPVR_FORMAT_ETC2_RGBA, 23, 16},
                          Case{ZELPVR_FORMAT_ETC2_RGB_A1, 24, 8}})
        for (bool flip : {false, true}) {
            PvrFileImage file;
            ASSERT_EQ(etc2(c.format, bgra, 12, 8, flip, 0, file), PvrlibStatus::Ok);
            const size_t header = flip ? 67 : 52;
            ASSERT_EQ(file.size(), header + 6 * c.block_bytes);
            const uint32_t expected[13] = {0x03525650, 0, c.pixel_format, 0, 0, 0, 8, 12, 1, 1,
                                           1,          1, flip ? 15u : 0u};
            for (int i = 0; i < 13; ++i)
                EXPECT_EQ(word(file, i * 4), expected[i]) << "format " << c.format << " word " << i;
        }
    PvrFileImage out;
    // Each of these calls is refused with Failed: a width of 3, the ETC1 format id given to the
    // ETC2 writer, and a request for a legacy header.
    EXPECT_EQ(etc2(ZELPVR_FORMAT_ETC2_RGB, bgra, 3, 8, false, 1, out), PvrlibStatus::Failed);
    EXPECT_EQ(etc2(ZELPVR_FORMAT_ETC1, bgra, 12, 8, false, 1, out), PvrlibStatus::Failed);
    EXPECT_EQ(etc2(ZELPVR_FORMAT_ETC2_RGB, bgra, 12, 8, false, 1, out, 0),
              PvrlibStatus::Failed); // legacy header
    const uint8_t data[8] = {};
    // pvr3_etc2_file_image is refused for format 5, for a zero third argument and for 4097 as its
    // fourth argument.
    EXPECT_EQ(pvr3_etc2_file_image(5, data, 8, 4, 4, settings(false), out), PvrlibStatus::Failed);
    EXPECT_EQ(pvr3_etc2_file_image(ZELPVR_FORMAT_ETC2_RGB, data, 0, 4, 4, settings(false), out),
              PvrlibStatus::Failed);
    EXPECT_EQ(pvr3_etc2_file_image(ZELPVR_FORMAT_ETC2_RGB, data, 8, 4097, 4, settings(false), out),
              PvrlibStatus::Failed);
}

// A block the kit abandons for want of memory leaves no file image with a hole in it: the writer answers
// NoMemory and hands out no bytes, on one thread and on the pool.
TEST_F(EtcWriters, Etc2ShortOfMemoryAnswersNoMemoryAndNoBytes) {
    const std::vector<uint8_t> bgra = chain_of(16, 16, 1, 3);
    for (int procs : {1, 8})
        for (int32_t format : {ZELPVR_FORMAT_ETC2_RGB, ZELPVR_FORMAT_ETC2_RGBA}) {
            // The override is set again on every pass, because each pass turns the allocation
            // failure on and off.
            cmt_set_num_procs_override(procs);
            // The exhaustive search allocates for every block (punch-through blocks are searched fast,
            // without): the seventh allocation fails.
            etcpack_fail_allocation_for_testing(7);
            PvrFileImage out;
            EXPECT_EQ(etc2(format, bgra, 16, 16, false, 2, out), PvrlibStatus::NoMemory)
                << procs << " processors, format " << format;
            // Allocation failure is turned off before the next checks, so the assertion and the
            // following pass allocate normally.
            etcpack_fail_allocation_for_testing(0);
            EXPECT_TRUE(out.empty());
        }
}

// Qualities 7 and -2 give exactly the bytes of quality 1. Afterwards etcpack_get_option reports 1,
// which shows the out-of-range values were replaced with 1 before reaching the encoder.
TEST_F(EtcWriters, Etc2QualityOutsideTheRangeIsOne) {
    const std::vector<uint8_t> bgra = chain_of(16, 16, 1, 9);
    PvrFileImage one, seven, minus;
    ASSERT_EQ(etc2(ZELPVR_FORMAT_ETC2_RGB, bgra, 16, 16, false, 1, one), PvrlibStatus::Ok);
    ASSERT_EQ(etc2(ZELPVR_FORMAT_ETC2_RGB, bgra, 16, 16, false, 7, seven), PvrlibStatus::Ok);
    ASSERT_EQ(etc2(ZELPVR_FORMAT_ETC2_RGB, bgra, 16, 16, false, -2, minus), PvrlibStatus::Ok);
    EXPECT_EQ(seven, one);
    EXPECT_EQ(minus, one);
    EXPECT_EQ(etcpack_get_option(), 1);
}

} // namespace
