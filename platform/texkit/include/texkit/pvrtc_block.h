// The PVRTC block format, for everything that reads or writes blocks: the kit's decoder and encoders and
// the texture library's block optimiser.
//
// A block is 8 bytes: a little-endian modulation word (2 bits per pixel at 4 bpp), then a little-endian
// colour word: bit 0 the block's mode (punch-through at 4 bpp), bits 1..15 colour A, bits 16..31 colour B.
// Each colour is opaque (its top bit set: red, green, blue in 5, 5, 4 bits for A and 5, 5, 5 for B) or
// translucent (alpha 3 bits, then red, green, blue in 4, 4, 3 bits for A and 4, 4, 4 for B). The decoder
// widens every stored code to 5 bits of colour and 4 of alpha by repeating its top bits.
#pragma once

#include "texkit/byte_order.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace texkit {

inline constexpr size_t kPvrtcBlockBytes = 8;

// Storage index of block (bx, by) in a grid of blocks_x x blocks_y blocks (powers of two): the bits of the
// two coordinates interleaved (y in the even bits, x in the odd ones) over the square part of the grid,
// the remaining high bits of the longer side's coordinate above them.
constexpr uint32_t pvrtc_block_index(uint32_t bx, uint32_t by, uint32_t blocks_x, uint32_t blocks_y) {
    const uint32_t square = std::min(blocks_x, blocks_y);
    uint32_t index = 0;
    unsigned shift = 0;
    for (uint32_t bit = 1; bit < square; bit <<= 1, ++shift) {
        index |= (by & bit) << shift;       // bit k of y -> bit 2k
        index |= (bx & bit) << (shift + 1); // bit k of x -> bit 2k + 1
    }
    const uint32_t rest = (blocks_x > blocks_y ? bx : by) >> shift;
    return index | rest << (2 * shift);
}

struct PvrtcBlockWords {
    uint32_t modulation = 0;
    uint32_t colour = 0;
};

constexpr PvrtcBlockWords load_pvrtc_block(const uint8_t* block) {
    return {load_le32(block), load_le32(block + 4)};
}

constexpr void store_pvrtc_block(uint8_t* block, const PvrtcBlockWords& words) {
    store_le32(block, words.modulation);
    store_le32(block + 4, words.colour);
}

// Colours of a colour word.
inline constexpr int kPvrtcColourA = 0;
inline constexpr int kPvrtcColourB = 1;

// How one channel (red, green, blue, alpha) of a stored colour is held.
enum class PvrtcField : uint8_t { Bits5, Bits4, Bits3, Alpha3, AlphaOpaque };

constexpr PvrtcField pvrtc_field(int colour, bool opaque, int channel) {
    if (channel == 3)
        return opaque ? PvrtcField::AlphaOpaque : PvrtcField::Alpha3;
    if (opaque)
        return channel == 2 && colour == kPvrtcColourA ? PvrtcField::Bits4 : PvrtcField::Bits5;
    return channel == 2 && colour == kPvrtcColourA ? PvrtcField::Bits3 : PvrtcField::Bits4;
}

constexpr int pvrtc_field_bits(PvrtcField f) {
    switch (f) {
    case PvrtcField::Bits5:
        return 5;
    case PvrtcField::Bits4:
        return 4;
    case PvrtcField::Bits3:
    case PvrtcField::Alpha3:
        return 3;
    case PvrtcField::AlphaOpaque:
        return 0;
    }
    return 0;
}

// The decoder's precision value of a stored code: colour 0..31, alpha 0..15.
constexpr int pvrtc_field_value(PvrtcField f, int code) {
    switch (f) {
    case PvrtcField::Bits5:
        return code;
    case PvrtcField::Bits4:
        return code << 1 | code >> 3;
    case PvrtcField::Bits3:
        return code << 2 | code >> 1;
    case PvrtcField::Alpha3:
        return code << 1;
    case PvrtcField::AlphaOpaque:
        return 15;
    }
    return 0;
}

// The 8-bit value that an area of one decoder precision value shows.
constexpr int pvrtc_flat8(int value, bool alpha) {
    return alpha ? value * 17 : (value << 3 | value >> 2);
}

// A stored code widened to 8 bits, as a flat area of it shows.
constexpr int pvrtc_expand8(PvrtcField f, int code) {
    return pvrtc_flat8(pvrtc_field_value(f, code), f == PvrtcField::Alpha3 || f == PvrtcField::AlphaOpaque);
}

// The stored code of an 8-bit value that keeps its top bits.
constexpr int pvrtc_truncate8(PvrtcField f, int value) {
    const int bits = pvrtc_field_bits(f);
    return bits ? value >> (8 - bits) : 0;
}

// One colour of a block as stored: its format and its codes (red, green, blue, alpha; alpha 0 when
// opaque).
struct PvrtcColourCodes {
    bool opaque = true;
    int code[4] = {};
};

namespace detail {
// Bit of each channel's code within the colour's 16-bit half (blue: +1 for colour A, whose bit 0 is the
// block's mode), by opaque.
inline constexpr int kPvrtcChannelShift[2][4] = {{8, 4, 0, 12}, {10, 5, 0, 0}};
} // namespace detail

constexpr PvrtcColourCodes pvrtc_colour_codes(uint32_t colour_word, int colour) {
    const uint32_t half = colour == kPvrtcColourA ? colour_word & 0xFFFFu : colour_word >> 16;
    PvrtcColourCodes c;
    c.opaque = half & 0x8000u;
    for (int ch = 0; ch < 4; ++ch) {
        const int bits = pvrtc_field_bits(pvrtc_field(colour, c.opaque, ch));
        const int shift = detail::kPvrtcChannelShift[c.opaque][ch] + (ch == 2 && colour == kPvrtcColourA);
        c.code[ch] = bits ? int(half >> shift) & ((1 << bits) - 1) : 0;
    }
    return c;
}

// The colour's bits in the colour word (its opaque flag included; bit 0, the mode, clear).
constexpr uint32_t pvrtc_colour_bits(const PvrtcColourCodes& c, int colour) {
    uint32_t half = c.opaque ? 0x8000u : 0;
    for (int ch = 0; ch < 4; ++ch) {
        if (!pvrtc_field_bits(pvrtc_field(colour, c.opaque, ch)))
            continue;
        const int shift = detail::kPvrtcChannelShift[c.opaque][ch] + (ch == 2 && colour == kPvrtcColourA);
        half |= uint32_t(c.code[ch]) << shift;
    }
    return colour == kPvrtcColourA ? half : half << 16;
}

} // namespace texkit
