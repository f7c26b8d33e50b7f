// The block optimiser's passes and its base-colour search, arranged for speed. The 8 x 8 window around a
// block is gathered once per search into flat arrays. For each modulation value a pixel's error is a sum
// of four per-channel terms, and each term depends only on that channel of the two base colours; so a
// candidate is scored by adding four precomputed channel rows, a row being computed once per distinct
// channel value and reused by every candidate that shares it. Window errors stop as soon as a partial
// sum reaches the best error so far, and the level's blocks are kept unpacked. Every decision is the one
// the plain formulation makes: the window error is a sum of integers (exact in any order), a candidate
// wins only when strictly better, and candidates are visited in the same order.
#include "pvr_block_internal.h"

#include "pvrtexture/cmt_pool.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <vector>

namespace pvrtexture {

namespace {

constexpr int kWindowPixels = 64;
constexpr int kChunk = 16; // pixels summed between two early-exit checks
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

// Weight of the middle block in the bilinear base colour at window offset -2..5 (one axis).
constexpr int middle_weight(int offset) {
    return offset <= 1 ? offset + 2 : 6 - offset;
}

// Window pixels ordered by the middle block's weight, largest first: the pixels that a candidate moves
// most come first, so a hopeless candidate is given up early.
struct WindowOrder {
    std::array<int8_t, kWindowPixels> py, px;
};

constexpr WindowOrder make_window_order() {
    WindowOrder o{};
    int n = 0;
    for (int weight = 16; weight >= 0; --weight)
        for (int py = -2; py <= 5; ++py)
            for (int px = -2; px <= 5; ++px)
                if (middle_weight(py) * middle_weight(px) == weight) {
                    o.py[n] = int8_t(py);
                    o.px[n] = int8_t(px);
                    ++n;
                }
    return o;
}

constexpr WindowOrder kOrder = make_window_order();

// The window around one block with everything that does not depend on the middle block's colours.
struct alignas(64) Window {
    int32_t weight[kWindowPixels];    // the middle block's bilinear weight (0..16)
    int32_t base_a[4][kWindowPixels]; // the eight neighbours' part of colour A's sums (r, g, b, a)
    int32_t base_b[4][kWindowPixels];
    int32_t ref[4][kWindowPixels]; // reference pixel (r, g, b, a)
    int32_t mix[kWindowPixels];    // weight of A in modulation value 1: 5, or 4 in punch-through blocks
    int32_t alpha2[kWindowPixels]; // -1, or 0 where modulation value 2 is transparent
};

void build_window(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                  const PVR_4BPP_BLOCK nine[9], Window* win) {
    for (int p = 0; p < kWindowPixels; ++p) {
        const int py = kOrder.py[p], px = kOrder.px[p];
        const int row0 = py > 1 ? 1 : 0, wy = py > 1 ? py - 2 : py + 2;
        const int col0 = px > 1 ? 1 : 0, wx = px > 1 ? px - 2 : px + 2;
        const int idx[4] = {row0 * 3 + col0, row0 * 3 + col0 + 1, (row0 + 1) * 3 + col0,
                            (row0 + 1) * 3 + col0 + 1};
        const int w[4] = {(4 - wx) * (4 - wy), wx * (4 - wy), (4 - wx) * wy, wx * wy};
        int32_t sa[4] = {0, 0, 0, 0}, sb[4] = {0, 0, 0, 0};
        win->weight[p] = 0;
        for (int i = 0; i < 4; ++i) {
            if (idx[i] == 4) {
                win->weight[p] = w[i];
                continue;
            }
            const PVR_4BPP_BLOCK& q = nine[idx[i]];
            for (int c = 0; c < 3; ++c) {
                sa[c] += (q.color_a[c] & 0xF8) * w[i];
                sb[c] += (q.color_b[c] & 0xF8) * w[i];
            }
            sa[3] += q.color_a.a * w[i];
            sb[3] += q.color_b.a * w[i];
        }
        const uint8_t* s =
            reference + pixel_offset(flip, wrap(x + px, width), wrap(y + py, height), width, height);
        const int own_mode = nine[window_block(py) * 3 + window_block(px)].mode;
        for (int c = 0; c < 4; ++c) {
            win->base_a[c][p] = sa[c];
            win->base_b[c][p] = sb[c];
        }
        win->ref[0][p] = s[2];
        win->ref[1][p] = s[1];
        win->ref[2][p] = s[0];
        win->ref[3][p] = s[3];
        win->mix[p] = own_mode ? 4 : 5;
        win->alpha2[p] = own_mode ? 0 : -1;
    }
}

using Channel = int32_t[kWindowPixels];

// The window loops are worth twice as much with AVX2; the library still runs on any x86-64.
#if defined(__x86_64__) && !defined(__clang__)
#define PVR_HOT __attribute__((target_clones("avx2", "default")))
#else
#define PVR_HOT
#endif

// Base colour A (or B) at every window pixel, one channel, for a value of the middle block's colour.
PVR_HOT void interpolate_channel(const Window& win, const Channel& base, int ch, int value, Channel& out) {
    if (ch < 3) {
        const int32_t v = value & 0xF8;
        for (int p = 0; p < kWindowPixels; ++p)
            out[p] = (((base[p] + win.weight[p] * v) >> 4) * 33) >> 5;
    } else {
        for (int p = 0; p < kWindowPixels; ++p)
            out[p] = (base[p] + win.weight[p] * value) >> 4;
    }
}

// One channel's share of every window pixel's error for each modulation value, given both base colours
// of that channel. A pixel's error for value m is the sum of its four channel rows at m.
struct alignas(64) Rows {
    int32_t e[4][kWindowPixels];
};

PVR_HOT void make_rows(const Window& win, int ch, const Channel& a, const Channel& b, Rows& out) {
    const int32_t scale = ch == 3 ? 2 : 1;
    const int32_t* ref = win.ref[ch];
    for (int p = 0; p < kWindowPixels; ++p) {
        const int32_t k = win.mix[p], k2 = 8 - k;
        const int32_t m1 = (k * a[p] + k2 * b[p]) >> 3;
        int32_t m2 = (k2 * a[p] + k * b[p]) >> 3;
        if (ch == 3)
            m2 &= win.alpha2[p];
        const int32_t d0 = a[p] - ref[p], d1 = m1 - ref[p], d2 = m2 - ref[p], d3 = b[p] - ref[p];
        out.e[0][p] = scale * d0 * d0;
        out.e[1][p] = scale * d1 * d1;
        out.e[2][p] = scale * d2 * d2;
        out.e[3][p] = scale * d3 * d3;
    }
}

// Sum over the window of each pixel's best modulation value; stops once the sum reaches `limit`. All
// terms are integers, so the order of summation cannot change the result.
PVR_HOT int64_t window_error(const Rows& r, const Rows& g, const Rows& b, const Rows& a, int64_t limit) {
    int64_t total = 0;
    for (int start = 0; start < kWindowPixels; start += kChunk) {
        int32_t sum = 0;
        for (int p = start; p < start + kChunk; ++p) {
            const int32_t e0 = r.e[0][p] + g.e[0][p] + b.e[0][p] + a.e[0][p];
            const int32_t e1 = r.e[1][p] + g.e[1][p] + b.e[1][p] + a.e[1][p];
            const int32_t e2 = r.e[2][p] + g.e[2][p] + b.e[2][p] + a.e[2][p];
            const int32_t e3 = r.e[3][p] + g.e[3][p] + b.e[3][p] + a.e[3][p];
            sum += std::min(std::min(e0, e1), std::min(e2, e3));
        }
        total += sum;
        if (total >= limit)
            return total;
    }
    return total;
}

int64_t window_error(const Rows* const rows[4], int64_t limit) {
    return window_error(*rows[0], *rows[1], *rows[2], *rows[3], limit);
}

// How a candidate moves one channel of a base colour: by `unit` 8-bit steps (the stored precision),
// then expanded from the stored bits; the alpha of an opaque colour is fixed at 255.
struct ChannelRule {
    int unit;
    bool fixed;
    std::array<uint8_t, 256> expand;
};

// A rule for a channel stored with 8 - log2(unit) bits, expanded by `expand` from the stored value.
template <class Expand> ChannelRule make_rule(int unit, Expand expand) {
    ChannelRule r{unit, false, {}};
    const int shift = unit == 8 ? 3 : unit == 16 ? 4 : 5;
    for (int raw = 0; raw < 256; ++raw)
        r.expand[size_t(raw)] = uint8_t(expand(raw >> shift));
    return r;
}

// [colour: 0 = A, 1 = B][opaque][channel r, g, b, a]
struct Rules {
    ChannelRule rule[2][2][4];
    Rules() {
        const ChannelRule five = make_rule(8, [](int q) { return (q << 3) | (q >> 2); });
        const ChannelRule four = make_rule(16, [](int q) { return (q << 4) | (q & 8) | (q >> 1); });
        const ChannelRule alpha3 = make_rule(32, [](int q) { return (q << 5) | (q << 1); });
        const ChannelRule blue3 = make_rule(32, [](int q) { return (q << 5) | ((q & 6) << 2) | q; });
        const ChannelRule opaque_alpha{256, true, {}};
        // Colour A: opaque 5/5/4 bits, translucent 4/4/3 and 3-bit alpha.
        rule[0][1][0] = five, rule[0][1][1] = five, rule[0][1][2] = four, rule[0][1][3] = opaque_alpha;
        rule[0][0][0] = four, rule[0][0][1] = four, rule[0][0][2] = blue3, rule[0][0][3] = alpha3;
        // Colour B: opaque 5/5/5, translucent 4/4/4 and 3-bit alpha.
        rule[1][1][0] = five, rule[1][1][1] = five, rule[1][1][2] = five, rule[1][1][3] = opaque_alpha;
        rule[1][0][0] = four, rule[1][0][1] = four, rule[1][0][2] = four, rule[1][0][3] = alpha3;
    }
};

const Rules kRules;

// The candidate value of one channel moved `step` units from `start`; -1 when it leaves 0..255.
inline int move_channel(const ChannelRule& r, int start, int step) {
    if (r.fixed)
        return step == 0 ? 255 : -1;
    const int raw = (start & ~(r.unit - 1)) + r.unit * step;
    return raw < 0 || raw > 255 ? -1 : r.expand[size_t(raw)];
}

// A whole candidate colour; false when any channel leaves 0..255 or every step is 0.
inline bool move_color(const ChannelRule* rules, const PVR_RGBA& start, const int step[4], PVR_RGBA* out) {
    if (!step[0] && !step[1] && !step[2] && !step[3])
        return false;
    for (int ch = 0; ch < 4; ++ch) {
        const int v = move_channel(rules[ch], start[ch], step[ch]);
        if (v < 0)
            return false;
        (*out)[ch] = v;
    }
    return true;
}

// Per-channel candidate values for steps -range..range of one channel, with their window rows against a
// fixed other colour computed on first use.
constexpr int kMaxOptions = 2 * 8 + 1; // steps -8..8, the widest joint range

struct ChannelOptions {
    int range = 0;
    int value[kMaxOptions];
    bool ready[kMaxOptions];
    Rows rows[kMaxOptions];

    void reset(const ChannelRule& rule, int start, int r) {
        range = r;
        for (int d = -r; d <= r; ++d) {
            value[d + r] = move_channel(rule, start, d);
            ready[d + r] = false;
        }
    }
    void forget() { std::fill(ready, ready + 2 * range + 1, false); }
};

bool order_holds(const PVR_RGBA& b, const PVR_RGBA& oa, const PVR_RGBA& pa) {
    return b.r > oa.r || b.g > oa.g || b.b > pa.b || b.a > oa.a;
}

// What a pass does to one block.
enum class Pass { Fix, Search, Finish, Refresh };

// Item parameter x that stands for every block of the phase in the item's row.
constexpr unsigned kWholeRow = 0xFFFF;

// A block as the level's cache keeps it: its two words and its colours already widened to 8 bits, which is
// what unpacking costs; the rest of the working record follows from the words.
struct CachedBlock {
    uint32_t modulation_word = 0;
    uint32_t color_word = 0;
    uint8_t a[4] = {}, b[4] = {}; // red, green, blue, alpha

    void store(const PVR_4BPP_BLOCK& block) {
        modulation_word = block.modulation_word;
        color_word = block.color_word;
        for (int c = 0; c < 4; ++c) {
            a[c] = uint8_t(block.color_a[c]);
            b[c] = uint8_t(block.color_b[c]);
        }
    }

    // What pvr_block_decode_4bpp gives for these bytes.
    void load(PVR_4BPP_BLOCK& block) const {
        block.modulation_word = modulation_word;
        block.color_word = color_word;
        block.color_b_bits = color_word >> 16;
        block.color_b_opaque = (color_word >> 31) & 1u;
        block.color_a_bits = color_word & 0xFFFEu;
        block.color_a_opaque = (color_word >> 15) & 1u;
        block.mode = int(color_word & 1u);
        block.color_a = {a[0], a[1], a[2], a[3]};
        block.color_b = {b[0], b[1], b[2], b[3]};
        for (int i = 0; i < 16; ++i)
            block.modulation[i] = uint8_t((modulation_word >> (2 * i)) & 3u);
    }
};

// The unpacked blocks of one level, kept in step with its data.
struct LevelState {
    const uint8_t* reference;
    bool flip;
    int width, height;
    int cols, rows; // block grid
    int filter;
    uint8_t* level;
    uint8_t* decoded;
    std::vector<CachedBlock> blocks; // row by row
    Pass pass = Pass::Fix;
    int phase_col0 = 0, phase_step = 1; // the phase a pooled row item covers

    CachedBlock& at(int bx, int by) { return blocks[size_t(by) * size_t(cols) + size_t(bx)]; }

    void load_nine(int x, int y, PVR_4BPP_BLOCK nine[9]) {
        const int bx = x / 4, by = y / 4;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                at(wrap(bx + dx, cols), wrap(by + dy, rows)).load(nine[(dy + 1) * 3 + dx + 1]);
    }

    // After a step packed the block at (x, y): unpack it again so the kept copy is what the data holds.
    void refresh(int x, int y) {
        PVR_4BPP_BLOCK block;
        pvr_block_decode_4bpp(block_at(level, x, y, width, height), &block);
        at(x / 4, y / 4).store(block);
    }

    void work(int x, int y) {
        PVR_4BPP_BLOCK nine[9];
        switch (pass) {
        case Pass::Fix:
            load_nine(x, y, nine);
            if (pvr_fix_modulation_data(reference, flip, x, y, width, height, nine, decoded, level))
                refresh(x, y);
            break;
        case Pass::Search:
            if (pvr_check_alpha0_block(reference, flip, x, y, width, height, decoded))
                return;
            if (pvr_calc_block_error(reference, flip, x, y, width, height, decoded) <
                pvr_search_threshold(filter))
                return;
            load_nine(x, y, nine);
            if (pvr_base_color_optimize(reference, flip, x, y, width, height, nine, decoded, level, filter))
                refresh(x, y);
            break;
        case Pass::Finish: {
            load_nine(x, y, nine);
            const bool filled = filter >= 1 && pvr_fill_alpha0_block(reference, flip, x, y, width, height,
                                                                     nine, decoded, level);
            if (filled || pvr_fix_modulation_data(reference, flip, x, y, width, height, nine, decoded, level))
                refresh(x, y);
            break;
        }
        case Pass::Refresh:
            load_nine(x, y, nine);
            decode_block_pixels(flip, x, y, width, height, nine, decoded);
            break;
        }
    }
};

// Blocks of one parity phase, or of the whole grid for phase -1. A block's work reads its neighbours'
// colours and writes only its own block, so the blocks of one phase (two blocks apart, on a grid of even
// sides) can run in any order or at once: the bytes are those of a run in row order.
struct PhaseGrid {
    int row0, col0, step;
    explicit PhaseGrid(int phase)
        : row0(phase < 0 ? 0 : kPhaseRow[phase]), col0(phase < 0 ? 0 : kPhaseCol[phase]),
          step(phase < 0 ? 1 : 2) {}
    int count(const LevelState& s) const {
        return ((s.rows - row0 + step - 1) / step) * ((s.cols - col0 + step - 1) / step);
    }
};

void run_phase_here(LevelState& s, int phase) {
    const PhaseGrid g(phase);
    for (int by = g.row0; by < s.rows; by += g.step)
        for (int bx = g.col0; bx < s.cols; bx += g.step)
            s.work(bx * 4, by * 4);
}

// Runs one phase on a worker pool. False when no pool could be made (nothing was done then). While the
// pool works the callback, when given, hears `base` plus the pool's share of the search pass; a non-zero
// answer sets `stopped` and ends the phase once the blocks in hand are done. A job that threw ends the
// phase the same way, and what it threw is raised here.
bool run_phase_pooled(LevelState& s, int phase, pvr_progress_callback callback, void* user_data, int base,
                      bool* stopped) {
    const PhaseGrid g(phase);
    // One item per row of the phase's blocks: a worker then writes whole stretches of image rows and of
    // unpacked blocks, instead of workers taking turns at 16-byte pieces of the same cache lines.
    const int count = (s.rows - g.row0 + g.step - 1) / g.step;
    tag_cmt_work pool;
    if (!cmt_initialize(&pool, std::min(kCmtMaxThreads, count), count))
        return false;
    s.phase_col0 = g.col0;
    s.phase_step = g.step;
    for (int by = g.row0; by < s.rows; by += g.step)
        cmt_add_block_param(&pool, &s, nullptr, kWholeRow | unsigned(by * 4) << 16);
    cmt_start(&pool, mp_mtfunc);
    while (cmt_end_wait(&pool)) {
        if (callback && callback(user_data, base + cmt_get_progress(&pool) * 70 / 400)) {
            *stopped = true;
            break;
        }
    }
    const std::exception_ptr failure = cmt_get_failure(&pool);
    cmt_uninitialize(&pool);
    if (failure)
        std::rethrow_exception(failure);
    return true;
}

// Passes other than the search keep small phases on the calling thread: starting workers costs more
// than the work.
constexpr int kMinPooledBlocks = 256;

void run_pass(LevelState& s, Pass pass, bool* use_pool) {
    s.pass = pass;
    const int phases = pass == Pass::Refresh ? 1 : 4;
    for (int k = 0; k < phases; ++k) {
        const int phase = pass == Pass::Refresh ? -1 : k;
        bool stopped = false;
        if (*use_pool && PhaseGrid(phase).count(s) >= kMinPooledBlocks) {
            if (run_phase_pooled(s, phase, nullptr, nullptr, 0, &stopped))
                continue;
            *use_pool = false;
        }
        run_phase_here(s, phase);
    }
}

} // namespace

bool pvr_base_color_optimize(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                             PVR_4BPP_BLOCK nine[9], uint8_t* decoded, uint8_t* level, int filter) {
    filter = clamp_filter(filter);
    const SearchRanges range = search_ranges(filter);
    Window win;
    build_window(reference, flip, x, y, width, height, nine, &win);

    const PVR_4BPP_BLOCK saved = nine[4];
    const PVR_RGBA oa = saved.color_a, ob = saved.color_b;
    PVR_RGBA pa = oa, pb = ob;
    const ChannelRule* rule_a = kRules.rule[0][saved.color_a_opaque ? 1 : 0];
    const ChannelRule* rule_b = kRules.rule[1][saved.color_b_opaque ? 1 : 0];

    Channel ia[4], ib[4], moved;
    Rows base[4], trial;
    const Rows* rows[4];
    for (int ch = 0; ch < 4; ++ch) {
        interpolate_channel(win, win.base_a[ch], ch, oa[ch], ia[ch]);
        interpolate_channel(win, win.base_b[ch], ch, ob[ch], ib[ch]);
        make_rows(win, ch, ia[ch], ib[ch], base[ch]);
        rows[ch] = &base[ch];
    }
    const int64_t start_error = window_error(rows, kNoLimit);

    // Rows of a channel option on first use, the varying colour being A or B.
    auto option_rows = [&win](ChannelOptions& o, int ch, int i, const Channel& other, bool varying_a) {
        if (!o.ready[i]) {
            Channel v;
            interpolate_channel(win, varying_a ? win.base_a[ch] : win.base_b[ch], ch, o.value[i], v);
            if (varying_a)
                make_rows(win, ch, v, other, o.rows[i]);
            else
                make_rows(win, ch, other, v, o.rows[i]);
            o.ready[i] = true;
        }
        return &o.rows[i];
    };

    // Colour B, one channel at a time, against the original colour A: only that channel's rows change.
    for (int ch = 0; ch < 4; ++ch) {
        int64_t best = start_error;
        for (int d = -range.r1; d <= range.r1; ++d) {
            const int v = d ? move_channel(rule_b[ch], ob[ch], d) : -1;
            if (v < 0)
                continue;
            interpolate_channel(win, win.base_b[ch], ch, v, moved);
            make_rows(win, ch, ia[ch], moved, trial);
            rows[ch] = &trial;
            const int64_t e = window_error(rows, best);
            rows[ch] = &base[ch];
            if (e < best) {
                best = e;
                pb[ch] = v;
            }
        }
    }

    // Colour A, one channel at a time, against the new colour B.
    for (int ch = 0; ch < 4; ++ch) {
        interpolate_channel(win, win.base_b[ch], ch, pb[ch], ib[ch]);
        make_rows(win, ch, ia[ch], ib[ch], base[ch]);
    }
    for (int ch = 0; ch < 4; ++ch) {
        int64_t best = start_error;
        for (int d = -range.r1; d <= range.r1; ++d) {
            if (!order_holds(pb, oa, pa))
                continue;
            const int v = d ? move_channel(rule_a[ch], oa[ch], d) : -1;
            if (v < 0)
                continue;
            interpolate_channel(win, win.base_a[ch], ch, v, moved);
            make_rows(win, ch, moved, ib[ch], trial);
            rows[ch] = &trial;
            const int64_t e = window_error(rows, best);
            rows[ch] = &base[ch];
            if (e < best) {
                best = e;
                pa[ch] = v;
            }
        }
    }

    int64_t best = start_error;
    ChannelOptions opt[4];
    // Joint brightness and alpha shifts. `held_a` follows the colour A the block would hold: the last
    // candidate made, whether it was evaluated or not.
    PVR_RGBA held_a = pa;
    for (int ch = 0; ch < 4; ++ch)
        opt[ch].reset(rule_a[ch], oa[ch], range.r2);
    for (int d1 = -range.r2; d1 <= range.r2; ++d1) {
        for (int a1 = -range.r2; a1 <= range.r2; ++a1) {
            const int step_b[4] = {d1, d1, d1, a1};
            PVR_RGBA cb;
            if (!move_color(rule_b, ob, step_b, &cb))
                continue;
            for (int ch = 0; ch < 4; ++ch) {
                interpolate_channel(win, win.base_b[ch], ch, cb[ch], ib[ch]);
                opt[ch].forget();
            }
            for (int d2 = -range.r2; d2 <= range.r2; ++d2) {
                for (int a2 = -range.r2; a2 <= range.r2; ++a2) {
                    const int i = d2 + range.r2, j = a2 + range.r2;
                    if ((!d2 && !a2) || opt[0].value[i] < 0 || opt[1].value[i] < 0 || opt[2].value[i] < 0 ||
                        opt[3].value[j] < 0)
                        continue;
                    held_a = {opt[0].value[i], opt[1].value[i], opt[2].value[i], opt[3].value[j]};
                    if (!order_holds(ob, oa, pa))
                        continue;
                    const Rows* r[4] = {
                        option_rows(opt[0], 0, i, ib[0], true), option_rows(opt[1], 1, i, ib[1], true),
                        option_rows(opt[2], 2, i, ib[2], true), option_rows(opt[3], 3, j, ib[3], true)};
                    const int64_t e = window_error(r, best);
                    if (e < best) {
                        best = e;
                        pb = cb;
                        pa = held_a;
                    }
                }
            }
        }
    }

    // Colour B alone, every channel free, against the colour A the block holds now.
    for (int ch = 0; ch < 4; ++ch) {
        interpolate_channel(win, win.base_a[ch], ch, held_a[ch], ia[ch]);
        opt[ch].reset(rule_b[ch], ob[ch], range.r3);
    }
    // Every step set of -r3..r3 per channel (red outermost), the all-zero set excepted.
    const int span = 2 * range.r3 + 1;
    auto for_each_step_set = [&](auto&& visit) {
        for (int i0 = 0; i0 < span; ++i0)
            for (int i1 = 0; i1 < span; ++i1)
                for (int i2 = 0; i2 < span; ++i2)
                    for (int i3 = 0; i3 < span; ++i3) {
                        const int idx[4] = {i0, i1, i2, i3};
                        if (i0 == range.r3 && i1 == range.r3 && i2 == range.r3 && i3 == range.r3)
                            continue;
                        visit(idx);
                    }
    };
    auto options_exist = [&opt](const int idx[4]) {
        return opt[0].value[idx[0]] >= 0 && opt[1].value[idx[1]] >= 0 && opt[2].value[idx[2]] >= 0 &&
               opt[3].value[idx[3]] >= 0;
    };
    auto options_color = [&opt](const int idx[4]) {
        return PVR_RGBA{opt[0].value[idx[0]], opt[1].value[idx[1]], opt[2].value[idx[2]],
                        opt[3].value[idx[3]]};
    };
    for_each_step_set([&](const int idx[4]) {
        if (!options_exist(idx))
            return;
        const Rows* r[4];
        for (int ch = 0; ch < 4; ++ch)
            r[ch] = option_rows(opt[ch], ch, idx[ch], ia[ch], false);
        const int64_t e = window_error(r, best);
        if (e < best) {
            best = e;
            pb = options_color(idx);
        }
    });

    // Colour A alone, against the best colour B.
    for (int ch = 0; ch < 4; ++ch) {
        interpolate_channel(win, win.base_b[ch], ch, pb[ch], ib[ch]);
        opt[ch].reset(rule_a[ch], oa[ch], range.r3);
    }
    for_each_step_set([&](const int idx[4]) {
        if (!order_holds(pb, oa, pa) || !options_exist(idx))
            return;
        const Rows* r[4];
        for (int ch = 0; ch < 4; ++ch)
            r[ch] = option_rows(opt[ch], ch, idx[ch], ib[ch], true);
        const int64_t e = window_error(r, best);
        if (e < best) {
            best = e;
            pa = options_color(idx);
        }
    });

    // The finest level also tries every small joint move of both colours.
    if (filter == 5) {
        for (int ch = 0; ch < 4; ++ch)
            opt[ch].reset(rule_a[ch], oa[ch], 1);
        for (int i = 0; i < 81; ++i) {
            const int step_b[4] = {i / 27 - 1, i / 9 % 3 - 1, i / 3 % 3 - 1, i % 3 - 1};
            PVR_RGBA cb;
            if (!move_color(rule_b, ob, step_b, &cb))
                continue;
            for (int ch = 0; ch < 4; ++ch) {
                interpolate_channel(win, win.base_b[ch], ch, cb[ch], ib[ch]);
                opt[ch].forget();
            }
            for (int j = 0; j < 81; ++j) {
                const int idx[4] = {j / 27, j / 9 % 3, j / 3 % 3, j % 3};
                if (j == 40 || !options_exist(idx) || !order_holds(ob, oa, pa))
                    continue;
                const Rows* r[4];
                for (int ch = 0; ch < 4; ++ch)
                    r[ch] = option_rows(opt[ch], ch, idx[ch], ib[ch], true);
                const int64_t e = window_error(r, best);
                if (e < best) {
                    best = e;
                    pb = cb;
                    pa = options_color(idx);
                }
            }
        }
    }

    PVR_4BPP_BLOCK& mid = nine[4];
    mid = saved;
    bool changed = false;
    if (!(pa == oa && pb == ob)) {
        mid.color_a = pa;
        mid.color_b = pb;
        pvr_block_encode_4bpp(block_at(level, x, y, width, height), &mid);
        changed = true;
    }
    changed |= pvr_fix_modulation_data(reference, flip, x, y, width, height, nine, decoded, level);
    return changed;
}

int mp_mtfunc(tag_cmt_work* pool, int /*worker*/, int item) {
    auto* state = static_cast<LevelState*>(cmt_func_get_src_buf(pool, item));
    if (!state)
        return 0;
    const unsigned param = cmt_func_get_param(pool, item);
    const int y = int(param >> 16);
    if ((param & 0xFFFFu) != kWholeRow) {
        state->work(int(param & 0xFFFFu), y);
        return 1;
    }
    for (int bx = state->phase_col0; bx < state->cols; bx += state->phase_step)
        state->work(bx * 4, y);
    return 1;
}

namespace {

int optimize_levels(const uint8_t* reference, int width, int height, uint8_t* file, size_t file_size,
                    uint8_t* decoded, int levels, int filter, pvr_progress_callback callback,
                    void* user_data) {
    OptimizerTarget target;
    if (!optimizer_target(reference, width, height, file, file_size, decoded, &target))
        return 0;
    size_t offset = target.data_offset;
    LevelState s{reference, target.flip, width, height, 0, 0, clamp_filter(filter), nullptr, decoded, {}};
    bool use_pool = cmt_get_num_procs() > 1;
    for (int lv = 0; lv < (levels < 1 ? 1 : levels); ++lv) {
        const LevelGeometry g = level_geometry(s.width, s.height);
        if (g.data_bytes > file_size - offset)
            return 0;
        if (s.width < 2 || s.height < 2 || (s.width & 1) || (s.height & 1))
            return 1;
        s.level = file + offset;
        s.cols = g.padded_w / 4;
        s.rows = g.padded_h / 4;
        s.blocks.resize(size_t(s.cols) * size_t(s.rows));
        for (int by = 0; by < s.rows; ++by)
            for (int bx = 0; bx < s.cols; ++bx)
                s.refresh(bx * 4, by * 4);

        run_pass(s, Pass::Fix, &use_pool);

        s.pass = Pass::Search;
        bool stopped = false;
        for (int phase = 0; phase < 4 && !stopped; ++phase) {
            if (use_pool && run_phase_pooled(s, phase, callback, user_data, phase_progress(phase), &stopped))
                continue;
            use_pool = false;
            run_phase_here(s, phase);
            stopped = callback && callback(user_data, phase_progress(phase));
        }

        run_pass(s, Pass::Finish, &use_pool);
        run_pass(s, Pass::Refresh, &use_pool);

        const size_t level_bytes = size_t(s.width) * size_t(s.height) * 4;
        s.reference += level_bytes;
        s.decoded += level_bytes;
        offset += g.data_bytes;
        s.width /= 2;
        s.height /= 2;
    }
    return 1;
}

} // namespace

int pvrtc_bin_optimizer(const uint8_t* reference, int width, int height, uint8_t* file, size_t file_size,
                        uint8_t* decoded, int levels, int filter, pvr_progress_callback callback,
                        void* user_data) {
    try {
        return optimize_levels(reference, width, height, file, file_size, decoded, levels, filter, callback,
                               user_data);
    } catch (const std::bad_alloc&) {
        return kOptimizerShortOfMemory;
    } catch (...) {
        return 0;
    }
}

} // namespace pvrtexture
