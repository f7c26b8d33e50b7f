// The library's ETC1 encoder: its tables, the pruning evaluator of the search, the block cache and the
// interface.
#include "pvrtexture/etclib2.h"

#include "etclib2_search.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define ETC1_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ETC1_CLONES
#endif

namespace pvrtexture {

namespace etc1 {

namespace {

void fill_yuv(Tables::Yuv& out, const int base[3]) {
    for (int t = 0; t < 8; ++t) {
        out.u_low[t] = out.v_low[t] = INT16_MAX, out.u_high[t] = out.v_high[t] = INT16_MIN;
        for (int k = 0; k < 4; ++k) {
            const int m = kModifiers[t][k];
            const int r = clamp255(base[0] + m), g = clamp255(base[1] + m), b = clamp255(base[2] + m);
            const int16_t u = int16_t(chroma_u(r, g, b)), v = int16_t(chroma_v(r, g, b));
            out.y[k][t] = int16_t(luma(r, g, b)), out.u[k][t] = u, out.v[k][t] = v;
            out.u_low[t] = std::min(out.u_low[t], u), out.u_high[t] = std::max(out.u_high[t], u);
            out.v_low[t] = std::min(out.v_low[t], v), out.v_high[t] = std::max(out.v_high[t], v);
        }
    }
}

void build_tables(Tables& t) {
    for (int q = 0; q < 4096; ++q) {
        const int base[3] = {extend4(q >> 8), extend4(q >> 4 & 15), extend4(q & 15)};
        fill_yuv(t.base4[q], base);
    }
    for (int q = 0; q < 32768; ++q) {
        const int base[3] = {extend5(q >> 10), extend5(q >> 5 & 31), extend5(q & 31)};
        fill_yuv(t.base5[q], base);
    }
    std::memset(t.reach4, 0, sizeof t.reach4);
    std::memset(t.reach4_table, 0, sizeof t.reach4_table);
    std::memset(t.reach5, 0, sizeof t.reach5);
    std::memset(t.pair5, 0, sizeof t.pair5);
    bool reach5_of[32][256] = {};
    for (int tb = 0; tb < 8; ++tb)
        for (int k = 0; k < 4; ++k) {
            for (int q = 0; q < 16; ++q) {
                const int v = clamp255(extend4(q) + kModifiers[tb][k]);
                t.reach4[v] = t.reach4_table[tb][v] = true;
            }
            for (int q = 0; q < 32; ++q) {
                const int v = clamp255(extend5(q) + kModifiers[tb][k]);
                t.reach5[v] = reach5_of[q][v] = true;
            }
        }
    for (int q1 = 0; q1 < 32; ++q1)
        for (int q2 = std::max(q1 - 4, 0); q2 <= std::min(q1 + 3, 31); ++q2)
            for (int v1 = 0; v1 < 256; ++v1)
                if (reach5_of[q1][v1])
                    for (int v2 = 0; v2 < 256; ++v2)
                        if (reach5_of[q2][v2])
                            t.pair5[v1][v2 >> 6] |= uint64_t(1) << (v2 & 63);
}

} // namespace

const Tables& tables() {
    // Not std::call_once: an exception out of it unwinds through the C library, which may need memory to
    // do so and ends the process without it. A build that runs short of memory keeps nothing; the next
    // call builds again.
    static std::mutex building;
    static std::unique_ptr<Tables> built;
    static std::atomic<const Tables*> ready{nullptr};
    if (const Tables* t = ready.load(std::memory_order_acquire))
        return *t;
    std::lock_guard lock(building);
    if (!built) {
        auto t = std::make_unique<Tables>();
        build_tables(*t);
        built = std::move(t);
        ready.store(built.get(), std::memory_order_release);
    }
    return *built;
}

namespace {

typedef int32_t v8i __attribute__((vector_size(32)));
typedef int16_t v8s __attribute__((vector_size(16)));
// A helper built for the default target takes and returns vectors through memory, an AVX2 clone would
// hand them over in registers: called from a clone, a helper would read other values. So every helper
// that takes or returns a vector is always inlined, also at -O0, and no call passes one. GCC warns about
// those signatures where the default clones use them, before inlining: harmless here.
#pragma GCC diagnostic ignored "-Wpsabi"

[[gnu::always_inline]] inline v8i widen(const int16_t* p) {
    v8s v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, v8i);
}

[[gnu::always_inline]] inline int smallest_lane(v8i v) {
    v = v < __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3)
            ? v
            : __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3);
    v = v < __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5)
            ? v
            : __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5);
    v = v < __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6)
            ? v
            : __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
    return v[0];
}

// How far each lane of x lies outside lo..hi.
[[gnu::always_inline]] inline v8i outside(v8i x, v8i lo, v8i hi) {
    const v8i below = lo - x, above = x - hi;
    return (below > 0 ? below : 0) + (above > 0 ? above : 0);
}

// The colours of a half, largest count first, in the form the error kernel reads.
struct Colours {
    int n = 0;
    int count[8], y[8], u[8], v[8];
};

// The half's error with the tables t0..t1 at one base colour: exact when below `bound`, else some value at
// least `bound` (found early from bounds on the luma and chroma each modifier colour can take, or from
// the sums so far). Lanes hold the eight tables.
ETC1_CLONES
int64_t bounded_half_error(const Colours& c, const Tables::Yuv& yuv, int weight, int t0, int t1,
                           int64_t bound, int* table) {
    const v8i lane = {0, 1, 2, 3, 4, 5, 6, 7};
    const v8i unused = (lane < t0) | (lane > t1); // all ones outside the scan range
    const v8i huge = unused & INT32_MAX;
    // A lower bound first: each modifier colour's own luma, its chroma within the range over the table's
    // four.
    const v8i ys[4] = {widen(yuv.y[0]), widen(yuv.y[1]), widen(yuv.y[2]), widen(yuv.y[3])};
    const v8i u_low = widen(yuv.u_low), u_high = widen(yuv.u_high), v_low = widen(yuv.v_low),
              v_high = widen(yuv.v_high);
    v8i chroma[8], low = {};
    for (int j = 0; j < c.n; ++j) {
        const v8i du = outside(v8i{} + c.u[j], u_low, u_high), dv = outside(v8i{} + c.v[j], v_low, v_high);
        chroma[j] = du * du + dv * dv;
        v8i nearest = {};
        for (int k = 0; k < 4; ++k) {
            const v8i dy = ys[k] - c.y[j], e = dy * dy;
            nearest = k == 0 || e < nearest ? e : nearest;
        }
        low += c.count[j] * (weight * nearest + chroma[j]);
        // The colours come largest count first: halfway is often enough to know.
        if (j == 3 && c.n > 5)
            if (const int smallest = smallest_lane(low | huge); smallest >= bound)
                return smallest;
    }
    if (const int smallest = smallest_lane(low | huge); smallest >= bound)
        return smallest;
    const v8i us[4] = {widen(yuv.u[0]), widen(yuv.u[1]), widen(yuv.u[2]), widen(yuv.u[3])};
    const v8i vs[4] = {widen(yuv.v[0]), widen(yuv.v[1]), widen(yuv.v[2]), widen(yuv.v[3])};
    v8i sums = {};
    for (int j = 0; j < c.n; ++j) {
        v8i best = {};
        for (int k = 0; k < 4; ++k) {
            const v8i dy = ys[k] - c.y[j], du = us[k] - c.u[j], dv = vs[k] - c.v[j];
            const v8i e = weight * dy * dy + du * du + dv * dv;
            best = k == 0 || e < best ? e : best;
        }
        sums += c.count[j] * best;
        if (j % 2 == 1 && j + 1 < c.n) {
            const int smallest = smallest_lane(sums | huge);
            if (smallest >= bound)
                return smallest;
        }
    }
    int64_t best = INT64_MAX;
    for (int t = t0; t <= t1; ++t)
        if (sums[t] < best)
            best = sums[t], *table = t;
    return best;
}

// A lower bound of the half's error for every base colour of a box (lo..hi per channel): each modifier
// colour's Y, U and V stay between their values at two corners of the box (clamped channels and the
// luma and chroma weights keep them monotonic in every channel), and a colour's error is at least its
// distance to that box in Y, U, V.
ETC1_CLONES
int64_t region_lower_bound(const Colours& c, const Tables::Yuv& y_lo, const Tables::Yuv& y_hi,
                           const Tables::Yuv& u_lo, const Tables::Yuv& u_hi, const Tables::Yuv& v_lo,
                           const Tables::Yuv& v_hi, int weight, int t0, int t1) {
    const v8i lane = {0, 1, 2, 3, 4, 5, 6, 7};
    const v8i huge = ((lane < t0) | (lane > t1)) & INT32_MAX;
    // Luma per index; chroma over the table's four at once (a little looser, much cheaper).
    v8i ylo[4], yhi[4], ulo, uhi, vlo, vhi;
    for (int k = 0; k < 4; ++k) {
        ylo[k] = widen(y_lo.y[k]), yhi[k] = widen(y_hi.y[k]);
        const v8i ul = widen(u_lo.u[k]), uh = widen(u_hi.u[k]), vl = widen(v_lo.v[k]), vh = widen(v_hi.v[k]);
        ulo = k == 0 || ul < ulo ? ul : ulo, uhi = k == 0 || uh > uhi ? uh : uhi;
        vlo = k == 0 || vl < vlo ? vl : vlo, vhi = k == 0 || vh > vhi ? vh : vhi;
    }
    v8i low = {};
    for (int j = 0; j < c.n; ++j) {
        const v8i du = outside(v8i{} + c.u[j], ulo, uhi), dv = outside(v8i{} + c.v[j], vlo, vhi);
        v8i nearest = {};
        for (int k = 0; k < 4; ++k) {
            const v8i dy = outside(v8i{} + c.y[j], ylo[k], yhi[k]), e = dy * dy;
            nearest = k == 0 || e < nearest ? e : nearest;
        }
        low += c.count[j] * (weight * nearest + du * du + dv * dv);
    }
    return smallest_lane(low | huge);
}

// Remembers each half's errors during one search, exact or as lower bounds, by base colour.
class FastEvaluator {
public:
    void begin(const Search& s) {
        if (++stamp_ == 0) {
            std::memset(memo4_, 0, sizeof memo4_);
            std::memset(memo5_, 0, sizeof memo5_);
            std::memset(regions4_, 0, sizeof regions4_);
            std::memset(regions5_, 0, sizeof regions5_);
            stamp_ = 1;
        }
        for (int h = 0; h < 2; ++h) {
            const ColourList& l = s.lists[h];
            int order[8];
            for (int j = 0; j < l.n; ++j)
                order[j] = j;
            std::stable_sort(order, order + l.n,
                             [&](int a, int b) { return l.colour[a].count > l.colour[b].count; });
            Colours& c = colours_[h];
            c.n = l.n;
            for (int j = 0; j < l.n; ++j) {
                const Colour& from = l.colour[order[j]];
                c.count[j] = from.count, c.y[j] = from.y, c.u[j] = from.u, c.v[j] = from.v;
            }
        }
    }

    int64_t error(const Search& s, int half, bool five, const int q[3], int64_t bound, int* table) {
        Entry& e = five ? memo5_[half][base_index5(q)] : memo4_[half][base_index4(q)];
        if (e.stamp == stamp_ && (e.exact || e.value >= bound)) {
            *table = e.table;
            return e.value;
        }
        // The box of 4 x 4 x 4 base colours around q first: far boxes go at once.
        Region& region = five ? regions5_[half][region_index(q, 3)] : regions4_[half][region_index(q, 2)];
        if (region.stamp != stamp_) {
            int lo[3], hi[3];
            for (int k = 0; k < 3; ++k)
                lo[k] = q[k] & ~3, hi[k] = lo[k] + 3;
            auto at = [&](int r, int g, int b) -> const Tables::Yuv& {
                const int c[3] = {r, g, b};
                return s.yuv(five, c);
            };
            // Y grows with every channel, U with blue and against red and green, V with red and against
            // green and blue.
            region.low =
                region_lower_bound(colours_[half], at(lo[0], lo[1], lo[2]), at(hi[0], hi[1], hi[2]),
                                   at(hi[0], hi[1], lo[2]), at(lo[0], lo[1], hi[2]), at(lo[0], hi[1], hi[2]),
                                   at(hi[0], lo[1], lo[2]), s.weight, s.t0, s.t1);
            region.stamp = stamp_;
        }
        if (region.low >= bound) {
            *table = 0;
            return region.low;
        }
        int tb = 0;
        const int64_t value =
            bounded_half_error(colours_[half], s.yuv(five, q), s.weight, s.t0, s.t1, bound, &tb);
        e.stamp = stamp_, e.exact = value < bound, e.table = uint8_t(tb);
        e.value = int32_t(std::min<int64_t>(value, INT32_MAX));
        *table = tb;
        return value;
    }

    // The pairs of a differential scan, found without visiting each: the second half's errors over the
    // region the first colours can pair with are laid out in a grid, minima over every first colour's
    // offsets (-4..+3 per channel) are taken axis by axis, and only a first colour whose best pair beats
    // the best block looks for that pair, first in the plain scan's order.
    void scan_pairs(Search& s, DiffState& st, const FirstColours& firsts, const int* box_lo,
                    const int* box_hi) {
        if (st.same) {
            // Every offset pairs the first colour with itself: the first allowed one stands for all.
            for (int i = 0; i < firsts.n && !st.stop; ++i) {
                const int* a = firsts.c[i];
                bool any[3] = {};
                int first_b[3] = {};
                for (int k = 0; k < 3; ++k)
                    for (int o = 0; o < 8 && !any[k]; ++o) {
                        const int b = a[k] + kOffsets[o];
                        if (b >= 0 && b <= 31 && (!box_lo || (b >= box_lo[k] && b <= box_hi[k])))
                            any[k] = true, first_b[k] = b;
                    }
                if (s.grey) { // equal offset codes only
                    any[0] = false;
                    for (int o = 0; o < 8 && !any[0]; ++o) {
                        bool ok = true;
                        for (int k = 0; k < 3; ++k) {
                            const int b = a[k] + kOffsets[o];
                            ok = ok && b >= 0 && b <= 31 && (!box_lo || (b >= box_lo[k] && b <= box_hi[k]));
                            first_b[k] = b;
                        }
                        any[0] = ok;
                    }
                    any[1] = any[2] = any[0];
                }
                if (any[0] && any[1] && any[2])
                    try_pair(s, *this, st, a, first_b);
            }
            return;
        }
        if (s.grey || firsts.n == 0) {
            scan_pairs_plain(s, *this, st, firsts, box_lo, box_hi);
            return;
        }
        const int64_t start_best = s.best_err;
        int64_t least = INT64_MAX;
        int lo[3] = {31, 31, 31}, hi[3] = {0, 0, 0};
        first_err_.resize(size_t(firsts.n));
        first_table_.resize(size_t(firsts.n));
        for (int i = 0; i < firsts.n; ++i) {
            const int* a = firsts.c[i];
            first_err_[i] = error(s, 0, true, a, start_best, &first_table_[i]);
            if (first_err_[i] >= start_best)
                continue;
            least = std::min(least, first_err_[i]);
            for (int k = 0; k < 3; ++k)
                lo[k] = std::min(lo[k], std::max(a[k] - 4, 0)),
                hi[k] = std::max(hi[k], std::min(a[k] + 3, 31));
        }
        if (least == INT64_MAX)
            return;

        // Second-half errors: exact below `limit`, which no later pair can need more of.
        const int64_t limit = start_best - least;
        const int d[3] = {hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1};
        const size_t cells = size_t(d[0]) * d[1] * d[2];
        grid_.assign(cells, kInfinite);
        for (int r = 0; r < d[0]; ++r)
            for (int g = 0; g < d[1]; ++g)
                for (int b = 0; b < d[2]; ++b) {
                    const int q[3] = {lo[0] + r, lo[1] + g, lo[2] + b};
                    if (box_lo && (q[0] < box_lo[0] || q[0] > box_hi[0] || q[1] < box_lo[1] ||
                                   q[1] > box_hi[1] || q[2] < box_lo[2] || q[2] > box_hi[2]))
                        continue;
                    int tb = 0;
                    const int64_t e = error(s, 1, true, q, limit, &tb);
                    if (e < limit)
                        grid_[(size_t(r) * d[1] + g) * d[2] + b] = int32_t(e);
                }
        // Minima over the offsets, one axis after the other, where the first colours need them: along
        // blue over every row, then along green and red within the first colours' own ranges.
        int f_lo[3] = {31, 31, 31}, f_hi[3] = {0, 0, 0};
        for (int i = 0; i < firsts.n; ++i)
            if (first_err_[i] < start_best)
                for (int k = 0; k < 3; ++k)
                    f_lo[k] = std::min(f_lo[k], firsts.c[i][k] - lo[k]),
                    f_hi[k] = std::max(f_hi[k], firsts.c[i][k] - lo[k]);
        minima_ = grid_;
        scratch_ = grid_;
        const size_t stride[3] = {size_t(d[1]) * d[2], size_t(d[2]), 1};
        for (int axis = 2; axis >= 0; --axis) {
            std::swap(minima_, scratch_); // scratch_ holds the previous pass
            int from[3], to[3];
            for (int k = 0; k < 3; ++k)
                from[k] = k < axis ? 0 : f_lo[k], to[k] = k < axis ? d[k] - 1 : f_hi[k];
            for (int r = from[0]; r <= to[0]; ++r)
                for (int g = from[1]; g <= to[1]; ++g)
                    for (int b = from[2]; b <= to[2]; ++b) {
                        const int pos[3] = {r, g, b};
                        const size_t cell = r * stride[0] + g * stride[1] + b * stride[2];
                        const int at = pos[axis], first = std::max(at - 4, 0),
                                  last = std::min(at + 3, d[axis] - 1);
                        const int32_t* line = &scratch_[cell - size_t(at) * stride[axis]];
                        int32_t m = kInfinite;
                        for (int o = first; o <= last; ++o)
                            m = line[o * stride[axis]] < m ? line[o * stride[axis]] : m;
                        minima_[cell] = m;
                    }
        }

        for (int i = 0; i < firsts.n; ++i) {
            const int64_t ea = first_err_[i];
            if (ea >= s.best_err)
                continue;
            const int* a = firsts.c[i];
            const int32_t m = minima_[(size_t(a[0] - lo[0]) * d[1] + (a[1] - lo[1])) * d[2] + (a[2] - lo[2])];
            if (m == kInfinite || ea + m >= s.best_err)
                continue;
            // The first second colour in the plain order with that error.
            for (int orr = 0; orr < 8; ++orr)
                for (int og = 0; og < 8; ++og)
                    for (int ob = 0; ob < 8; ++ob) {
                        const int b[3] = {a[0] + kOffsets[orr], a[1] + kOffsets[og], a[2] + kOffsets[ob]};
                        if (b[0] < lo[0] || b[0] > hi[0] || b[1] < lo[1] || b[1] > hi[1] || b[2] < lo[2] ||
                            b[2] > hi[2])
                            continue;
                        if (grid_[(size_t(b[0] - lo[0]) * d[1] + (b[1] - lo[1])) * d[2] + (b[2] - lo[2])] !=
                            m)
                            continue;
                        int tb = 0;
                        error(s, 1, true, b, INT64_MAX, &tb);
                        s.best_err = ea + m, s.have_best = true, s.best_diff = true, s.best_flip = s.flip;
                        std::memcpy(s.best_base[0], a, 3 * sizeof(int));
                        std::memcpy(s.best_base[1], b, 3 * sizeof(int));
                        s.best_table[0] = first_table_[i], s.best_table[1] = tb;
                        std::memcpy(st.best_first, a, sizeof st.best_first);
                        st.found = true;
                        orr = og = ob = 8; // done with this first colour
                    }
        }
    }

private:
    static int region_index(const int q[3], int bits) {
        return (q[0] >> 2) << (2 * bits) | (q[1] >> 2) << bits | (q[2] >> 2);
    }
    struct Region {
        uint16_t stamp;
        int64_t low;
    };
    Region regions4_[2][64] = {};
    Region regions5_[2][512] = {};

    static constexpr int32_t kInfinite = INT32_MAX;
    std::vector<int64_t> first_err_;
    std::vector<int> first_table_;
    std::vector<int32_t> grid_, minima_, scratch_;

    struct Entry {
        uint16_t stamp;
        uint8_t table;
        bool exact;
        int32_t value;
    };
    uint16_t stamp_ = 0;
    Colours colours_[2];
    Entry memo4_[2][4096] = {};
    Entry memo5_[2][32768] = {};
};

// ---- The block cache ----

struct CacheSlot {
    bool used;
    uint8_t key;
    uint32_t hash;
    uint8_t pixels[64];
    uint8_t result[8];
};
constexpr int kCacheSlots = 65536;
constexpr int kProbes = 100;
constexpr int kExactKey = 255;

std::once_flag g_open;
std::mutex g_lock;
std::unique_ptr<CacheSlot[]> g_cache; // null when it could not be allocated
std::atomic<int> g_level{7};

constexpr auto make_crc16_table() {
    struct T {
        uint16_t v[256];
    } t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t crc = uint16_t(i << 8);
        for (int b = 0; b < 8; ++b)
            crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        t.v[i] = crc;
    }
    return t;
}
constexpr auto kCrc16 = make_crc16_table();

// The block with alpha 255 and its hash.
uint32_t cache_key(const uint8_t block[64], uint8_t copy[64]) {
    std::memcpy(copy, block, 64);
    for (int i = 3; i < 64; i += 4)
        copy[i] = 255;
    uint32_t h = 0xFFFF;
    for (int i = 0; i < 64; ++i)
        h = (h << 8) ^ kCrc16.v[(copy[i] ^ (h >> 8)) & 0xFF];
    return h;
}

} // namespace
} // namespace etc1

void etclib2_open() {
    std::call_once(etc1::g_open,
                   [] { etc1::g_cache.reset(new (std::nothrow) etc1::CacheSlot[etc1::kCacheSlots]()); });
}

void etclib2_set_option(int level) {
    etc1::g_level.store(std::clamp(level, 0, 15));
}

int etclib2_get_option() {
    return etc1::g_level.load();
}

void etclib2_lock() {
    etc1::g_lock.lock();
}

void etclib2_unlock() {
    etc1::g_lock.unlock();
}

int get_same_cache(const uint8_t block[64], uint8_t out[8], int key) {
    uint8_t copy[64];
    const uint32_t h = etc1::cache_key(block, copy);
    std::lock_guard lock(etc1::g_lock);
    if (!etc1::g_cache)
        return 0;
    for (int p = 0; p < etc1::kProbes; ++p) {
        const etc1::CacheSlot& slot = etc1::g_cache[(h + p) & (etc1::kCacheSlots - 1)];
        if (slot.used && slot.hash == h && (slot.key == etc1::kExactKey || slot.key == key) &&
            std::memcmp(slot.pixels, copy, 64) == 0) {
            std::memcpy(out, slot.result, 8);
            return 1;
        }
    }
    return 0;
}

void add_same_cache(const uint8_t block[64], const uint8_t result[8], int key) {
    uint8_t copy[64];
    const uint32_t h = etc1::cache_key(block, copy);
    std::lock_guard lock(etc1::g_lock);
    if (!etc1::g_cache)
        return;
    etc1::CacheSlot* slot = &etc1::g_cache[h & (etc1::kCacheSlots - 1)];
    for (int p = 0; p < etc1::kProbes; ++p) {
        etc1::CacheSlot& s = etc1::g_cache[(h + p) & (etc1::kCacheSlots - 1)];
        if (!s.used || (s.hash == h && s.key == key)) {
            slot = &s;
            break;
        }
    }
    slot->hash = h, slot->key = uint8_t(key), slot->used = true;
    std::memcpy(slot->pixels, copy, 64);
    std::memcpy(slot->result, result, 8);
}

int etclib2_cache_used_slots() {
    std::lock_guard lock(etc1::g_lock);
    int used = 0;
    for (int i = 0; etc1::g_cache && i < etc1::kCacheSlots; ++i)
        used += etc1::g_cache[i].used;
    return used;
}

void etclib2_cache_clear() {
    std::lock_guard lock(etc1::g_lock);
    for (int i = 0; etc1::g_cache && i < etc1::kCacheSlots; ++i)
        etc1::g_cache[i].used = false;
}

struct Etclib2Scratch {
    etc1::FastEvaluator evaluator;
    etc1::FirstColours firsts;
};

void Etclib2ScratchDeleter::operator()(Etclib2Scratch* scratch) const noexcept {
    delete scratch;
}

Etclib2ScratchPtr etclib2_make_scratch() {
    return Etclib2ScratchPtr(new Etclib2Scratch());
}

void etclib2_encode(const uint8_t block[64], uint8_t out[8], Etclib2Scratch& scratch) {
    etclib2_open();
    const etc1::Tables& tables = etc1::tables();
    const int level = etc1::g_level.load();
    if (get_same_cache(block, out, level))
        return;
    const bool exact = etc1::encode_block(tables, block, level, scratch.evaluator, scratch.firsts, out);
    add_same_cache(block, out, exact ? etc1::kExactKey : level);
}

} // namespace pvrtexture
