// Inside the library's ETC1 encoder: the tables it builds once, the colour lists of a block's halves, the
// exact attempts and the lossy search. The search is written once over an "evaluator" that supplies the
// error of a half for a base colour: the encoder's own evaluator prunes and remembers, the plain one
// (built only for tests) computes every error in full, and both must give the same blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace pvrtexture::etc1 {

// Modifiers by table, in pixel-index order (+small, +large, -small, -large).
inline constexpr int kModifiers[8][4] = {
    {2, 8, -2, -8},     {5, 17, -5, -17},   {9, 29, -9, -29},     {13, 42, -13, -42},
    {18, 60, -18, -60}, {24, 80, -24, -80}, {33, 106, -33, -106}, {47, 183, -47, -183},
};

// Differential offset codes 0..7.
inline constexpr int kOffsets[8] = {0, 1, 2, 3, -4, -3, -2, -1};

inline constexpr int64_t kStartError = 0x30000000;

inline int clamp255(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}
inline int extend4(int q) {
    return q << 4 | q;
}
inline int extend5(int q) {
    return q << 3 | q >> 2;
}
// A base colour of the block (5 bits per channel in differential mode, else 4) as 8-bit values.
inline void widen_base(bool diff, const int q[3], int b8[3]) {
    for (int k = 0; k < 3; ++k)
        b8[k] = diff ? extend5(q[k]) : extend4(q[k]);
}

// Luma and chroma of a colour (arithmetic shifts).
inline int luma(int r, int g, int b) {
    return (29 * b + 150 * g + 76 * r + 8) >> 4;
}
inline int chroma_u(int r, int g, int b) {
    return (128 * b - 85 * g - 43 * r) >> 4;
}
inline int chroma_v(int r, int g, int b) {
    return (128 * r - 107 * g - 21 * b) >> 4;
}

// What the encoder precomputes once per process.
struct Tables {
    // Y, U and V of the 32 clamped modifier colours of a base colour, index first and table second, with
    // the range U and V take over each table's four (for quick lower bounds; without clamping a modifier
    // leaves U and V as they are, so most ranges are a single value).
    struct Yuv {
        int16_t y[4][8], u[4][8], v[4][8];
        int16_t u_low[8], u_high[8], v_low[8], v_high[8];
    };
    Yuv base4[4096];  // r << 8 | g << 4 | b, 4 bits each
    Yuv base5[32768]; // r << 10 | g << 5 | b, 5 bits each
    // 8-bit values some base and modifier produce exactly: with 4-bit bases (any table, or table t) and
    // with 5-bit bases.
    bool reach4[256];
    bool reach4_table[8][256];
    bool reach5[256];
    // pair5[v1] bit v2: two 5-bit bases within -4..+3 of each other produce v1 and v2.
    uint64_t pair5[256][4];

    bool pair(int v1, int v2) const { return pair5[v1][v2 >> 6] >> (v2 & 63) & 1; }
};

// The tables (about 7 MiB), built on first use, once per process.
const Tables& tables();

inline int base_index4(const int q[3]) {
    return q[0] << 8 | q[1] << 4 | q[2];
}
inline int base_index5(const int q[3]) {
    return q[0] << 10 | q[1] << 5 | q[2];
}

// The distinct colours of a half block.
struct Colour {
    int c[3]; // red, green, blue
    int count;
    int y, u, v;
};
struct ColourList {
    int n = 0;
    Colour colour[8];
    int low[3], high[3]; // per channel over the colours
};

// Pixels of each half, as row-major pixel numbers, by flip bit.
inline constexpr int kHalfPixels[2][2][8] = {
    {{0, 1, 4, 5, 8, 9, 12, 13}, {2, 3, 6, 7, 10, 11, 14, 15}},
    {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14, 15}},
};

inline bool same_colour(const int a[3], const int b[3]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// The block's 16 pixels as red, green, blue (row-major).
struct Pixels {
    int c[16][3];
};

inline ColourList colour_list(const Pixels& px, int flip, int half) {
    ColourList l;
    for (int i : kHalfPixels[flip][half]) {
        int j = 0;
        while (j < l.n && !same_colour(l.colour[j].c, px.c[i]))
            ++j;
        if (j == l.n) {
            Colour& c = l.colour[l.n++];
            std::memcpy(c.c, px.c[i], sizeof c.c);
            c.count = 0;
            c.y = luma(c.c[0], c.c[1], c.c[2]);
            c.u = chroma_u(c.c[0], c.c[1], c.c[2]);
            c.v = chroma_v(c.c[0], c.c[1], c.c[2]);
        }
        ++l.colour[j].count;
    }
    // White, then black, goes second when it comes first (and the second is not the other one).
    const int white[3] = {255, 255, 255}, black[3] = {0, 0, 0};
    if (l.n > 1) {
        if (same_colour(l.colour[0].c, white) && !same_colour(l.colour[1].c, black))
            std::swap(l.colour[0], l.colour[1]);
        if (same_colour(l.colour[0].c, black) && !same_colour(l.colour[1].c, white))
            std::swap(l.colour[0], l.colour[1]);
    }
    for (int k = 0; k < 3; ++k) {
        l.low[k] = 255, l.high[k] = 0;
        for (int j = 0; j < l.n; ++j)
            l.low[k] = std::min(l.low[k], l.colour[j].c[k]),
            l.high[k] = std::max(l.high[k], l.colour[j].c[k]);
    }
    return l;
}

// Error of one colour against a modifier colour.
inline int64_t colour_error(const Colour& c, int y, int u, int v, int weight) {
    const int64_t dy = c.y - y, du = c.u - u, dv = c.v - v;
    return weight * dy * dy + dv * dv + du * du;
}

// What a search has to know about the block, and the best block so far.
struct Search {
    const Tables& t;
    Pixels px;
    int level = 10;
    int weight = 1; // luma weight L
    bool grey = false;
    // Of the current attempt:
    int flip = 0;
    ColourList lists[2];
    int t0 = 0, t1 = 7; // table scan range
    // Best so far:
    int64_t best_err = kStartError;
    bool have_best = false;
    bool best_diff = false;
    int best_flip = 0;
    int best_base[2][3] = {};
    int best_table[2] = {};
    // The lowest-error individual block, used when nothing beats the starting error.
    int64_t fallback_err = INT64_MAX;
    int fallback_flip = 0, fallback_base[2][3] = {}, fallback_table[2] = {};

    explicit Search(const Tables& tables) : t(tables) {}
    const Tables::Yuv& yuv(bool five, const int q[3]) const {
        return five ? t.base5[base_index5(q)] : t.base4[base_index4(q)];
    }
};

// The plain error of a half for a base colour: for each table of the range, the sum of each colour's
// count times its error to the nearest modifier colour; the smallest sum and its table.
inline int64_t plain_half_error(const ColourList& l, const Tables::Yuv& yuv, int weight, int t0, int t1,
                                int* table) {
    int64_t best = INT64_MAX;
    for (int tb = t0; tb <= t1; ++tb) {
        int64_t sum = 0;
        for (int j = 0; j < l.n; ++j) {
            int64_t e = INT64_MAX;
            for (int k = 0; k < 4; ++k)
                e = std::min(e, colour_error(l.colour[j], yuv.y[k][tb], yuv.u[k][tb], yuv.v[k][tb], weight));
            sum += l.colour[j].count * e;
        }
        if (sum < best)
            best = sum, *table = tb;
    }
    return best;
}

// ---- The lossy search ----

// Scan ranges of the box searches.
inline void scan_range16(const ColourList& l, int level, int lo[3], int hi[3]) {
    for (int k = 0; k < 3; ++k) {
        int widen = 1 + (level >= 5 ? 2 * level - 10 : 0);
        lo[k] = std::max((l.low[k] >> 4) - widen, 0);
        hi[k] = std::min((l.high[k] >> 4) + widen, 15);
    }
}

inline void scan_range32(const ColourList& l, int level, int lo[3], int hi[3]) {
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::max((l.low[k] >> 3) - 1, 0);
        hi[k] = std::min((l.high[k] >> 3) + 1, 31);
        if (level >= 15) {
            lo[k] = 0, hi[k] = 31;
        } else if (level >= 11) {
            const int widen = 6 * level - 60;
            lo[k] = std::max(lo[k] - widen, 0), hi[k] = std::min(hi[k] + widen, 31);
        } else if (level < 10) {
            const int mid = (lo[k] + hi[k]) / 2, half = (hi[k] - lo[k]) / 2;
            const int keep = half * std::max(level, 2) / 10;
            lo[k] = mid - keep, hi[k] = mid + keep;
        }
    }
}

inline void set_table_scan_range(Search& s) {
    int spread = 0;
    for (int k = 0; k < 3; ++k)
        spread = std::max(spread, s.lists[0].high[k] - s.lists[0].low[k]);
    if (s.level > 9)
        s.t0 = 0, s.t1 = 7;
    else if (spread >= 212)
        s.t0 = 5, s.t1 = 7;
    else if (spread >= 160)
        s.t0 = 4, s.t1 = 6;
    else if (spread >= 120)
        s.t0 = 3, s.t1 = 5;
    else if (spread >= 84)
        s.t0 = 2, s.t1 = 4;
    else if (spread >= 58)
        s.t0 = 1, s.t1 = 3;
    else
        s.t0 = 0, s.t1 = 3;
}

inline bool single_same_colour(const Search& s) {
    return s.lists[0].n == 1 && s.lists[1].n == 1 &&
           same_colour(s.lists[0].colour[0].c, s.lists[1].colour[0].c);
}

// One half of the individual mode: the best 4-bit base over the fixed candidate list. The evaluator answers
// error(half, five_bit, q, bound, &table): exact when below `bound`, else any value at least `bound`.
template <class Evaluator>
void best_individual_half(Search& s, Evaluator& ev, int half, int64_t limit, int64_t& err, int q_out[3],
                          int& table) {
    const ColourList& l = s.lists[half];
    err = limit;
    bool found = false;
    auto consider = [&](int r, int g, int b) {
        const int q[3] = {std::clamp(r, 0, 15), std::clamp(g, 0, 15), std::clamp(b, 0, 15)};
        int tb = 0;
        const int64_t e = ev.error(s, half, false, q, err, &tb);
        if (e < err) {
            err = e, table = tb, found = true;
            std::memcpy(q_out, q, sizeof q);
        }
    };
    if (s.grey) {
        for (int k = 0; k < 16; ++k)
            consider(k, k, k);
    } else {
        int start[3];
        for (int k = 0; k < 3; ++k) {
            int sum = 0;
            for (int j = 0; j < l.n; ++j)
                sum += l.colour[j].c[k] * l.colour[j].count;
            start[k] = (sum / 8) >> 4;
        }
        consider(start[0], start[1], start[2]);
        if (s.level > 0)
            for (int dr = -1; dr <= 1; ++dr)
                for (int dg = -1; dg <= 1; ++dg)
                    for (int db = -1; db <= 1; ++db)
                        consider(start[0] + dr, start[1] + dg, start[2] + db);
        if (s.level > 1)
            for (int d = -2; d <= 2; ++d)
                consider(start[0] + d, start[1] + d, start[2] + d);
        if (s.level > 2)
            for (int j = 0; j < l.n; ++j)
                consider(l.colour[j].c[0] >> 4, l.colour[j].c[1] >> 4, l.colour[j].c[2] >> 4);
        int lo[3], hi[3];
        scan_range16(l, s.level, lo, hi);
        const int step = s.level < 15 ? 2 : 1;
        for (int r = lo[0]; r <= hi[0]; r += step)
            for (int g = lo[1]; g <= hi[1]; g += step)
                for (int b = lo[2]; b <= hi[2]; b += step)
                    consider(r, g, b);
        if (s.level < 15 && found) {
            const int centre[3] = {q_out[0], q_out[1], q_out[2]};
            for (int dr = -1; dr <= 1; ++dr)
                for (int dg = -1; dg <= 1; ++dg)
                    for (int db = -1; db <= 1; ++db)
                        consider(centre[0] + dr, centre[1] + dg, centre[2] + db);
        }
    }
    if (!found)
        err = limit;
}

template <class Evaluator> void enc_indiv(Search& s, Evaluator& ev) {
    int64_t e[2];
    int q[2][3] = {}, table[2] = {};
    // The first half's best counts for the fallback; a half that cannot beat the block's best error is
    // still searched fully there, so the fallback keeps the true best individual block.
    best_individual_half(s, ev, 0, INT64_MAX, e[0], q[0], table[0]);
    if (single_same_colour(s)) {
        e[1] = e[0], table[1] = table[0];
        std::memcpy(q[1], q[0], sizeof q[0]);
    } else {
        best_individual_half(s, ev, 1, INT64_MAX, e[1], q[1], table[1]);
    }
    const int64_t total = e[0] + e[1];
    if (total < s.fallback_err) {
        s.fallback_err = total, s.fallback_flip = s.flip;
        std::memcpy(s.fallback_base, q, sizeof q);
        std::memcpy(s.fallback_table, table, sizeof table);
    }
    if (total < s.best_err) {
        s.best_err = total, s.have_best = true, s.best_diff = false, s.best_flip = s.flip;
        std::memcpy(s.best_base, q, sizeof q);
        std::memcpy(s.best_table, table, sizeof table);
    }
}

// The state of one differential search.
struct DiffState {
    bool same = false;  // both halves one and the same colour
    bool stop = false;  // ... and a pair has counted
    bool found = false; // a pair has counted
    int best_first[3] = {};
};

// One pair: it counts only when its two half errors together beat the best block. When both halves are
// one and the same colour, the second takes the first's base and table, and the first pair that counts
// ends the search.
template <class Evaluator>
void try_pair(Search& s, Evaluator& ev, DiffState& st, const int a[3], const int b[3]) {
    if (st.stop)
        return;
    for (int k = 0; k < 3; ++k)
        if (a[k] < 0 || a[k] > 31 || b[k] < 0 || b[k] > 31 || b[k] - a[k] < -4 || b[k] - a[k] > 3)
            return;
    int ta = 0, tb = 0;
    const int64_t ea = ev.error(s, 0, true, a, s.best_err, &ta);
    if (ea >= s.best_err)
        return;
    const int64_t eb = st.same ? ea : ev.error(s, 1, true, b, s.best_err - ea, &tb);
    if (ea + eb >= s.best_err)
        return;
    s.best_err = ea + eb, s.have_best = true, s.best_diff = true, s.best_flip = s.flip;
    std::memcpy(s.best_base[0], a, 3 * sizeof(int));
    std::memcpy(s.best_base[1], st.same ? a : b, 3 * sizeof(int));
    s.best_table[0] = ta, s.best_table[1] = st.same ? ta : tb;
    std::memcpy(st.best_first, a, sizeof st.best_first);
    st.found = true;
    st.stop = st.same;
}

// The first colours of a scan, in order, each paired with every offset code triple (red outermost, codes
// 0..7 each; a grey block only equal codes) whose second colour lies in the box (when given).
struct FirstColours {
    int n = 0;
    int c[32 * 32 * 32][3];
    void add(int r, int g, int b) { c[n][0] = r, c[n][1] = g, c[n][2] = b, ++n; }
};

// The plain scan: every pair in order.
template <class Evaluator>
void scan_pairs_plain(Search& s, Evaluator& ev, DiffState& st, const FirstColours& firsts, const int* box_lo,
                      const int* box_hi) {
    for (int i = 0; i < firsts.n && !st.stop; ++i) {
        const int* a = firsts.c[i];
        for (int orr = 0; orr < 8; ++orr)
            for (int og = 0; og < 8; ++og)
                for (int ob = 0; ob < 8; ++ob) {
                    if (s.grey && (og != orr || ob != orr))
                        continue;
                    const int b[3] = {a[0] + kOffsets[orr], a[1] + kOffsets[og], a[2] + kOffsets[ob]};
                    if (box_lo) {
                        bool inside = true;
                        for (int k = 0; k < 3; ++k)
                            inside = inside && b[k] >= box_lo[k] && b[k] <= box_hi[k];
                        if (!inside)
                            continue;
                    }
                    try_pair(s, ev, st, a, b);
                }
    }
}

template <class Evaluator> void enc_diff(Search& s, Evaluator& ev, FirstColours& firsts) {
    DiffState st;
    st.same = single_same_colour(s);

    // 1. The halves' averages, or their mean when too far apart.
    int start[2][3];
    for (int h = 0; h < 2; ++h)
        for (int k = 0; k < 3; ++k) {
            int sum = 0;
            for (int j = 0; j < s.lists[h].n; ++j)
                sum += s.lists[h].colour[j].c[k] * s.lists[h].colour[j].count;
            start[h][k] = (sum / 8) >> 3;
        }
    bool fits = true;
    for (int k = 0; k < 3; ++k)
        fits = fits && start[1][k] - start[0][k] >= -4 && start[1][k] - start[0][k] <= 3;
    if (!fits)
        for (int k = 0; k < 3; ++k)
            start[0][k] = start[1][k] = (start[0][k] + start[1][k]) / 2;
    try_pair(s, ev, st, start[0], start[1]);
    if (!st.found)
        std::memcpy(st.best_first, start[0], sizeof st.best_first);

    // 2. Around the start: every offset of the second colour.
    if (s.level > 3) {
        firsts.n = 0;
        if (s.grey) {
            for (int d = -1; d <= 1; ++d)
                firsts.add(std::clamp(start[0][0] + d, 0, 31), std::clamp(start[0][1] + d, 0, 31),
                           std::clamp(start[0][2] + d, 0, 31));
        } else {
            for (int dr = -1; dr <= 1; ++dr)
                for (int dg = -1; dg <= 1; ++dg)
                    for (int db = -1; db <= 1; ++db)
                        firsts.add(std::clamp(start[0][0] + dr, 0, 31), std::clamp(start[0][1] + dg, 0, 31),
                                   std::clamp(start[0][2] + db, 0, 31));
        }
        ev.scan_pairs(s, st, firsts, nullptr, nullptr);
    }
    // 3. The halves' own colours paired.
    if (s.level > 4)
        for (int i = 0; i < s.lists[0].n; ++i)
            for (int j = 0; j < s.lists[1].n; ++j) {
                const Colour &ci = s.lists[0].colour[i], &cj = s.lists[1].colour[j];
                const int a[3] = {ci.c[0] >> 3, ci.c[1] >> 3, ci.c[2] >> 3};
                const int b[3] = {cj.c[0] >> 3, cj.c[1] >> 3, cj.c[2] >> 3};
                try_pair(s, ev, st, a, b);
            }
    // 4. A box scan over both halves' ranges.
    int lo[2][3], hi[2][3];
    scan_range32(s.lists[0], s.level, lo[0], hi[0]);
    scan_range32(s.lists[1], s.level, lo[1], hi[1]);
    const int step = s.level <= 4 ? 4 : s.level > 14 ? 2 : 3;
    firsts.n = 0;
    for (int r = lo[0][0]; r <= hi[0][0]; r += step)
        for (int g = lo[0][1]; g <= hi[0][1]; g += step)
            for (int b = lo[0][2]; b <= hi[0][2]; b += step)
                if (!s.grey || (g == r && b == r))
                    firsts.add(r, g, b);
    ev.scan_pairs(s, st, firsts, lo[1], hi[1]);
    // 5. Around the best first colour so far.
    const int centre[3] = {st.best_first[0], st.best_first[1], st.best_first[2]};
    const int reach = step - 1;
    firsts.n = 0;
    for (int dr = -reach; dr <= reach; ++dr)
        for (int dg = -reach; dg <= reach; ++dg)
            for (int db = -reach; db <= reach; ++db) {
                const int a[3] = {std::clamp(centre[0] + dr, 0, 31), std::clamp(centre[1] + dg, 0, 31),
                                  std::clamp(centre[2] + db, 0, 31)};
                if (!s.grey || (a[1] == a[0] && a[2] == a[0]))
                    firsts.add(a[0], a[1], a[2]);
            }
    ev.scan_pairs(s, st, firsts, lo[1], hi[1]);
}

// ---- Packing ----

// Each pixel's index: the modifier colour of its half's table nearest by the luma/chroma error (ties to
// the lower index).
inline void choose_indices(const Search& s, bool diff, int flip, const int base[2][3], const int table[2],
                           uint8_t index[16]) {
    for (int h = 0; h < 2; ++h) {
        int b8[3];
        widen_base(diff, base[h], b8);
        for (int i : kHalfPixels[flip][h]) {
            Colour c{};
            std::memcpy(c.c, s.px.c[i], sizeof c.c);
            c.y = luma(c.c[0], c.c[1], c.c[2]), c.u = chroma_u(c.c[0], c.c[1], c.c[2]),
            c.v = chroma_v(c.c[0], c.c[1], c.c[2]);
            int64_t best = INT64_MAX;
            for (int k = 0; k < 4; ++k) {
                const int m = kModifiers[table[h]][k];
                const int r = clamp255(b8[0] + m), g = clamp255(b8[1] + m), b = clamp255(b8[2] + m);
                const int64_t e =
                    colour_error(c, luma(r, g, b), chroma_u(r, g, b), chroma_v(r, g, b), s.weight);
                if (e < best)
                    best = e, index[i] = uint8_t(k);
            }
        }
    }
}

// The published ETC1 layout. `index` by row-major pixel number.
inline void pack_etc_data(bool diff, bool flip, const int base[2][3], const int table[2],
                          const uint8_t index[16], uint8_t out[8]) {
    for (int k = 0; k < 3; ++k)
        out[k] = diff ? uint8_t(base[0][k] << 3 | ((base[1][k] - base[0][k]) & 7))
                      : uint8_t(base[0][k] << 4 | base[1][k]);
    out[3] = uint8_t(table[0] << 5 | table[1] << 2 | int(diff) << 1 | int(flip));
    uint32_t bits = 0;
    for (int i = 0; i < 16; ++i) {
        const int x = i % 4, y = i / 4, at = x * 4 + y;
        bits |= uint32_t(index[i] >> 1) << (16 + at) | uint32_t(index[i] & 1) << at;
    }
    for (int b = 0; b < 4; ++b)
        out[4 + b] = uint8_t(bits >> (24 - 8 * b));
}

// ---- The exact attempts ----

// Whether `v` is among the four modifier values of table t around the widened base.
inline bool shows(int base8, int t, int v) {
    for (int k = 0; k < 4; ++k)
        if (clamp255(base8 + kModifiers[t][k]) == v)
            return true;
    return false;
}

// An index common to all three channels of colour c around base8, or -1.
inline int common_index(const int base8[3], int t, const Colour& c) {
    for (int k = 0; k < 4; ++k) {
        const int m = kModifiers[t][k];
        if (clamp255(base8[0] + m) == c.c[0] && clamp255(base8[1] + m) == c.c[1] &&
            clamp255(base8[2] + m) == c.c[2])
            return k;
    }
    return -1;
}

inline bool all_match(const int base8[3], int t, const ColourList& l) {
    for (int j = 0; j < l.n; ++j)
        if (common_index(base8, t, l.colour[j]) < 0)
            return false;
    return true;
}

// Every pixel's index whose colour equals it; false when a pixel has none.
inline bool exact_indices(const Search& s, bool diff, int flip, const int base[2][3], const int table[2],
                          uint8_t index[16]) {
    for (int h = 0; h < 2; ++h) {
        int b8[3];
        widen_base(diff, base[h], b8);
        for (int i : kHalfPixels[flip][h]) {
            Colour c{};
            std::memcpy(c.c, s.px.c[i], sizeof c.c);
            const int k = common_index(b8, table[h], c);
            if (k < 0)
                return false;
            index[i] = uint8_t(k);
        }
    }
    return true;
}

// The values of one channel, among `candidates` (widened by `widen`), at which `table` shows that channel
// of every colour of the list exactly; answers how many there are, in the candidates' order.
template <class Widen>
int exact_values(const int* candidates, int n, Widen widen, int table, const ColourList& l, int k,
                 int out[32]) {
    int count = 0;
    for (int c = 0; c < n; ++c) {
        bool all = true;
        for (int j = 0; j < l.n && all; ++j)
            all = shows(widen(candidates[c]), table, l.colour[j].c[k]);
        if (all)
            out[count++] = candidates[c];
    }
    return count;
}

// Calls visit(v) for every choice of one value per channel from the lists (channel 0 outermost; equal
// values only when the block is grey) until it answers true; answers whether one did.
template <class Visit>
bool first_combination(const int (&value)[3][32], const int (&count)[3], bool grey, Visit visit) {
    for (int i = 0; i < count[0]; ++i)
        for (int j = 0; j < count[1]; ++j)
            for (int k = 0; k < count[2]; ++k) {
                const int v[3] = {value[0][i], value[1][j], value[2][k]};
                if (grey && (v[1] != v[0] || v[2] != v[0]))
                    continue;
                if (visit(v))
                    return true;
            }
    return false;
}

inline constexpr auto kAscending = [] {
    struct Values {
        int v[32];
    } t{};
    for (int q = 0; q < 32; ++q)
        t.v[q] = q;
    return t;
}();

// check_color_indiv_mode for one half: the first table, and under it the first 4-bit base, that shows every
// colour exactly.
inline bool check_color_indiv_mode(const Search& s, const ColourList& l, int base[3], int& table) {
    for (int j = 0; j < l.n; ++j)
        for (int k = 0; k < 3; ++k)
            if (!s.t.reach4[l.colour[j].c[k]])
                return false;
    for (int tb = 0; tb < 8; ++tb) {
        bool reachable = true;
        for (int j = 0; j < l.n && reachable; ++j)
            for (int k = 0; k < 3; ++k)
                reachable = reachable && s.t.reach4_table[tb][l.colour[j].c[k]];
        if (!reachable)
            continue;
        int value[3][32], count[3];
        for (int k = 0; k < 3; ++k)
            count[k] = exact_values(kAscending.v, 16, extend4, tb, l, k, value[k]);
        const bool found = first_combination(value, count, s.grey, [&](const int q[3]) {
            const int b8[3] = {extend4(q[0]), extend4(q[1]), extend4(q[2])};
            if (!all_match(b8, tb, l))
                return false;
            std::memcpy(base, q, sizeof(int) * 3);
            return true;
        });
        if (found) {
            table = tb;
            return true;
        }
    }
    return false;
}

// check_color_diff_mode: a 5-bit first base and table, and a second within -4..+3 with its table.
inline bool check_color_diff_mode(const Search& s, int base[2][3], int table[2]) {
    const ColourList &a = s.lists[0], &b = s.lists[1];
    for (const ColourList* l : {&a, &b})
        for (int j = 0; j < l->n; ++j)
            for (int k = 0; k < 3; ++k)
                if (!s.t.reach5[l->colour[j].c[k]])
                    return false;
    for (int i = 0; i < a.n; ++i)
        for (int j = 0; j < b.n; ++j)
            for (int k = 0; k < 3; ++k)
                if (!s.t.pair(a.colour[i].c[k], b.colour[j].c[k]))
                    return false;
    for (int ta = 0; ta < 8; ++ta) {
        int first[3][32], nfirst[3];
        for (int k = 0; k < 3; ++k)
            nfirst[k] = exact_values(kAscending.v, 32, extend5, ta, a, k, first[k]);
        const bool found = first_combination(first, nfirst, s.grey, [&](const int q1[3]) {
            const int b8[3] = {extend5(q1[0]), extend5(q1[1]), extend5(q1[2])};
            if (!all_match(b8, ta, a))
                return false;
            for (int tb = 0; tb < 8; ++tb) {
                // The second base's values of each channel within reach of the first, in offset order.
                int second[3][32], nsecond[3];
                for (int k = 0; k < 3; ++k) {
                    int near[8], n = 0;
                    for (int o : kOffsets)
                        if (q1[k] + o >= 0 && q1[k] + o <= 31)
                            near[n++] = q1[k] + o;
                    nsecond[k] = exact_values(near, n, extend5, tb, b, k, second[k]);
                }
                const bool matched = first_combination(second, nsecond, s.grey, [&](const int q2[3]) {
                    const int c8[3] = {extend5(q2[0]), extend5(q2[1]), extend5(q2[2])};
                    if (!all_match(c8, tb, b))
                        return false;
                    std::memcpy(base[0], q1, sizeof(int) * 3);
                    std::memcpy(base[1], q2, sizeof(int) * 3);
                    table[0] = ta, table[1] = tb;
                    return true;
                });
                if (matched)
                    return true;
            }
            return false;
        });
        if (found)
            return true;
    }
    return false;
}

// ---- The whole block ----

// Luma weight and grey flag of the block.
inline void block_weight(Search& s) {
    s.grey = true;
    for (const auto& p : s.px.c)
        s.grey = s.grey && p[0] == p[1] && p[1] == p[2];
    if (s.grey) {
        s.weight = 1;
        return;
    }
    int sum = 0;
    for (const auto& p : s.px.c) {
        const int m = (p[0] + p[1] + p[2]) / 3;
        sum += (std::abs(p[2] - m) + std::abs(p[1] - m) + std::abs(p[0] - m)) / 3;
    }
    s.weight = sum < 160 ? 1 : sum < 320 ? 2 : 3;
}

// Encodes one block of 16 BGRA pixels; answers true when the block was coded exactly.
template <class Evaluator>
bool encode_block(const Tables& tables, const uint8_t bgra[64], int level, Evaluator& ev,
                  FirstColours& firsts, uint8_t out[8]) {
    Search s(tables);
    s.level = level;
    for (int i = 0; i < 16; ++i)
        s.px.c[i][0] = bgra[i * 4 + 2], s.px.c[i][1] = bgra[i * 4 + 1], s.px.c[i][2] = bgra[i * 4];
    block_weight(s);

    // Exact attempts: individual flip 0 and 1, then differential flip 0 and 1.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const bool diff = attempt >= 2;
        const int flip = attempt & 1;
        s.lists[0] = colour_list(s.px, flip, 0), s.lists[1] = colour_list(s.px, flip, 1);
        if (s.lists[0].n > 4 || s.lists[1].n > 4)
            continue;
        int base[2][3], table[2];
        const bool ok = diff ? check_color_diff_mode(s, base, table)
                             : check_color_indiv_mode(s, s.lists[0], base[0], table[0]) &&
                                   check_color_indiv_mode(s, s.lists[1], base[1], table[1]);
        uint8_t index[16];
        if (ok && exact_indices(s, diff, flip, base, table, index)) {
            pack_etc_data(diff, flip, base, table, index, out);
            return true;
        }
    }

    // The lossy search.
    for (int flip = 0; flip < 2; ++flip) {
        s.flip = flip;
        s.lists[0] = colour_list(s.px, flip, 0), s.lists[1] = colour_list(s.px, flip, 1);
        set_table_scan_range(s);
        ev.begin(s);
        enc_indiv(s, ev);
    }
    for (int flip = 0; flip < 2; ++flip) {
        s.flip = flip;
        s.lists[0] = colour_list(s.px, flip, 0), s.lists[1] = colour_list(s.px, flip, 1);
        set_table_scan_range(s);
        ev.begin(s);
        enc_diff(s, ev, firsts);
    }
    if (!s.have_best) { // nothing beat the starting error: the best individual block
        s.best_diff = false, s.best_flip = s.fallback_flip;
        std::memcpy(s.best_base, s.fallback_base, sizeof s.best_base);
        std::memcpy(s.best_table, s.fallback_table, sizeof s.best_table);
    }
    uint8_t index[16];
    choose_indices(s, s.best_diff, s.best_flip, s.best_base, s.best_table, index);
    pack_etc_data(s.best_diff, s.best_flip, s.best_base, s.best_table, index, out);
    return false;
}

} // namespace pvrtexture::etc1
