// PVRTC 4 bpp encoder.
//
// The decoder upscales the blocks' colours A and B bilinearly between block centres and blends the two
// upscaled images per pixel by a 2-bit modulation value. Block k's colours therefore reach the 7 x 7
// pixels around its centre (its footprint), with weights 1 2 3 4 3 2 1 along each axis. With the
// modulation fixed, the decoded image is linear in the block colours; with the colours fixed, every pixel's
// best modulation value is a local choice. The encoder alternates the two:
//
// 1. Start: per block, the two ends of its pixels' spread along their principal colour axis.
// 2. Continuous refinement: for each block, the least-squares colours over its footprint with the
//    neighbours and the modulation fixed, then the footprint's modulation chosen again (float model).
// 3. Quantised refinement: the same step against the exact integer decoder, where each channel's stored
//    codes are chosen among those near the least-squares target by their decoded error; blocks with
//    transparent pixels also try the punch-through mode and keep the better one.
// 4. The final modulation of every pixel against the exact decode.
//
// Blocks two apart in both directions have disjoint footprints, so the four parity classes of blocks are
// processed as phases, each phase in parallel; the result does not depend on the number of threads.
#include "pvrtc4_encoder.h"

#include "worker_team.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace texkit::detail {

namespace {

constexpr int kSide = 7;   // footprint side in pixels
constexpr int kTaps = 49;  // footprint pixels
constexpr int kLanes = 56; // footprint arrays padded for vector loops; padding lanes weigh nothing
constexpr int kCentre = 4; // slot of the block itself among its 3 x 3 neighbourhood

// Colour error weight of a fully opaque pixel, and the weight of every alpha error.
constexpr int kFullWeight = 64;

// Fully transparent or opaque areas must stay so: where the source's alpha is 0 or 255 across a pixel's
// 5 x 5 neighbourhood, an alpha error beyond kAlphaSlack costs kGuardPenalty per squared step, far more
// than any colour error can gain.
constexpr int kAlphaSlack = 16;
constexpr int64_t kGuardPenalty = int64_t(1) << 20;

inline int64_t guarded_alpha_error(int d, int weight, bool guard) {
    int64_t e = int64_t(d * d) * weight;
    const int excess = std::abs(d) - kAlphaSlack;
    if (guard && excess > 0)
        e += int64_t(excess * excess) * kGuardPenalty;
    return e;
}

inline float guarded_alpha_error(float d, float weight, bool guard) {
    float e = d * d * weight;
    const float excess = std::fabs(d) - kAlphaSlack;
    if (guard && excess > 0)
        e += excess * excess * float(kGuardPenalty) / kFullWeight;
    return e;
}

// Weights (out of 16) of the 3 x 3 neighbourhood's blocks in the upscaled colours at each footprint
// position. Position t = j * 7 + i is the pixel (i - 1, j - 1) relative to the block's top-left pixel.
struct Kernel {
    alignas(32) int32_t w[9][kLanes] = {};
    alignas(32) float f[9][kLanes] = {}; // w / 16
};

struct AxisTap {
    int lo, hi, w_lo, w_hi; // neighbour offsets -1..1 and weights out of 4
};

// Along one axis, pixel offset d (-1..5) from the block's first pixel lies between two block centres.
constexpr AxisTap axis_tap(int d) {
    return d <= 1 ? AxisTap{-1, 0, 4 - (d + 2), d + 2} : AxisTap{0, 1, 4 - (d - 2), d - 2};
}

Kernel make_kernel() {
    Kernel k;
    for (int j = 0; j < kSide; ++j)
        for (int i = 0; i < kSide; ++i) {
            const AxisTap ax = axis_tap(i - 1), ay = axis_tap(j - 1);
            const int t = j * kSide + i;
            k.w[(ay.lo + 1) * 3 + ax.lo + 1][t] += ay.w_lo * ax.w_lo;
            k.w[(ay.lo + 1) * 3 + ax.hi + 1][t] += ay.w_lo * ax.w_hi;
            k.w[(ay.hi + 1) * 3 + ax.lo + 1][t] += ay.w_hi * ax.w_lo;
            k.w[(ay.hi + 1) * 3 + ax.hi + 1][t] += ay.w_hi * ax.w_hi;
        }
    for (int n = 0; n < 9; ++n)
        for (int t = 0; t < kLanes; ++t)
            k.f[n][t] = float(k.w[n][t]) / 16;
    return k;
}

const Kernel kKernel = make_kernel();

// Modulation weight of colour B (out of 8) by mode (standard, punch-through) and stored value; in
// punch-through mode value 2 also makes the pixel's alpha 0.
constexpr int kModWeight[2][4] = {{0, 3, 5, 8}, {0, 4, 4, 8}};
constexpr float kModFraction[2][4] = {{0, 0.375f, 0.625f, 1}, {0, 0.5f, 0.5f, 1}};
constexpr bool kills_alpha(int punch, int v) {
    return punch && v == 2;
}

// ---- Stored colour formats ----------------------------------------------------------------------------

// How one channel of one colour is stored: code width and the decoder's widening to 5 bits (colour) or
// 4 bits (alpha).
enum class Field : uint8_t { Bits5, Bits4, Bits3, Alpha3, AlphaOpaque };

constexpr int field_codes(Field f) {
    switch (f) {
    case Field::Bits5:
        return 32;
    case Field::Bits4:
        return 16;
    case Field::Bits3:
    case Field::Alpha3:
        return 8;
    case Field::AlphaOpaque:
        return 1;
    }
    return 1;
}

// Decoder precision value (colour 0..31, alpha 0..15) of a stored code.
constexpr int field_value(Field f, int code) {
    switch (f) {
    case Field::Bits5:
        return code;
    case Field::Bits4:
        return code << 1 | code >> 3;
    case Field::Bits3:
        return code << 2 | code >> 1;
    case Field::Alpha3:
        return code << 1;
    case Field::AlphaOpaque:
        return 15;
    }
    return 0;
}

// The flat 8-bit colour that a decoder precision value shows.
constexpr int flat8(int value, bool alpha) {
    return alpha ? value * 17 : (value << 3 | value >> 2);
}

// Fields of colour A (is_b false) or B, opaque or translucent, channel r g b a.
constexpr Field kFields[2][2][4] = {
    {{Field::Bits4, Field::Bits4, Field::Bits3, Field::Alpha3},
     {Field::Bits5, Field::Bits5, Field::Bits4, Field::AlphaOpaque}},
    {{Field::Bits4, Field::Bits4, Field::Bits4, Field::Alpha3},
     {Field::Bits5, Field::Bits5, Field::Bits5, Field::AlphaOpaque}},
};

// For each field and 8-bit target, the code whose flat colour is nearest.
struct NearestCodes {
    std::array<std::array<uint8_t, 256>, 5> code{};
    NearestCodes() {
        for (int f = 0; f < 5; ++f) {
            const Field field = Field(f);
            const bool alpha = field == Field::Alpha3 || field == Field::AlphaOpaque;
            for (int t = 0; t < 256; ++t) {
                int best = 0;
                for (int c = 1; c < field_codes(field); ++c)
                    if (std::abs(flat8(field_value(field, c), alpha) - t) <
                        std::abs(flat8(field_value(field, best), alpha) - t))
                        best = c;
                code[size_t(f)][size_t(t)] = uint8_t(best);
            }
        }
    }
    int operator()(Field f, float target) const {
        return code[size_t(f)][size_t(std::lround(std::clamp(target, 0.0f, 255.0f)))];
    }
};

const NearestCodes kNearest;

// Alpha from which the opaque format (255) is nearer than the translucent formats' highest (238).
constexpr float kOpaqueFrom = (238.0f + 255.0f) / 2;

// One block's stored colours.
struct BlockCodes {
    uint8_t code[2][4] = {}; // [A, B][r, g, b, a]
    bool opaque[2] = {true, true};
    bool punch = false;

    int value(int colour, int channel) const {
        return field_value(kFields[colour][opaque[colour]][channel], code[colour][channel]);
    }

    uint32_t word() const {
        uint32_t a, b;
        const auto* ca = code[0];
        const auto* cb = code[1];
        if (opaque[0])
            a = 0x8000u | uint32_t(ca[0]) << 10 | uint32_t(ca[1]) << 5 | uint32_t(ca[2]) << 1;
        else
            a = uint32_t(ca[3]) << 12 | uint32_t(ca[0]) << 8 | uint32_t(ca[1]) << 4 | uint32_t(ca[2]) << 1;
        if (opaque[1])
            b = 0x8000u | uint32_t(cb[0]) << 10 | uint32_t(cb[1]) << 5 | uint32_t(cb[2]);
        else
            b = uint32_t(cb[3]) << 12 | uint32_t(cb[0]) << 8 | uint32_t(cb[1]) << 4 | uint32_t(cb[2]);
        return b << 16 | a | (punch ? 1u : 0u);
    }
};

// Exact upscaled 8-bit colour from a weighted sum of decoder precision values (weights summing to 16).
inline int upscale(int sum, bool alpha) {
    return alpha ? (sum >> 4) + sum : (sum >> 6) + (sum >> 1);
}

inline int blend(int a, int b, int weight_b) {
    return (a * (8 - weight_b) + b * weight_b) >> 3;
}

// ---- Effort levels ------------------------------------------------------------------------------------

struct Plan {
    int float_passes;     // continuous refinement passes over all blocks
    int quantised_passes; // quantised refinement passes
};

constexpr Plan kPlans[5] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {6, 3}};

// ---- The encoder --------------------------------------------------------------------------------------

struct Colour4 {
    float c[4];
};

// Pixels of one footprint, structure of arrays.
struct Tile {
    uint32_t pixel[kLanes]; // grid index (padding lanes repeat lane 0 and are never written)
    alignas(32) float src[4][kLanes];
    alignas(32) int32_t isrc[4][kLanes];
    alignas(32) float weight[kLanes];  // colour weight (0 in padding)
    alignas(32) float aweight[kLanes]; // alpha weight (0 in padding or without alpha)
    alignas(32) int32_t iweight[kLanes];
    alignas(32) int32_t iaweight[kLanes];
    uint8_t guard[kLanes]; // alpha must stay near the source's (see kGuardPenalty)
    uint8_t owner[kLanes]; // neighbourhood slot of the block that holds the pixel's modulation
    uint8_t mod[kLanes];   // stored modulation value
};

class Encoder {
public:
    Encoder(const uint8_t* rgba, const PvrtcGrid& g, WorkerTeam& team);
    void run(const Plan& plan);
    void write(uint8_t* out) const;

private:
    size_t block_index(uint32_t bx, uint32_t by) const { return size_t(by) * g_.blocks_x + bx; }
    // The 3 x 3 neighbourhood of a block, wrapping at the grid's edges.
    void neighbours(uint32_t bx, uint32_t by, size_t out[9]) const;
    void gather(uint32_t bx, uint32_t by, Tile& t) const;

    template <class Fn> void for_all_rows(Fn&& fn);
    template <class Fn> void for_each_phase(Fn&& fn);

    void init_block(uint32_t bx, uint32_t by);
    void float_modulation_row(uint32_t by);
    void float_step(uint32_t bx, uint32_t by);
    void quantise_block(uint32_t bx, uint32_t by);
    void exact_modulation_row(uint32_t by);
    void quantised_step(uint32_t bx, uint32_t by);

    const uint8_t* src_;
    PvrtcGrid g_;
    WorkerTeam& team_;
    bool has_alpha_ = false;
    int channels_ = 3;
    std::vector<uint8_t> weight_;  // colour weight per pixel, 1..kFullWeight
    std::vector<uint8_t> guard_;   // per pixel: alpha must stay near the source's
    std::vector<uint8_t> mod_;     // modulation value per pixel (raster order over the grid)
    std::vector<Colour4> fa_, fb_; // continuous colours, 8-bit scale
    std::vector<BlockCodes> codes_;
    std::vector<uint8_t> punch_; // block mode during the continuous refinement
};

Encoder::Encoder(const uint8_t* rgba, const PvrtcGrid& g, WorkerTeam& team) : src_(rgba), g_(g), team_(team) {
    const size_t pixels = size_t(g.width) * g.height, blocks = size_t(g.blocks_x) * g.blocks_y;
    for (size_t i = 0; i < pixels && !has_alpha_; ++i)
        has_alpha_ = rgba[i * 4 + 3] != 255;
    channels_ = has_alpha_ ? 4 : 3;
    weight_.resize(pixels);
    // Colour under low alpha matters little; a small floor keeps hidden colours continuing the visible
    // ones, which the bilinear colours need.
    for (size_t i = 0; i < pixels; ++i)
        weight_[i] = uint8_t(std::max(1, (rgba[i * 4 + 3] * kFullWeight + 127) / 255));
    mod_.assign(pixels, 0);
    guard_.assign(pixels, 0);
    if (has_alpha_)
        for (uint32_t y = 0; y < g.height; ++y)
            for (uint32_t x = 0; x < g.width; ++x) {
                const uint8_t a = rgba[(size_t(y) * g.width + x) * 4 + 3];
                bool flat = a == 0 || a == 255;
                for (uint32_t ny = y >= 2 ? y - 2 : 0; flat && ny <= std::min(y + 2, g.height - 1); ++ny)
                    for (uint32_t nx = x >= 2 ? x - 2 : 0; flat && nx <= std::min(x + 2, g.width - 1); ++nx)
                        flat = rgba[(size_t(ny) * g.width + nx) * 4 + 3] == a;
                guard_[size_t(y) * g.width + x] = flat;
            }
    fa_.resize(blocks);
    fb_.resize(blocks);
    codes_.resize(blocks);
    punch_.assign(blocks, 0);
}

void Encoder::neighbours(uint32_t bx, uint32_t by, size_t out[9]) const {
    const uint32_t xs[3] = {(bx + g_.blocks_x - 1) % g_.blocks_x, bx, (bx + 1) % g_.blocks_x};
    const uint32_t ys[3] = {(by + g_.blocks_y - 1) % g_.blocks_y, by, (by + 1) % g_.blocks_y};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            out[j * 3 + i] = block_index(xs[i], ys[j]);
}

void Encoder::gather(uint32_t bx, uint32_t by, Tile& t) const {
    for (int j = 0; j < kSide; ++j) {
        const uint32_t y = (by * 4 + g_.height - 1 + uint32_t(j)) % g_.height;
        for (int i = 0; i < kSide; ++i) {
            const uint32_t x = (bx * 4 + g_.width - 1 + uint32_t(i)) % g_.width;
            const int k = j * kSide + i;
            const size_t p = size_t(y) * g_.width + x;
            t.pixel[k] = uint32_t(p);
            for (int c = 0; c < 4; ++c) {
                t.isrc[c][k] = src_[p * 4 + size_t(c)];
                t.src[c][k] = float(t.isrc[c][k]);
            }
            t.iweight[k] = weight_[p];
            t.iaweight[k] = has_alpha_ ? kFullWeight : 0;
            t.guard[k] = guard_[p];
            t.weight[k] = float(t.iweight[k]) / kFullWeight;
            t.aweight[k] = float(t.iaweight[k]) / kFullWeight;
            t.owner[k] = uint8_t((i == 0 ? 0 : i <= 4 ? 1 : 2) + (j == 0 ? 0 : j <= 4 ? 3 : 6));
            t.mod[k] = mod_[p];
        }
    }
    for (int k = kTaps; k < kLanes; ++k) {
        t.pixel[k] = t.pixel[0];
        for (int c = 0; c < 4; ++c) {
            t.isrc[c][k] = 0;
            t.src[c][k] = 0;
        }
        t.iweight[k] = t.iaweight[k] = 0;
        t.guard[k] = 0;
        t.weight[k] = t.aweight[k] = 0;
        t.owner[k] = kCentre;
        t.mod[k] = 0;
    }
}

template <class Fn> void Encoder::for_all_rows(Fn&& fn) {
    team_.run(g_.blocks_y, [&](size_t by) { fn(uint32_t(by)); });
}

template <class Fn> void Encoder::for_each_phase(Fn&& fn) {
    for (uint32_t phase = 0; phase < 4; ++phase) {
        const uint32_t py = phase >> 1, px = phase & 1;
        team_.run(g_.blocks_y / 2, [&](size_t row) {
            const uint32_t by = py + uint32_t(row) * 2;
            for (uint32_t bx = px; bx < g_.blocks_x; bx += 2)
                fn(bx, by);
        });
    }
}

// ---- Start --------------------------------------------------------------------------------------------

// The block's pixels split at their mean along the principal axis (power iteration on the covariance);
// the two halves' means become A (low) and B (high).
void Encoder::init_block(uint32_t bx, uint32_t by) {
    float px[16][4];
    float mean[4] = {};
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            const uint8_t* s = src_ + (size_t(by * 4 + y) * g_.width + bx * 4 + x) * 4;
            for (int c = 0; c < 4; ++c) {
                px[y * 4 + x][c] = s[c];
                mean[c] += s[c];
            }
        }
    for (float& m : mean)
        m /= 16;
    float cov[4][4] = {};
    for (auto& p : px)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                cov[r][c] += (p[r] - mean[r]) * (p[c] - mean[c]);
    float axis[4] = {1, 1, 1, 1};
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
    float lo[4] = {}, hi[4] = {};
    int n_lo = 0, n_hi = 0;
    for (auto& p : px) {
        float t = 0;
        for (int c = 0; c < 4; ++c)
            t += (p[c] - mean[c]) * axis[c];
        float* sum = t < 0 ? lo : hi;
        (t < 0 ? n_lo : n_hi)++;
        for (int c = 0; c < 4; ++c)
            sum[c] += p[c];
    }
    const size_t k = block_index(bx, by);
    for (int c = 0; c < 4; ++c) {
        fa_[k].c[c] = n_lo ? lo[c] / float(n_lo) : mean[c];
        fb_[k].c[c] = n_hi ? hi[c] / float(n_hi) : mean[c];
    }
    if (!has_alpha_)
        fa_[k].c[3] = fb_[k].c[3] = 255;
}

// ---- Continuous model ---------------------------------------------------------------------------------

// Best modulation of every pixel of a block row against the continuous colours.
void Encoder::float_modulation_row(uint32_t by) {
    for (uint32_t bx = 0; bx < g_.blocks_x; ++bx) {
        size_t nb[9];
        neighbours(bx, by, nb);
        Tile t;
        gather(bx, by, t);
        const int punch = punch_[nb[kCentre]];
        for (int j = 1; j <= 4; ++j)
            for (int i = 1; i <= 4; ++i) {
                const int k = j * kSide + i;
                float up[2][4] = {};
                for (int n = 0; n < 9; ++n)
                    for (int c = 0; c < 4; ++c) {
                        up[0][c] += kKernel.f[n][k] * fa_[nb[n]].c[c];
                        up[1][c] += kKernel.f[n][k] * fb_[nb[n]].c[c];
                    }
                float best = 1e30f;
                int best_v = 0;
                for (int v = 0; v < 4; ++v) {
                    const float m = kModFraction[punch][v];
                    float e = 0;
                    for (int c = 0; c < 3; ++c) {
                        const float d = up[0][c] + m * (up[1][c] - up[0][c]) - t.src[c][k];
                        e += d * d * t.weight[k];
                    }
                    const float da =
                        (kills_alpha(punch, v) ? 0 : up[0][3] + m * (up[1][3] - up[0][3])) - t.src[3][k];
                    e += guarded_alpha_error(da, t.aweight[k], t.guard[k]);
                    if (e < best) {
                        best = e;
                        best_v = v;
                    }
                }
                mod_[t.pixel[k]] = uint8_t(best_v);
            }
    }
}

// Least-squares change of the centre block's colours A and B over the footprint, per channel, with the
// modulation and the neighbours fixed: pixel t's decode moves by wk(t) ((1 - m) dA + m dB), and the
// residuals e are what the decode misses now. A small damping term keeps undetermined colours in place.
void solve_colour_change(const Tile& t, const float e[4][kLanes], const float m[kLanes],
                         const uint8_t kill[kLanes], int channels, float da[4], float db[4]) {
    const float* wk = kKernel.f[kCentre];
    float saa = 0, sab = 0, sbb = 0, taa = 0, tab = 0, tbb = 0;
    float ra[4] = {}, rb[4] = {};
    for (int k = 0; k < kLanes; ++k) {
        const float a = wk[k] * (1 - m[k]), b = wk[k] * m[k];
        const float w = t.weight[k];
        saa += w * a * a;
        sab += w * a * b;
        sbb += w * b * b;
        for (int c = 0; c < 3; ++c) {
            ra[c] += w * a * e[c][k];
            rb[c] += w * b * e[c][k];
        }
        const float aw = kill[k] ? 0 : t.aweight[k];
        taa += aw * a * a;
        tab += aw * a * b;
        tbb += aw * b * b;
        ra[3] += aw * a * e[3][k];
        rb[3] += aw * b * e[3][k];
    }
    auto solve = [](float aa, float ab, float bb, float r_a, float r_b, float& x, float& y) {
        const float damp = 1e-3f * (aa + bb) + 1e-6f;
        aa += damp;
        bb += damp;
        const float det = aa * bb - ab * ab;
        x = (bb * r_a - ab * r_b) / det;
        y = (aa * r_b - ab * r_a) / det;
    };
    for (int c = 0; c < 3; ++c)
        solve(saa, sab, sbb, ra[c], rb[c], da[c], db[c]);
    if (channels == 4)
        solve(taa, tab, tbb, ra[3], rb[3], da[3], db[3]);
    else
        da[3] = db[3] = 0;
}

void Encoder::float_step(uint32_t bx, uint32_t by) {
    size_t nb[9];
    neighbours(bx, by, nb);
    Tile t;
    gather(bx, by, t);
    const size_t self = nb[kCentre];

    // Upscaled colours without the centre block, and the centre's weight.
    alignas(32) float other[2][4][kLanes] = {};
    for (int n = 0; n < 9; ++n) {
        if (n == kCentre)
            continue;
        for (int c = 0; c < 4; ++c) {
            const float va = fa_[nb[n]].c[c], vb = fb_[nb[n]].c[c];
            for (int k = 0; k < kLanes; ++k) {
                other[0][c][k] += kKernel.f[n][k] * va;
                other[1][c][k] += kKernel.f[n][k] * vb;
            }
        }
    }
    const float* wk = kKernel.f[kCentre];

    alignas(32) float m[kLanes], e[4][kLanes];
    uint8_t kill[kLanes], punch_of[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        punch_of[k] = punch_[nb[t.owner[k]]];
        m[k] = kModFraction[punch_of[k]][t.mod[k]];
        kill[k] = kills_alpha(punch_of[k], t.mod[k]);
    }
    Colour4& A = fa_[self];
    Colour4& B = fb_[self];
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < kLanes; ++k) {
            const float ua = other[0][c][k] + wk[k] * A.c[c], ub = other[1][c][k] + wk[k] * B.c[c];
            const float d = (c == 3 && kill[k]) ? 0 : ua + m[k] * (ub - ua);
            e[c][k] = t.src[c][k] - d;
        }
    float da[4], db[4];
    solve_colour_change(t, e, m, kill, channels_, da, db);
    for (int c = 0; c < channels_; ++c) {
        A.c[c] = std::clamp(A.c[c] + da[c], 0.0f, 255.0f);
        B.c[c] = std::clamp(B.c[c] + db[c], 0.0f, 255.0f);
    }

    // Modulation of the footprint against the new colours.
    for (int k = 0; k < kTaps; ++k) {
        float ua[4], ub[4];
        for (int c = 0; c < 4; ++c) {
            ua[c] = other[0][c][k] + wk[k] * A.c[c];
            ub[c] = other[1][c][k] + wk[k] * B.c[c];
        }
        const int punch = punch_of[k];
        float best = 1e30f;
        int best_v = 0;
        for (int v = 0; v < 4; ++v) {
            const float mm = kModFraction[punch][v];
            float err = 0;
            for (int c = 0; c < 3; ++c) {
                const float d = ua[c] + mm * (ub[c] - ua[c]) - t.src[c][k];
                err += d * d * t.weight[k];
            }
            const float dd = (kills_alpha(punch, v) ? 0 : ua[3] + mm * (ub[3] - ua[3])) - t.src[3][k];
            err += guarded_alpha_error(dd, t.aweight[k], t.guard[k]);
            if (err < best) {
                best = err;
                best_v = v;
            }
        }
        mod_[t.pixel[k]] = uint8_t(best_v);
    }
}

// ---- Quantised model ----------------------------------------------------------------------------------

void Encoder::quantise_block(uint32_t bx, uint32_t by) {
    const size_t k = block_index(bx, by);
    BlockCodes& bc = codes_[k];
    const Colour4* colours[2] = {&fa_[k], &fb_[k]};
    for (int x = 0; x < 2; ++x) {
        bc.opaque[x] = !has_alpha_ || colours[x]->c[3] >= kOpaqueFrom;
        for (int c = 0; c < 4; ++c)
            bc.code[x][c] = uint8_t(kNearest(kFields[x][bc.opaque[x]][c], colours[x]->c[c]));
    }
    bc.punch = punch_[k] != 0;
    // Where A and B round to the same colour, the neighbouring codes on either side of the value let the
    // modulation blend between them: finer steps than the codes themselves.
    for (int c = 0; c < 3; ++c) {
        const Field fa = kFields[0][bc.opaque[0]][c], fb = kFields[1][bc.opaque[1]][c];
        const int flat_a = flat8(field_value(fa, bc.code[0][c]), false);
        if (flat_a != flat8(field_value(fb, bc.code[1][c]), false))
            continue;
        // Worth it from 3/16 of the step on, where the 3/8 blend becomes the nearer one.
        const float mean = (colours[0]->c[c] + colours[1]->c[c]) / 2;
        if (mean >= float(flat_a) && bc.code[1][c] + 1 < field_codes(fb)) {
            const int up = flat8(field_value(fb, bc.code[1][c] + 1), false);
            if ((mean - float(flat_a)) * 16 >= float(up - flat_a) * 3)
                ++bc.code[1][c];
        } else if (mean < float(flat_a) && bc.code[0][c] > 0) {
            const int down = flat8(field_value(fa, bc.code[0][c] - 1), false);
            if ((float(flat_a) - mean) * 16 >= float(flat_a - down) * 3)
                --bc.code[0][c];
        }
    }
}

// Exact decode of pixel k of a tile from the decoder precision values of its 3 x 3 neighbourhood.
inline void exact_upscale(const int values[2][9][4], int k, int up[2][4]) {
    for (int x = 0; x < 2; ++x)
        for (int c = 0; c < 4; ++c) {
            int sum = 0;
            for (int n = 0; n < 9; ++n)
                sum += kKernel.w[n][k] * values[x][n][c];
            up[x][c] = upscale(sum, c == 3);
        }
}

// Best modulation value of a pixel against its exact upscaled colours; returns its error.
inline int64_t best_modulation(const Tile& t, int k, const int up[2][4], int punch, int& best_v) {
    int64_t best = INT64_MAX;
    for (int v = 0; v < 4; ++v) {
        const int w = kModWeight[punch][v];
        int64_t e = 0;
        for (int c = 0; c < 3; ++c) {
            const int d = blend(up[0][c], up[1][c], w) - t.isrc[c][k];
            e += d * d;
        }
        e *= t.iweight[k];
        const int da = (kills_alpha(punch, v) ? 0 : blend(up[0][3], up[1][3], w)) - t.isrc[3][k];
        e += guarded_alpha_error(da, t.iaweight[k], t.guard[k]);
        if (e < best) {
            best = e;
            best_v = v;
        }
    }
    return best;
}

void Encoder::exact_modulation_row(uint32_t by) {
    for (uint32_t bx = 0; bx < g_.blocks_x; ++bx) {
        size_t nb[9];
        neighbours(bx, by, nb);
        Tile t;
        gather(bx, by, t);
        int values[2][9][4];
        for (int n = 0; n < 9; ++n)
            for (int x = 0; x < 2; ++x)
                for (int c = 0; c < 4; ++c)
                    values[x][n][c] = codes_[nb[n]].value(x, c);
        const int punch = codes_[nb[kCentre]].punch;
        for (int j = 1; j <= 4; ++j)
            for (int i = 1; i <= 4; ++i) {
                const int k = j * kSide + i;
                int up[2][4], v = 0;
                exact_upscale(values, k, up);
                best_modulation(t, k, up, punch, v);
                mod_[t.pixel[k]] = uint8_t(v);
            }
    }
}

// One block's colours and mode fitted against the exact decoder, with everything else fixed.
struct QuantisedFit {
    BlockCodes codes;
    uint8_t mod[kLanes];
    int64_t error = 0; // footprint error after the fit
};

void Encoder::quantised_step(uint32_t bx, uint32_t by) {
    size_t nb[9];
    neighbours(bx, by, nb);
    Tile t;
    gather(bx, by, t);
    const size_t self = nb[kCentre];
    const int* wk = kKernel.w[kCentre];

    int values[2][9][4];
    for (int n = 0; n < 9; ++n)
        for (int x = 0; x < 2; ++x)
            for (int c = 0; c < 4; ++c)
                values[x][n][c] = codes_[nb[n]].value(x, c);
    // Weighted sums of the neighbours' values without the centre block.
    alignas(32) int32_t other[2][4][kLanes] = {};
    for (int n = 0; n < 9; ++n) {
        if (n == kCentre)
            continue;
        for (int x = 0; x < 2; ++x)
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < kLanes; ++k)
                    other[x][c][k] += kKernel.w[n][k] * values[x][n][c];
    }
    uint8_t punch_of[kLanes];
    for (int k = 0; k < kLanes; ++k)
        punch_of[k] = codes_[nb[t.owner[k]]].punch;

    // Modes worth trying: punch-through only where the block holds transparent pixels.
    bool has_transparent = false;
    for (int j = 1; j <= 4; ++j)
        for (int i = 1; i <= 4; ++i)
            has_transparent |= t.isrc[3][j * kSide + i] < 128;
    const bool current = codes_[self].punch;

    auto fit = [&](bool punch, QuantisedFit& out) {
        BlockCodes bc = codes_[self];
        bc.punch = punch;
        uint8_t own_punch[kLanes];
        for (int k = 0; k < kLanes; ++k)
            own_punch[k] = t.owner[k] == kCentre ? uint8_t(punch) : punch_of[k];
        int cur[2][4];
        for (int x = 0; x < 2; ++x)
            for (int c = 0; c < 4; ++c)
                cur[x][c] = bc.value(x, c);
        auto up_at = [&](int x, int c, int k, int value) {
            return upscale(other[x][c][k] + wk[k] * value, c == 3);
        };
        uint8_t mod[kLanes];
        std::memcpy(mod, t.mod, kLanes);
        // A new mode needs new modulation for the block's own pixels first.
        if (punch != current)
            for (int k = 0; k < kTaps; ++k)
                if (t.owner[k] == kCentre) {
                    int up[2][4], v = 0;
                    for (int x = 0; x < 2; ++x)
                        for (int c = 0; c < 4; ++c)
                            up[x][c] = up_at(x, c, k, cur[x][c]);
                    best_modulation(t, k, up, punch, v);
                    mod[k] = uint8_t(v);
                }

        // Least-squares targets, on the 8-bit scale.
        alignas(32) float m[kLanes], e[4][kLanes];
        uint8_t kill[kLanes];
        alignas(32) int32_t wmod[kLanes];
        for (int k = 0; k < kLanes; ++k) {
            m[k] = kModFraction[own_punch[k]][mod[k]];
            wmod[k] = kModWeight[own_punch[k]][mod[k]];
            kill[k] = kills_alpha(own_punch[k], mod[k]);
            for (int c = 0; c < 4; ++c) {
                const int d = (c == 3 && kill[k])
                                  ? 0
                                  : blend(up_at(0, c, k, cur[0][c]), up_at(1, c, k, cur[1][c]), wmod[k]);
                e[c][k] = float(t.isrc[c][k] - d);
            }
        }
        float da[4], db[4];
        solve_colour_change(t, e, m, kill, channels_, da, db);
        float target[2][4];
        for (int c = 0; c < 4; ++c) {
            target[0][c] = float(flat8(cur[0][c], c == 3)) + da[c];
            target[1][c] = float(flat8(cur[1][c], c == 3)) + db[c];
        }
        for (int x = 0; x < 2; ++x)
            bc.opaque[x] = !has_alpha_ || target[x][3] >= kOpaqueFrom;

        // Per channel, the stored codes near the targets, chosen by exact error with the modulation fixed.
        for (int c = 0; c < channels_; ++c) {
            int cand[2][3], count[2] = {0, 0};
            for (int x = 0; x < 2; ++x) {
                const Field f = kFields[x][bc.opaque[x]][c];
                const int nearest = kNearest(f, target[x][c]);
                // The nearest first: among equal errors it wins, so an unused colour does not drift.
                for (const int d : {0, -1, 1}) {
                    const int code = nearest + d;
                    if (code >= 0 && code < field_codes(f))
                        cand[x][count[x]++] = code;
                }
            }
            const bool alpha = c == 3;
            const int32_t* cw = alpha ? t.iaweight : t.iweight;
            int64_t best = INT64_MAX;
            int best_a = cand[0][0], best_b = cand[1][0];
            for (int ia = 0; ia < count[0]; ++ia) {
                const int va = field_value(kFields[0][bc.opaque[0]][c], cand[0][ia]);
                for (int ib = 0; ib < count[1]; ++ib) {
                    const int vb = field_value(kFields[1][bc.opaque[1]][c], cand[1][ib]);
                    int64_t err = 0;
                    for (int k = 0; k < kTaps; ++k) {
                        if (alpha && kill[k])
                            continue;
                        const int d = blend(up_at(0, c, k, va), up_at(1, c, k, vb), wmod[k]) - t.isrc[c][k];
                        err += alpha ? guarded_alpha_error(d, cw[k], t.guard[k]) : int64_t(d * d) * cw[k];
                    }
                    if (err < best) {
                        best = err;
                        best_a = cand[0][ia];
                        best_b = cand[1][ib];
                    }
                }
            }
            bc.code[0][c] = uint8_t(best_a);
            bc.code[1][c] = uint8_t(best_b);
        }
        if (!has_alpha_)
            bc.code[0][3] = bc.code[1][3] = 0;

        // Modulation of the footprint against the new colours, and the footprint's error.
        int nv[2][4];
        for (int x = 0; x < 2; ++x)
            for (int c = 0; c < 4; ++c)
                nv[x][c] = bc.value(x, c);
        int64_t total = 0;
        for (int k = 0; k < kTaps; ++k) {
            int up[2][4], v = 0;
            for (int x = 0; x < 2; ++x)
                for (int c = 0; c < 4; ++c)
                    up[x][c] = up_at(x, c, k, nv[x][c]);
            total += best_modulation(t, k, up, own_punch[k], v);
            out.mod[k] = uint8_t(v);
        }
        out.codes = bc;
        out.error = total;
    };

    QuantisedFit best, other_fit;
    fit(current, best);
    if (has_alpha_ && (has_transparent || current)) {
        fit(!current, other_fit);
        if (other_fit.error < best.error)
            best = other_fit;
    }
    codes_[self] = best.codes;
    for (int k = 0; k < kTaps; ++k)
        mod_[t.pixel[k]] = best.mod[k];
}

// ---- Driver -------------------------------------------------------------------------------------------

void Encoder::run(const Plan& plan) {
    for_all_rows([&](uint32_t by) {
        for (uint32_t bx = 0; bx < g_.blocks_x; ++bx)
            init_block(bx, by);
    });
    if (plan.float_passes > 0) {
        for_all_rows([&](uint32_t by) { float_modulation_row(by); });
        for (int pass = 0; pass < plan.float_passes; ++pass)
            for_each_phase([&](uint32_t bx, uint32_t by) { float_step(bx, by); });
    }
    for_all_rows([&](uint32_t by) {
        for (uint32_t bx = 0; bx < g_.blocks_x; ++bx)
            quantise_block(bx, by);
    });
    for_all_rows([&](uint32_t by) { exact_modulation_row(by); });
    for (int pass = 0; pass < plan.quantised_passes; ++pass)
        for_each_phase([&](uint32_t bx, uint32_t by) { quantised_step(bx, by); });
    for_all_rows([&](uint32_t by) { exact_modulation_row(by); });
}

void Encoder::write(uint8_t* out) const {
    for (uint32_t by = 0; by < g_.blocks_y; ++by)
        for (uint32_t bx = 0; bx < g_.blocks_x; ++bx) {
            uint32_t bits = 0;
            for (uint32_t y = 0; y < 4; ++y)
                for (uint32_t x = 0; x < 4; ++x)
                    bits |= uint32_t(mod_[size_t(by * 4 + y) * g_.width + bx * 4 + x]) << (2 * (y * 4 + x));
            uint8_t* block = out + size_t(pvrtc_block_index(bx, by, g_.blocks_x, g_.blocks_y)) * 8;
            store_le32(block, bits);
            store_le32(block + 4, codes_[block_index(bx, by)].word());
        }
}

} // namespace

void encode_pvrtc4(const uint8_t* rgba, const PvrtcGrid& g, int effort, unsigned threads, uint8_t* out) {
    WorkerTeam team(std::min<unsigned>(threads, std::max(1u, g.blocks_y / 2)));
    Encoder encoder(rgba, g, team);
    encoder.run(kPlans[std::clamp(effort, 0, 4)]);
    encoder.write(out);
}

} // namespace texkit::detail
