// PVRTC 4 bpp encoder.
//
// The decoder upscales the blocks' colours A and B bilinearly between block centres and blends the two
// upscaled images per pixel by a 2-bit modulation value. Block k's colours therefore reach the 7 x 7
// pixels around its centre (its footprint), with weights 1 2 3 4 3 2 1 along each axis. With the
// modulation fixed, the decoded image is linear in the block colours; with the colours fixed, every pixel's
// best modulation value is a local choice. The encoder alternates the two:
//
// 1. Start: per block, the two ends of its footprint's colours along their principal axis.
// 2. Continuous refinement: for each block, the least-squares colours over its footprint with the
//    neighbours and the modulation fixed (over-relaxed), then the footprint's modulation chosen again.
// 3. Quantised refinement: the same step against the exact integer decoder, where each channel's stored
//    codes (alpha first, with each colour's opaque or translucent format) are chosen among those near the
//    least-squares target by their decoded error; blocks with transparent pixels also try the
//    punch-through mode and keep the better one.
// 4. The final modulation of every pixel against the exact decode, and extra steps around flat alpha
//    areas that still show an alpha error beyond the slack the guard allows.
//
// Blocks two apart in both directions have disjoint footprints, so the four parity classes of blocks are
// processed as phases, each phase in parallel; the result does not depend on the number of threads. A
// block whose neighbourhood has not changed since its last step is skipped.
//
// A footprint is held as 7 rows of 8 lanes (the eighth lane of each row weighs nothing), structure of
// arrays, with 16-bit integer arithmetic wherever the exact decoder is modelled, so that the inner loops
// vectorise.
#include "pvrtc4_encoder.h"

#include "texkit/pvrtc_block.h"
#include "texkit/threads.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace texkit::detail {

namespace {

constexpr int kSide = 7;   // footprint side in pixels
constexpr int kRow = 8;    // lanes per footprint row
constexpr int kLanes = 56; // footprint lanes: lane j * 8 + i is pixel (i - 1, j - 1) from the block's first
constexpr int kCentre = 4; // slot of the block itself among its 3 x 3 neighbourhood (row-major)

// Colour error weight of a fully opaque pixel, and the weight of every alpha error.
constexpr int kFullWeight = 64;

// Fully transparent or opaque areas must stay so: where the source's alpha is 0 or 255 across a pixel's
// 5 x 5 neighbourhood, an alpha error beyond kAlphaSlack costs more than any colour error of the pixel
// can (3 x 255^2 x kFullWeight), and 2^16 more per step beyond it.
constexpr int kAlphaSlack = 16;
constexpr int32_t kGuardJump = 1 << 24;
constexpr int kGuardSlopeShift = 16;

// Modulation weight of colour B (out of 8) by mode (standard, punch-through) and stored value; in
// punch-through mode value 2 also makes the pixel's alpha 0.
constexpr int16_t kModWeight[2][4] = {{0, 3, 5, 8}, {0, 4, 4, 8}};

// ---- Stored colour formats ----------------------------------------------------------------------------

// Fields of colour A or B, translucent or opaque, channel r g b a.
constexpr auto kFields = [] {
    std::array<std::array<std::array<PvrtcField, 4>, 2>, 2> fields{};
    for (int x = 0; x < 2; ++x)
        for (int opaque = 0; opaque < 2; ++opaque)
            for (int c = 0; c < 4; ++c)
                fields[size_t(x)][size_t(opaque)][size_t(c)] = pvrtc_field(x, opaque != 0, c);
    return fields;
}();

constexpr int field_codes(PvrtcField f) {
    return 1 << pvrtc_field_bits(f);
}

// For each field and 8-bit target, the code whose flat colour is nearest.
struct NearestCodes {
    std::array<std::array<uint8_t, 256>, 5> code{};
    NearestCodes() {
        for (int f = 0; f < 5; ++f) {
            const PvrtcField field = PvrtcField(f);
            const bool alpha = field == PvrtcField::Alpha3 || field == PvrtcField::AlphaOpaque;
            for (int t = 0; t < 256; ++t) {
                int best = 0;
                for (int c = 1; c < field_codes(field); ++c)
                    if (std::abs(pvrtc_flat8(pvrtc_field_value(field, c), alpha) - t) <
                        std::abs(pvrtc_flat8(pvrtc_field_value(field, best), alpha) - t))
                        best = c;
                code[size_t(f)][size_t(t)] = uint8_t(best);
            }
        }
    }
    int operator()(PvrtcField f, float target) const {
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

    int16_t values[2][4] = {}; // decoder precision values of the codes, kept by update_values

    int value(int colour, int channel) const { return values[colour][channel]; }

    void update_values() {
        for (int x = 0; x < 2; ++x)
            for (int c = 0; c < 4; ++c)
                values[x][c] = int16_t(pvrtc_field_value(kFields[x][opaque[x]][c], code[x][c]));
    }

    uint32_t word(bool punch) const {
        uint32_t bits = punch ? 1u : 0u;
        for (int x = 0; x < 2; ++x) {
            PvrtcColourCodes c;
            c.opaque = opaque[x];
            for (int ch = 0; ch < 4; ++ch)
                c.code[ch] = code[x][ch];
            bits |= pvrtc_colour_bits(c, x);
        }
        return bits;
    }
};

// ---- Exact decoder arithmetic on footprint rows -------------------------------------------------------
// One footprint row is one vector of eight 16-bit lanes. Every intermediate fits 16 bits: weighted sums of
// decoder precision values reach 31 x 16 = 496, blend products 255 x 8, weighted differences 255 x 64.

using V8 = int16_t __attribute__((vector_size(16)));
using V4 = int32_t __attribute__((vector_size(16)));
using Lanes16 = int16_t[kLanes];

inline V8 row(const int16_t* lanes, int j) {
    V8 v;
    std::memcpy(&v, lanes + j * kRow, sizeof v);
    return v;
}

inline void set_row(int16_t* lanes, int j, V8 v) {
    std::memcpy(lanes + j * kRow, &v, sizeof v);
}

inline V8 splat(int v) {
    return V8{} + int16_t(v);
}

// Products of lane pairs summed: a0 b0 + a1 b1, a2 b2 + a3 b3, ... in 32 bits.
inline V4 madd(V8 a, V8 b) {
#if defined(__SSE2__)
    return V4(_mm_madd_epi16(__m128i(a), __m128i(b)));
#else
    V4 r;
    for (int i = 0; i < 4; ++i)
        r[i] = int32_t(a[2 * i]) * b[2 * i] + int32_t(a[2 * i + 1]) * b[2 * i + 1];
    return r;
#endif
}

// Lane-wise 32-bit products: lanes 0..3 into lo, 4..7 into hi.
inline void mul_wide(V8 a, V8 b, V4& lo, V4& hi) {
#if defined(__SSE2__)
    const __m128i l = _mm_mullo_epi16(__m128i(a), __m128i(b)), h = _mm_mulhi_epi16(__m128i(a), __m128i(b));
    lo = V4(_mm_unpacklo_epi16(l, h));
    hi = V4(_mm_unpackhi_epi16(l, h));
#else
    for (int i = 0; i < 4; ++i) {
        lo[i] = int32_t(a[i]) * b[i];
        hi[i] = int32_t(a[i + 4]) * b[i + 4];
    }
#endif
}

inline int64_t hsum(V4 v) {
    return int64_t(v[0]) + v[1] + v[2] + v[3];
}

// The decoder's bilinear weights over a footprint: lane j * 8 + i lies between the centres of blocks of the
// 3 x 3 neighbourhood, with weight wx[slot column][i] x wy[slot row][j] (each out of 4) for each.
struct Kernel {
    int16_t wx[3][kRow] = {};
    int16_t wy[3][kSide] = {};
    V8 wxv[3] = {};                          // wx as vectors
    alignas(64) int16_t centre[kLanes] = {}; // the block's own weight, out of 16; 0 in padding lanes
    alignas(64) float centre_f[kLanes] = {}; // the same, out of 1
    alignas(64) int16_t owner[kLanes] = {};  // slot of the block whose modulation data holds the lane's pixel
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
    for (int i = 0; i < kSide; ++i) {
        const AxisTap tap = axis_tap(i - 1);
        k.wx[tap.lo + 1][i] += int16_t(tap.w_lo);
        k.wx[tap.hi + 1][i] += int16_t(tap.w_hi);
        k.wy[tap.lo + 1][i] += int16_t(tap.w_lo);
        k.wy[tap.hi + 1][i] += int16_t(tap.w_hi);
    }
    for (int c = 0; c < 3; ++c)
        std::memcpy(&k.wxv[c], k.wx[c], sizeof k.wxv[c]);
    for (int t = 0; t < kLanes; ++t)
        k.owner[t] = kCentre;
    for (int j = 0; j < kSide; ++j)
        for (int i = 0; i < kSide; ++i) {
            const int t = j * kRow + i;
            k.centre[t] = int16_t(k.wx[1][i] * k.wy[1][j]);
            k.centre_f[t] = float(k.centre[t]) / 16;
            k.owner[t] = int16_t((i == 0 ? 0 : i <= 4 ? 1 : 2) + (j == 0 ? 0 : j <= 4 ? 3 : 6));
        }
    return k;
}

const Kernel kKernel = make_kernel();

// Weighted sums over the 3 x 3 neighbourhood (weights out of 16) of one value per block, on every lane:
// along the rows of blocks first, then down the footprint rows.
inline void neighbourhood_sums(const int16_t value[9], int16_t* out) {
    V8 h[3];
    for (int r = 0; r < 3; ++r)
        h[r] = kKernel.wxv[0] * value[r * 3] + kKernel.wxv[1] * value[r * 3 + 1] +
               kKernel.wxv[2] * value[r * 3 + 2];
    for (int j = 0; j < kSide; ++j)
        set_row(out, j, h[0] * kKernel.wy[0][j] + h[1] * kKernel.wy[1][j] + h[2] * kKernel.wy[2][j]);
}

// The same on the continuous scale: the bilinear blend of the neighbourhood's values.
inline void neighbourhood_blend(const float value[9], float* out) {
    alignas(32) float h[3][kRow];
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < kRow; ++i)
            h[r][i] = (float(kKernel.wx[0][i]) * value[r * 3] + float(kKernel.wx[1][i]) * value[r * 3 + 1] +
                       float(kKernel.wx[2][i]) * value[r * 3 + 2]) *
                      (1.0f / 16);
    for (int j = 0; j < kSide; ++j) {
        const float w0 = kKernel.wy[0][j], w1 = kKernel.wy[1][j], w2 = kKernel.wy[2][j];
        for (int i = 0; i < kRow; ++i)
            out[j * kRow + i] = w0 * h[0][i] + w1 * h[1][i] + w2 * h[2][i];
    }
}

// Upscaled 8-bit colour from a weighted sum of decoder precision values.
inline V8 upscale(V8 sum, bool alpha) {
    return alpha ? V8((sum >> 4) + sum) : V8((sum >> 6) + (sum >> 1));
}

// sum = other + weight x value, then upscaled, on every lane.
inline void upscale_with(const int16_t* other, const int16_t* weight, int value, bool alpha, int16_t* out) {
    for (int j = 0; j < kSide; ++j)
        set_row(out, j, upscale(row(other, j) + row(weight, j) * int16_t(value), alpha));
}

inline V8 blend(V8 a, V8 b, V8 weight_b) {
    return (a * (8 - weight_b) + b * weight_b) >> 3;
}

// Weighted squared error of one colour channel: the sum of weight x (blend - src)^2 over the lanes.
inline int64_t colour_error(const int16_t* up_a, const int16_t* up_b, const int16_t* wmod, const int16_t* src,
                            const int16_t* weight) {
    V4 e{};
    for (int j = 0; j < kSide; ++j) {
        const V8 d = blend(row(up_a, j), row(up_b, j), row(wmod, j)) - row(src, j);
        e += madd(d, d * row(weight, j));
    }
    return hsum(e);
}

// Alpha errors of one row: weight x d^2, plus the guard's penalty where the row is guarded.
inline void alpha_costs(V8 d, V8 weight, V8 guard, V4& lo, V4& hi) {
    mul_wide(d, d * weight, lo, hi);
    const V8 sign = d >> 15;
    const V8 excess = ((d ^ sign) - sign) - kAlphaSlack;
    const V8 over = (excess > 0) & (guard != 0); // -1 where penalised
    if (!(over[0] | over[1] | over[2] | over[3] | over[4] | over[5] | over[6] | over[7]))
        return;
    V4 ex_lo, ex_hi, on_lo, on_hi;
    mul_wide(excess, splat(1), ex_lo, ex_hi); // widened to 32 bits
    mul_wide(over, splat(1), on_lo, on_hi);
    lo += on_lo & (kGuardJump + (ex_lo << kGuardSlopeShift));
    hi += on_hi & (kGuardJump + (ex_hi << kGuardSlopeShift));
}

// ---- Effort levels ------------------------------------------------------------------------------------

struct Plan {
    int float_passes;     // continuous refinement passes over all blocks
    int quantised_passes; // quantised refinement passes
};

// A continuous colour that moves less than this (8-bit scale) in a step counts as settled: it does not
// make its neighbours take another step.
constexpr float kSettled = 0.5f;

// By effort 0..4. Every effort takes at least one quantised pass: only that step sees the guard when it
// chooses colours and formats.
constexpr Plan kPlans[5] = {{0, 1}, {1, 1}, {2, 2}, {4, 2}, {6, 3}};

// ---- The encoder --------------------------------------------------------------------------------------

// A work item is a run of up to this many blocks of one row, so that short wide grids spread too.
constexpr uint32_t kItemBlocks = 32;

struct Colour4 {
    float c[4];
};

// Pixels of one footprint.
struct Tile {
    alignas(64) int16_t src[4][kLanes];
    alignas(64) int16_t weight[kLanes];  // colour weight; 0 in padding lanes
    alignas(64) int16_t aweight[kLanes]; // alpha weight
    alignas(64) int16_t guard[kLanes];   // alpha must stay near the source's
    alignas(64) int16_t mod[kLanes];     // stored modulation value
    alignas(64) int16_t punch[kLanes];   // mode of the block that holds the lane's modulation
    size_t row[kSide];                   // plane offset of each footprint row
    uint32_t col[kSide];                 // x of each footprint column
};

// Sums of weight x decoder precision value of the 3 x 3 neighbourhood's blocks other than the centre.
struct OtherSums {
    alignas(64) int16_t s[2][4][kLanes];
};

class Encoder {
public:
    // `visible_w` x `visible_h` is the part of the grid that is the texture; the rest only serves it.
    Encoder(const GridSource& source, const PvrtcGrid& g, uint32_t visible_w, uint32_t visible_h,
            WorkerTeam& team);
    void run(const Plan& plan);
    void write(uint8_t* out) const;

private:
    size_t block_index(uint32_t bx, uint32_t by) const { return size_t(by) * g_.blocks_x + bx; }
    // The 3 x 3 neighbourhood of a block, wrapping at the grid's edges.
    void neighbours(uint32_t bx, uint32_t by, size_t out[9]) const;
    // The footprint of block (bx, by); its stored modulation only `with_modulation`, since passes over
    // all blocks at once rewrite the modulation of their neighbours' footprints.
    void gather(uint32_t bx, uint32_t by, const size_t nb[9], bool with_modulation, Tile& t) const;
    void scatter_modulation(const Tile& t, const uint8_t* mod);
    void exact_other_sums(const size_t nb[9], OtherSums& o) const;

    // fn(bx, by) for every block, spread over the team.
    template <class Fn> void for_all_blocks(Fn&& fn);
    // fn(bx, by) for every block in four phases by block parity; blocks of one phase run in parallel.
    template <class Fn> void for_each_phase(Fn&& fn);
    // Whether anything in the block's neighbourhood changed since the block's last step; notes the visit.
    bool start_step(const size_t nb[9]);

    void init_block(uint32_t bx, uint32_t by);
    void float_step(uint32_t bx, uint32_t by, bool colours);
    void quantise_block(uint32_t bx, uint32_t by);
    void exact_modulation(uint32_t bx, uint32_t by);
    // With `force`, the step runs even when the block's neighbourhood has not changed.
    void quantised_step(uint32_t bx, uint32_t by, bool force = false);
    bool near_violation(uint32_t bx, uint32_t by) const;

    const GridSource& source_; // read while encoding, never copied
    PvrtcGrid g_;
    WorkerTeam& team_;
    bool has_alpha_ = false;
    int channels_ = 3;
    // Planes over the grid, each with 8 values of slack so that 8 lanes can be read from any pixel; bytes,
    // widened when a footprint is gathered. The guard plane exists only when the texture has alpha.
    std::vector<uint8_t> weight_; // colour weight, 1..kFullWeight (0 outside the texture)
    std::vector<uint8_t> guard_;
    std::vector<uint8_t> mod_;     // modulation value per pixel
    std::vector<Colour4> fa_, fb_; // continuous colours, 8-bit scale
    std::vector<BlockCodes> codes_;
    std::vector<uint8_t> punch_; // block mode
    // Per block, after a pass of exact modulation: a guarded pixel of the block still shows an alpha
    // error beyond the slack.
    std::vector<uint8_t> violates_;
    // Phase numbers of each block's last step and last change. A block whose neighbourhood has not changed
    // since its last step is at a fixed point of the step and is skipped.
    std::vector<uint32_t> visited_at_, changed_at_;
    uint32_t phase_ = 0;
};

Encoder::Encoder(const GridSource& source, const PvrtcGrid& g, uint32_t visible_w, uint32_t visible_h,
                 WorkerTeam& team)
    : source_(source), g_(g), team_(team) {
    static_assert(kFullWeight <= 255, "colour weights are stored in bytes");
    const size_t pixels = size_t(g.width) * g.height, blocks = size_t(g.blocks_x) * g.blocks_y;
    for (uint32_t y = 0; y < g.height && !has_alpha_; ++y)
        for (uint32_t x = 0; x < g.width && !has_alpha_; ++x)
            has_alpha_ = source.at(x, y, 3) != 255;
    channels_ = has_alpha_ ? 4 : 3;
    weight_.assign(pixels + kRow, 0);
    if (has_alpha_)
        guard_.assign(pixels + kRow, 0);
    auto alpha_at = [&](uint32_t x, uint32_t y) { return source.at(x, y, 3); };
    team_.run(g.height, [&](size_t row) {
        const uint32_t y = uint32_t(row);
        for (uint32_t x = 0; x < g.width; ++x) {
            const size_t i = size_t(y) * g.width + x;
            if (x >= visible_w || y >= visible_h)
                continue;
            // Colour under low alpha matters little; a small floor keeps hidden colours continuing the
            // visible ones, which the bilinear colours need.
            weight_[i] = uint8_t(std::max(1, (alpha_at(x, y) * kFullWeight + 127) / 255));
            if (!has_alpha_)
                continue;
            const uint8_t a = alpha_at(x, y);
            bool flat = a == 0 || a == 255;
            for (uint32_t ny = y >= 2 ? y - 2 : 0; flat && ny <= std::min(y + 2, visible_h - 1); ++ny)
                for (uint32_t nx = x >= 2 ? x - 2 : 0; flat && nx <= std::min(x + 2, visible_w - 1); ++nx)
                    flat = alpha_at(nx, ny) == a;
            guard_[i] = flat;
        }
    });
    mod_.assign(pixels, 0);
    fa_.resize(blocks);
    fb_.resize(blocks);
    codes_.resize(blocks);
    punch_.assign(blocks, 0);
    violates_.assign(blocks, 0);
    visited_at_.assign(blocks, 0);
    changed_at_.assign(blocks, 0);
}

void Encoder::neighbours(uint32_t bx, uint32_t by, size_t out[9]) const {
    const uint32_t xs[3] = {(bx + g_.blocks_x - 1) % g_.blocks_x, bx, (bx + 1) % g_.blocks_x};
    const uint32_t ys[3] = {(by + g_.blocks_y - 1) % g_.blocks_y, by, (by + 1) % g_.blocks_y};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            out[j * 3 + i] = block_index(xs[i], ys[j]);
}

void Encoder::gather(uint32_t bx, uint32_t by, const size_t nb[9], bool with_modulation, Tile& t) const {
    // The grid's sides are powers of two: wrapping is masking.
    uint32_t ys[kSide];
    for (int j = 0; j < kSide; ++j) {
        ys[j] = (by * 4 - 1 + uint32_t(j)) & (g_.height - 1);
        t.row[j] = size_t(ys[j]) * g_.width;
    }
    for (int i = 0; i < kSide; ++i)
        t.col[i] = (bx * 4 - 1 + uint32_t(i)) & (g_.width - 1);
    // The source's pixels, one lane per channel; without alpha the alpha lanes and the guard are constant.
    for (int j = 0; j < kSide; ++j) {
        const uint8_t* row = source_.row(ys[j]);
        for (int i = 0; i < kSide; ++i) {
            const uint8_t* pixel = source_.pixel(row, t.col[i]);
            for (int c = 0; c < channels_; ++c)
                t.src[c][j * kRow + i] = pixel[source_.channel_offset(c)];
        }
    }
    const uint8_t* planes[3] = {weight_.data()};
    int16_t* lanes[3] = {t.weight};
    if (has_alpha_) {
        planes[1] = guard_.data(), lanes[1] = t.guard;
    } else {
        std::fill(t.src[3], t.src[3] + kLanes, int16_t(255));
        std::fill(t.guard, t.guard + kLanes, int16_t(0));
    }
    // Away from the grid's left and right edges a footprint row is 8 consecutive pixels.
    const bool contiguous = t.col[0] + kRow <= g_.width;
    for (int p = 0; planes[p]; ++p)
        for (int j = 0; j < kSide; ++j) {
            const uint8_t* row = planes[p] + t.row[j];
            int16_t* out = lanes[p] + j * kRow;
            if (contiguous)
                for (int i = 0; i < kRow; ++i)
                    out[i] = row[t.col[0] + size_t(i)];
            else
                for (int i = 0; i < kSide; ++i)
                    out[i] = row[t.col[i]];
        }
    // The eighth lane of each row is padding: it weighs nothing.
    for (int j = 0; j < kSide; ++j) {
        const int pad = j * kRow + kSide;
        t.weight[pad] = t.guard[pad] = 0;
        for (int c = 0; c < 4; ++c)
            t.src[c][pad] = 0;
        const uint8_t* row = mod_.data() + t.row[j];
        for (int i = 0; i < kSide; ++i)
            t.mod[j * kRow + i] = with_modulation ? row[t.col[i]] : 0;
        t.mod[pad] = 0;
    }
    // Alpha counts wherever colour does (the texture's own pixels), fully.
    const int16_t alpha_weight = has_alpha_ ? kFullWeight : 0;
    for (int k = 0; k < kLanes; ++k) {
        t.aweight[k] = int16_t(t.weight[k] != 0 ? alpha_weight : 0);
        t.punch[k] = int16_t(punch_[nb[kKernel.owner[k]]]);
    }
}

void Encoder::scatter_modulation(const Tile& t, const uint8_t* mod) {
    for (int j = 0; j < kSide; ++j) {
        uint8_t* row = mod_.data() + t.row[j];
        for (int i = 0; i < kSide; ++i)
            row[t.col[i]] = mod[j * kRow + i];
    }
}

void Encoder::exact_other_sums(const size_t nb[9], OtherSums& o) const {
    const int16_t* wk = kKernel.centre;
    for (int x = 0; x < 2; ++x)
        for (int c = 0; c < 4; ++c) {
            int16_t v[9];
            for (int n = 0; n < 9; ++n)
                v[n] = int16_t(codes_[nb[n]].value(x, c));
            neighbourhood_sums(v, o.s[x][c]);
            for (int k = 0; k < kLanes; ++k)
                o.s[x][c][k] = int16_t(o.s[x][c][k] - int16_t(wk[k] * v[kCentre]));
        }
}

template <class Fn> void Encoder::for_all_blocks(Fn&& fn) {
    const uint32_t spans = (g_.blocks_x + kItemBlocks - 1) / kItemBlocks;
    team_.run(size_t(g_.blocks_y) * spans, [&](size_t item) {
        const uint32_t by = uint32_t(item / spans), first = uint32_t(item % spans) * kItemBlocks;
        for (uint32_t bx = first; bx < std::min(first + kItemBlocks, g_.blocks_x); ++bx)
            fn(bx, by);
    });
}

bool Encoder::start_step(const size_t nb[9]) {
    const uint32_t last = visited_at_[nb[kCentre]];
    visited_at_[nb[kCentre]] = phase_;
    for (int n = 0; n < 9; ++n)
        if (changed_at_[nb[n]] >= last)
            return true;
    return false;
}

template <class Fn> void Encoder::for_each_phase(Fn&& fn) {
    // The grid's sides are even, so every phase has half the rows and half the columns.
    const uint32_t per_row = g_.blocks_x / 2, spans = (per_row + kItemBlocks - 1) / kItemBlocks;
    for (uint32_t phase = 0; phase < 4; ++phase) {
        ++phase_;
        const uint32_t py = phase >> 1, px = phase & 1;
        team_.run(size_t(g_.blocks_y / 2) * spans, [&](size_t item) {
            const uint32_t by = py + uint32_t(item / spans) * 2, first = uint32_t(item % spans) * kItemBlocks;
            for (uint32_t i = first; i < std::min(first + kItemBlocks, per_row); ++i)
                fn(px + 2 * i, by);
        });
    }
}

// ---- Start --------------------------------------------------------------------------------------------

// A and B start at the two ends of the footprint's colours (weighted as the decoder weights the block):
// the means of the two halves split at the mean along the principal axis (power iteration on the
// covariance), pushed apart by kStartSpread, since half means lie well inside the range the modulation
// has to span.
constexpr float kStartSpread = 1.35f;

void Encoder::init_block(uint32_t bx, uint32_t by) {
    size_t nb[9];
    neighbours(bx, by, nb);
    alignas(64) Tile t;
    gather(bx, by, nb, false, t);
    // Weighted moments in integers: weights <= 16, so weight x value fits 16 bits.
    V4 sum[4] = {}, cross[4][4] = {};
    int64_t total = 0;
    for (int j = 0; j < kSide; ++j) {
        const V8 w = row(kKernel.centre, j);
        for (int r = 0; r < 4; ++r) {
            const V8 ws = w * row(t.src[r], j);
            sum[r] += madd(ws, splat(1));
            for (int c = r; c < 4; ++c)
                cross[r][c] += madd(ws, row(t.src[c], j));
        }
        total += hsum(madd(w, splat(1)));
    }
    float mean[4], cov[4][4];
    for (int r = 0; r < 4; ++r)
        mean[r] = float(hsum(sum[r])) / float(total);
    for (int r = 0; r < 4; ++r)
        for (int c = r; c < 4; ++c)
            cov[r][c] = cov[c][r] = float(hsum(cross[r][c])) / float(total) - mean[r] * mean[c];
    float axis[4];
    principal_axis(cov, axis);
    // The low half: lanes on the negative side of the mean along the axis.
    alignas(64) Lanes16 low;
    for (int k = 0; k < kLanes; ++k) {
        float d = 0;
        for (int c = 0; c < 4; ++c)
            d += (float(t.src[c][k]) - mean[c]) * axis[c];
        low[k] = d < 0 ? int16_t(1) : int16_t(0);
    }
    V4 low_sum[4] = {}, low_weight{};
    for (int j = 0; j < kSide; ++j) {
        const V8 w = row(kKernel.centre, j) * row(low, j);
        for (int c = 0; c < 4; ++c)
            low_sum[c] += madd(w, row(t.src[c], j));
        low_weight += madd(w, splat(1));
    }
    const float w_lo = float(hsum(low_weight)), w_hi = float(total) - w_lo;
    const size_t self = nb[kCentre];
    for (int c = 0; c < 4; ++c) {
        const float lo = float(hsum(low_sum[c])), hi = float(hsum(sum[c])) - lo;
        const float a = w_lo > 0 ? lo / w_lo : mean[c], b = w_hi > 0 ? hi / w_hi : mean[c];
        fa_[self].c[c] = std::clamp(mean[c] + kStartSpread * (a - mean[c]), 0.0f, 255.0f);
        fb_[self].c[c] = std::clamp(mean[c] + kStartSpread * (b - mean[c]), 0.0f, 255.0f);
    }
    if (!has_alpha_)
        fa_[self].c[3] = fb_[self].c[3] = 255;
}

// ---- Least squares ------------------------------------------------------------------------------------

// Sums over the lanes for the least-squares change of the centre block's colours with the modulation and
// the neighbours fixed: lane k's decode moves by a_k dA + b_k dB, with a_k = wk (8 - wm) / 128 and
// b_k = wk wm / 128 (wk the centre's weight out of 16, wm the modulation weight of B out of 8).
struct Normal {
    float aa = 0, ab = 0, bb = 0;    // colour channels (weighted by the colour weight)
    float taa = 0, tab = 0, tbb = 0; // alpha (weighted by the alpha weight; killed lanes left out)
    float ra[4] = {}, rb[4] = {};

    // dA, dB per channel on the 8-bit scale. A small damping keeps undetermined colours in place.
    void solve(int channels, float da[4], float db[4]) const {
        auto solve2 = [](float a, float b, float c, float r_a, float r_b, float& x, float& y) {
            const float damp = 1e-3f * (a + c) + 1e-6f;
            a += damp;
            c += damp;
            const float det = a * c - b * b;
            x = (c * r_a - b * r_b) / det;
            y = (a * r_b - b * r_a) / det;
        };
        for (int c = 0; c < 3; ++c)
            solve2(aa, ab, bb, ra[c], rb[c], da[c], db[c]);
        if (channels == 4)
            solve2(taa, tab, tbb, ra[3], rb[3], da[3], db[3]);
        else
            da[3] = db[3] = 0;
    }
};

// Integer sums for residuals e (source minus decode, per channel); alive is 0 where the alpha is killed.
Normal integer_normal(const Tile& t, const int16_t* wmod, const int16_t* alive, const int16_t e[4][kLanes],
                      int channels) {
    V4 aa{}, ab{}, bb{}, taa{}, tab{}, tbb{}, ra[4] = {}, rb[4] = {};
    for (int j = 0; j < kSide; ++j) {
        const V8 wk = row(kKernel.centre, j), wm = row(wmod, j);
        const V8 pa = wk * (8 - wm), pb = wk * wm;                       // <= 128
        const V8 qa = pa * row(t.weight, j), qb = pb * row(t.weight, j); // <= 8192
        aa += madd(qa, pa);
        ab += madd(qa, pb);
        bb += madd(qb, pb);
        for (int c = 0; c < 3; ++c) {
            ra[c] += madd(qa, row(e[c], j));
            rb[c] += madd(qb, row(e[c], j));
        }
        if (channels == 4) {
            const V8 aw = row(t.aweight, j) * row(alive, j);
            const V8 ta = pa * aw, tb = pb * aw;
            taa += madd(ta, pa);
            tab += madd(ta, pb);
            tbb += madd(tb, pb);
            ra[3] += madd(ta, row(e[3], j));
            rb[3] += madd(tb, row(e[3], j));
        }
    }
    // pa, pb carry a factor 128 each and the weights kFullWeight: scale back to weight 1 per opaque pixel.
    constexpr float kPP = 1.0f / (128.0f * 128.0f * kFullWeight), kPE = 1.0f / (128.0f * kFullWeight);
    Normal n;
    n.aa = float(hsum(aa)) * kPP;
    n.ab = float(hsum(ab)) * kPP;
    n.bb = float(hsum(bb)) * kPP;
    n.taa = float(hsum(taa)) * kPP;
    n.tab = float(hsum(tab)) * kPP;
    n.tbb = float(hsum(tbb)) * kPP;
    for (int c = 0; c < 4; ++c) {
        n.ra[c] = float(hsum(ra[c])) * kPE;
        n.rb[c] = float(hsum(rb[c])) * kPE;
    }
    return n;
}

// ---- Continuous model ---------------------------------------------------------------------------------

// The nearest alpha a colour can store. Alpha has so few levels (0, 34, ... 238 translucent, 255 opaque)
// that continuous alpha strays far from what can be stored, so the continuous model keeps it on them
// (alpha PSNR of the alpha images 36.90 -> 37.64 dB).
float stored_alpha(float a) {
    return a >= kOpaqueFrom
               ? 255.0f
               : float(pvrtc_flat8(pvrtc_field_value(PvrtcField::Alpha3, kNearest(PvrtcField::Alpha3, a)),
                                   true));
}

// Each continuous step moves the colours this many times their least-squares change (successive
// over-relaxation): the passes converge faster, and to better solutions, than with plain steps.
constexpr float kOverRelaxation = 1.8f;

// Least-squares colours of one block against the continuous model (with `colours`), then the
// footprint's modulation chosen again; without `colours` only the modulation of the block's own pixels.
void Encoder::float_step(uint32_t bx, uint32_t by, bool colours) {
    size_t nb[9];
    neighbours(bx, by, nb);
    if (colours && !start_step(nb))
        return;
    alignas(64) Tile t;
    gather(bx, by, nb, colours, t);
    const size_t self = nb[kCentre];
    const float* wk = kKernel.centre_f;

    // Upscaled colours.
    alignas(64) float up[2][4][kLanes];
    for (int c = 0; c < channels_; ++c) {
        float va[9], vb[9];
        for (int n = 0; n < 9; ++n) {
            va[n] = fa_[nb[n]].c[c];
            vb[n] = fb_[nb[n]].c[c];
        }
        neighbourhood_blend(va, up[0][c]);
        neighbourhood_blend(vb, up[1][c]);
    }
    alignas(64) float srcf[4][kLanes], wf[kLanes], awf[kLanes], pf[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        for (int c = 0; c < 4; ++c)
            srcf[c][k] = t.src[c][k];
        wf[k] = float(t.weight[k]) / kFullWeight;
        awf[k] = float(t.aweight[k]) / kFullWeight;
        pf[k] = t.punch[k];
    }

    if (colours) {
        alignas(64) float m[kLanes], alive[kLanes], e[4][kLanes];
        for (int k = 0; k < kLanes; ++k) {
            m[k] = float(kModWeight[t.punch[k]][t.mod[k]]) / 8;
            alive[k] = (t.punch[k] && t.mod[k] == 2) ? 0.0f : 1.0f;
        }
        for (int c = 0; c < channels_; ++c)
            for (int k = 0; k < kLanes; ++k) {
                const float d = up[0][c][k] + m[k] * (up[1][c][k] - up[0][c][k]);
                e[c][k] = srcf[c][k] - (c == 3 ? d * alive[k] : d);
            }
        // Sums in eight partial lanes (one per column) so that the loops vectorise without reordering.
        float acc[9][kRow] = {};
        for (int j = 0; j < kSide; ++j)
            for (int i = 0; i < kRow; ++i) {
                const int k = j * kRow + i;
                const float a = wk[k] * (1 - m[k]), b = wk[k] * m[k];
                const float wa = wf[k] * a, wb = wf[k] * b;
                acc[0][i] += wa * a;
                acc[1][i] += wa * b;
                acc[2][i] += wb * b;
                for (int c = 0; c < 3; ++c) {
                    acc[3 + c][i] += wa * e[c][k];
                    acc[6 + c][i] += wb * e[c][k];
                }
            }
        Normal n;
        float* sums[9] = {&n.aa, &n.ab, &n.bb, &n.ra[0], &n.ra[1], &n.ra[2], &n.rb[0], &n.rb[1], &n.rb[2]};
        for (int s = 0; s < 9; ++s)
            for (int i = 0; i < kRow; ++i)
                *sums[s] += acc[s][i];
        if (channels_ == 4) {
            float tacc[5][kRow] = {};
            for (int j = 0; j < kSide; ++j)
                for (int i = 0; i < kRow; ++i) {
                    const int k = j * kRow + i;
                    const float a = wk[k] * (1 - m[k]), b = wk[k] * m[k];
                    const float wa = awf[k] * alive[k] * a, wb = awf[k] * alive[k] * b;
                    tacc[0][i] += wa * a;
                    tacc[1][i] += wa * b;
                    tacc[2][i] += wb * b;
                    tacc[3][i] += wa * e[3][k];
                    tacc[4][i] += wb * e[3][k];
                }
            float* tsums[5] = {&n.taa, &n.tab, &n.tbb, &n.ra[3], &n.rb[3]};
            for (int s = 0; s < 5; ++s)
                for (int i = 0; i < kRow; ++i)
                    *tsums[s] += tacc[s][i];
        }
        float da[4], db[4];
        n.solve(channels_, da, db);
        for (int c = 0; c < 4; ++c) {
            da[c] *= kOverRelaxation;
            db[c] *= kOverRelaxation;
        }
        Colour4& A = fa_[self];
        Colour4& B = fb_[self];
        float moved = 0;
        for (int c = 0; c < channels_; ++c) {
            float a = std::clamp(A.c[c] + da[c], 0.0f, 255.0f), b = std::clamp(B.c[c] + db[c], 0.0f, 255.0f);
            if (c == 3) {
                a = stored_alpha(a);
                b = stored_alpha(b);
            }
            moved = std::max({moved, std::fabs(a - A.c[c]), std::fabs(b - B.c[c])});
            for (int k = 0; k < kLanes; ++k) {
                up[0][c][k] += wk[k] * (a - A.c[c]);
                up[1][c][k] += wk[k] * (b - B.c[c]);
            }
            A.c[c] = a;
            B.c[c] = b;
        }
        if (moved >= kSettled)
            changed_at_[self] = phase_;
    }

    // Modulation against the new colours: of the whole footprint after a colour change, else of the
    // block's own pixels. The error of blend m is quadratic in m: r + 2 m p + m^2 q per lane.
    alignas(64) float p[kLanes], q[kLanes], r[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        float pp = 0, qq = 0, rr = 0;
        for (int c = 0; c < 3; ++c) {
            const float d = up[0][c][k] - srcf[c][k], span = up[1][c][k] - up[0][c][k];
            pp += d * span;
            qq += span * span;
            rr += d * d;
        }
        p[k] = pp * wf[k];
        q[k] = qq * wf[k];
        r[k] = rr * wf[k];
    }
    alignas(64) int32_t best[kLanes], best_v[kLanes];
    alignas(64) float gf[kLanes];
    for (int k = 0; k < kLanes; ++k)
        gf[k] = t.guard[k];
    constexpr float kJump = float(kGuardJump) / kFullWeight,
                    kSlope = float(1 << kGuardSlopeShift) / kFullWeight;
    for (int v = 0; v < 4; ++v) {
        const float ms = float(kModWeight[0][v]) / 8, mp = float(kModWeight[1][v]) / 8;
        const float kill = v == 2 ? 1.0f : 0.0f;
        alignas(64) float err[kLanes];
        for (int k = 0; k < kLanes; ++k) {
            const float m = ms + pf[k] * (mp - ms);
            err[k] = r[k] + m * (2 * p[k] + m * q[k]);
        }
        if (channels_ == 4)
            for (int k = 0; k < kLanes; ++k) {
                const float m = ms + pf[k] * (mp - ms);
                const float alive = 1 - pf[k] * kill;
                const float d = alive * (up[0][3][k] + m * (up[1][3][k] - up[0][3][k])) - srcf[3][k];
                const float excess = std::fabs(d) - kAlphaSlack;
                const float penalty = excess > 0 ? kJump + excess * kSlope : 0.0f;
                err[k] += d * d * awf[k] + gf[k] * penalty;
            }
        // The errors are not negative (up to rounding, hence the clamp), so their bit patterns order like
        // integers, which compare without the floating-point exception rules that keep such selections
        // from vectorising.
        for (int k = 0; k < kLanes; ++k)
            err[k] = std::max(err[k], 0.0f);
        alignas(64) int32_t bits[kLanes];
        std::memcpy(bits, err, sizeof bits);
        if (v == 0) {
            std::memcpy(best, bits, sizeof best);
            std::fill(best_v, best_v + kLanes, 0);
        }
        for (int k = 0; k < kLanes; ++k) {
            const bool better = bits[k] < best[k];
            best_v[k] = better ? v : best_v[k];
            best[k] = better ? bits[k] : best[k];
        }
    }
    alignas(64) uint8_t chosen[kLanes];
    for (int k = 0; k < kLanes; ++k)
        chosen[k] = uint8_t(best_v[k]);
    if (colours) {
        scatter_modulation(t, chosen);
    } else {
        for (int j = 1; j <= 4; ++j)
            for (int i = 1; i <= 4; ++i)
                mod_[t.row[j] + t.col[i]] = chosen[j * kRow + i];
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
    // Where A and B round to the same colour, the neighbouring codes on either side of the value let the
    // modulation blend between them: finer steps than the codes themselves.
    for (int c = 0; c < 3; ++c) {
        const PvrtcField fa = kFields[0][bc.opaque[0]][c], fb = kFields[1][bc.opaque[1]][c];
        const int flat_a = pvrtc_flat8(pvrtc_field_value(fa, bc.code[0][c]), false);
        if (flat_a != pvrtc_flat8(pvrtc_field_value(fb, bc.code[1][c]), false))
            continue;
        // Worth it from 3/16 of the step on, where the 3/8 blend becomes the nearer one.
        const float mean = (colours[0]->c[c] + colours[1]->c[c]) / 2;
        if (mean >= float(flat_a) && bc.code[1][c] + 1 < field_codes(fb)) {
            const int up = pvrtc_flat8(pvrtc_field_value(fb, bc.code[1][c] + 1), false);
            if ((mean - float(flat_a)) * 16 >= float(up - flat_a) * 3)
                ++bc.code[1][c];
        } else if (mean < float(flat_a) && bc.code[0][c] > 0) {
            const int down = pvrtc_flat8(pvrtc_field_value(fa, bc.code[0][c] - 1), false);
            if ((float(flat_a) - mean) * 16 >= float(flat_a - down) * 3)
                --bc.code[0][c];
        }
    }
    bc.update_values();
}

// For each lane, the best modulation value against the exact upscaled colours, under the lane's mode, and
// its error (colour and guarded alpha).
void choose_modulation(const Tile& t, const int16_t up[2][4][kLanes], const int16_t* punch, int channels,
                       uint8_t* best_v, int32_t* best) {
    for (int j = 0; j < kSide; ++j) {
        const V8 p = row(punch, j), weight = row(t.weight, j);
        V4 best_lo{}, best_hi{}, v_lo{}, v_hi{};
        for (int v = 0; v < 4; ++v) {
            const int16_t ws = kModWeight[0][v], wp = kModWeight[1][v];
            const V8 wmod = ws + p * int16_t(wp - ws);
            V4 lo{}, hi{};
            for (int c = 0; c < 3; ++c) {
                const V8 d = blend(row(up[0][c], j), row(up[1][c], j), wmod) - row(t.src[c], j);
                V4 l, h;
                mul_wide(d, d * weight, l, h);
                lo += l;
                hi += h;
            }
            if (channels == 4) {
                const V8 alive = v == 2 ? 1 - p : splat(1);
                const V8 d = blend(row(up[0][3], j), row(up[1][3], j), wmod) * alive - row(t.src[3], j);
                V4 l, h;
                alpha_costs(d, row(t.aweight, j), row(t.guard, j), l, h);
                lo += l;
                hi += h;
            }
            if (v == 0) {
                best_lo = lo;
                best_hi = hi;
                continue;
            }
            const V4 better_lo = lo < best_lo, better_hi = hi < best_hi;
            best_lo = (better_lo & lo) | (~better_lo & best_lo);
            best_hi = (better_hi & hi) | (~better_hi & best_hi);
            v_lo = (better_lo & v) | (~better_lo & v_lo);
            v_hi = (better_hi & v) | (~better_hi & v_hi);
        }
        for (int i = 0; i < 4; ++i) {
            best[j * kRow + i] = best_lo[i];
            best[j * kRow + 4 + i] = best_hi[i];
            best_v[j * kRow + i] = uint8_t(v_lo[i]);
            best_v[j * kRow + 4 + i] = uint8_t(v_hi[i]);
        }
    }
}

void Encoder::exact_modulation(uint32_t bx, uint32_t by) {
    size_t nb[9];
    neighbours(bx, by, nb);
    alignas(64) Tile t;
    gather(bx, by, nb, false, t);
    OtherSums o;
    exact_other_sums(nb, o);
    alignas(64) int16_t up[2][4][kLanes];
    for (int x = 0; x < 2; ++x)
        for (int c = 0; c < 4; ++c)
            upscale_with(o.s[x][c], kKernel.centre, codes_[nb[kCentre]].value(x, c), c == 3, up[x][c]);
    alignas(64) uint8_t best_v[kLanes];
    alignas(64) int32_t best[kLanes];
    choose_modulation(t, up, t.punch, channels_, best_v, best);
    bool violates = false;
    for (int j = 1; j <= 4; ++j)
        for (int i = 1; i <= 4; ++i) {
            mod_[t.row[j] + t.col[i]] = best_v[j * kRow + i];
            violates |= best[j * kRow + i] >= kGuardJump;
        }
    violates_[nb[kCentre]] = violates;
}

bool Encoder::near_violation(uint32_t bx, uint32_t by) const {
    size_t nb[9];
    neighbours(bx, by, nb);
    for (int n = 0; n < 9; ++n)
        if (violates_[nb[n]])
            return true;
    return false;
}

// Passes of extra steps around guarded pixels that still show an alpha error beyond the slack.
constexpr int kRepairPasses = 4;

// Rounds of fitting for a block's other mode (punch-through or standard) before it is compared with the
// current one.
constexpr int kModeTrialRounds = 2;

// Blocks with a pixel of lower alpha try the punch-through mode.
constexpr int kTransparentBelow = 128;

// One block's colours for one mode, fitted against the exact decoder with everything else fixed.
struct QuantisedFit {
    BlockCodes codes;
    alignas(64) uint8_t mod[kLanes];
    int64_t error = 0; // footprint error after the fit
};

void Encoder::quantised_step(uint32_t bx, uint32_t by, bool force) {
    size_t nb[9];
    neighbours(bx, by, nb);
    if (!start_step(nb) && !force)
        return;
    alignas(64) Tile t;
    gather(bx, by, nb, true, t);
    const size_t self = nb[kCentre];
    const int16_t* wk = kKernel.centre;
    OtherSums o;
    exact_other_sums(nb, o);

    const bool current = punch_[self] != 0;
    // `rounds` of least squares, codes and modulation, each round starting from the last one's result.
    auto fit = [&](bool punch, int rounds, QuantisedFit& out) {
        BlockCodes bc = codes_[self];
        alignas(64) Lanes16 lane_punch;
        for (int k = 0; k < kLanes; ++k)
            lane_punch[k] = kKernel.owner[k] == kCentre ? int16_t(punch) : t.punch[k];
        alignas(64) int16_t up[2][4][kLanes];
        for (int x = 0; x < 2; ++x)
            for (int c = 0; c < 4; ++c)
                upscale_with(o.s[x][c], wk, bc.value(x, c), c == 3, up[x][c]);
        alignas(64) Lanes16 mod;
        std::memcpy(mod, t.mod, sizeof mod);
        // A new mode needs new modulation for the block's own pixels first.
        if (punch != current) {
            alignas(64) uint8_t best_v[kLanes];
            alignas(64) int32_t best[kLanes];
            choose_modulation(t, up, lane_punch, channels_, best_v, best);
            for (int k = 0; k < kLanes; ++k)
                if (kKernel.owner[k] == kCentre)
                    mod[k] = best_v[k];
        }

        for (int round = 0; round < rounds; ++round) {
            if (round > 0)
                for (int k = 0; k < kLanes; ++k)
                    mod[k] = out.mod[k];
            // Least-squares targets on the 8-bit scale.
            alignas(64) Lanes16 wmod, alive;
            alignas(64) int16_t e[4][kLanes];
            for (int k = 0; k < kLanes; ++k) {
                wmod[k] = kModWeight[lane_punch[k] ? 1 : 0][mod[k]];
                alive[k] = int16_t(!(lane_punch[k] && mod[k] == 2));
            }
            for (int c = 0; c < channels_; ++c)
                for (int j = 0; j < kSide; ++j) {
                    V8 d = blend(row(up[0][c], j), row(up[1][c], j), row(wmod, j));
                    if (c == 3)
                        d *= row(alive, j);
                    set_row(e[c], j, row(t.src[c], j) - d);
                }
            float da[4], db[4];
            integer_normal(t, wmod, alive, e, channels_).solve(channels_, da, db);
            float target[2][4];
            for (int c = 0; c < 4; ++c) {
                target[0][c] = float(pvrtc_flat8(bc.value(0, c), c == 3)) + da[c];
                target[1][c] = float(pvrtc_flat8(bc.value(1, c), c == 3)) + db[c];
            }
            // Per channel, the stored codes near the targets, chosen by exact error with the modulation
            // fixed. Alpha goes first and also chooses each colour's format (opaque or translucent), so that
            // the guard sees the real choice; the colour channels then use the chosen formats.
            for (const int c : {3, 0, 1, 2}) {
                const bool alpha = c == 3;
                if (alpha && channels_ < 4)
                    continue;
                struct Candidate {
                    bool opaque;
                    int code;
                };
                Candidate cand[2][4];
                int count[2] = {0, 0};
                alignas(64) int16_t cand_up[2][4][kLanes];
                for (int x = 0; x < 2; ++x) {
                    const bool prefer_opaque = alpha ? target[x][3] >= kOpaqueFrom : bc.opaque[x];
                    for (const bool opaque : {prefer_opaque, !prefer_opaque}) {
                        if (!alpha && opaque != bc.opaque[x])
                            continue;
                        const PvrtcField f = kFields[x][opaque][c];
                        const int nearest = kNearest(f, target[x][c]);
                        // The nearest first: among equal errors it wins, so an unused colour does not drift.
                        for (const int d : {0, -1, 1}) {
                            const int code = nearest + d;
                            if (code < 0 || code >= field_codes(f))
                                continue;
                            cand[x][count[x]] = {opaque, code};
                            upscale_with(o.s[x][c], wk, pvrtc_field_value(f, code), alpha,
                                         cand_up[x][count[x]]);
                            ++count[x];
                        }
                    }
                }
                int64_t best = INT64_MAX;
                int best_a = 0, best_b = 0;
                for (int ia = 0; ia < count[0]; ++ia)
                    for (int ib = 0; ib < count[1]; ++ib) {
                        int64_t err = 0;
                        if (!alpha) {
                            err = colour_error(cand_up[0][ia], cand_up[1][ib], wmod, t.src[c], t.weight);
                        } else {
                            // Lanes whose alpha is killed do not depend on the colours.
                            V4 sum{};
                            for (int j = 0; j < kSide; ++j) {
                                const V8 live = row(alive, j);
                                const V8 d =
                                    blend(row(cand_up[0][ia], j), row(cand_up[1][ib], j), row(wmod, j)) -
                                    row(t.src[3], j);
                                V4 l, h;
                                alpha_costs(d, row(t.aweight, j) * live, row(t.guard, j) * live, l, h);
                                sum += l + h;
                            }
                            err = hsum(sum);
                        }
                        if (err < best) {
                            best = err;
                            best_a = ia;
                            best_b = ib;
                        }
                    }
                // A guarded pixel still out of bounds may need the modulation to change with the alpha, as
                // when a colour turns opaque and the transparent pixels must move to the other one: then
                // each candidate is judged with the footprint's modulation chosen again.
                if (alpha && best >= kGuardJump) {
                    int64_t best_total = INT64_MAX;
                    alignas(64) uint8_t best_mod[kLanes];
                    for (int ia = 0; ia < count[0]; ++ia)
                        for (int ib = 0; ib < count[1]; ++ib) {
                            std::memcpy(up[0][3], cand_up[0][ia], sizeof(Lanes16));
                            std::memcpy(up[1][3], cand_up[1][ib], sizeof(Lanes16));
                            alignas(64) uint8_t trial_mod[kLanes];
                            alignas(64) int32_t lane_error[kLanes];
                            choose_modulation(t, up, lane_punch, channels_, trial_mod, lane_error);
                            int64_t total = 0;
                            for (int k = 0; k < kLanes; ++k)
                                total += lane_error[k];
                            if (total < best_total) {
                                best_total = total;
                                best_a = ia;
                                best_b = ib;
                                std::memcpy(best_mod, trial_mod, sizeof best_mod);
                            }
                        }
                    for (int k = 0; k < kLanes; ++k) {
                        mod[k] = best_mod[k];
                        wmod[k] = kModWeight[lane_punch[k] ? 1 : 0][mod[k]];
                        alive[k] = int16_t(!(lane_punch[k] && mod[k] == 2));
                    }
                }
                const Candidate chosen[2] = {cand[0][best_a], cand[1][best_b]};
                for (int x = 0; x < 2; ++x) {
                    bc.opaque[x] = chosen[x].opaque;
                    bc.code[x][c] = uint8_t(chosen[x].code);
                }
                std::memcpy(up[0][c], cand_up[0][best_a], sizeof(Lanes16));
                std::memcpy(up[1][c], cand_up[1][best_b], sizeof(Lanes16));
            }
            if (!has_alpha_)
                bc.code[0][3] = bc.code[1][3] = 0;

            // Modulation of the footprint against the new colours, and the footprint's error.
            alignas(64) int32_t best[kLanes];
            choose_modulation(t, up, lane_punch, channels_, out.mod, best);
            int64_t total = 0;
            for (int k = 0; k < kLanes; ++k)
                total += best[k];
            bc.update_values();
            out.codes = bc;
            out.error = total;
        }
    };

    QuantisedFit best, other_fit;
    fit(current, 1, best);
    // Punch-through mode is worth trying where the block holds transparent pixels.
    bool has_transparent = false;
    for (int j = 1; j <= 4; ++j)
        for (int i = 1; i <= 4; ++i)
            has_transparent |= t.src[3][j * kRow + i] < kTransparentBelow;
    bool punch = current;
    if (has_alpha_ && (has_transparent || current)) {
        // The other mode starts far from its own best colours: give it a few rounds to get there.
        fit(!current, kModeTrialRounds, other_fit);
        if (other_fit.error < best.error) {
            best = other_fit;
            punch = !current;
        }
    }
    if (std::memcmp(&codes_[self], &best.codes, sizeof best.codes) != 0 || punch_[self] != punch)
        changed_at_[self] = phase_;
    codes_[self] = best.codes;
    punch_[self] = punch;
    scatter_modulation(t, best.mod);
}

// ---- Driver -------------------------------------------------------------------------------------------

void Encoder::run(const Plan& plan) {
    for_all_blocks([&](uint32_t bx, uint32_t by) { init_block(bx, by); });
    if (plan.float_passes > 0) {
        for_all_blocks([&](uint32_t bx, uint32_t by) { float_step(bx, by, false); });
        for (int pass = 0; pass < plan.float_passes; ++pass)
            for_each_phase([&](uint32_t bx, uint32_t by) { float_step(bx, by, true); });
    }
    for_all_blocks([&](uint32_t bx, uint32_t by) { quantise_block(bx, by); });
    auto exact_modulation_pass = [&] {
        for_all_blocks([&](uint32_t bx, uint32_t by) { exact_modulation(bx, by); });
    };
    exact_modulation_pass();
    // Every block starts the quantised refinement with changed colours.
    std::fill(changed_at_.begin(), changed_at_.end(), ++phase_);
    for (int pass = 0; pass < plan.quantised_passes; ++pass)
        for_each_phase([&](uint32_t bx, uint32_t by) { quantised_step(bx, by); });
    exact_modulation_pass();
    // Where a flat alpha area still shows an error beyond the slack, the blocks around it take further
    // steps; a few passes usually settle what one pass could not (neighbouring blocks must change
    // together).
    for (int pass = 0; pass < kRepairPasses; ++pass) {
        if (std::find(violates_.begin(), violates_.end(), 1) == violates_.end())
            break;
        for_each_phase([&](uint32_t bx, uint32_t by) {
            if (near_violation(bx, by))
                quantised_step(bx, by, true);
        });
        exact_modulation_pass();
    }
}

void Encoder::write(uint8_t* out) const {
    for (uint32_t by = 0; by < g_.blocks_y; ++by)
        for (uint32_t bx = 0; bx < g_.blocks_x; ++bx) {
            uint32_t bits = 0;
            for (uint32_t y = 0; y < 4; ++y)
                for (uint32_t x = 0; x < 4; ++x)
                    bits |= uint32_t(mod_[size_t(by * 4 + y) * g_.width + bx * 4 + x]) << (2 * (y * 4 + x));
            const size_t k = block_index(bx, by);
            store_pvrtc_block(out + size_t(pvrtc_block_index(bx, by, g_.blocks_x, g_.blocks_y)) *
                                        kPvrtcBlockBytes,
                              {bits, codes_[k].word(punch_[k] != 0)});
        }
}

} // namespace

void encode_pvrtc4(const GridSource& source, const PvrtcGrid& g, uint32_t w, uint32_t h, int effort,
                   unsigned threads, uint8_t* out) {
    // No more threads than a phase has work items.
    const size_t phase_items = size_t(g.blocks_y / 2) * ((g.blocks_x / 2 + kItemBlocks - 1) / kItemBlocks);
    const size_t used = std::min<size_t>(threads, phase_items);
    WorkerTeam team(used > 1 ? unsigned(used - 1) : 0); // the calling thread works too
    Encoder encoder(source, g, w, h, team);
    encoder.run(kPlans[std::clamp(effort, 0, 4)]);
    encoder.write(out);
}

} // namespace texkit::detail
