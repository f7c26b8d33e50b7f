// The PVRTC block grid and the decoder's arithmetic, shared by the kit's decoder and encoders.
#pragma once

#include "texkit/pvrtc.h"
#include "texkit/pvrtc_block.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace texkit::detail {

// The stored block grid of one level.
struct PvrtcGrid {
    uint32_t width = 0, height = 0;      // pixels
    uint32_t blocks_x = 0, blocks_y = 0; // blocks
};

// Valid only for powers of two (callers check with pvrtc_size_ok).
inline PvrtcGrid pvrtc_grid(uint32_t w, uint32_t h, bool two_bpp) {
    PvrtcGrid g;
    g.width = std::max(w, pvrtc_min_width(two_bpp));
    g.height = std::max(h, pvrtc_min_height());
    g.blocks_x = g.width / pvrtc_block_width(two_bpp);
    g.blocks_y = g.height / pvrtc_block_height();
    return g;
}

inline bool pvrtc_size_ok(uint32_t w, uint32_t h) {
    return std::has_single_bit(w) && std::has_single_bit(h);
}

// The source of an encode over the whole grid, channels red, green, blue, alpha: grid pixel (x, y) is the
// texture's pixel (min(x, w - 1), min(y, h - 1)), so a texture smaller than the grid repeats its last column
// and row.
class GridSource {
public:
    GridSource(const PvrtcSource& source, uint32_t w, uint32_t h)
        : pixels_(source.pixels), w_(w), h_(h),
          reversed_(source.reversed_rows), order_{source.bgra ? 2 : 0, 1, source.bgra ? 0 : 2, 3} {}

    // Channel c (0 red .. 3 alpha) of grid pixel (x, y).
    uint8_t at(uint32_t x, uint32_t y, int c) const { return pixel(row(y), x)[order_[c]]; }
    // Grid pixel x of a row from row(); its channel c is at channel_offset(c).
    const uint8_t* pixel(const uint8_t* row, uint32_t x) const {
        return row + size_t(std::min(x, w_ - 1)) * 4;
    }
    int channel_offset(int c) const { return order_[c]; }
    // The texture row of grid row y.
    const uint8_t* row(uint32_t y) const {
        y = std::min(y, h_ - 1);
        return pixels_ + size_t(reversed_ ? h_ - 1 - y : y) * w_ * 4;
    }
    // Whether the source is the grid itself in RGBA order, readable directly.
    bool plain(const PvrtcGrid& g) const {
        return !reversed_ && order_[0] == 0 && w_ == g.width && h_ == g.height;
    }
    const uint8_t* pixels() const { return pixels_; }

private:
    const uint8_t* pixels_;
    uint32_t w_, h_;
    bool reversed_;
    int order_[4];
};

// A block colour at the decoder's precision: red, green and blue in 5 bits, alpha in 4 bits. Held small:
// decoders keep two per block.
struct PvrtcColour {
    int16_t r, g, b, a;
};

// A colour of a colour word at the decoder's precision.
inline PvrtcColour pvrtc_decoder_colour(uint32_t word, int colour) {
    const PvrtcColourCodes codes = pvrtc_colour_codes(word, colour);
    int v[4];
    for (int ch = 0; ch < 4; ++ch)
        v[ch] = pvrtc_field_value(pvrtc_field(colour, codes.opaque, ch), codes.code[ch]);
    return {int16_t(v[0]), int16_t(v[1]), int16_t(v[2]), int16_t(v[3])};
}

inline PvrtcColour pvrtc_colour_a(uint32_t word) {
    return pvrtc_decoder_colour(word, kPvrtcColourA);
}

inline PvrtcColour pvrtc_colour_b(uint32_t word) {
    return pvrtc_decoder_colour(word, kPvrtcColourB);
}

// Modulation weights of colour B (out of 8) for the stored 2-bit values in the standard mode.
inline constexpr int kPvrtcModWeights[4] = {0, 3, 5, 8};

// Flag beside a modulation weight: the pixel's alpha is 0.
inline constexpr uint8_t kPvrtcPunchThrough = 0x80;

// The weight (with the punch-through flag) of a 4 bpp pixel's stored value in a block of the given mode.
// Punch-through mode: values 0, 1, 3 give A, the average, B; value 2 the average with alpha 0.
inline uint8_t pvrtc4_weight(bool punch_mode, unsigned value) {
    static constexpr uint8_t kPunch[4] = {0, 4, 4 | kPvrtcPunchThrough, 8};
    return punch_mode ? kPunch[value & 3] : uint8_t(kPvrtcModWeights[value & 3]);
}

// The pixel shown for an upscaled pair (a, b) and a weight from pvrtc4_weight (or the 2 bpp unpacking).
inline void pvrtc_shade(const int a[4], const int b[4], uint8_t weight, uint8_t out[4]);

// The two colours of pixel (x, y), upscaled from the block colours (raster order, one per block) as the
// GPU does, 8 bits per channel (red, green, blue, alpha). A pixel lies between the centres of four blocks
// P Q / R S, the centre of a block being its pixel (block width / 2, 2), with wrap-around at the texture's
// edges; the bilinear weights sum to 16 (4 bpp) or 32 (2 bpp), and the final shifts widen the 5-bit colour
// and 4-bit alpha sums to 8 bits the way the hardware does.
inline void pvrtc_upscale_pixel(const PvrtcColour* colour_a, const PvrtcColour* colour_b, const PvrtcGrid& g,
                                bool two_bpp, uint32_t x, uint32_t y, int a[4], int b[4]) {
    const uint32_t bw = pvrtc_block_width(two_bpp), bh = pvrtc_block_height();
    const uint32_t py = (y + g.height - bh / 2) % g.height, px = (x + g.width - bw / 2) % g.width;
    const uint32_t by0 = py / bh, by1 = (by0 + 1) % g.blocks_y;
    const uint32_t bx0 = px / bw, bx1 = (bx0 + 1) % g.blocks_x;
    const int fy = int(py % bh), fx = int(px % bw);
    const int wp = (int(bw) - fx) * (int(bh) - fy), wq = fx * (int(bh) - fy);
    const int wr = (int(bw) - fx) * fy, ws = fx * fy;
    const size_t p = size_t(by0) * g.blocks_x + bx0, q = size_t(by0) * g.blocks_x + bx1;
    const size_t r = size_t(by1) * g.blocks_x + bx0, s = size_t(by1) * g.blocks_x + bx1;
    const int extra = two_bpp ? 1 : 0; // the 2 bpp sums are twice as large
    auto upscale = [&](const PvrtcColour* c, int out[4]) {
        const int sr = c[p].r * wp + c[q].r * wq + c[r].r * wr + c[s].r * ws;
        const int sg = c[p].g * wp + c[q].g * wq + c[r].g * wr + c[s].g * ws;
        const int sb = c[p].b * wp + c[q].b * wq + c[r].b * wr + c[s].b * ws;
        const int sa = c[p].a * wp + c[q].a * wq + c[r].a * wr + c[s].a * ws;
        out[0] = (sr >> (6 + extra)) + (sr >> (1 + extra));
        out[1] = (sg >> (6 + extra)) + (sg >> (1 + extra));
        out[2] = (sb >> (6 + extra)) + (sb >> (1 + extra));
        out[3] = (sa >> (4 + extra)) + (sa >> extra);
    };
    upscale(colour_a, a);
    upscale(colour_b, b);
}

// A colour of the upscaled pair blended by a modulation weight of B (0..8).
inline int pvrtc_blend(int a, int b, int weight_b) {
    return (a * (8 - weight_b) + b * weight_b) >> 3;
}

inline void pvrtc_shade(const int a[4], const int b[4], uint8_t weight, uint8_t out[4]) {
    for (int c = 0; c < 4; ++c)
        out[c] = uint8_t(pvrtc_blend(a[c], b[c], weight & 0x0F));
    if (weight & kPvrtcPunchThrough)
        out[3] = 0;
}

// The principal axis of a 4 x 4 covariance (unit length), by power iteration from the diagonal; the
// diagonal itself when the covariance is flat.
inline void principal_axis(const float cov[4][4], float axis[4]) {
    for (int c = 0; c < 4; ++c)
        axis[c] = 1;
    for (int iter = 0; iter < 8; ++iter) {
        float next[4] = {};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                next[r] += cov[r][c] * axis[c];
        const float len =
            std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2] + next[3] * next[3]);
        if (len < 1e-6f)
            break;
        for (int c = 0; c < 4; ++c)
            axis[c] = next[c] / len;
    }
}

} // namespace texkit::detail
