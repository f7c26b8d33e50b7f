// The planar mode: three colours (origin, horizontal, vertical) spanning a plane over the block. The
// channels are independent, so each is fitted on its own: a least-squares plane, then the best quantised
// origin, horizontal and vertical values in a window around it.
#include "kernels.h"

#include <cmath>

namespace etckit::detail {

namespace {

// Least squares of value(x, y) = O (1 - x/4 - y/4) + H x/4 + V y/4 over the 16 pixels: the rows of the
// pseudo-inverse, computed once.
struct PlaneSolver {
    static constexpr int kShift = 12;
    int row[3][16]; // scaled by 2^kShift

    PlaneSolver() {
        double basis[16][3], gram[3][3] = {};
        for (int i = 0; i < 16; ++i) {
            const double x = i >> 2, y = i & 3; // index positions run down the columns
            basis[i][0] = 1 - x / 4 - y / 4, basis[i][1] = x / 4, basis[i][2] = y / 4;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    gram[a][b] += basis[i][a] * basis[i][b];
        }
        // Inverse of the 3 x 3 Gram matrix by cofactors.
        double inv[3][3];
        const double det = gram[0][0] * (gram[1][1] * gram[2][2] - gram[1][2] * gram[2][1]) -
                           gram[0][1] * (gram[1][0] * gram[2][2] - gram[1][2] * gram[2][0]) +
                           gram[0][2] * (gram[1][0] * gram[2][1] - gram[1][1] * gram[2][0]);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                const int r0 = (b + 1) % 3, r1 = (b + 2) % 3, c0 = (a + 1) % 3, c1 = (a + 2) % 3;
                inv[a][b] = (gram[r0][c0] * gram[r1][c1] - gram[r0][c1] * gram[r1][c0]) / det;
            }
        for (int a = 0; a < 3; ++a)
            for (int i = 0; i < 16; ++i)
                row[a][i] = int(std::lround(
                    (inv[a][0] * basis[i][0] + inv[a][1] * basis[i][1] + inv[a][2] * basis[i][2]) *
                    (1 << kShift)));
    }
};

const PlaneSolver& solver() {
    static const PlaneSolver s;
    return s;
}

int expand(int q, int bits) {
    return bits == 6 ? extend6(q) : extend7(q);
}

// The quantised value whose widening is nearest to v / 2^shift.
int quantize(int v, int shift, int bits) {
    const int levels = 1 << bits;
    int q = std::clamp(int((int64_t(v) * (levels - 1) / 255 + (1 << (shift - 1))) >> shift), 0, levels - 1);
    auto distance = [&](int c) { return std::abs((int64_t(expand(c, bits)) << shift) - v); };
    for (int c : {q - 1, q + 1})
        if (c >= 0 && c < levels && distance(c) < distance(q))
            q = c;
    return q;
}

struct ChannelFit {
    int err = 0;
    int o = 0, h = 0, v = 0;
};

// The best quantised origin, horizontal and vertical values of one channel near the least-squares plane:
// every combination within `window` of it (exhaustive), or one value at a time while that helps (fast).
ChannelFit fit_channel(const int value[16], const int weight[16], int bits, bool exhaustive) {
    const PlaneSolver& s = solver();
    int coef[3] = {};
    for (int a = 0; a < 3; ++a)
        for (int i = 0; i < 16; ++i)
            coef[a] += s.row[a][i] * value[i];
    const int levels = 1 << bits;
    ChannelFit best;
    best.o = quantize(coef[0], s.kShift, bits), best.h = quantize(coef[1], s.kShift, bits),
    best.v = quantize(coef[2], s.kShift, bits);
    auto error = [&](int o, int h, int v) {
        return planar_channel_error(value, weight, expand(o, bits), expand(h, bits), expand(v, bits));
    };
    best.err = error(best.o, best.h, best.v);
    if (exhaustive) {
        const int window = 2, centre[3] = {best.o, best.h, best.v};
        for (int o = std::max(centre[0] - window, 0); o <= std::min(centre[0] + window, levels - 1); ++o)
            for (int h = std::max(centre[1] - window, 0); h <= std::min(centre[1] + window, levels - 1); ++h)
                for (int v = std::max(centre[2] - window, 0); v <= std::min(centre[2] + window, levels - 1);
                     ++v) {
                    const int err = error(o, h, v);
                    if (err < best.err)
                        best = {err, o, h, v};
                }
    }
    // Then one value at a time, by small and larger steps: where the plane leaves 0..255 the texels
    // clamp, the least-squares plane is off, and the best values can lie further out.
    static constexpr int kSteps[] = {1, -1, 4, -4, 16, -16};
    const int steps = exhaustive ? 6 : 2;
    for (int pass = 0; pass < (exhaustive ? 16 : 2) && best.err > 0; ++pass) {
        const ChannelFit from = best;
        for (int which = 0; which < 3; ++which)
            for (int s = 0; s < steps; ++s) {
                ChannelFit n = from;
                int& x = which == 0 ? n.o : which == 1 ? n.h : n.v;
                x += kSteps[s];
                if (x < 0 || x >= levels)
                    continue;
                n.err = error(n.o, n.h, n.v);
                if (n.err < best.err)
                    best = n;
            }
        if (best.err >= from.err)
            break;
    }
    return best;
}

} // namespace

Coded search_planar(const BlockPixels& px, const Settings& settings, int64_t best_so_far) {
    if (settings.transparent || settings.etc1_only)
        return {};
    static constexpr int kBits[3] = {6, 7, 6};
    int o[3], h[3], v[3];
    int64_t err = 0;
    for (int k = 0; k < 3; ++k) {
        const ChannelFit f = fit_channel(px.c[k], px.weight, kBits[k], settings.depth != Depth::Fast);
        o[k] = f.o, h[k] = f.h, v[k] = f.v;
        err += int64_t(settings.weights.w[k]) * f.err;
    }
    if (err >= best_so_far)
        return {};
    return {err, pack_planar(o, h, v)};
}

} // namespace etckit::detail
