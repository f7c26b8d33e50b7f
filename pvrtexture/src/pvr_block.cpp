// The PVRTC 4 bpp block model of the optimiser and the per-block steps built on it.
#include "pvr_block_internal.h"

#include <algorithm>
#include <iterator>

namespace pvrtexture {

namespace {

using texkit::kPvrtcColourA;
using texkit::kPvrtcColourB;
using texkit::PvrtcColourCodes;

// A stored colour's channels widened to 8 bits.
PVR_RGBA expand(const PvrtcColourCodes& codes, int colour) {
    PVR_RGBA out;
    for (int c = 0; c < 4; ++c)
        out[c] = texkit::pvrtc_expand8(texkit::pvrtc_field(colour, codes.opaque, c), codes.code[c]);
    return out;
}

// The colour's bits in the colour word, each channel keeping the top bits of its 8-bit value.
uint32_t pack(const PVR_RGBA& value, bool opaque, int colour) {
    PvrtcColourCodes codes;
    codes.opaque = opaque;
    for (int c = 0; c < 4; ++c)
        codes.code[c] = texkit::pvrtc_truncate8(texkit::pvrtc_field(colour, opaque, c), value[c]);
    return texkit::pvrtc_colour_bits(codes, colour);
}

// The 8-bit channels that a stored colour of `opaque` format shows for `value`.
PVR_RGBA stored(const PVR_RGBA& value, bool opaque, int colour) {
    // Packing and widening again yields what the decoder shows for the candidate, so the model
    // holds the rounded colour rather than the raw one.
    return expand(texkit::pvrtc_colour_codes(pack(value, opaque, colour), colour), colour);
}

// Candidate colour from `start` moved by `step` units of each channel's stored precision. `unit` is the
// 8-bit size of one stored step per channel (8, 16 or 32), 256 for the fixed alpha of opaque colours.
bool make_candidate(const PVR_RGBA& start, const int unit[4], const int step[4], PVR_RGBA* out) {
    // An all-zero step would only reproduce the start colour, so it returns false, just as an
    // out-of-range candidate does.
    if (!step[0] && !step[1] && !step[2] && !step[3])
        return false;
    PVR_RGBA raw;
    for (int c = 0; c < 4; ++c) {
        // The start is first snapped to its stored step. With unit 16, a start of 91 becomes 80;
        // step 2 then gives 112, while step -6 gives -16 and is refused. With unit 256 only step 0
        // stays in range (255), so an opaque alpha cannot move.
        raw[c] = unit[c] == 256 ? 255 + 256 * step[c] : (start[c] & (256 - unit[c])) + unit[c] * step[c];
        if (raw[c] < 0 || raw[c] > 255)
            return false;
    }
    *out = raw;
    return true;
}

} // namespace

int pvr_padded_side(int side) {
    // Rounds a side up to whole 4-pixel blocks with a floor of 8: 5 gives 8, 13 gives 16, and 2
    // gives 4, raised to 8.
    return std::max(8, (side + 3) & ~3);
}

int pvr_calc_swizzle(int width, int height, int x, int y) {
    const unsigned cols = unsigned(pvr_padded_side(width)) / 4, rows = unsigned(pvr_padded_side(height)) / 4;
    // The result is a block index in the padded grid, not a byte offset; callers multiply it by
    // kPvrtcBlockBytes.
    return int(texkit::pvrtc_block_index(unsigned(x) / 4, unsigned(y) / 4, cols, rows));
}

void pvr_block_decode_4bpp(const uint8_t* src, PVR_4BPP_BLOCK* block) {
    PVR_4BPP_BLOCK& b = *block;
    const texkit::PvrtcBlockWords words = texkit::load_pvrtc_block(src);
    b.modulation_word = words.modulation;
    b.color_word = words.colour;
    // Colour B fills the upper half-word, with its opaque flag in bit 31. Colour A fills the lower
    // half-word, with its flag in bit 15, and bit 0 is the mode, which the 0xFFFE mask keeps out
    // of color_a_bits.
    b.color_b_bits = b.color_word >> 16;
    b.color_b_opaque = (b.color_word >> 31) & 1u;
    b.color_a_bits = b.color_word & 0xFFFEu;
    b.color_a_opaque = (b.color_word >> 15) & 1u;
    b.mode = int(b.color_word & 1u);
    b.color_a = expand(texkit::pvrtc_colour_codes(b.color_word, kPvrtcColourA), kPvrtcColourA);
    b.color_b = expand(texkit::pvrtc_colour_codes(b.color_word, kPvrtcColourB), kPvrtcColourB);
    // Pixel i = row * 4 + col takes bits 2i and 2i+1.
    for (int i = 0; i < 16; ++i)
        b.modulation[i] = uint8_t((b.modulation_word >> (2 * i)) & 3u);
}

void pvr_block_encode_4bpp(uint8_t* dst, const PVR_4BPP_BLOCK* block) {
    const PVR_4BPP_BLOCK& b = *block;
    uint32_t modulation = 0;
    for (int i = 0; i < 16; ++i)
        modulation |= uint32_t(b.modulation[i] & 3u) << (2 * i);
    // The colour word is rebuilt from color_a, color_b, their opaque flags and mode only, so
    // colours changed by the set_base functions reach the file here. The *_bits fields are not
    // read.
    const uint32_t color = pack(b.color_b, b.color_b_opaque, kPvrtcColourB) |
                           pack(b.color_a, b.color_a_opaque, kPvrtcColourA) | uint32_t(b.mode & 1);
    texkit::store_pvrtc_block(dst, {modulation, color});
}

void pvr_load_decode_9block(const uint8_t* level, int x, int y, int width, int height,
                            PVR_4BPP_BLOCK nine[9]) {
    const int cols = pvr_padded_side(width) / 4, rows = pvr_padded_side(height) / 4;
    const int bx = x / 4, by = y / 4;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            // Neighbours wrap around the padded block grid, so a block in column 0 takes the last
            // column as its left neighbour. nine[4] is the block holding (x, y).
            const int nx = wrap(bx + dx, cols), ny = wrap(by + dy, rows);
            const size_t index = size_t(pvr_calc_swizzle(width, height, nx * 4, ny * 4));
            pvr_block_decode_4bpp(level + index * texkit::kPvrtcBlockBytes, &nine[(dy + 1) * 3 + dx + 1]);
        }
    }
}

void pvr_interpolate_base_color(PVR_RGBA* a, PVR_RGBA* b, const PVR_4BPP_BLOCK nine[9], int py, int px) {
    // The pair of block rows (and columns) the pixel lies between, and the weight of the second one.
    const int row0 = py > 1 ? 1 : 0, wy = py > 1 ? py - 2 : py + 2;
    const int col0 = px > 1 ? 1 : 0, wx = px > 1 ? px - 2 : px + 2;
    // py = 0 blends rows 0 and 1 equally (wy = 2), py = 3 gives row 1 weight 3 and row 2 weight 1,
    // and py = 2 uses row 1 alone; the window -2..5 keeps wy in 0..3.
    const PVR_4BPP_BLOCK* q[4] = {&nine[row0 * 3 + col0], &nine[row0 * 3 + col0 + 1],
                                  &nine[(row0 + 1) * 3 + col0], &nine[(row0 + 1) * 3 + col0 + 1]};
    // The weights always add up to 16; wx = 1, wy = 2 gives 6, 2, 6, 2.
    const int w[4] = {(4 - wx) * (4 - wy), wx * (4 - wy), (4 - wx) * wy, wx * wy};
    PVR_RGBA sum_a, sum_b;
    for (int i = 0; i < 4; ++i) {
        for (int c = 0; c < 3; ++c) {
            sum_a[c] += (q[i]->color_a[c] & 0xF8) * w[i];
            sum_b[c] += (q[i]->color_b[c] & 0xF8) * w[i];
        }
        sum_a.a += q[i]->color_a.a * w[i];
        sum_b.a += q[i]->color_b.a * w[i];
    }
    // RGB uses only the top 5 bits of each input. The result divides by 16 and widens 5 bits to 8
    // by a factor of 33/32: four inputs of 255 give 0xF80, and 0xF80 * 33 >> 9 = 255.
    for (int c = 0; c < 3; ++c) {
        (*a)[c] = ((sum_a[c] & 0xFF0) * 33) >> 9;
        (*b)[c] = ((sum_b[c] & 0xFF0) * 33) >> 9;
    }
    // Alpha is blended at full 8-bit precision and only divided by the weight total of 16.
    a->a = (sum_a.a >> 4) & 0xFF;
    b->a = (sum_b.a >> 4) & 0xFF;
}

// m 0 and 3 give a and b. In mode 0, m 1 and 2 lie 3/8 and 5/8 of the way to b, so a = 0, b = 255,
// m = 1 gives 765 >> 3 = 95. In mode 1 both give the average.
PVR_RGBA pvr_modulate_value(const PVR_RGBA& a, const PVR_RGBA& b, int mode, int m) {
    PVR_RGBA out;
    for (int c = 0; c < 4; ++c) {
        switch (m) {
        case 0:
            out[c] = a[c];
            break;
        case 1:
            out[c] = mode ? (a[c] + b[c]) >> 1 : (5 * a[c] + 3 * b[c]) >> 3;
            break;
        case 2:
            out[c] = mode ? (a[c] + b[c]) >> 1 : (3 * a[c] + 5 * b[c]) >> 3;
            break;
        default:
            out[c] = b[c];
            break;
        }
    }
    // Mode 1 with m = 2 also makes the pixel fully transparent, which pvr_fill_alpha0_block
    // depends on.
    if (mode && m == 2)
        out.a = 0;
    return out;
}

void pvr_modulate_color(const PVR_RGBA* a, const PVR_RGBA* b, PVR_RGBA* out, const PVR_4BPP_BLOCK* block,
                        int row, int col) {
    *out = pvr_modulate_value(*a, *b, block->mode, block->modulation[row * 4 + col]);
}

// Moves color_b from `start`, by steps of 8 per channel when opaque (alpha fixed) or 16 for RGB
// and 32 for alpha when translucent. On false the block is unchanged; on success only the model
// colour changes, and the block must be encoded to store it.
bool pvr_set_base1_color(const PVR_RGBA* start, PVR_4BPP_BLOCK* block, int dr, int dg, int db, int da) {
    static constexpr int kOpaque[4] = {8, 8, 8, 256};
    static constexpr int kTranslucent[4] = {16, 16, 16, 32};
    const int step[4] = {dr, dg, db, da};
    PVR_RGBA raw;
    if (!make_candidate(*start, block->color_b_opaque ? kOpaque : kTranslucent, step, &raw))
        return false;
    block->color_b = stored(raw, block->color_b_opaque, kPvrtcColourB);
    return true;
}

// Works like pvr_set_base1_color but on color_a, whose blue moves in steps twice as large.
bool pvr_set_base2_color(const PVR_RGBA* start, PVR_4BPP_BLOCK* block, int dr, int dg, int db, int da) {
    static constexpr int kOpaque[4] = {8, 8, 16, 256};
    static constexpr int kTranslucent[4] = {16, 16, 32, 32};
    const int step[4] = {dr, dg, db, da};
    PVR_RGBA raw;
    if (!make_candidate(*start, block->color_a_opaque ? kOpaque : kTranslucent, step, &raw))
        return false;
    block->color_a = stored(raw, block->color_a_opaque, kPvrtcColourA);
    return true;
}

double pvr_calc_block_error(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                            const uint8_t* decoded) {
    double sum = 0, largest = 0;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (x + c >= width || y + r >= height)
                continue;
            const size_t at = pixel_offset(flip, x + c, y + r, width, height);
            const uint8_t* d = decoded + at;
            const uint8_t* s = reference + at;
            const int ad = d[3], ar = s[3];
            double e = 0;
            // A pixel transparent in both images scores 0, whatever its colour.
            if (ad || ar) {
                // The colour error is weighted from just over 1/3, when both alphas are near 0, up
                // to 1 when both are 255. The alpha error counts three times.
                const int db = d[0] - s[0], dg = d[1] - s[1], dr = d[2] - s[2], da = ad - ar;
                e = double(db * db + dg * dg + dr * dr) * (ad / 255.0 + ar / 255.0 + 1.0) / 3.0 +
                    3.0 * da * da;
            }
            sum += e;
            largest = std::max(largest, e);
        }
    }
    // One bad pixel dominates: a single pixel at 96 with the rest at 0 scores 96 / 32 + 96 = 99.
    return sum / 32.0 + largest;
}

double pvr_search_threshold(int filter) {
    // The threshold falls as the filter level rises: 64 up to level 2, 36 for levels 3 and 4, and
    // 16 above.
    return filter <= 2 ? 64.0 : filter <= 4 ? 36.0 : 16.0;
}

bool pvr_check_alpha0_block(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                            const uint8_t* decoded) {
    // A block lying wholly outside the image has no pixels to test and returns true.
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (x + c >= width || y + r >= height)
                continue;
            const size_t at = pixel_offset(flip, x + c, y + r, width, height);
            if (reference[at + 3] || decoded[at + 3])
                return false;
        }
    }
    return true;
}

double pvr_calc_newcolor_diff(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                              const PVR_4BPP_BLOCK nine[9]) {
    double total = 0;
    // Scores the base colours over an 8 x 8 window that reaches 2 pixels past the block. Each
    // pixel takes the best of the four modulation values, so the stored modulation bits do not
    // affect the score.
    for (int py = -2; py <= 5; ++py) {
        for (int px = -2; px <= 5; ++px) {
            PVR_RGBA a, b;
            pvr_interpolate_base_color(&a, &b, nine, py, px);
            // Each window pixel uses the mode of the block it lies in, which may be a neighbour.
            const PVR_4BPP_BLOCK& own = nine[window_block(py) * 3 + window_block(px)];
            // Window pixels outside the image wrap to its opposite side.
            const uint8_t* s =
                reference + pixel_offset(flip, wrap(x + px, width), wrap(y + py, height), width, height);
            int best = 0;
            for (int m = 0; m < 4; ++m) {
                const int e = color_error(pvr_modulate_value(a, b, own.mode, m), s);
                if (m == 0 || e < best)
                    best = e;
            }
            total += best;
        }
    }
    return total;
}

bool pvr_fix_modulation_data(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                             PVR_4BPP_BLOCK nine[9], uint8_t* decoded, uint8_t* level) {
    PVR_4BPP_BLOCK& mid = nine[4];
    bool changed = false;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (x + c >= width || y + r >= height)
                continue;
            PVR_RGBA a, b;
            pvr_interpolate_base_color(&a, &b, nine, r, c);
            const size_t at = pixel_offset(flip, x + c, y + r, width, height);
            int best_m = 0, best = 0;
            PVR_RGBA best_color;
            for (int m = 0; m < 4; ++m) {
                const PVR_RGBA color = pvr_modulate_value(a, b, mid.mode, m);
                const int e = color_error(color, reference + at);
                // The strict < keeps the lowest m on ties.
                if (m == 0 || e < best) {
                    best = e;
                    best_m = m;
                    best_color = color;
                }
            }
            // Only pixels whose choice changes are rewritten in the decoded image, which avoids a
            // full redecode.
            if (mid.modulation[r * 4 + c] != best_m) {
                mid.modulation[r * 4 + c] = uint8_t(best_m);
                store_pixel(decoded + at, best_color);
                changed = true;
            }
        }
    }
    // The level is written only when some value changed.
    if (changed)
        pvr_block_encode_4bpp(block_at(level, x, y, width, height), &mid);
    return changed;
}

bool pvr_fill_alpha0_block(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                           PVR_4BPP_BLOCK nine[9], uint8_t* decoded, uint8_t* level) {
    bool decode_shows = false;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (x + c >= width || y + r >= height)
                continue;
            const size_t at = pixel_offset(flip, x + c, y + r, width, height);
            if (reference[at + 3])
                return false;
            decode_shows |= decoded[at + 3] != 0;
        }
    }
    if (!decode_shows)
        return false;
    PVR_4BPP_BLOCK& mid = nine[4];
    // Mode 1 with modulation 2 everywhere makes every pixel of the block decode with alpha 0,
    // whatever its base colours.
    mid.mode = 1;
    std::fill(std::begin(mid.modulation), std::end(mid.modulation), uint8_t{2});
    decode_block_pixels(flip, x, y, width, height, nine, decoded);
    pvr_block_encode_4bpp(block_at(level, x, y, width, height), &mid);
    return true;
}

void decode_block_pixels(bool flip, int x, int y, int width, int height, const PVR_4BPP_BLOCK nine[9],
                         uint8_t* decoded) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (x + c >= width || y + r >= height)
                continue;
            PVR_RGBA a, b, color;
            pvr_interpolate_base_color(&a, &b, nine, r, c);
            pvr_modulate_color(&a, &b, &color, &nine[4], r, c);
            store_pixel(decoded + pixel_offset(flip, x + c, y + r, width, height), color);
        }
    }
}

void pvr_update_decoded_block(bool flip, int x, int y, int width, int height, uint8_t* decoded,
                              const uint8_t* level) {
    PVR_4BPP_BLOCK nine[9];
    // Reloading from the stored level makes the decoded image show what the written bits give.
    pvr_load_decode_9block(level, x, y, width, height, nine);
    decode_block_pixels(flip, x, y, width, height, nine, decoded);
}

bool pvr_locate_texture_data(const uint8_t* file, size_t size, size_t* data_offset, bool* flipped) {
    // A file no larger than its header has no texture data.
    if (!file || size <= texkit::kPvrHeaderSize)
        return false;
    const auto header = texkit::read_pvr_header(file, size);
    const auto layout = header ? texkit::read_pvr_layout(file, size, *header) : std::nullopt;
    // The optimiser works on the library's own file images; metadata of another kind is not one of them.
    if (!layout || layout->foreign_metadata)
        return false;
    *data_offset = size_t(layout->data_offset);
    *flipped = layout->flipped_y;
    return true;
}

} // namespace pvrtexture
