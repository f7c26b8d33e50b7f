// Golden blocks for every mode of the ETC formats. Each block is assembled here bit by bit from the
// published layouts, and each expected colour is worked out by hand from the published tables (base
// colours widened by bit replication, modifier and distance tables, clamping), not by the decoder.
#include "etckit/etc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using etckit::Format;

struct Rgba {
    int r, g, b, a;
};

// A 64-bit block built field by field (bit 63 first, as the formats number them).
class Bits {
public:
    Bits& set(int low, int width, uint32_t value) {
        bits_ |= (uint64_t(value) & ((uint64_t(1) << width) - 1)) << low;
        return *this;
    }
    // Colour blocks: the 2-bit index of pixel (x, y), MSB at bit 16 + x * 4 + y, LSB at bit x * 4 + y.
    Bits& index(int x, int y, int value) {
        const int at = x * 4 + y;
        return set(16 + at, 1, value >> 1).set(at, 1, value & 1);
    }
    // EAC blocks: the 3-bit index of pixel (x, y), pixel a (0, 0) at bits 47..45, then down the columns.
    Bits& alpha_index(int x, int y, int value) { return set(45 - 3 * (x * 4 + y), 3, value); }
    std::array<uint8_t, 8> bytes() const {
        std::array<uint8_t, 8> out{};
        for (int i = 0; i < 8; ++i)
            out[i] = uint8_t(bits_ >> (56 - 8 * i));
        return out;
    }

private:
    uint64_t bits_ = 0;
};

std::array<uint8_t, 64> decode(Format format, const Bits& bits) {
    std::array<uint8_t, 64> rgba{};
    const auto b = bits.bytes();
    etckit::decode_block(format, b.data(), rgba.data());
    return rgba;
}

Rgba pixel(const std::array<uint8_t, 64>& rgba, int x, int y) {
    const uint8_t* p = &rgba[(y * 4 + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

void expect_pixel(const std::array<uint8_t, 64>& rgba, int x, int y, Rgba want) {
    const Rgba got = pixel(rgba, x, y);
    EXPECT_EQ(got.r, want.r) << "pixel " << x << "," << y;
    EXPECT_EQ(got.g, want.g) << "pixel " << x << "," << y;
    EXPECT_EQ(got.b, want.b) << "pixel " << x << "," << y;
    EXPECT_EQ(got.a, want.a) << "pixel " << x << "," << y;
}

// Every pixel of the block gets index (x + y) % 4, so each index shows up in each half.
Bits& diagonal_indices(Bits& b) {
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y)
            b.index(x, y, (x + y) % 4);
    return b;
}

// Individual mode: base colours (4, 11, 9) -> (68, 187, 153) with table 4 (18, 60) and (14, 3, 8) ->
// (238, 51, 136) with table 0 (2, 8). Index order: +a, +b, -a, -b. (The halves are rows of one array:
// GCC 12 with -fsanitize=undefined miscompiles indexing the pick of two arrays by a condition.)
constexpr Rgba kIndividual[2][4] = {
    {{86, 205, 171, 255}, {128, 247, 213, 255}, {50, 169, 135, 255}, {8, 127, 93, 255}},
    {{240, 53, 138, 255}, {246, 59, 144, 255}, {236, 49, 134, 255}, {230, 43, 128, 255}}};

Bits individual_block(bool flip) {
    Bits b;
    b.set(60, 4, 4).set(56, 4, 14).set(52, 4, 11).set(48, 4, 3).set(44, 4, 9).set(40, 4, 8);
    b.set(37, 3, 4).set(34, 3, 0).set(33, 1, 0).set(32, 1, flip);
    return diagonal_indices(b);
}

TEST(EtcDecode, IndividualModeSideBySide) {
    for (Format format : {Format::Etc1, Format::Etc2Rgb}) {
        const auto rgba = decode(format, individual_block(false));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                expect_pixel(rgba, x, y, kIndividual[x < 2 ? 0 : 1][(x + y) % 4]);
    }
}

TEST(EtcDecode, IndividualModeFlippedHalvesAreRows) {
    const auto rgba = decode(Format::Etc2Rgb, individual_block(true));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            expect_pixel(rgba, x, y, kIndividual[y < 2 ? 0 : 1][(x + y) % 4]);
}

// Differential mode: (29, 26, 8) -> (239, 214, 66) with table 2 (9, 29); plus (-4, -3, +3) gives
// (25, 23, 11) -> (206, 189, 90) with table 3 (13, 42). 239 + 29 = 268 clamps to 255.
TEST(EtcDecode, DifferentialModeClampsAndAddsTheDelta) {
    Bits b;
    b.set(59, 5, 29).set(56, 3, 0b100).set(51, 5, 26).set(48, 3, 0b101).set(43, 5, 8).set(40, 3, 0b011);
    b.set(37, 3, 2).set(34, 3, 3).set(33, 1, 1).set(32, 1, 1);
    diagonal_indices(b);
    constexpr Rgba halves[2][4] = {
        {{248, 223, 75, 255}, {255, 243, 95, 255}, {230, 205, 57, 255}, {210, 185, 37, 255}},
        {{219, 202, 103, 255}, {248, 231, 132, 255}, {193, 176, 77, 255}, {164, 147, 48, 255}}};
    for (Format format : {Format::Etc1, Format::Etc2Rgb, Format::Etc2RgbA1}) {
        const auto rgba = decode(format, b);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                expect_pixel(rgba, x, y, halves[y < 2 ? 0 : 1][(x + y) % 4]);
    }
}

// The mode follows the 5-bit red, green and blue fields and their deltas: a sum outside 0..31 selects T
// (red), H (green) or planar (blue); at the edge of the range the block stays differential.
TEST(EtcDecode, DifferentialAtTheEdgeOfTheRange) {
    Bits b; // red 28 + 3 = 31, green 0 + 0, blue 3 - 3 = 0; table 0, every index 0 (+2)
    b.set(59, 5, 28).set(56, 3, 3).set(51, 5, 0).set(48, 3, 0).set(43, 5, 3).set(40, 3, 0b101);
    b.set(33, 1, 1);
    const auto rgba = decode(Format::Etc2Rgb, b);
    expect_pixel(rgba, 0, 0, {233, 2, 26, 255}); // (231, 0, 24) + 2
    expect_pixel(rgba, 3, 3, {255, 2, 2, 255});  // (255, 0, 0) + 2
}

// T mode: C1 (13, 1, 8) -> (221, 17, 136), C2 (4, 12, 13) -> (68, 204, 221), distance index 5 -> 32.
// Red 31 + 1 overflows (bits 63..61 = 111, bit 58 = 0 around the split red of C1).
Bits t_block(bool bit33) {
    Bits b;
    b.set(61, 3, 0b111).set(59, 2, 13 >> 2).set(58, 1, 0).set(56, 2, 13 & 3);
    b.set(52, 4, 1).set(48, 4, 8).set(44, 4, 4).set(40, 4, 12).set(36, 4, 13);
    b.set(34, 2, 5 >> 1).set(33, 1, bit33).set(32, 1, 5 & 1);
    return diagonal_indices(b);
}

constexpr Rgba kTPaints[4] = {
    {221, 17, 136, 255}, {100, 236, 253, 255}, {68, 204, 221, 255}, {36, 172, 189, 255}};

TEST(EtcDecode, TMode) {
    const auto rgba = decode(Format::Etc2Rgb, t_block(true));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            expect_pixel(rgba, x, y, kTPaints[(x + y) % 4]);
}

// T mode reached from below: red 0 - 4. C1 (0, 5, 10) -> (0, 85, 170), C2 (15, 15, 15) -> 255,
// distance index 0 -> 3: the paints above 255 clamp.
TEST(EtcDecode, TModeFromAnUnderflow) {
    Bits b;
    b.set(61, 3, 0).set(59, 2, 0).set(58, 1, 1).set(56, 2, 0);
    b.set(52, 4, 5).set(48, 4, 10).set(44, 4, 15).set(40, 4, 15).set(36, 4, 15).set(33, 1, 1);
    diagonal_indices(b);
    constexpr Rgba paints[4] = {
        {0, 85, 170, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {252, 252, 252, 255}};
    const auto rgba = decode(Format::Etc2Rgb, b);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            expect_pixel(rgba, x, y, paints[(x + y) % 4]);
}

// H mode: green 3 - 4 underflows (bits 55..53 = 000, bit 50 = 1). The distance index takes its low bit
// from the order of the colours: C1 >= C2 gives 1.
Bits h_block(const int c1[3], const int c2[3], int da, int db) {
    Bits b;
    b.set(59, 4, c1[0])
        .set(56, 3, c1[1] >> 1)
        .set(52, 1, c1[1] & 1)
        .set(51, 1, c1[2] >> 3)
        .set(47, 3, c1[2] & 7);
    b.set(53, 3, 0).set(50, 1, 1);
    b.set(43, 4, c2[0]).set(39, 4, c2[1]).set(35, 4, c2[2]);
    b.set(34, 1, da).set(33, 1, 1).set(32, 1, db);
    return diagonal_indices(b);
}

TEST(EtcDecode, HModeDistanceFromTheColourOrder) {
    const int bright[3] = {13, 1, 8}, dark[3] = {4, 12, 13}; // (221, 17, 136) > (68, 204, 221)
    {
        // da 1, db 0, order bit 1: index 5 -> 32. 17 - 32 clamps to 0.
        constexpr Rgba paints[4] = {
            {253, 49, 168, 255}, {189, 0, 104, 255}, {100, 236, 253, 255}, {36, 172, 189, 255}};
        const auto rgba = decode(Format::Etc2Rgb, h_block(bright, dark, 1, 0));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                expect_pixel(rgba, x, y, paints[(x + y) % 4]);
    }
    {
        // The same bits with the colours swapped: order bit 0, index 4 -> 23.
        constexpr Rgba paints[4] = {
            {91, 227, 244, 255}, {45, 181, 198, 255}, {244, 40, 159, 255}, {198, 0, 113, 255}};
        const auto rgba = decode(Format::Etc2Rgb, h_block(dark, bright, 1, 0));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                expect_pixel(rgba, x, y, paints[(x + y) % 4]);
    }
}

// Planar mode: O (12, 64, 62) -> (48, 129, 251), H (50, 5, 37) -> (203, 10, 150), V (40, 112, 45) ->
// (162, 225, 182); each texel is (x (H - O) + y (V - O) + 4 O + 2) >> 2. Blue 31 + 3 overflows (bits
// 47..45 = 111, bit 42 = 0).
Bits planar_block(bool bit33) {
    Bits b;
    b.set(57, 6, 12).set(56, 1, 64 >> 6).set(49, 6, 64 & 63).set(48, 1, 62 >> 5).set(43, 2, (62 >> 3) & 3);
    b.set(39, 3, 62 & 7).set(45, 3, 0b111).set(42, 1, 0);
    b.set(34, 5, 50 >> 1).set(33, 1, bit33).set(32, 1, 50 & 1);
    b.set(25, 7, 5).set(19, 6, 37).set(13, 6, 40).set(6, 7, 112).set(0, 6, 45);
    return b;
}

constexpr Rgba kPlanar[4][4] = {
    // [y][x]
    {{48, 129, 251, 255}, {87, 99, 226, 255}, {126, 70, 201, 255}, {164, 40, 175, 255}},
    {{77, 153, 234, 255}, {115, 123, 209, 255}, {154, 94, 183, 255}, {193, 64, 158, 255}},
    {{105, 177, 217, 255}, {144, 147, 191, 255}, {183, 118, 166, 255}, {221, 88, 141, 255}},
    {{134, 201, 199, 255}, {172, 171, 174, 255}, {211, 142, 149, 255}, {250, 112, 124, 255}},
};

TEST(EtcDecode, PlanarMode) {
    const auto rgba = decode(Format::Etc2Rgb, planar_block(true));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            expect_pixel(rgba, x, y, kPlanar[y][x]);
}

// Punch-through alpha.

// Differential, table 1 (5, 17), base 16 -> 132: with the opaque bit clear, index 0 adds nothing and
// index 2 is transparent black.
TEST(EtcDecode, PunchThroughDifferential) {
    Bits b;
    b.set(59, 5, 16).set(51, 5, 16).set(43, 5, 16).set(37, 3, 1).set(34, 3, 1);
    diagonal_indices(b);
    {
        constexpr Rgba paints[4] = {
            {132, 132, 132, 255}, {149, 149, 149, 255}, {0, 0, 0, 0}, {115, 115, 115, 255}};
        const auto rgba = decode(Format::Etc2RgbA1, b);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                expect_pixel(rgba, x, y, paints[(x + y) % 4]);
    }
    {
        Bits opaque = b;
        opaque.set(33, 1, 1);
        constexpr Rgba paints[4] = {
            {137, 137, 137, 255}, {149, 149, 149, 255}, {127, 127, 127, 255}, {115, 115, 115, 255}};
        const auto rgba = decode(Format::Etc2RgbA1, opaque);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                expect_pixel(rgba, x, y, paints[(x + y) % 4]);
    }
}

TEST(EtcDecode, PunchThroughTModeMakesIndexTwoTransparent) {
    const auto rgba = decode(Format::Etc2RgbA1, t_block(false));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int index = (x + y) % 4;
            expect_pixel(rgba, x, y, index == 2 ? Rgba{0, 0, 0, 0} : kTPaints[index]);
        }
}

TEST(EtcDecode, PunchThroughPlanarIsAlwaysOpaque) {
    const auto rgba = decode(Format::Etc2RgbA1, planar_block(false));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            expect_pixel(rgba, x, y, kPlanar[y][x]);
}

// EAC alpha: base 103, multiplier 2, table 13 (-1 -2 -3 -10 0 1 2 9): index 3 gives 103 - 20 = 83.
TEST(EtcDecode, EacAlpha) {
    Bits b;
    b.set(56, 8, 103).set(52, 4, 2).set(48, 4, 13);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y)
            b.alpha_index(x, y, (x * 4 + y) % 8);
    constexpr int values[8] = {101, 99, 97, 83, 103, 105, 107, 121};
    uint8_t alpha[16];
    const auto bytes = b.bytes();
    etckit::decode_eac_alpha(bytes.data(), alpha);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(alpha[y * 4 + x], values[(x * 4 + y) % 8]) << x << "," << y;
}

TEST(EtcDecode, EacAlphaClampsAndTakesAZeroMultiplier) {
    Bits b; // base 250, multiplier 15, table 0 (-3 -6 -9 -15 2 5 8 14)
    b.set(56, 8, 250)
        .set(52, 4, 15)
        .set(48, 4, 0)
        .alpha_index(0, 0, 7)
        .alpha_index(0, 1, 3)
        .alpha_index(1, 0, 0);
    uint8_t alpha[16];
    auto bytes = b.bytes();
    etckit::decode_eac_alpha(bytes.data(), alpha);
    EXPECT_EQ(alpha[0], 255); // 250 + 210
    EXPECT_EQ(alpha[4], 25);  // 250 - 225, pixel (0, 1)
    EXPECT_EQ(alpha[1], 205); // 250 - 45, pixel (1, 0)

    Bits zero; // a multiplier of 0 shows the base everywhere
    zero.set(56, 8, 77).set(52, 4, 0).set(48, 4, 5).alpha_index(2, 3, 7).alpha_index(1, 1, 3);
    bytes = zero.bytes();
    etckit::decode_eac_alpha(bytes.data(), alpha);
    for (uint8_t a : alpha)
        EXPECT_EQ(a, 77);
}

// RGBA blocks: the alpha block first, then the colour block.
TEST(EtcDecode, RgbaBlockIsAlphaThenColour) {
    Bits alpha;
    alpha.set(56, 8, 103).set(52, 4, 2).set(48, 4, 13); // every index 0: 101
    const auto a = alpha.bytes(), c = t_block(true).bytes();
    uint8_t block[16];
    std::copy(a.begin(), a.end(), block);
    std::copy(c.begin(), c.end(), block + 8);
    std::array<uint8_t, 64> rgba{};
    etckit::decode_block(Format::Etc2Rgba, block, rgba.data());
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const Rgba p = kTPaints[(x + y) % 4];
            expect_pixel(rgba, x, y, {p.r, p.g, p.b, 101});
        }
}

// Images: blocks left to right, then down; partial blocks at the right and bottom are cut off.
TEST(EtcDecode, ImageTakesBlocksInRowsAndCropsThePadding) {
    // Four flat individual blocks of different colours (table 0, every index 0: base + 2).
    std::vector<uint8_t> data(32);
    for (int block = 0; block < 4; ++block) {
        Bits b;
        b.set(60, 4, block).set(56, 4, block).set(52, 4, 15 - block).set(48, 4, 15 - block);
        const auto bytes = b.bytes();
        for (int i = 0; i < 8; ++i)
            data[block * 8 + i] = bytes[i];
    }
    ASSERT_EQ(etckit::image_bytes(Format::Etc2Rgb, 5, 6), data.size());
    std::vector<uint8_t> rgba(5 * 6 * 4, 0xEE);
    ASSERT_TRUE(etckit::decode_image(Format::Etc2Rgb, data.data(), data.size(), 5, 6, rgba.data()));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 5; ++x) {
            const int block = (y / 4) * 2 + x / 4;
            const uint8_t* p = &rgba[(y * 5 + x) * 4];
            EXPECT_EQ(p[0], 17 * block + 2) << x << "," << y;
            EXPECT_EQ(p[1], 17 * (15 - block) + 2 > 255 ? 255 : 17 * (15 - block) + 2) << x << "," << y;
            EXPECT_EQ(p[3], 255);
        }
    EXPECT_FALSE(etckit::decode_image(Format::Etc2Rgb, data.data(), data.size() - 1, 5, 6, rgba.data()));
    EXPECT_FALSE(etckit::decode_image(Format::Etc2Rgb, data.data(), data.size(), 0, 6, rgba.data()));
    EXPECT_EQ(etckit::image_bytes(Format::Etc2Rgba, 5, 6), 64u);
}

} // namespace
