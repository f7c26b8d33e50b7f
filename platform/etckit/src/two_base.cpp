// The individual and differential modes: two base colours, one per half block, each with a modifier table.
//
// The error of a half for a base colour is the sum over its pixels of the best modifier of the best table.
// For fixed pixel indices the best base is found channel by channel (each channel's error depends on that
// channel alone), so a search alternates between choosing indices and choosing the base (per table, from
// the half's mean), then walks to better neighbouring bases. The differential mode adds the coupling of the
// two bases (second within -4..+3 of the first, per channel), searched pairwise when the halves' own best
// bases are too far apart.
#include "kernels.h"

#include <algorithm>
#include <cstring>

namespace etckit::detail {

namespace {

constexpr auto make_expand(int bits) {
    struct Table {
        int v[32];
    } t{};
    for (int q = 0; q < (1 << bits); ++q)
        t.v[q] = bits == 4 ? extend4(q) : extend5(q);
    return t;
}
constexpr auto kExpand4 = make_expand(4);
constexpr auto kExpand5 = make_expand(5);

// Pixel positions of the two halves, by flip bit.
constexpr uint8_t kHalfPositions[2][2][8] = {
    {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14, 15}},
    {{0, 1, 4, 5, 8, 9, 12, 13}, {2, 3, 6, 7, 10, 11, 14, 15}},
};

ModifierSet modifier_set(bool transparent) {
    ModifierSet ms{};
    for (int t = 0; t < 8; ++t)
        for (int k = 0; k < 4; ++k)
            ms.mod[t][k] = kModifiers[t][k];
    for (bool& a : ms.allowed)
        a = true;
    if (transparent) {
        // Index 2 is transparent and index 0 adds nothing.
        for (int t = 0; t < 8; ++t)
            ms.mod[t][0] = ms.mod[t][2] = 0;
        ms.allowed[2] = false;
    }
    for (int t = 0; t < 8; ++t)
        for (int k = 0; k < 4; ++k)
            ms.by_index[k][t] = ms.mod[t][k];
    return ms;
}

Group8 gather_half(const BlockPixels& px, int flip, int half) {
    Group8 g{};
    for (int p = 0; p < 8; ++p) {
        const int i = kHalfPositions[flip][half][p];
        g.live[p] = px.opaque >> i & 1 ? px.weight[i] : 0;
        g.count += g.live[p];
        for (int k = 0; k < 3; ++k) {
            g.c[k][p] = px.c[k][i];
            g.sum[k] += g.c[k][p] * g.live[p];
        }
    }
    return g;
}

// The nearest quantised value of every 8-bit value.
constexpr auto make_nearest(int bits) {
    struct Table {
        uint8_t q[256];
    } t{};
    const int levels = 1 << bits;
    for (int v = 0; v < 256; ++v) {
        int best = 0;
        for (int q = 1; q < levels; ++q) {
            const int e = bits == 4 ? extend4(q) : extend5(q), eb = bits == 4 ? extend4(best) : extend5(best);
            if ((e - v) * (e - v) < (eb - v) * (eb - v))
                best = q;
        }
        t.q[v] = uint8_t(best);
    }
    return t;
}
constexpr auto kNearest4 = make_nearest(4);
constexpr auto kNearest5 = make_nearest(5);

struct Fit {
    int err = kHuge;
    int q[3] = {};
    int table = 0;
};

bool same(const int a[3], const int b[3]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Remembered half errors of one search (a small direct-mapped table: a miss only costs a recomputation).
struct CacheEntry {
    int32_t key;
    int32_t err;
    int32_t table;
};
constexpr int kCacheSize = 512;

// How many of the tables an exhaustive search refines from the mean colour.
constexpr int kLloydTables = 8;
// How many of the tables a thorough search refines from the mean colour.
constexpr int kThoroughTables = 3;

// Random restarts of an exhaustive search around its best base.
constexpr int kKicks = 3;

// The search over the base colours of one half at one precision (4 or 5 bits per channel).
class HalfSearch {
public:
    HalfSearch(const Group8& g, const ModifierSet& ms, const Weights& w, int bits, CacheEntry* cache)
        : g_(g), ms_(ms), w_(w), levels_(1 << bits), expand_(bits == 4 ? kExpand4.v : kExpand5.v),
          nearest_(bits == 4 ? kNearest4.q : kNearest5.q), cache_(cache), live_(g.count) {
        for (int k = 0; k < 3; ++k)
            mean_q_[k] = nearest_[live_ ? (g.sum[k] + live_ / 2) / live_ : 0];
    }

    bool empty() const { return live_ == 0; }
    int levels() const { return levels_; }

    int quantize(int v) const { return nearest_[v]; }

    // The error at q with the best of every table.
    Fit evaluate(const int q[3]) {
        const int key = (q[0] << 10 | q[1] << 5 | q[2]) + 1;
        CacheEntry* entry = cache_ ? &cache_[(q[0] * 1031 + q[1] * 37 + q[2]) & (kCacheSize - 1)] : nullptr;
        Fit f;
        std::memcpy(f.q, q, sizeof f.q);
        if (entry && entry->key == key) {
            f.err = entry->err, f.table = entry->table;
            return f;
        }
        const int base[3] = {expand_[q[0]], expand_[q[1]], expand_[q[2]]};
        int errs[8];
        table_errors(g_, base, ms_, w_, errs);
        for (int t = 0; t < 8; ++t)
            if (errs[t] < f.err)
                f.err = errs[t], f.table = t;
        if (entry)
            *entry = {key, f.err, f.table};
        return f;
    }

    // Indices for `table` at q, then the best base for those indices, channel by channel, within `window`
    // levels of the optimum without clamping.
    void refine_base(int q[3], int table, int window) const {
        const int base[3] = {expand_[q[0]], expand_[q[1]], expand_[q[2]]};
        uint8_t index[8];
        assign_indices(g_, base, ms_, w_, table, index);
        int mod[8];
        for (int p = 0; p < 8; ++p)
            mod[p] = ms_.mod[table][index[p]];
        for (int k = 0; k < 3; ++k) {
            long target = 0;
            for (int p = 0; p < 8; ++p)
                target += (g_.c[k][p] - mod[p]) * g_.live[p];
            const int centre = quantize(std::clamp(int(target / live_), 0, 255));
            const int lo = std::max(centre - window, 0), hi = std::min(centre + window, levels_ - 1);
            int errs[32];
            channel_errors(g_.c[k], g_.live, mod, lo, hi, expand_, errs);
            int best = -1;
            for (int c = lo; c <= hi; ++c)
                if (best < 0 || errs[c] < errs[best])
                    best = c;
            q[k] = best;
        }
    }

    // Alternating index and base choice for one table, from q.
    Fit lloyd(const int start[3], int table, int rounds) {
        int q[3] = {start[0], start[1], start[2]};
        for (int r = 0; r < rounds; ++r) {
            int next[3] = {q[0], q[1], q[2]};
            refine_base(next, table, 2);
            if (same(next, q))
                break;
            std::memcpy(q, next, sizeof q);
        }
        return evaluate(q);
    }

    // Walks to better neighbours (one channel +-1, or all three together) while there are any.
    Fit descend(Fit f) {
        static constexpr int kMoves[8][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0},
                                             {0, 0, 1}, {0, 0, -1}, {1, 1, 1}, {-1, -1, -1}};
        for (int step = 0; step < 16; ++step) {
            Fit best = f;
            for (const auto& m : kMoves) {
                int q[3];
                bool inside = true;
                for (int k = 0; k < 3; ++k) {
                    q[k] = f.q[k] + m[k];
                    inside = inside && q[k] >= 0 && q[k] < levels_;
                }
                if (!inside)
                    continue;
                const Fit n = evaluate(q);
                if (n.err < best.err)
                    best = n;
            }
            if (best.err >= f.err)
                break;
            f = best;
        }
        return f;
    }

    const int* mean_q() const { return mean_q_; }

    // The error at q estimated without clamping: a pixel's error for a modifier m is then
    // |p - base|^2 - 2 m S + W m^2 (weighted; S the weighted sum of its differences, W the weights' sum),
    // so its best modifier follows from S alone. Cheap; picks the table and compares candidates.
    Fit estimate(const int q[3]) const {
        const int base[3] = {expand_[q[0]], expand_[q[1]], expand_[q[2]]};
        int errs[8];
        table_estimates(g_, base, ms_, w_, errs);
        Fit f;
        std::memcpy(f.q, q, sizeof f.q);
        for (int t = 0; t < 8; ++t)
            if (errs[t] < f.err)
                f.err = errs[t], f.table = t;
        return f;
    }

    // The exact error for an estimated base and table, then one step to the base that the chosen indices
    // call for, keeping what is better.
    Fit settle(const Fit& estimate) {
        Fit f = evaluate(estimate.q);
        for (int round = 0; round < 2 && !empty() && f.err > 0; ++round) {
            int q[3] = {f.q[0], f.q[1], f.q[2]};
            refine_base(q, f.table, 1);
            if (same(q, f.q))
                break;
            const Fit n = evaluate(q);
            if (n.err >= f.err)
                break;
            f = n;
        }
        return f;
    }

    // The exhaustive search's refinement without its random restarts, from the best tables only.
    Fit thorough() {
        Fit best = evaluate(mean_q_);
        if (empty())
            return best;
        int errs[8];
        const int base[3] = {expand_[mean_q_[0]], expand_[mean_q_[1]], expand_[mean_q_[2]]};
        table_errors(g_, base, ms_, w_, errs);
        int order[8];
        for (int t = 0; t < 8; ++t)
            order[t] = t;
        std::stable_sort(order, order + 8, [&](int a, int b) { return errs[a] < errs[b]; });
        for (int j = 0; j < kThoroughTables; ++j) {
            const Fit f = lloyd(mean_q_, order[j], 4);
            if (f.err < best.err)
                best = f;
        }
        return descend(best);
    }

    Fit exhaustive(Workspace& ws) {
        Fit best = evaluate(mean_q_);
        if (empty())
            return best;
        // Refinement from the mean for the tables that fit it best.
        int errs[8], order[8];
        const int base[3] = {expand_[mean_q_[0]], expand_[mean_q_[1]], expand_[mean_q_[2]]};
        table_errors(g_, base, ms_, w_, errs);
        for (int t = 0; t < 8; ++t)
            order[t] = t;
        std::stable_sort(order, order + 8, [&](int a, int b) { return errs[a] < errs[b]; });
        for (int j = 0; j < kLloydTables; ++j) {
            const Fit f = lloyd(mean_q_, order[j], 4);
            if (f.err < best.err)
                best = f;
        }
        best = descend(best);
        // A few random restarts around the best, each refined and walked down again.
        for (int kick = 0; kick < kKicks && best.err > 0; ++kick) {
            int q[3];
            for (int k = 0; k < 3; ++k)
                q[k] = std::clamp(best.q[k] + ws.random() % 5 - 2, 0, levels_ - 1);
            const Fit f = descend(lloyd(q, best.table, 3));
            if (f.err < best.err)
                best = f;
        }
        return best;
    }

    // Final indices for a chosen base and table.
    void indices(const Fit& f, uint8_t index[8]) const {
        const int base[3] = {expand_[f.q[0]], expand_[f.q[1]], expand_[f.q[2]]};
        assign_indices(g_, base, ms_, w_, f.table, index);
    }

private:
    const Group8& g_;
    const ModifierSet& ms_;
    const Weights& w_;
    int levels_;
    const int* expand_;
    const uint8_t* nearest_;
    CacheEntry* cache_;
    int live_ = 0;
    int mean_q_[3] = {};
};

bool feasible(const int q1[3], const int q2[3]) {
    for (int k = 0; k < 3; ++k)
        if (q2[k] - q1[k] < -4 || q2[k] - q1[k] > 3)
            return false;
    return true;
}

struct Pair {
    Fit a, b;
    int err() const { return a.err + b.err; }
};

// The best differential pair near the halves' own best bases.
Pair constrained_pair(HalfSearch& ha, HalfSearch& hb, const Fit& fa, const Fit& fb, bool thorough) {
    if (feasible(fa.q, fb.q))
        return {fa, fb};
    Pair best{{kHuge}, {kHuge}};
    auto consider = [&](const int qa[3], const int qb[3]) {
        const Pair p{ha.evaluate(qa), hb.evaluate(qb)};
        if (p.err() < best.err())
            best = p;
    };
    int q[3];
    for (int k = 0; k < 3; ++k)
        q[k] = std::clamp(fb.q[k], fa.q[k] - 4, fa.q[k] + 3);
    consider(fa.q, q);
    for (int k = 0; k < 3; ++k)
        q[k] = std::clamp(fa.q[k], fb.q[k] - 3, std::min(fb.q[k] + 4, 31));
    consider(q, fb.q);
    if (!thorough)
        return best;
    // Walk: one channel of either base, or of both together, by one step.
    for (int step = 0; step < 24; ++step) {
        const Pair from = best;
        for (int k = 0; k < 3; ++k)
            for (int d : {-1, 1})
                for (int which = 0; which < 3; ++which) {
                    int qa[3], qb[3];
                    std::memcpy(qa, from.a.q, sizeof qa);
                    std::memcpy(qb, from.b.q, sizeof qb);
                    if (which != 1)
                        qa[k] += d;
                    if (which != 0)
                        qb[k] += d;
                    if (qa[k] < 0 || qa[k] > 31 || qb[k] < 0 || qb[k] > 31 || !feasible(qa, qb))
                        continue;
                    consider(qa, qb);
                }
        if (best.err() >= from.err())
            break;
    }
    return best;
}

} // namespace

namespace {

void place_indices(const BlockPixels& px, int flip, const uint8_t half_index[2][8], uint8_t index[16]) {
    for (int h = 0; h < 2; ++h)
        for (int p = 0; p < 8; ++p) {
            const int i = kHalfPositions[flip][h][p];
            index[i] = px.opaque >> i & 1 ? half_index[h][p] : 2;
        }
}

Coded pack_two(const BlockPixels& px, int flip, bool differential, HalfSearch s[2], const Fit f[2],
               bool bit33) {
    uint8_t half_index[2][8], index[16];
    s[0].indices(f[0], half_index[0]);
    s[1].indices(f[1], half_index[1]);
    place_indices(px, flip, half_index, index);
    const int table[2] = {f[0].table, f[1].table};
    const int64_t err = int64_t(f[0].err) + f[1].err;
    if (!differential) {
        const int base[2][3] = {{f[0].q[0], f[0].q[1], f[0].q[2]}, {f[1].q[0], f[1].q[1], f[1].q[2]}};
        return {err, pack_individual(flip, base, table, index)};
    }
    const int delta[3] = {f[1].q[0] - f[0].q[0], f[1].q[1] - f[0].q[1], f[1].q[2] - f[0].q[2]};
    return {err, pack_differential(flip, f[0].q, delta, table, index, bit33)};
}

// Both flips and both modes, each half searched widely (or, thorough, refined from its mean).
Coded search_exhaustive(const BlockPixels& px, const Settings& settings, const ModifierSet& ms,
                        Workspace& ws) {
    const bool thorough = settings.depth == Depth::Thorough;
    const bool individual = !settings.punchthrough;
    const bool bit33 = !settings.transparent;
    CacheEntry* caches = static_cast<CacheEntry*>(ws.allocate(sizeof(CacheEntry) * kCacheSize * 8));
    Coded best;
    for (int flip = 0; flip < 2; ++flip) {
        const Group8 g[2] = {gather_half(px, flip, 0), gather_half(px, flip, 1)};
        for (int bits : {4, 5}) {
            if (bits == 4 && !individual)
                continue;
            CacheEntry* cache = caches + kCacheSize * (flip * 4 + (bits == 5) * 2);
            HalfSearch s[2] = {{g[0], ms, settings.weights, bits, cache},
                               {g[1], ms, settings.weights, bits, cache + kCacheSize}};
            Fit f[2] = {thorough ? s[0].thorough() : s[0].exhaustive(ws),
                        thorough ? s[1].thorough() : s[1].exhaustive(ws)};
            if (bits == 5) {
                const Pair pair = constrained_pair(s[0], s[1], f[0], f[1], true);
                f[0] = pair.a, f[1] = pair.b;
            }
            if (int64_t(f[0].err) + f[1].err < best.err)
                best = pack_two(px, flip, bits == 5, s, f, bit33);
        }
    }
    return best;
}

// How many of the fast search's flip and mode options are settled exactly.
constexpr int kSettledOptions = 2;

// Every flip and mode estimated from the halves' means; the most promising settled exactly.
Coded search_fast(const BlockPixels& px, const Settings& settings, const ModifierSet& ms) {
    const bool individual = !settings.punchthrough;
    const bool bit33 = !settings.transparent;
    struct Option {
        int flip, bits;
        int64_t estimate;
        Fit half[2];
    };
    Option options[4];
    int count = 0;
    Group8 groups[2][2];
    for (int flip = 0; flip < 2; ++flip) {
        groups[flip][0] = gather_half(px, flip, 0), groups[flip][1] = gather_half(px, flip, 1);
        for (int bits : {4, 5}) {
            if (bits == 4 && !individual)
                continue;
            HalfSearch s[2] = {{groups[flip][0], ms, settings.weights, bits, nullptr},
                               {groups[flip][1], ms, settings.weights, bits, nullptr}};
            const Fit e[2] = {s[0].estimate(s[0].mean_q()), s[1].estimate(s[1].mean_q())};
            options[count++] = {flip, bits, int64_t(e[0].err) + e[1].err, {e[0], e[1]}};
        }
    }
    for (int i = 1; i < count; ++i) // by estimate, stable
        for (int j = i; j > 0 && options[j].estimate < options[j - 1].estimate; --j)
            std::swap(options[j], options[j - 1]);
    Coded best;
    for (int o = 0; o < std::min(count, kSettledOptions); ++o) {
        const int flip = options[o].flip, bits = options[o].bits;
        HalfSearch s[2] = {{groups[flip][0], ms, settings.weights, bits, nullptr},
                           {groups[flip][1], ms, settings.weights, bits, nullptr}};
        Fit f[2];
        for (int h = 0; h < 2; ++h)
            f[h] = s[h].settle(options[o].half[h]);
        if (bits == 5 && !feasible(f[0].q, f[1].q)) {
            const Pair pair = constrained_pair(s[0], s[1], f[0], f[1], false);
            f[0] = pair.a, f[1] = pair.b;
        }
        if (int64_t(f[0].err) + f[1].err < best.err)
            best = pack_two(px, flip, bits == 5, s, f, bit33);
    }
    return best;
}

} // namespace

Coded search_two_base_modes(const BlockPixels& px, const Settings& settings, Workspace& ws) {
    const ModifierSet ms = modifier_set(settings.transparent);
    return settings.depth == Depth::Fast ? search_fast(px, settings, ms)
                                         : search_exhaustive(px, settings, ms, ws);
}

} // namespace etckit::detail
