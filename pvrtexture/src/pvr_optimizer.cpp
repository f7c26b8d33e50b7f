// The block optimiser's passes and its base-colour search, arranged for speed: the 8 x 8 window around a
// block is gathered once per search into flat arrays, a candidate colour's bilinear contribution is
// computed once and reused across the candidates of the other colour, window errors stop as soon as a
// partial sum reaches the best error so far, and unpacked blocks are kept per level instead of being
// unpacked nine times per use. Every decision is the one the plain formulation makes: the window error
// is a sum of integers (exact in any order), and a candidate wins only when strictly better.
#include "pvr_block_internal.h"

#include "pvrtexture/cmt_pool.h"

#include <algorithm>
#include <array>
#include <cstdint>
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

// One base colour interpolated over the window.
struct alignas(64) Interp {
    int32_t v[4][kWindowPixels];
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

void interpolate(const Window& win, const int32_t (&base)[4][kWindowPixels], const PVR_RGBA& color,
                 Interp* out) {
    for (int c = 0; c < 3; ++c) {
        const int32_t v = color[c] & 0xF8;
        for (int p = 0; p < kWindowPixels; ++p)
            out->v[c][p] = (((base[c][p] + win.weight[p] * v) >> 4) * 33) >> 5;
    }
    const int32_t alpha = color.a;
    for (int p = 0; p < kWindowPixels; ++p)
        out->v[3][p] = (base[3][p] + win.weight[p] * alpha) >> 4;
}

inline int32_t sq(int32_t v) {
    return v * v;
}

// Sum over the window of the best modulation value's error; stops once the sum reaches `limit`.
int64_t window_error(const Window& win, const Interp& ia, const Interp& ib, int64_t limit) {
    int64_t total = 0;
    for (int start = 0; start < kWindowPixels; start += kChunk) {
        int32_t sum = 0;
        for (int p = start; p < start + kChunk; ++p) {
            const int32_t k = win.mix[p], k2 = 8 - k;
            int32_t e0 = 0, e1 = 0, e2 = 0, e3 = 0;
            for (int c = 0; c < 4; ++c) {
                const int32_t a = ia.v[c][p], b = ib.v[c][p], r = win.ref[c][p];
                const int32_t m1 = (k * a + k2 * b) >> 3;
                int32_t m2 = (k2 * a + k * b) >> 3;
                if (c == 3)
                    m2 &= win.alpha2[p];
                const int32_t f = c == 3 ? 2 : 1;
                e0 += f * sq(a - r);
                e1 += f * sq(m1 - r);
                e2 += f * sq(m2 - r);
                e3 += f * sq(b - r);
            }
            sum += std::min(std::min(e0, e1), std::min(e2, e3));
        }
        total += sum;
        if (total >= limit)
            return total;
    }
    return total;
}

bool order_holds(const PVR_RGBA& b, const PVR_RGBA& oa, const PVR_RGBA& pa) {
    return b.r > oa.r || b.g > oa.g || b.b > pa.b || b.a > oa.a;
}

// The unpacked blocks of one level, kept in step with its data.
struct LevelState {
    const uint8_t* reference;
    bool flip;
    int width, height;
    int cols, rows; // block grid
    int filter;
    uint8_t* level;
    uint8_t* decoded;
    std::vector<PVR_4BPP_BLOCK> blocks; // row by row

    PVR_4BPP_BLOCK& at(int bx, int by) { return blocks[size_t(by) * size_t(cols) + size_t(bx)]; }

    void load_nine(int x, int y, PVR_4BPP_BLOCK nine[9]) {
        const int bx = x / 4, by = y / 4;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                nine[(dy + 1) * 3 + dx + 1] = at(wrap(bx + dx, cols), wrap(by + dy, rows));
    }

    // After a step packed the block at (x, y): unpack it again so the kept copy is what the data holds.
    void refresh(int x, int y) {
        pvr_block_decode_4bpp(block_at(level, x, y, width, height), &at(x / 4, y / 4));
    }

    void search_block(int x, int y) {
        if (pvr_check_alpha0_block(reference, flip, x, y, width, height, decoded))
            return;
        if (pvr_calc_block_error(reference, flip, x, y, width, height, decoded) <
            pvr_search_threshold(filter))
            return;
        PVR_4BPP_BLOCK nine[9];
        load_nine(x, y, nine);
        if (pvr_base_color_optimize(reference, flip, x, y, width, height, nine, decoded, level, filter))
            refresh(x, y);
    }
};

int blocks_in_phase(const LevelState& s, int phase) {
    return ((s.rows - kPhaseRow[phase] + 1) / 2) * ((s.cols - kPhaseCol[phase] + 1) / 2);
}

void run_phase_here(LevelState& s, int phase) {
    for (int by = kPhaseRow[phase]; by < s.rows; by += 2)
        for (int bx = kPhaseCol[phase]; bx < s.cols; bx += 2)
            s.search_block(bx * 4, by * 4);
}

// Runs one phase on a worker pool. False when no pool could be made (nothing was done then); sets
// `stopped` when the callback asked to stop while the pool worked.
bool run_phase_pooled(LevelState& s, int phase, pvr_progress_callback callback, void* user_data,
                      bool* stopped) {
    const int count = blocks_in_phase(s, phase);
    tag_cmt_work pool;
    if (!cmt_initialize(&pool, std::min(kCmtMaxThreads, count), count))
        return false;
    for (int by = kPhaseRow[phase]; by < s.rows; by += 2)
        for (int bx = kPhaseCol[phase]; bx < s.cols; bx += 2)
            cmt_add_block_param(&pool, &s, nullptr, unsigned(bx * 4) | unsigned(by * 4) << 16);
    cmt_start(&pool, mp_mtfunc);
    while (cmt_end_wait(&pool)) {
        if (callback && callback(user_data, phase_progress(phase) + cmt_get_progress(&pool) * 70 / 400)) {
            *stopped = true;
            break;
        }
    }
    cmt_uninitialize(&pool);
    return true;
}

} // namespace

bool pvr_base_color_optimize(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                             PVR_4BPP_BLOCK nine[9], uint8_t* decoded, uint8_t* level, int filter) {
    filter = clamp_filter(filter);
    const SearchRanges range = search_ranges(filter);
    Window win;
    build_window(reference, flip, x, y, width, height, nine, &win);

    const PVR_4BPP_BLOCK saved = nine[4];
    PVR_4BPP_BLOCK cand = saved; // candidates are made here; only its colours change
    const PVR_RGBA oa = saved.color_a, ob = saved.color_b;
    PVR_RGBA pa = oa, pb = ob;
    Interp ia, ib, fixed;
    interpolate(win, win.base_a, oa, &ia);
    interpolate(win, win.base_b, ob, &ib);
    const int64_t start_error = window_error(win, ia, ib, kNoLimit);

    // Colour B, one channel at a time, against the original colour A (still in `ia`).
    for (int ch = 0; ch < 4; ++ch) {
        int64_t best = start_error;
        for (int d = -range.r1; d <= range.r1; ++d) {
            int step[4] = {0, 0, 0, 0};
            step[ch] = d;
            if (!pvr_set_base1_color(&ob, &cand, step[0], step[1], step[2], step[3]))
                continue;
            interpolate(win, win.base_b, cand.color_b, &ib);
            const int64_t e = window_error(win, ia, ib, best);
            if (e < best) {
                best = e;
                pb[ch] = cand.color_b[ch];
            }
        }
    }

    // Colour A, one channel at a time, against the new colour B.
    interpolate(win, win.base_b, pb, &fixed);
    for (int ch = 0; ch < 4; ++ch) {
        int64_t best = start_error;
        for (int d = -range.r1; d <= range.r1; ++d) {
            if (!order_holds(pb, oa, pa))
                continue;
            int step[4] = {0, 0, 0, 0};
            step[ch] = d;
            if (!pvr_set_base2_color(&oa, &cand, step[0], step[1], step[2], step[3]))
                continue;
            interpolate(win, win.base_a, cand.color_a, &ia);
            const int64_t e = window_error(win, ia, fixed, best);
            if (e < best) {
                best = e;
                pa[ch] = cand.color_a[ch];
            }
        }
    }

    int64_t best = start_error;
    // Joint brightness and alpha shifts. `held_a` follows the colour A the block would hold: the last
    // candidate made, whether it was evaluated or not.
    PVR_RGBA held_a = pa;
    for (int d1 = -range.r2; d1 <= range.r2; ++d1) {
        for (int a1 = -range.r2; a1 <= range.r2; ++a1) {
            if (!pvr_set_base1_color(&ob, &cand, d1, d1, d1, a1))
                continue;
            interpolate(win, win.base_b, cand.color_b, &ib);
            for (int d2 = -range.r2; d2 <= range.r2; ++d2) {
                for (int a2 = -range.r2; a2 <= range.r2; ++a2) {
                    if (!pvr_set_base2_color(&oa, &cand, d2, d2, d2, a2))
                        continue;
                    held_a = cand.color_a;
                    if (!order_holds(ob, oa, pa))
                        continue;
                    interpolate(win, win.base_a, cand.color_a, &ia);
                    const int64_t e = window_error(win, ia, ib, best);
                    if (e < best) {
                        best = e;
                        pb = cand.color_b;
                        pa = cand.color_a;
                    }
                }
            }
        }
    }

    // Colour B alone, every channel free, against the colour A the block holds now.
    interpolate(win, win.base_a, held_a, &fixed);
    for (int dr = -range.r3; dr <= range.r3; ++dr)
        for (int dg = -range.r3; dg <= range.r3; ++dg)
            for (int db = -range.r3; db <= range.r3; ++db)
                for (int da = -range.r3; da <= range.r3; ++da) {
                    if (!pvr_set_base1_color(&ob, &cand, dr, dg, db, da))
                        continue;
                    interpolate(win, win.base_b, cand.color_b, &ib);
                    const int64_t e = window_error(win, fixed, ib, best);
                    if (e < best) {
                        best = e;
                        pb = cand.color_b;
                    }
                }

    // Colour A alone, against the best colour B.
    interpolate(win, win.base_b, pb, &fixed);
    for (int dr = -range.r3; dr <= range.r3; ++dr)
        for (int dg = -range.r3; dg <= range.r3; ++dg)
            for (int db = -range.r3; db <= range.r3; ++db)
                for (int da = -range.r3; da <= range.r3; ++da) {
                    if (!order_holds(pb, oa, pa))
                        continue;
                    if (!pvr_set_base2_color(&oa, &cand, dr, dg, db, da))
                        continue;
                    interpolate(win, win.base_a, cand.color_a, &ia);
                    const int64_t e = window_error(win, ia, fixed, best);
                    if (e < best) {
                        best = e;
                        pa = cand.color_a;
                    }
                }

    if (filter == 5) {
        for (int i = 0; i < 81; ++i) {
            if (!pvr_set_base1_color(&ob, &cand, i / 27 - 1, i / 9 % 3 - 1, i / 3 % 3 - 1, i % 3 - 1))
                continue;
            interpolate(win, win.base_b, cand.color_b, &ib);
            for (int j = 0; j < 81; ++j) {
                if (!pvr_set_base2_color(&oa, &cand, j / 27 - 1, j / 9 % 3 - 1, j / 3 % 3 - 1, j % 3 - 1))
                    continue;
                if (!order_holds(ob, oa, pa))
                    continue;
                interpolate(win, win.base_a, cand.color_a, &ia);
                const int64_t e = window_error(win, ia, ib, best);
                if (e < best) {
                    best = e;
                    pb = cand.color_b;
                    pa = cand.color_a;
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
    state->search_block(int(param & 0xFFFFu), int(param >> 16));
    return 1;
}

int pvrtc_bin_optimizer(const uint8_t* reference, int width, int height, uint8_t* file, size_t file_size,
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
        try {
            s.blocks.resize(size_t(s.cols) * size_t(s.rows));
        } catch (const std::bad_alloc&) {
            return 0;
        }
        for (int by = 0; by < s.rows; ++by)
            for (int bx = 0; bx < s.cols; ++bx)
                s.refresh(bx * 4, by * 4);

        PVR_4BPP_BLOCK nine[9];
        for (int y = 0; y < g.padded_h; y += 4)
            for (int x = 0; x < g.padded_w; x += 4) {
                s.load_nine(x, y, nine);
                if (pvr_fix_modulation_data(s.reference, s.flip, x, y, s.width, s.height, nine, s.decoded,
                                            s.level))
                    s.refresh(x, y);
            }

        bool stopped = false;
        for (int phase = 0; phase < 4 && !stopped; ++phase) {
            if (use_pool && run_phase_pooled(s, phase, callback, user_data, &stopped))
                continue;
            use_pool = false;
            run_phase_here(s, phase);
            stopped = callback && callback(user_data, phase_progress(phase));
        }

        for (int y = 0; y < g.padded_h; y += 4)
            for (int x = 0; x < g.padded_w; x += 4) {
                s.load_nine(x, y, nine);
                const bool filled =
                    s.filter >= 1 && pvr_fill_alpha0_block(s.reference, s.flip, x, y, s.width, s.height, nine,
                                                           s.decoded, s.level);
                if (filled || pvr_fix_modulation_data(s.reference, s.flip, x, y, s.width, s.height, nine,
                                                      s.decoded, s.level))
                    s.refresh(x, y);
            }

        for (int y = 0; y < g.padded_h; y += 4)
            for (int x = 0; x < g.padded_w; x += 4) {
                s.load_nine(x, y, nine);
                decode_block_pixels(s.flip, x, y, s.width, s.height, nine, s.decoded);
            }

        const size_t level_bytes = size_t(s.width) * size_t(s.height) * 4;
        s.reference += level_bytes;
        s.decoded += level_bytes;
        offset += g.data_bytes;
        s.width /= 2;
        s.height /= 2;
    }
    return 1;
}

} // namespace pvrtexture
