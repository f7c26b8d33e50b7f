// Written on vectors of eight 32-bit lanes (one lane per pixel), which the compiler maps onto whatever
// vector registers the target has.
#include "kernels.h"

#include <algorithm>
#include <cstring>

namespace etckit::detail {

// A helper built for the default target takes and returns vectors through memory, an AVX2 clone would
// hand them over in registers: called from a clone, a helper would read other values. So every helper
// that takes or returns a vector is always inlined, also at -O0, and no call passes one. GCC warns about
// those signatures where the default clones use them, before inlining: harmless here.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

typedef int32_t v8i __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v8i load8(const int* p) {
    v8i v;
    // memcpy needs only int alignment of p, where dereferencing a v8i pointer would need 32-byte
    // alignment.
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store8(int* p, v8i v) {
    std::memcpy(p, &v, sizeof v);
}
[[gnu::always_inline]] inline v8i splat(int x) {
    // Adding a scalar to the zero vector puts it in all eight lanes.
    return v8i{} + x;
}
[[gnu::always_inline]] inline v8i vmin(v8i a, v8i b) {
    // The comparison gives a lane mask (all ones or zero), and the conditional picks per lane.
    return a < b ? a : b;
}
[[gnu::always_inline]] inline v8i vclamp255(v8i a) {
    a = a < 0 ? 0 : a;
    return a > 255 ? 255 : a;
}
// The three swap-and-add steps combine lanes 4, 2 and 1 apart, so afterwards every lane holds the
// total: lanes 1..8 give 36.
[[gnu::always_inline]] inline int hsum(v8i v) {
    v += __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3);
    v += __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5);
    v += __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
    return v[0];
}

} // namespace

// Lanes hold the eight tables; the pixels are taken one after another.
ETCKIT_CLONES
void table_errors(const Group8& g, const int base[3], const ModifierSet& ms, const Weights& w, int out[8]) {
    // For index k and channel c, the clamped paint of each of the eight tables, one table per
    // lane.
    v8i paint[4][3];
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c)
            paint[k][c] = vclamp255(base[c] + load8(ms.by_index[k]));
    // With all weights 1 the multiplications are skipped; both branches give the same sums.
    const bool plain = w.w[0] == 1 && w.w[1] == 1 && w.w[2] == 1;
    v8i total = splat(0);
    for (int p = 0; p < 8; ++p) {
        if (!g.live[p])
            continue;
        // Starting at kHuge lets any allowed index replace it; with no index allowed a counted
        // pixel adds kHuge times its weight.
        v8i best = splat(kHuge);
        for (int k = 0; k < 4; ++k) {
            if (!ms.allowed[k])
                continue;
            const v8i dr = g.c[0][p] - paint[k][0], dg = g.c[1][p] - paint[k][1],
                      db = g.c[2][p] - paint[k][2];
            best = vmin(best, plain ? dr * dr + dg * dg + db * db
                                    : w.w[0] * dr * dr + w.w[1] * dg * dg + w.w[2] * db * db);
        }
        // Multiplying by the pixel's weight counts its best error that many times; weight 0 pixels
        // were already skipped.
        total += best * g.live[p];
    }
    store8(out, total);
}

ETCKIT_CLONES
void table_estimates(const Group8& g, const int base[3], const ModifierSet& ms, const Weights& w,
                     int out[8]) {
    // In this first part lanes are pixels: square_sum and offset hold each pixel's weighted
    // squared distance from the base and its S.
    const v8i live = load8(g.live);
    v8i square_sum = splat(0), offset = splat(0);
    for (int c = 0; c < 3; ++c) {
        const v8i d = load8(g.c[c]) - base[c];
        square_sum += w.w[c] * d * d;
        offset += w.w[c] * d;
    }
    const int wsum = w.w[0] + w.w[1] + w.w[2];
    v8i square[4], twice[4];
    for (int k = 0; k < 4; ++k) {
        const v8i m = load8(ms.by_index[k]);
        // The comma operator sets both arrays; from here on lanes are tables again.
        square[k] = wsum * m * m, twice[k] = 2 * m;
    }
    // The |p - base|^2 term is the same for every table, so its total over counted pixels starts
    // every lane.
    v8i total = splat(hsum(square_sum * live));
    for (int p = 0; p < 8; ++p) {
        if (!g.live[p])
            continue;
        v8i best = splat(kHuge);
        for (int k = 0; k < 4; ++k)
            if (ms.allowed[k])
                best = vmin(best, square[k] - twice[k] * offset[p]);
        total += best * g.live[p];
    }
    store8(out, total);
}

ETCKIT_CLONES
int assign_indices(const Group8& g, const int base[3], const ModifierSet& ms, const Weights& w, int table,
                   uint8_t index[8]) {
    // Lanes are pixels here; only one table is tried, so each modifier is a single scalar.
    const v8i r = load8(g.c[0]), gr = load8(g.c[1]), b = load8(g.c[2]);
    v8i best = splat(kHuge), best_k = splat(0);
    for (int k = 0; k < 4; ++k) {
        if (!ms.allowed[k])
            continue;
        const int m = ms.mod[table][k];
        const v8i dr = r - clamp255(base[0] + m), dg = gr - clamp255(base[1] + m),
                  db = b - clamp255(base[2] + m);
        const v8i e = w.w[0] * dr * dr + w.w[1] * dg * dg + w.w[2] * db * db;
        // Strict less keeps the lowest index on ties; a pixel with no allowed index keeps index 0.
        const v8i better = e < best;
        best = better ? e : best;
        best_k = better ? splat(k) : best_k;
    }
    for (int p = 0; p < 8; ++p)
        index[p] = uint8_t(best_k[p]);
    // Pixels with weight 0 still get an index, but their error is multiplied by 0.
    return hsum(best * load8(g.live));
}

ETCKIT_CLONES
void channel_errors(const int value[8], const int live[8], const int mod[8], int lo, int hi,
                    const int* expand, int out[32]) {
    const v8i v = load8(value), lv = load8(live), m = load8(mod);
    // out is indexed by q itself, so hi must stay below 32 and expand must cover lo..hi.
    for (int q = lo; q <= hi; ++q) {
        const v8i d = v - vclamp255(expand[q] + m);
        out[q] = hsum(d * d * lv);
    }
}

ETCKIT_CLONES
int assign_paints(const Group16& g, const int paint[4][3], const bool allowed[4], const Weights& w,
                  uint8_t index[16]) {
    int total = 0;
    for (int half = 0; half < 2; ++half) {
        const int at = half * 8;
        const v8i r = load8(g.c[0] + at), gr = load8(g.c[1] + at), b = load8(g.c[2] + at);
        const v8i live = load8(g.live + at);
        v8i best = splat(kHuge), best_k = splat(0);
        for (int k = 0; k < 4; ++k) {
            if (!allowed[k])
                continue;
            const v8i dr = r - paint[k][0], dg = gr - paint[k][1], db = b - paint[k][2];
            const v8i e = w.w[0] * dr * dr + w.w[1] * dg * dg + w.w[2] * db * db;
            const v8i better = e < best;
            best = better ? e : best;
            best_k = better ? splat(k) : best_k;
        }
        // Weight 0 lanes are given index 2, whatever error they had.
        best_k = live != 0 ? best_k : 2;
        for (int p = 0; p < 8; ++p)
            index[at + p] = uint8_t(best_k[p]);
        total += hsum(best * live);
    }
    return total;
}

ETCKIT_CLONES
void offset_channel_errors(const int value[16], const int use[16], const int offset[16], int lo, int hi,
                           int out[16]) {
    // The 16 pixels are handled as two vectors of eight.
    const v8i v0 = load8(value), v1 = load8(value + 8), u0 = load8(use), u1 = load8(use + 8);
    const v8i o0 = load8(offset), o1 = load8(offset + 8);
    // out is indexed by q, so hi must stay below 16.
    for (int q = lo; q <= hi; ++q) {
        const int e = extend4(q);
        const v8i d0 = v0 - vclamp255(e + o0), d1 = v1 - vclamp255(e + o1);
        out[q] = hsum(d0 * d0 * u0 + d1 * d1 * u1);
    }
}

ETCKIT_CLONES
int planar_channel_error(const int value[16], const int weight[16], int o, int h, int v) {
    // Index positions run down the columns: x = i >> 2, y = i & 3.
    static const v8i kX0 = {0, 0, 0, 0, 1, 1, 1, 1}, kX1 = {2, 2, 2, 2, 3, 3, 3, 3},
                     kY = {0, 1, 2, 3, 0, 1, 2, 3};
    // A pixel gets (4o + x(h - o) + y(v - o) + 2) >> 2, a rounded o + x(h - o)/4 + y(v - o)/4: o
    // 100, h 140, v 60 at x 1, y 2 gives 362 >> 2 = 90.
    const int dh = h - o, dv = v - o, c = 4 * o + 2;
    const v8i y = kY * dv + c;
    // Lanes 0..7 are index positions 0..7, so their x is 0 or 1; the second half covers x 2 and 3.
    const v8i d0 = load8(value) - vclamp255((kX0 * dh + y) >> 2);
    const v8i d1 = load8(value + 8) - vclamp255((kX1 * dh + y) >> 2);
    return hsum(d0 * d0 * load8(weight) + d1 * d1 * load8(weight + 8));
}

} // namespace etckit::detail
