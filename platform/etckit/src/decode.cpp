// Block decoders, written from the published bit layouts of ETC1, ETC2 and EAC.
#include "etckit/etc.h"

#include "encode_internal.h"
#include "tables.h"

#include <cstring>

namespace etckit {

using namespace detail;

namespace {

// Colour channels are clamped to 0..255 because modifiers and distances can push them out of
// range; alpha is stored as given (255, or 0 for a transparent pixel). Output is in rows, at y * 4
// + x.
void put(uint8_t* rgba, int x, int y, int r, int g, int b, int a = 255) {
    uint8_t* p = rgba + (y * 4 + x) * 4;
    p[0] = uint8_t(clamp255(r)), p[1] = uint8_t(clamp255(g)), p[2] = uint8_t(clamp255(b)), p[3] = uint8_t(a);
}

// The two index bits of a pixel lie 16 bits apart: the high bit at 16 + position, the low bit at
// position. A high bit of 1 and a low bit of 0 give index 2.
int pixel_index(uint64_t bits, int x, int y) {
    const int at = index_position(x, y);
    return int(bits >> (16 + at) & 1) << 1 | int(bits >> at & 1);
}

// Extracts `width` bits starting at bit `low`; the callers use widths of 1 to 8.
int field(uint64_t bits, int low, int width) {
    return int(bits >> low & ((1u << width) - 1));
}

// Individual and differential modes: two base colours, a table each, sub-blocks chosen by the flip bit.
// With punch-through alpha and the opaque bit clear, index 2 is transparent and the small modifiers are 0.
void decode_two_bases(uint64_t bits, const int base[2][3], bool transparent_allowed, uint8_t* rgba) {
    // The first sub-block's table codeword sits in bits 37..39 and the second's in bits 34..36.
    const int tables[2] = {field(bits, 37, 3), field(bits, 34, 3)};
    const bool flip = bits >> 32 & 1;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Without flip the block splits into left and right halves at x = 2; with flip it
            // splits into top and bottom halves at y = 2.
            const int sub = flip ? y >= 2 : x >= 2;
            const int index = pixel_index(bits, x, y);
            if (transparent_allowed && index == 2) {
                put(rgba, x, y, 0, 0, 0, 0);
                continue;
            }
            // When transparency is allowed, index 0 adds nothing and shows the bare base colour.
            const int m = transparent_allowed && index == 0 ? 0 : kModifiers[tables[sub]][index];
            put(rgba, x, y, base[sub][0] + m, base[sub][1] + m, base[sub][2] + m);
        }
}

// T and H modes: four paint colours chosen directly by the pixel index.
void decode_paints(uint64_t bits, const int paint[4][3], bool transparent_allowed, uint8_t* rgba) {
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int index = pixel_index(bits, x, y);
            if (transparent_allowed && index == 2)
                put(rgba, x, y, 0, 0, 0, 0);
            else
                put(rgba, x, y, paint[index][0], paint[index][1], paint[index][2]);
        }
}

void decode_t(uint64_t bits, bool transparent_allowed, uint8_t* rgba) {
    // Red is split around a skipped bit: its high two bits come from 59..60 and its low two from
    // 56..57. The distance index skips bit 33, which is the differential or opaque bit.
    const int c1[3] = {extend4(field(bits, 59, 2) << 2 | field(bits, 56, 2)), extend4(field(bits, 52, 4)),
                       extend4(field(bits, 48, 4))};
    const int c2[3] = {extend4(field(bits, 44, 4)), extend4(field(bits, 40, 4)), extend4(field(bits, 36, 4))};
    const int d = kThDistances[field(bits, 34, 2) << 1 | field(bits, 32, 1)];
    const int paint[4][3] = {{c1[0], c1[1], c1[2]},
                             {c2[0] + d, c2[1] + d, c2[2] + d},
                             {c2[0], c2[1], c2[2]},
                             {c2[0] - d, c2[1] - d, c2[2] - d}};
    decode_paints(bits, paint, transparent_allowed, rgba);
}

void decode_h(uint64_t bits, bool transparent_allowed, uint8_t* rgba) {
    const int c1[3] = {extend4(field(bits, 59, 4)), extend4(field(bits, 56, 3) << 1 | field(bits, 52, 1)),
                       extend4(field(bits, 51, 1) << 3 | field(bits, 47, 3))};
    const int c2[3] = {extend4(field(bits, 43, 4)), extend4(field(bits, 39, 4)), extend4(field(bits, 35, 4))};
    // The distance index's lowest bit is not stored. It comes from comparing the two colours as
    // 24-bit numbers: c1 (17, 0, 0) against c2 (0, 255, 255) gives 0x110000 >= 0x00FFFF, so the
    // bit is 1.
    const int value1 = c1[0] << 16 | c1[1] << 8 | c1[2], value2 = c2[0] << 16 | c2[1] << 8 | c2[2];
    const int d = kThDistances[field(bits, 34, 1) << 2 | field(bits, 32, 1) << 1 | (value1 >= value2)];
    const int paint[4][3] = {{c1[0] + d, c1[1] + d, c1[2] + d},
                             {c1[0] - d, c1[1] - d, c1[2] - d},
                             {c2[0] + d, c2[1] + d, c2[2] + d},
                             {c2[0] - d, c2[1] - d, c2[2] - d}};
    decode_paints(bits, paint, transparent_allowed, rgba);
}

void decode_planar(uint64_t bits, uint8_t* rgba) {
    const int o[3] = {extend6(field(bits, 57, 6)), extend7(field(bits, 56, 1) << 6 | field(bits, 49, 6)),
                      extend6(field(bits, 48, 1) << 5 | field(bits, 43, 2) << 3 | field(bits, 39, 3))};
    const int h[3] = {extend6(field(bits, 34, 5) << 1 | field(bits, 32, 1)), extend7(field(bits, 25, 7)),
                      extend6(field(bits, 19, 6))};
    const int v[3] = {extend6(field(bits, 13, 6)), extend7(field(bits, 6, 7)), extend6(field(bits, 0, 6))};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            int c[3];
            for (int k = 0; k < 3; ++k)
                c[k] = (x * (h[k] - o[k]) + y * (v[k] - o[k]) + 4 * o[k] + 2) >> 2;
            put(rgba, x, y, c[0], c[1], c[2]);
        }
}

// An ETC2 colour block; `punchthrough` reads bit 33 as the opaque bit (there is no individual mode then).
void decode_colour(uint64_t bits, bool punchthrough, uint8_t* rgba) {
    const bool bit33 = bits >> 33 & 1;
    // An ETC2 RGB block with bit 33 clear is in individual mode: two 4-bit colours per channel,
    // the first at 60 - 8k and the second at 56 - 8k.
    if (!punchthrough && !bit33) {
        int base[2][3];
        for (int k = 0; k < 3; ++k) {
            base[0][k] = extend4(field(bits, 60 - 8 * k, 4));
            base[1][k] = extend4(field(bits, 56 - 8 * k, 4));
        }
        decode_two_bases(bits, base, false, rgba);
        return;
    }
    // Transparent pixels exist only in the punch-through format with the opaque bit clear.
    const bool transparent_allowed = punchthrough && !bit33;
    int first[3], second[3];
    for (int k = 0; k < 3; ++k) {
        first[k] = field(bits, 59 - 8 * k, 5);
        // The second colour is the 5-bit base plus a signed 3-bit delta. A red base of 30 with a
        // delta of +3 gives 33, which is out of range.
        second[k] = first[k] + signed3(field(bits, 56 - 8 * k, 3));
    }
    auto out_of_range = [](int v) { return v < 0 || v > 31; };
    // The order of the tests sets the mode: a red overflow selects T, otherwise a green overflow
    // selects H, otherwise a blue overflow selects planar. Planar ignores transparency and decodes
    // every pixel opaque.
    if (out_of_range(second[0]))
        decode_t(bits, transparent_allowed, rgba);
    else if (out_of_range(second[1]))
        decode_h(bits, transparent_allowed, rgba);
    else if (out_of_range(second[2]))
        decode_planar(bits, rgba);
    else {
        int base[2][3];
        for (int k = 0; k < 3; ++k)
            base[0][k] = extend5(first[k]), base[1][k] = extend5(second[k]);
        decode_two_bases(bits, base, transparent_allowed, rgba);
    }
}

} // namespace

// Exposes the file-local colour decoder to the rest of the kit.
void detail::decode_colour_bits(uint64_t bits, bool punchthrough, uint8_t rgba[64]) {
    decode_colour(bits, punchthrough, rgba);
}

size_t image_bytes(Format format, uint32_t width, uint32_t height) {
    // Adding 3 before dividing rounds up, so a 10 x 5 ETC2 RGBA image takes 3 * 2 * 16 = 96 bytes,
    // and a side of 0 gives 0.
    return size_t((width + 3) / 4) * ((height + 3) / 4) * block_bytes(format);
}

void decode_eac_alpha(const uint8_t block[8], uint8_t alpha[16]) {
    const uint64_t bits = load_be64(block);
    // Each pixel's 3-bit index follows from bit 45 downward, 3 bits per index position. With base
    // 128, multiplier 2 and a modifier of -3, a pixel decodes to 122.
    const int base = field(bits, 56, 8), multiplier = field(bits, 52, 4), table = field(bits, 48, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int index = field(bits, 45 - 3 * index_position(x, y), 3);
            alpha[y * 4 + x] = uint8_t(clamp255(base + kEacModifiers[table][index] * multiplier));
        }
}

void decode_block(Format format, const uint8_t* block, uint8_t rgba[64]) {
    switch (format) {
    case Format::Etc1:
    case Format::Etc2Rgb:
        decode_colour(load_be64(block), false, rgba);
        return;
    case Format::Etc2RgbA1:
        decode_colour(load_be64(block), true, rgba);
        return;
    // The colour half is decoded first and writes alpha 255; the alpha values from the leading 8
    // bytes then overwrite it.
    case Format::Etc2Rgba: {
        decode_colour(load_be64(block + 8), false, rgba);
        uint8_t alpha[16];
        decode_eac_alpha(block, alpha);
        for (int i = 0; i < 16; ++i)
            rgba[i * 4 + 3] = alpha[i];
        return;
    }
    }
}

bool decode_image(Format format, const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                  uint8_t* rgba) {
    const size_t bytes = image_bytes(format, width, height);
    if (!data || !rgba || bytes == 0 || size < bytes)
        return false;
    // This is the byte count of one output row; the block buffer itself holds 16 bytes per row.
    const size_t stride = size_t(width) * 4;
    uint8_t block[64];
    for (uint32_t by = 0; by < height; by += 4)
        for (uint32_t bx = 0; bx < width; bx += 4, data += block_bytes(format)) {
            decode_block(format, data, block);
            // Edge blocks are clipped: with width 10, the block at bx = 8 copies only 2 columns,
            // and the padding pixels are dropped.
            const uint32_t w = std::min(4u, width - bx), h = std::min(4u, height - by);
            for (uint32_t y = 0; y < h; ++y)
                std::memcpy(rgba + (by + y) * stride + size_t(bx) * 4, block + y * 16, size_t(w) * 4);
        }
    return true;
}

} // namespace etckit
