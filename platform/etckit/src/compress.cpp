// The kit's block compressors: every mode's search, keeping the best block; EAC alpha.
#include "etckit/compress.h"

#include "encode_internal.h"

#include <algorithm>
#include <cmath>

namespace etckit {

using namespace detail;

namespace {

// A seed from the pixels, so that the random restarts of a block never depend on what ran before it.
uint32_t seed_of(const uint8_t* bytes, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ bytes[i]) * 16777619u;
    return h;
}

// Every pixel transparent: a differential block whose indices all say so.
uint64_t all_transparent_block() {
    uint8_t index[16];
    std::fill(index, index + 16, uint8_t(2));
    const int base[3] = {}, delta[3] = {}, table[2] = {};
    return pack_differential(false, base, delta, table, index, false);
}

} // namespace

void compress_colour(Format format, const uint8_t rgb[48], const uint8_t* alpha, Effort effort, Metric metric,
                     uint8_t out[8], const Hooks& hooks) {
    BlockPixels px;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int k = 0; k < 3; ++k)
                px.c[k][index_position(x, y)] = rgb[(y * 4 + x) * 3 + k];

    Settings settings;
    settings.weights = weights_of(metric);
    settings.etc1_only = format == Format::Etc1;
    settings.punchthrough = format == Format::Etc2RgbA1;
    if (format == Format::Etc2Rgba && alpha) {
        // A pixel's colour counts as much as it shows.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                px.weight[index_position(x, y)] = (alpha[y * 4 + x] * kMaxPixelWeight + 254) / 255;
    }
    if (settings.punchthrough && alpha) {
        px.opaque = 0;
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                if (alpha[y * 4 + x] >= 128)
                    px.opaque |= uint16_t(1u << index_position(x, y));
        if (px.opaque == 0) {
            store_be64(out, all_transparent_block());
            return;
        }
        settings.transparent = px.opaque != 0xFFFF;
    }

    // The plain fast coder is the speed option; the perceptual one is the library's default and goes a
    // step further (it is never worse than the library's own ETC1 encoder).
    const Depth depth = effort == Effort::Exhaustive   ? Depth::Exhaustive
                        : metric == Metric::Perceptual ? Depth::Thorough
                                                       : Depth::Fast;
    Workspace ws(hooks, seed_of(rgb, 48));
    Coded best;
    // A deeper search starts from what the shallower ones find, so it is never worse.
    for (Depth pass : {Depth::Fast, Depth::Thorough, Depth::Exhaustive}) {
        settings.depth = pass;
        keep_better(best, search_two_base_modes(px, settings, ws));
        keep_better(best, search_planar(px, settings, best.err));
        keep_better(best, search_t_h(px, settings, best.err));
        if (pass == depth)
            break;
    }
    store_be64(out, best.bits);
}

// ---- EAC alpha ----

namespace {

struct AlphaFit {
    int err = 1 << 30;
    int base = 0, multiplier = 1, table = 0;
};

// Error of every pixel at its nearest value; optionally the indices.
int alpha_error(const int a[16], int base, int multiplier, int table, int bound, uint8_t* index = nullptr) {
    int values[8];
    for (int k = 0; k < 8; ++k)
        values[k] = clamp255(base + kEacModifiers[table][k] * multiplier);
    int total = 0;
    for (int i = 0; i < 16 && total < bound; ++i) {
        int best = 1 << 20, best_k = 0;
        for (int k = 0; k < 8; ++k) {
            const int d = a[i] - values[k];
            if (d * d < best)
                best = d * d, best_k = k;
        }
        total += best;
        if (index)
            index[i] = uint8_t(best_k);
    }
    return total;
}

// For one table and multiplier: the base from the value range, then alternately the indices and the base
// that serves them best.
AlphaFit fit_alpha(const int a[16], int lo, int hi, int table, int multiplier, int rounds, int bound) {
    const int* m = kEacModifiers[table];
    AlphaFit f;
    f.table = table, f.multiplier = multiplier;
    f.base = clamp255(int(std::lround((lo + hi) / 2.0 - (m[3] + m[7]) * multiplier / 2.0)));
    f.err = alpha_error(a, f.base, multiplier, table, bound);
    for (int r = 0; r < rounds && f.err > 0; ++r) {
        uint8_t index[16];
        alpha_error(a, f.base, multiplier, table, 1 << 30, index);
        int sum = 0;
        for (int i = 0; i < 16; ++i)
            sum += a[i] - m[index[i]] * multiplier;
        const int centre = clamp255(int(std::lround(sum / 16.0)));
        AlphaFit next = f;
        for (int b = std::max(centre - 1, 0); b <= std::min(centre + 1, 255); ++b) {
            const int e = alpha_error(a, b, multiplier, table, next.err);
            if (e < next.err)
                next.err = e, next.base = b;
        }
        if (next.base == f.base)
            break;
        f = next;
    }
    return f;
}

} // namespace

void compress_alpha(const uint8_t alpha[16], Effort effort, uint8_t out[8], const Hooks& hooks) {
    (void)hooks; // nothing to allocate
    int a[16];
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            a[index_position(x, y)] = alpha[y * 4 + x];
    const int lo = *std::min_element(a, a + 16), hi = *std::max_element(a, a + 16);

    AlphaFit best;
    if (lo == hi) {
        best = {0, lo, 1, 13}; // table 13 has a modifier of 0
    } else {
        const bool slow = effort == Effort::Exhaustive;
        for (int t = 0; t < 16 && best.err > 0; ++t) {
            const int* m = kEacModifiers[t];
            const int span = m[7] - m[3];
            const int guess = std::clamp(int(std::lround(double(hi - lo) / span)), 1, 15);
            // Fast: the multiplier that spans the values, and its neighbours. Slow: every multiplier whose
            // reach covers at least a third of the values' range and at most all of 0..255 twice over.
            const int first = slow ? std::max(1, (hi - lo) / (3 * span)) : std::max(guess - 1, 1);
            const int last = slow ? 15 : std::min(guess + 1, 15);
            for (int mult = first; mult <= last && best.err > 0; ++mult) {
                if (slow && span * mult > 2 * 255 + span)
                    break;
                AlphaFit f = fit_alpha(a, lo, hi, t, mult, slow ? 3 : 1, best.err);
                if (slow) {
                    // Bases that put one of the table's values exactly on the smallest or the largest
                    // value: the range of a block that uses only some of the values misleads the guess.
                    for (int k = 0; k < 8 && f.err > 0; ++k)
                        for (int end : {lo, hi}) {
                            const int base = end - m[k] * mult;
                            if (base < 0 || base > 255)
                                continue;
                            const int e = alpha_error(a, base, mult, t, std::min(f.err, best.err));
                            if (e < f.err)
                                f.err = e, f.base = base;
                        }
                }
                if (f.err < best.err)
                    best = f;
            }
        }
    }
    uint8_t index[16];
    alpha_error(a, best.base, best.multiplier, best.table, 1 << 30, index);
    uint64_t bits = uint64_t(best.base) << 56 | uint64_t(best.multiplier) << 52 | uint64_t(best.table) << 48;
    for (int i = 0; i < 16; ++i)
        bits |= uint64_t(index[i]) << (45 - 3 * i);
    store_be64(out, bits);
}

} // namespace etckit
