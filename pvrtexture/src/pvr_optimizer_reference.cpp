/*
 * Improves an encoded PVRTC 4bpp texture block by block, searching for better pairs of base
 * colours. pvr_base_color_optimize works on the centre block of a 3x3 neighbourhood. It tries
 * offsets to colour B and colour A, first per channel, then jointly, then with every channel free,
 * and scores each candidate with pvr_calc_newcolor_diff over the whole neighbourhood. Only a
 * winning pair is re-encoded into the level, and the modulation is refitted afterwards.
 * pvrtc_bin_optimizer runs over each MIP level of a file image in memory: a modulation pass, four
 * phases of block searches, a fill-or-refit pass, then a refresh of the decoded image. The
 * reference, decoded and level pointers move forward together from one level to the next.
 */
#include "pvr_optimizer_reference.h"

#include "pvr_block_internal.h"

namespace pvrtexture::reference {

namespace {

// Order test for colour A candidates: colour B must stay above colour A in at least one channel.
bool order_holds(const PVR_RGBA& b, const PVR_RGBA& oa, const PVR_RGBA& pa) {
    // True as soon as one channel qualifies. Red, green and alpha of B are compared with the
    // original colour A, and blue with the candidate pa.
    return b.r > oa.r || b.g > oa.g || b.b > pa.b || b.a > oa.a;
}

} // namespace

// Returns true when the base colours changed or the modulation refit reports a change. nine[4] is
// the block being optimised, and the other eight blocks only feed the error measure.
bool pvr_base_color_optimize(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                             PVR_4BPP_BLOCK nine[9], uint8_t* decoded, uint8_t* level, int filter) {
    filter = clamp_filter(filter);
    PVR_4BPP_BLOCK& mid = nine[4];
    // The original block is kept so that it can be restored at the end. Without that, whatever
    // candidate the searches last left in mid would be encoded.
    const PVR_4BPP_BLOCK saved = mid;
    // oa and ob are the bases every offset is applied to; pa and pb hold the best colours found so
    // far.
    const PVR_RGBA oa = saved.color_a, ob = saved.color_b;
    PVR_RGBA pa = oa, pb = ob;
    // The per-channel stages and the joint stage each compare against this error of the unchanged
    // block.
    const double start_error = pvr_calc_newcolor_diff(reference, flip, x, y, width, height, nine);
    const SearchRanges range = search_ranges(filter);
    // Every candidate is scored over the whole 3x3 neighbourhood, not over the centre block alone.
    auto error = [&] { return pvr_calc_newcolor_diff(reference, flip, x, y, width, height, nine); };

    // Colour B, one channel at a time.
    for (int ch = 0; ch < 4; ++ch) {
        // Each channel is searched with the other channels back at ob, and the winners are only
        // combined after the loop. The combined colour B is never scored as a whole in this stage.
        double best = start_error;
        for (int d = -range.r1; d <= range.r1; ++d) {
            int step[4] = {0, 0, 0, 0};
            // Only channel ch moves. For example, ch 2 and d -1 give the step {0, 0, -1, 0}.
            step[ch] = d;
            // An offset the set call refuses is skipped without being scored.
            if (!pvr_set_base1_color(&ob, &mid, step[0], step[1], step[2], step[3]))
                continue;
            const double e = error();
            if (e < best) {
                best = e;
                // Only this channel of pb takes the winning value.
                pb[ch] = mid.color_b[ch];
            }
        }
    }
    // The combined colour B goes into mid before the colour A stage, so that A candidates are
    // scored against it.
    mid.color_b = pb;

    // Colour A, one channel at a time, while colour B stays above it somewhere.
    for (int ch = 0; ch < 4; ++ch) {
        double best = start_error;
        for (int d = -range.r1; d <= range.r1; ++d) {
            // A candidate is skipped unless the order test passes.
            if (!order_holds(pb, oa, pa))
                continue;
            int step[4] = {0, 0, 0, 0};
            step[ch] = d;
            if (!pvr_set_base2_color(&oa, &mid, step[0], step[1], step[2], step[3]))
                continue;
            const double e = error();
            if (e < best) {
                best = e;
                pa[ch] = mid.color_a[ch];
            }
        }
    }
    // The combined colour A is stored the same way.
    mid.color_a = pa;

    // The joint stage must beat the error of the unchanged block. If no candidate does, the
    // per-channel results in pa and pb stand.
    double best = start_error;
    // Both colours shifted in brightness and alpha together.
    for (int d1 = -range.r2; d1 <= range.r2; ++d1) {
        for (int a1 = -range.r2; a1 <= range.r2; ++a1) {
            // B is set in the outer loops, so a refused B skips all of its A candidates.
            if (!pvr_set_base1_color(&ob, &mid, d1, d1, d1, a1))
                continue;
            for (int d2 = -range.r2; d2 <= range.r2; ++d2) {
                for (int a2 = -range.r2; a2 <= range.r2; ++a2) {
                    if (!pvr_set_base2_color(&oa, &mid, d2, d2, d2, a2))
                        continue;
                    // Pairs that fail the order test are not scored.
                    if (!order_holds(ob, oa, pa))
                        continue;
                    const double e = error();
                    if (e < best) {
                        best = e;
                        // Both colours are taken from the winning pair.
                        pb = mid.color_b;
                        pa = mid.color_a;
                    }
                }
            }
        }
    }

    // Colour B alone, every channel free; colour A stays as the last joint candidate left it.
    for (int dr = -range.r3; dr <= range.r3; ++dr)
        for (int dg = -range.r3; dg <= range.r3; ++dg)
            for (int db = -range.r3; db <= range.r3; ++db)
                for (int da = -range.r3; da <= range.r3; ++da) {
                    // With range r3 there are (2*r3+1)^4 offsets; r3 = 1 gives 81. Colour B is
                    // scored alone, against the best error of the joint stage.
                    if (!pvr_set_base1_color(&ob, &mid, dr, dg, db, da))
                        continue;
                    const double e = error();
                    if (e < best) {
                        best = e;
                        pb = mid.color_b;
                    }
                }
    // The winning B is kept in mid while colour A is searched.
    mid.color_b = pb;

    // Colour A alone.
    for (int dr = -range.r3; dr <= range.r3; ++dr)
        for (int dg = -range.r3; dg <= range.r3; ++dg)
            for (int db = -range.r3; db <= range.r3; ++db)
                for (int da = -range.r3; da <= range.r3; ++da) {
                    // A candidate is skipped unless the order test passes, as in the per-channel
                    // stage.
                    if (!order_holds(pb, oa, pa))
                        continue;
                    // A refused colour A offset is skipped.
                    if (!pvr_set_base2_color(&oa, &mid, dr, dg, db, da))
                        continue;
                    const double e = error();
                    if (e < best) {
                        best = e;
                        pa = mid.color_a;
                    }
                }
    // The winning A is kept in mid, for the scoring at filter 5.
    mid.color_a = pa;

    // The finest level also tries every small joint move.
    if (filter == 5) {
        // i is read as four base-3 digits, each minus 1, giving offsets from -1 to 1. For example,
        // i = 50 gives digits 1, 2, 1, 2 and so the offset (0, 1, 0, 1). With j the same way, 6561
        // pairs are tried.
        for (int i = 0; i < 81; ++i) {
            const int br = i / 27 - 1, bg = i / 9 % 3 - 1, bb = i / 3 % 3 - 1, ba = i % 3 - 1;
            if (!pvr_set_base1_color(&ob, &mid, br, bg, bb, ba))
                continue;
            for (int j = 0; j < 81; ++j) {
                const int ar = j / 27 - 1, ag = j / 9 % 3 - 1, ab = j / 3 % 3 - 1, aa = j % 3 - 1;
                if (!pvr_set_base2_color(&oa, &mid, ar, ag, ab, aa))
                    continue;
                if (!order_holds(ob, oa, pa))
                    continue;
                const double e = error();
                if (e < best) {
                    best = e;
                    pb = mid.color_b;
                    pa = mid.color_a;
                }
            }
        }
    }

    // mid goes back to the original block, so only the two base colours can differ from it.
    mid = saved;
    bool changed = false;
    // The level bytes are rewritten only when a colour really changed.
    if (!(pa == oa && pb == ob)) {
        mid.color_a = pa;
        mid.color_b = pb;
        pvr_block_encode_4bpp(block_at(level, x, y, width, height), &mid);
        changed = true;
    }
    // The modulation refit runs in both cases, and its own result also counts as a change.
    changed |= pvr_fix_modulation_data(reference, flip, x, y, width, height, nine, decoded, level);
    return changed;
}

// Returns 0 when the target cannot be set up, or when a level's data runs past the end of the
// file. Otherwise it returns 1, and that also covers stopping early at a small or odd level.
int pvrtc_bin_optimizer(const uint8_t* reference, int width, int height, uint8_t* file, size_t file_size,
                        uint8_t* decoded, int levels, int filter, pvr_progress_callback callback,
                        void* user_data) {
    OptimizerTarget target;
    if (!optimizer_target(reference, width, height, file, file_size, decoded, &target))
        return 0;
    filter = clamp_filter(filter);
    const bool flip = target.flip;
    size_t offset = target.data_offset;
    const uint8_t* ref = reference;
    uint8_t* dec = decoded;
    int w = width, h = height;
    // A levels value below 1 is treated as 1.
    for (int lv = 0; lv < (levels < 1 ? 1 : levels); ++lv) {
        const LevelGeometry g = level_geometry(w, h);
        // This is written as a subtraction and cannot wrap. Each level is checked here before
        // offset grows, so offset never exceeds file_size.
        if (g.data_bytes > file_size - offset)
            return 0;
        // Levels already processed stand, and this level and the ones after it are left as they
        // are.
        if (w < 2 || h < 2 || (w & 1) || (h & 1))
            return 1;
        uint8_t* level = file + offset;
        PVR_4BPP_BLOCK nine[9];

        // First pass: the modulation of every 4x4 block is refitted before any base colour moves.
        for (int y = 0; y < g.padded_h; y += 4)
            for (int x = 0; x < g.padded_w; x += 4) {
                pvr_load_decode_9block(level, x, y, w, h, nine);
                pvr_fix_modulation_data(ref, flip, x, y, w, h, nine, dec, level);
            }

        // Each phase steps 8 pixels in each direction. That visits every second block, so no two
        // blocks of one phase are next to each other.
        for (int phase = 0; phase < 4; ++phase) {
            for (int y = kPhaseRow[phase] * 4; y < g.padded_h; y += 8)
                for (int x = kPhaseCol[phase] * 4; x < g.padded_w; x += 8) {
                    // Blocks that the alpha-0 check picks out are not searched.
                    if (pvr_check_alpha0_block(ref, flip, x, y, w, h, dec))
                        continue;
                    pvr_load_decode_9block(level, x, y, w, h, nine);
                    // Only blocks whose error reaches the threshold of this filter are searched.
                    if (pvr_calc_block_error(ref, flip, x, y, w, h, dec) >= pvr_search_threshold(filter))
                        reference::pvr_base_color_optimize(ref, flip, x, y, w, h, nine, dec, level, filter);
                }
            // A non-zero answer ends only the remaining phases of this level. The last passes and
            // the later levels still run.
            if (callback && callback(user_data, phase_progress(phase)))
                break;
        }

        // With filter 1 or more the alpha-0 fill is tried first, and the modulation is refitted
        // only when the fill returns false. Filter 0 always refits.
        for (int y = 0; y < g.padded_h; y += 4)
            for (int x = 0; x < g.padded_w; x += 4) {
                pvr_load_decode_9block(level, x, y, w, h, nine);
                if (filter < 1 || !pvr_fill_alpha0_block(ref, flip, x, y, w, h, nine, dec, level))
                    pvr_fix_modulation_data(ref, flip, x, y, w, h, nine, dec, level);
            }

        // The decoded image is rebuilt from the final level bytes, ready for the next step.
        for (int y = 0; y < g.padded_h; y += 4)
            for (int x = 0; x < g.padded_w; x += 4)
                pvr_update_decoded_block(flip, x, y, w, h, dec, level);

        // Each pixel takes 4 bytes, so a 64x32 level moves both pointers by 8192 bytes. The next
        // level is then 32x16.
        ref += size_t(w) * size_t(h) * 4;
        dec += size_t(w) * size_t(h) * 4;
        offset += g.data_bytes;
        w /= 2;
        h /= 2;
    }
    return 1;
}

} // namespace pvrtexture::reference
