/*
 * Checks the PVRTC 4-bit-per-pixel block helpers. Blocks are stored as 8 bytes that unpack into
 * two base colours, opacity flags, a mode and sixteen 2-bit modulation values, and pack back bit
 * for bit. Other tests cover the index a block's position takes in a level, the blending of base
 * colours from the 3x3 neighbourhood of blocks around a pixel, and how a modulation value mixes
 * the two colours. The encoder's parts are checked as well: stepping a base colour by stored
 * units, alpha-weighted block error against search thresholds, the all-transparent test, rewriting
 * modulation values in a level, and finding where the texture data starts in legacy and version 3
 * files.
 */
#include "pvrtc_fixture.h"

#include "pvrtexture/pvr_block.h"
#include "texkit/byte_order.h"
#include "texkit/pvr_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace pvrtexture;

namespace {

PVR_4BPP_BLOCK decode_words(uint32_t modulation, uint32_t color) {
    // A block is two little-endian words: the modulation word in bytes 0 to 3, the colour word in
    // bytes 4 to 7.
    uint8_t raw[8];
    texkit::store_le32(raw + 0, modulation);
    texkit::store_le32(raw + 4, color);
    PVR_4BPP_BLOCK b;
    pvr_block_decode_4bpp(raw, &b);
    return b;
}

// Both colours are marked opaque; the modulation and mode are left as the caller sets them.
PVR_4BPP_BLOCK opaque_block(PVR_RGBA a, PVR_RGBA b) {
    PVR_4BPP_BLOCK blk;
    blk.color_a_opaque = blk.color_b_opaque = true;
    blk.color_a = a;
    blk.color_b = b;
    return blk;
}

// Writes one pixel in BGRA order, the layout of the images given to the error, transparency and
// fix functions.
void set_bgra(uint8_t* p, int r, int g, int b, int a) {
    p[0] = uint8_t(b);
    p[1] = uint8_t(g);
    p[2] = uint8_t(r);
    p[3] = uint8_t(a);
}

} // namespace

TEST(PvrBlock, SwizzleIndexes) {
    struct Row {
        // Each row gives a level's size, a block's pixel position and the index it takes. Levels
        // smaller than 8, like 4x4 and 2x2, still have blocks at 4, matching the padding checked
        // in the next test.
        int w, h, x, y, index;
    } rows[] = {
        {256, 64, 8, 4, 9}, {16, 8, 12, 4, 7}, {8, 8, 4, 4, 3},    {8, 8, 0, 4, 1},
        {8, 8, 4, 0, 2},    {16, 16, 8, 0, 8}, {8, 16, 0, 8, 4},   {8, 16, 4, 12, 7},
        {4, 4, 4, 4, 3},    {2, 2, 4, 0, 2},   {64, 8, 60, 4, 31}, {8, 64, 4, 60, 31},
    };
    for (const Row& r : rows)
        EXPECT_EQ(pvr_calc_swizzle(r.w, r.h, r.x, r.y), r.index)
            << r.w << "x" << r.h << " at " << r.x << "," << r.y;
}

TEST(PvrBlock, SwizzleIsAPermutationOfTheBlockGrid) {
    struct Row {
        int w, h;
    } sizes[] = {{1, 1}, {4, 2}, {8, 8}, {16, 8}, {8, 32}, {64, 16}, {128, 128}, {256, 8}};
    for (const Row& s : sizes) {
        // Each side is padded first, so even 1x1 has a grid. Each block position must map to a
        // distinct index below the block count, so every count ends at exactly 1.
        const int pw = pvr_padded_side(s.w), ph = pvr_padded_side(s.h);
        std::vector<int> seen(size_t(pw / 4) * size_t(ph / 4), 0);
        for (int y = 0; y < ph; y += 4)
            for (int x = 0; x < pw; x += 4) {
                const int i = pvr_calc_swizzle(s.w, s.h, x, y);
                ASSERT_GE(i, 0);
                ASSERT_LT(size_t(i), seen.size()) << s.w << "x" << s.h;
                ++seen[size_t(i)];
            }
        EXPECT_EQ(seen, std::vector<int>(seen.size(), 1)) << s.w << "x" << s.h;
    }
}

TEST(PvrBlock, UnpackExpandsEachStoredWidth) {
    struct Row {
        uint32_t color;
        PVR_RGBA a, b;
        bool a_opaque, b_opaque;
        // color_b_bits is the upper half of the colour word and color_a_bits the lower half
        // without bit 0, which the rows' mode follows. With blue stored as q = 5, the existing
        // formula gives 160 | 16 | 5 = 181.
        int mode;
    } rows[] = {
        // Opaque: B 5/5/5, A 5/5/4.
        {0xFFFFFFFEu, {255, 255, 255, 255}, {255, 255, 255, 255}, true, true, 0},
        {0xC210C211u, {132, 132, 140, 255}, {132, 132, 132, 255}, true, true, 1},
        // Translucent: B 3/4/4/4 (alpha, r, g, b), A 3/4/4/3.
        {0x7FFF7FFEu, {255, 255, 255, 238}, {255, 255, 255, 238}, false, false, 0},
        {0x58885888u, {140, 140, 148, 170}, {140, 140, 140, 170}, false, false, 0},
        {0x000A0000u, {0, 0, 0, 0}, {0, 0, 173, 0}, false, false, 0},
    };
    for (const Row& r : rows) {
        const PVR_4BPP_BLOCK b = decode_words(0, r.color);
        EXPECT_EQ(b.color_a, r.a) << std::hex << r.color;
        EXPECT_EQ(b.color_b, r.b) << std::hex << r.color;
        EXPECT_EQ(b.color_a_opaque, r.a_opaque);
        EXPECT_EQ(b.color_b_opaque, r.b_opaque);
        EXPECT_EQ(b.mode, r.mode);
        EXPECT_EQ(b.color_b_bits, r.color >> 16);
        EXPECT_EQ(b.color_a_bits, r.color & 0xFFFEu);
    }
    // 3-bit blue of translucent colour A: (q << 5) | ((q & 6) << 2) | q.
    EXPECT_EQ(decode_words(0, 5u << 1).color_a.b, 181);
}

TEST(PvrBlock, ModulationValuesAreTwoBitsRowByRow) {
    // Pixel i takes bits 2i and 2i + 1. The low byte 0x03 gives pixel 0 the value 3 and pixel 1
    // the value 0; the top byte 0xE4 gives pixels 12 to 15 the values 0, 1, 2 and 3.
    const PVR_4BPP_BLOCK b = decode_words(0xE4000003u, 0);
    EXPECT_EQ(b.modulation[0], 3);
    EXPECT_EQ(b.modulation[1], 0);
    EXPECT_EQ(b.modulation[12], 0);
    EXPECT_EQ(b.modulation[13], 1);
    EXPECT_EQ(b.modulation[14], 2);
    EXPECT_EQ(b.modulation[15], 3);
}

TEST(PvrBlock, PackUnpackRoundTripsEveryBit) {
    pvrfixture::Lcg rng{99};
    // Packing the unpacked form of 2000 random blocks must give the same 8 bytes, so no bit is
    // lost in the struct.
    for (int i = 0; i < 2000; ++i) {
        uint8_t raw[8], again[8];
        for (uint8_t& byte : raw)
            byte = uint8_t(rng.next());
        PVR_4BPP_BLOCK b;
        pvr_block_decode_4bpp(raw, &b);
        pvr_block_encode_4bpp(again, &b);
        ASSERT_TRUE(std::equal(raw, raw + 8, again)) << i;
    }
}

TEST(PvrBlock, InterpolationWeighsTheFourNearestBlocks) {
    // A uniform neighbourhood reproduces its colour everywhere.
    PVR_4BPP_BLOCK nine[9];
    for (PVR_4BPP_BLOCK& b : nine)
        b = decode_words(0, 0xB5AD9A52u);
    const PVR_RGBA want_a = nine[4].color_a, want_b = nine[4].color_b;
    for (int py = -2; py <= 5; ++py)
        for (int px = -2; px <= 5; ++px) {
            PVR_RGBA a, b;
            pvr_interpolate_base_color(&a, &b, nine, py, px);
            ASSERT_EQ(a, want_a);
            ASSERT_EQ(b, want_b);
        }
    // Only the middle block lit: full weight at offset 2, a quarter at 0, none at -2.
    for (PVR_4BPP_BLOCK& b : nine)
        b = opaque_block({0, 0, 0, 255}, {0, 0, 0, 255});
    // The blend truncates. Red 255 at a quarter weight gives 63 and at a sixteenth gives 15; B's
    // alpha of 255 elsewhere gives 191 at three quarters and 239 at fifteen sixteenths.
    nine[4].color_a = {255, 0, 0, 255};
    nine[4].color_b = {0, 0, 0, 0};
    struct Row {
        int py, px, red, alpha_b;
    } rows[] = {{2, 2, 255, 0}, {0, 0, 63, 191}, {-2, -2, 0, 255}, {5, 5, 15, 239}, {2, -1, 63, 191}};
    for (const Row& r : rows) {
        PVR_RGBA a, b;
        pvr_interpolate_base_color(&a, &b, nine, r.py, r.px);
        EXPECT_EQ(a.r, r.red) << r.py << "," << r.px;
        EXPECT_EQ(b.a, r.alpha_b) << r.py << "," << r.px;
    }
}

TEST(PvrBlock, ModulationMixesBothColours) {
    const PVR_RGBA a{200, 100, 0, 255}, b{0, 100, 200, 0};
    struct Row {
        int mode, m;
        PVR_RGBA want;
    } rows[] = {
        {0, 0, a}, {0, 1, {125, 100, 75, 159}},  {0, 2, {75, 100, 125, 95}}, {0, 3, b},
        {1, 0, a}, {1, 1, {100, 100, 100, 127}}, {1, 2, {100, 100, 100, 0}}, {1, 3, b},
    };
    for (const Row& r : rows)
        EXPECT_EQ(pvr_modulate_value(a, b, r.mode, r.m), r.want) << "mode " << r.mode << " m " << r.m;
}

TEST(PvrBlock, CandidateColoursMoveByStoredSteps) {
    struct Row {
        bool base1, opaque;
        int dr, dg, db, da;
        bool made;
        PVR_RGBA want;
    } rows[] = {
        {true, true, 0, 0, 0, 0, false, {}},
        {true, true, 1, 0, 0, 0, true, {107, 99, 99, 255}},   // 5-bit red up one
        {true, true, 0, 0, 0, 1, false, {}},                  // opaque alpha cannot move
        {true, true, -13, 0, 0, 0, false, {}},                // red below 0
        {true, false, 0, 0, 1, -1, true, {99, 99, 115, 68}},  // 4-bit blue, 3-bit alpha
        {false, true, 0, 0, 1, 0, true, {99, 99, 115, 255}},  // opaque A: 4-bit blue
        {false, false, 0, 0, 1, 0, true, {99, 99, 148, 102}}, // translucent A: 3-bit blue
        {false, false, 10, 0, 0, 0, false, {}},               // red past 255
    };
    // Base 1 writes color_b and base 2 writes color_a. The 5-bit steps 12 and 13, widened as (q <<
    // 3) | (q >> 2), give 99 and 107, while a step of -13 from 12 falls below 0.
    const PVR_RGBA start{100, 100, 100, 100};
    for (const Row& r : rows) {
        PVR_4BPP_BLOCK blk;
        blk.color_a_opaque = blk.color_b_opaque = r.opaque;
        blk.color_a = blk.color_b = PVR_RGBA{1, 2, 3, 4};
        const bool made = r.base1 ? pvr_set_base1_color(&start, &blk, r.dr, r.dg, r.db, r.da)
                                  : pvr_set_base2_color(&start, &blk, r.dr, r.dg, r.db, r.da);
        EXPECT_EQ(made, r.made) << r.base1 << r.opaque << r.dr << r.dg << r.db << r.da;
        const PVR_RGBA& got = r.base1 ? blk.color_b : blk.color_a;
        const PVR_RGBA& other = r.base1 ? blk.color_a : blk.color_b;
        // When no colour is made, the block keeps its old {1, 2, 3, 4}; the other colour is never
        // touched either way.
        const PVR_RGBA want = r.made ? r.want : PVR_RGBA{1, 2, 3, 4};
        EXPECT_EQ(got, want);
        EXPECT_EQ(other, (PVR_RGBA{1, 2, 3, 4}));
    }
}

TEST(PvrBlock, BlockErrorIsAlphaWeightedInFloatingPoint) {
    struct Pixel {
        int x, y, dr, dg, db, alpha_dec, alpha_ref;
    };
    struct Row {
        std::vector<Pixel> pixels;
        double want;
    } rows[] = {
        {{}, 0.0},
        // 59, 49 and 48: (59 + 49 + 48) / 32 + 59 = 63.875, below 64 but above 36.
        {{{0, 0, 7, 3, 1, 255, 255}, {1, 0, 7, 0, 0, 255, 255}, {2, 3, 4, 4, 4, 255, 255}}, 63.875},
        {{{2, 2, 20, 20, 20, 0, 0}}, 0.0}, // both invisible
        {{{3, 3, 3, 0, 0, 255, 0}}, (9.0 * 2 / 3 + 3.0 * 255 * 255) * (1.0 / 32 + 1)},
        {{{1, 1, 4, 0, 0, 51, 51}}, (16.0 * 1.4 / 3) * (1.0 / 32 + 1)}, // half-transparent: weight 1.4 / 3
    };
    for (const Row& r : rows) {
        // Both images start opaque black, and the listed pixels become grey 50, the decoded one
        // moved by the given differences.
        std::vector<uint8_t> ref(8 * 8 * 4, 0), dec(8 * 8 * 4, 0);
        for (size_t i = 0; i < ref.size(); i += 4)
            ref[i + 3] = dec[i + 3] = 255;
        for (const Pixel& p : r.pixels) {
            const size_t at = (size_t(p.y) * 8 + size_t(p.x)) * 4;
            set_bgra(&ref[at], 50, 50, 50, p.alpha_ref);
            set_bgra(&dec[at], 50 + p.dr, 50 + p.dg, 50 + p.db, p.alpha_dec);
        }
        // The error is taken over the block at (0, 0) of an 8x8 level.
        EXPECT_DOUBLE_EQ(pvr_calc_block_error(ref.data(), false, 0, 0, 8, 8, dec.data()), r.want);
    }
}

TEST(PvrBlock, SearchThresholdsByFilterLevel) {
    // Filter levels 0 to 2 use 64, 3 and 4 use 36, and 5 uses 16; the 63.875 block above lies
    // between the first two.
    const double want[6] = {64, 64, 64, 36, 36, 16};
    for (int f = 0; f <= 5; ++f)
        EXPECT_EQ(pvr_search_threshold(f), want[f]) << f;
}

TEST(PvrBlock, TransparentTestLooksAtBothImagesInsideTheLevel) {
    struct Row {
        int width, x, y;
        int set_ref_x, set_dec_x; // a pixel column made visible, or -1
        bool want;
    } rows[] = {
        {8, 0, 0, -1, -1, true},
        {8, 0, 0, 3, -1, false},
        {8, 0, 0, -1, 2, false},
        {4, 4, 0, 0, 0, true}, // block entirely outside a 4-wide level
    };
    for (const Row& r : rows) {
        // Each image is `width` by 8 pixels, all zero, so fully transparent. One alpha of 1 in
        // either image makes the block not transparent.
        std::vector<uint8_t> ref(size_t(r.width) * 8 * 4, 0), dec = ref;
        if (r.set_ref_x >= 0)
            ref[size_t(r.set_ref_x) * 4 + 3] = 1;
        if (r.set_dec_x >= 0)
            dec[size_t(r.set_dec_x) * 4 + 3] = 1;
        // In the last row the block at x = 4 lies outside a 4-wide level, so its visible column 0
        // is not looked at.
        EXPECT_EQ(pvr_check_alpha0_block(ref.data(), false, r.x, r.y, r.width, 8, dec.data()), r.want);
    }
}

TEST(PvrBlock, ModulationFixPicksTheFirstBestValueAndWritesOnlyChanges) {
    // All blocks black/white opaque: pixel colours 0, 95, 159, 255 (grey) for values 0..3.
    std::vector<uint8_t> level(32, 0);
    PVR_4BPP_BLOCK proto = opaque_block({0, 0, 0, 255}, {255, 255, 255, 255});
    for (int i = 0; i < 4; ++i)
        pvr_block_encode_4bpp(&level[size_t(i) * 8], &proto);
    // dec is filled with 7, so any pixel the fix writes shows a value other than 7.
    std::vector<uint8_t> ref(8 * 8 * 4), dec(8 * 8 * 4, 7);
    for (size_t i = 0; i < ref.size(); i += 4)
        set_bgra(&ref[i], 0, 0, 0, 255);
    set_bgra(&ref[4], 96, 96, 96, 255);    // pixel (1,0): value 1 is closest
    set_bgra(&ref[8], 127, 127, 127, 255); // pixel (2,0): 95 and 159 are equally far: value 1 wins
    PVR_4BPP_BLOCK nine[9];
    // The fix works on the decoded 3x3 neighbourhood of block (0, 0) and writes changed values
    // back into the level's packed bytes.
    pvr_load_decode_9block(level.data(), 0, 0, 8, 8, nine);
    EXPECT_TRUE(pvr_fix_modulation_data(ref.data(), false, 0, 0, 8, 8, nine, dec.data(), level.data()));
    PVR_4BPP_BLOCK stored;
    // The stored block is found by its swizzled index, not by its position.
    pvr_block_decode_4bpp(&level[size_t(pvr_calc_swizzle(8, 8, 0, 0)) * 8], &stored);
    EXPECT_EQ(stored.modulation[1], 1);
    EXPECT_EQ(stored.modulation[2], 1);
    EXPECT_EQ(stored.modulation[0], 0);
    // Pixel 1 was rewritten with value 1's grey, 95, in its red byte.
    EXPECT_EQ(dec[4 + 2], 95);
    EXPECT_EQ(dec[0], 7); // unchanged value 0: its pixel is not rewritten
    // A second pass finds nothing to change and returns false.
    EXPECT_FALSE(pvr_fix_modulation_data(ref.data(), false, 0, 0, 8, 8, nine, dec.data(), level.data()));
}

TEST(PvrBlock, LocateDataFollowsHeaderAndMetadata) {
    auto v3 = [](std::vector<uint8_t> meta, size_t data_bytes) {
        // A version 3 file has a 52-byte header, with the version word at 0 and the metadata size
        // at 48. The metadata follows at 52, then the data.
        std::vector<uint8_t> f(52 + meta.size() + data_bytes, 0);
        texkit::store_le32(f.data() + 0, texkit::kPvr3Version);
        texkit::store_le32(f.data() + 48, uint32_t(meta.size()));
        std::copy(meta.begin(), meta.end(), f.begin() + 52);
        return f;
    };
    auto block = [](uint32_t key, std::vector<uint8_t> data) {
        // Each metadata block has a 12-byte head of 'P', 'V', 'R', 3, then its key and its data
        // size, followed by the data.
        std::vector<uint8_t> b(12 + data.size(), 0);
        b[0] = 'P';
        b[1] = 'V';
        b[2] = 'R';
        b[3] = 3;
        texkit::store_le32(b.data() + 4, key);
        texkit::store_le32(b.data() + 8, uint32_t(data.size()));
        for (size_t i = 0; i < data.size(); ++i)
            b[12 + i] = data[i];
        return b;
    };
    auto join = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        std::vector<uint8_t> out(a.size() + b.size());
        std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), out.begin()));
        return out;
    };
    // The legacy header gives its own size, 52, at offset 0 and the magic at 44. Its data starts
    // at 52, and a flag word at 16 marks it flipped.
    std::vector<uint8_t> legacy(52 + 32, 0);
    texkit::store_le32(legacy.data() + 0, 52);
    texkit::store_le32(legacy.data() + 44, texkit::kPvrLegacyMagic);
    std::vector<uint8_t> legacy_flipped = legacy;
    texkit::store_le32(legacy_flipped.data() + 16, 0x10019);
    std::vector<uint8_t> bad_fourcc = block(3, {0, 1, 0});
    bad_fourcc[3] = 2;
    // A size of 0xFFFFFFF0 must be refused, not wrapped past the metadata.
    std::vector<uint8_t> oversized = block(7, {1, 2});
    texkit::store_le32(oversized.data() + 8, 0xFFFFFFF0u);
    // The header claims 100 bytes of metadata, but the file holds only 60 bytes.
    std::vector<uint8_t> meta_past_end = v3({}, 8);
    texkit::store_le32(meta_past_end.data() + 48, 100);

    // The offsets add up: 52 + 12 + 3 = 67, 52 + 17 + 15 = 84 and 52 + 12 + 4 = 68. A key 3 block
    // of 4 bytes is not read as orientation, and a 3-byte tail too short for a head is skipped: 52
    // + 15 + 3 = 70.
    struct Row {
        const char* name;
        std::vector<uint8_t> file;
        bool ok;
        size_t offset;
        bool flipped;
    } rows[] = {
        {"legacy", legacy, true, 52, false},
        {"legacy flipped", legacy_flipped, true, 52, true},
        {"v3 plain", v3({}, 32), true, 52, false},
        {"v3 orientation flipped", v3(block(3, {0, 1, 0}), 32), true, 67, true},
        {"v3 orientation not flipped", v3(block(3, {1, 0, 0}), 32), true, 67, false},
        {"other block first", v3(join(block(9, {1, 2, 3, 4, 5}), block(3, {0, 1, 0})), 32), true, 84, true},
        {"key 3 of another size", v3(block(3, {0, 1, 0, 0}), 32), true, 68, false},
        {"short tail ignored", v3(join(block(3, {0, 1, 0}), {1, 2, 3}), 32), true, 70, true},
        {"bad fourcc", v3(bad_fourcc, 32), false, 0, false},
        {"block runs past metadata", v3(oversized, 32), false, 0, false},
        {"metadata past file end", meta_past_end, false, 0, false},
        {"header only", std::vector<uint8_t>(52, 0), false, 0, false},
        {"no magic", std::vector<uint8_t>(100, 0), false, 0, false},
    };
    // A block that fits the file but not the metadata area: the walk stays inside the area.
    std::vector<uint8_t> escaping = v3(block(3, {0, 1, 0}), 32);
    // The block needs 12 + 3 = 15 bytes, but the area given is 14, though the file itself holds
    // them.
    texkit::store_le32(escaping.data() + 48, 14);
    for (const Row& r : rows) {
        size_t offset = 0;
        bool flipped = false;
        EXPECT_EQ(pvr_locate_texture_data(r.file.data(), r.file.size(), &offset, &flipped), r.ok) << r.name;
        if (r.ok) {
            EXPECT_EQ(offset, r.offset) << r.name;
            EXPECT_EQ(flipped, r.flipped) << r.name;
        }
    }
    size_t offset = 0;
    bool flipped = false;
    EXPECT_FALSE(pvr_locate_texture_data(escaping.data(), escaping.size(), &offset, &flipped));
    // Null data is refused even with a nonzero size.
    EXPECT_FALSE(pvr_locate_texture_data(nullptr, 100, &offset, &flipped));
}
