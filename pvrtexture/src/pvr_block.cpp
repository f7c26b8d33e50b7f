// The PVRTC 4 bpp block model of the optimiser and the per-block steps built on it.
#include "pvr_block_internal.h"

#include <algorithm>
#include <iterator>

namespace pvrtexture {

namespace {

// Stored value -> 8 bits.
int expand5(int q) {
    return (q << 3) | (q >> 2);
}
int expand4(int q) {
    return (q << 4) | (q & 8) | (q >> 1);
}
int expand3_alpha(int q) {
    return (q << 5) | (q << 1);
}
int expand3_blue(int q) {
    return (q << 5) | ((q & 6) << 2) | q;
}

// Colour B lives in bits 31..16 as a 16-bit half, colour A in bits 15..0 with bit 0 the mode.
PVR_RGBA unpack_b(uint32_t half, bool opaque) {
    if (opaque)
        return {expand5(int(half >> 10) & 31), expand5(int(half >> 5) & 31), expand5(int(half) & 31), 255};
    return {expand4(int(half >> 8) & 15), expand4(int(half >> 4) & 15), expand4(int(half) & 15),
            expand3_alpha(int(half >> 12) & 7)};
}

PVR_RGBA unpack_a(uint32_t half, bool opaque) {
    if (opaque)
        return {expand5(int(half >> 10) & 31), expand5(int(half >> 5) & 31), expand4(int(half >> 1) & 15),
                255};
    return {expand4(int(half >> 8) & 15), expand4(int(half >> 4) & 15), expand3_blue(int(half >> 1) & 7),
            expand3_alpha(int(half >> 12) & 7)};
}

uint32_t pack_b(const PVR_RGBA& c, bool opaque) {
    if (opaque)
        return 0x8000u | uint32_t(c.r >> 3) << 10 | uint32_t(c.g >> 3) << 5 | uint32_t(c.b >> 3);
    return uint32_t(c.a >> 5) << 12 | uint32_t(c.r >> 4) << 8 | uint32_t(c.g >> 4) << 4 | uint32_t(c.b >> 4);
}

uint32_t pack_a(const PVR_RGBA& c, bool opaque) {
    if (opaque)
        return 0x8000u | uint32_t(c.r >> 3) << 10 | uint32_t(c.g >> 3) << 5 | uint32_t(c.b >> 4) << 1;
    return uint32_t(c.a >> 5) << 12 | uint32_t(c.r >> 4) << 8 | uint32_t(c.g >> 4) << 4 |
           uint32_t(c.b >> 5) << 1;
}

// Candidate colour from `start` moved by `step` units of each channel's stored precision. `unit` is the
// 8-bit size of one stored step per channel (8, 16 or 32), 256 for the fixed alpha of opaque colours.
bool make_candidate(const PVR_RGBA& start, const int unit[4], const int step[4], PVR_RGBA* out) {
    if (!step[0] && !step[1] && !step[2] && !step[3])
        return false;
    PVR_RGBA raw;
    for (int c = 0; c < 4; ++c) {
        raw[c] = unit[c] == 256 ? 255 + 256 * step[c] : (start[c] & (256 - unit[c])) + unit[c] * step[c];
        if (raw[c] < 0 || raw[c] > 255)
            return false;
    }
    *out = raw;
    return true;
}

} // namespace

int pvr_padded_side(int side) {
    return std::max(8, (side + 3) & ~3);
}

int pvr_calc_swizzle(int width, int height, int x, int y) {
    const unsigned bx = unsigned(x) / 4, by = unsigned(y) / 4;
    const unsigned cols = unsigned(pvr_padded_side(width)) / 4, rows = unsigned(pvr_padded_side(height)) / 4;
    unsigned index = 0;
    if (cols == rows) {
        for (unsigned k = 0; k < 12; ++k)
            index |= ((by >> k) & 1u) << (2 * k) | ((bx >> k) & 1u) << (2 * k + 1);
        return int(index);
    }
    // The shorter side's bits interleave with the longer side's; the longer side's remaining bits follow.
    for (unsigned k = 0; k < 12; ++k) {
        index |= ((bx >> k) & 1u) << (2 * k + 1) | ((by >> k) & 1u) << (2 * k);
        const unsigned done = 1u << (k + 1);
        const unsigned high = ~(done - 1);
        if (done >= cols) {
            index += (by & high) << (k + 1);
            break;
        }
        if (done >= rows) {
            index += (bx & high) << (k + 1);
            break;
        }
    }
    return int(index);
}

void pvr_block_decode_4bpp(const uint8_t* src, PVR_4BPP_BLOCK* block) {
    PVR_4BPP_BLOCK& b = *block;
    b.modulation_word = read_le32(src, 0);
    b.color_word = read_le32(src, 4);
    b.color_b_bits = b.color_word >> 16;
    b.color_b_opaque = (b.color_word >> 31) & 1u;
    b.color_a_bits = b.color_word & 0xFFFEu;
    b.color_a_opaque = (b.color_word >> 15) & 1u;
    b.mode = int(b.color_word & 1u);
    b.color_a = unpack_a(b.color_a_bits, b.color_a_opaque);
    b.color_b = unpack_b(b.color_b_bits, b.color_b_opaque);
    for (int i = 0; i < 16; ++i)
        b.modulation[i] = uint8_t((b.modulation_word >> (2 * i)) & 3u);
}

void pvr_block_encode_4bpp(uint8_t* dst, const PVR_4BPP_BLOCK* block) {
    const PVR_4BPP_BLOCK& b = *block;
    uint32_t modulation = 0;
    for (int i = 0; i < 16; ++i)
        modulation |= uint32_t(b.modulation[i] & 3u) << (2 * i);
    const uint32_t color = pack_b(b.color_b, b.color_b_opaque) << 16 | pack_a(b.color_a, b.color_a_opaque) |
                           uint32_t(b.mode & 1);
    write_le32(dst, 0, modulation);
    write_le32(dst, 4, color);
}

void pvr_load_decode_9block(const uint8_t* level, int x, int y, int width, int height,
                            PVR_4BPP_BLOCK nine[9]) {
    const int cols = pvr_padded_side(width) / 4, rows = pvr_padded_side(height) / 4;
    const int bx = x / 4, by = y / 4;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = wrap(bx + dx, cols), ny = wrap(by + dy, rows);
            const size_t index = size_t(pvr_calc_swizzle(width, height, nx * 4, ny * 4));
            pvr_block_decode_4bpp(level + index * kPvrtcBlockBytes, &nine[(dy + 1) * 3 + dx + 1]);
        }
    }
}

void pvr_interpolate_base_color(PVR_RGBA* a, PVR_RGBA* b, const PVR_4BPP_BLOCK nine[9], int py, int px) {
    // The pair of block rows (and columns) the pixel lies between, and the weight of the second one.
    const int row0 = py > 1 ? 1 : 0, wy = py > 1 ? py - 2 : py + 2;
    const int col0 = px > 1 ? 1 : 0, wx = px > 1 ? px - 2 : px + 2;
    const PVR_4BPP_BLOCK* q[4] = {&nine[row0 * 3 + col0], &nine[row0 * 3 + col0 + 1],
                                  &nine[(row0 + 1) * 3 + col0], &nine[(row0 + 1) * 3 + col0 + 1]};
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
    for (int c = 0; c < 3; ++c) {
        (*a)[c] = ((sum_a[c] & 0xFF0) * 33) >> 9;
        (*b)[c] = ((sum_b[c] & 0xFF0) * 33) >> 9;
    }
    a->a = (sum_a.a >> 4) & 0xFF;
    b->a = (sum_b.a >> 4) & 0xFF;
}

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
    if (mode && m == 2)
        out.a = 0;
    return out;
}

void pvr_modulate_color(const PVR_RGBA* a, const PVR_RGBA* b, PVR_RGBA* out, const PVR_4BPP_BLOCK* block,
                        int row, int col) {
    *out = pvr_modulate_value(*a, *b, block->mode, block->modulation[row * 4 + col]);
}

bool pvr_set_base1_color(const PVR_RGBA* start, PVR_4BPP_BLOCK* block, int dr, int dg, int db, int da) {
    static constexpr int kOpaque[4] = {8, 8, 8, 256};
    static constexpr int kTranslucent[4] = {16, 16, 16, 32};
    const int step[4] = {dr, dg, db, da};
    PVR_RGBA raw;
    if (!make_candidate(*start, block->color_b_opaque ? kOpaque : kTranslucent, step, &raw))
        return false;
    block->color_b = unpack_b(pack_b(raw, block->color_b_opaque), block->color_b_opaque);
    return true;
}

bool pvr_set_base2_color(const PVR_RGBA* start, PVR_4BPP_BLOCK* block, int dr, int dg, int db, int da) {
    static constexpr int kOpaque[4] = {8, 8, 16, 256};
    static constexpr int kTranslucent[4] = {16, 16, 32, 32};
    const int step[4] = {dr, dg, db, da};
    PVR_RGBA raw;
    if (!make_candidate(*start, block->color_a_opaque ? kOpaque : kTranslucent, step, &raw))
        return false;
    block->color_a = unpack_a(pack_a(raw, block->color_a_opaque), block->color_a_opaque);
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
            if (ad || ar) {
                const int db = d[0] - s[0], dg = d[1] - s[1], dr = d[2] - s[2], da = ad - ar;
                e = double(db * db + dg * dg + dr * dr) * (ad / 255.0 + ar / 255.0 + 1.0) / 3.0 +
                    3.0 * da * da;
            }
            sum += e;
            largest = std::max(largest, e);
        }
    }
    return sum / 32.0 + largest;
}

double pvr_search_threshold(int filter) {
    return filter <= 2 ? 64.0 : filter <= 4 ? 36.0 : 16.0;
}

bool pvr_check_alpha0_block(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                            const uint8_t* decoded) {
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
    for (int py = -2; py <= 5; ++py) {
        for (int px = -2; px <= 5; ++px) {
            PVR_RGBA a, b;
            pvr_interpolate_base_color(&a, &b, nine, py, px);
            const PVR_4BPP_BLOCK& own = nine[window_block(py) * 3 + window_block(px)];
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
                if (m == 0 || e < best) {
                    best = e;
                    best_m = m;
                    best_color = color;
                }
            }
            if (mid.modulation[r * 4 + c] != best_m) {
                mid.modulation[r * 4 + c] = uint8_t(best_m);
                store_pixel(decoded + at, best_color);
                changed = true;
            }
        }
    }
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
    pvr_load_decode_9block(level, x, y, width, height, nine);
    decode_block_pixels(flip, x, y, width, height, nine, decoded);
}

bool pvr_locate_texture_data(const uint8_t* file, size_t size, size_t* data_offset, bool* flipped) {
    if (!file || size <= kPvrHeaderSize)
        return false;
    if (is_pvr2_header(file, size)) {
        *data_offset = kPvrHeaderSize;
        *flipped = (read_le32(file, 16) >> 16) & 1u;
        return true;
    }
    if (!is_pvr3_header(file, size))
        return false;
    const uint64_t meta_size = read_le32(file, 48);
    const uint64_t meta_end = kPvrHeaderSize + meta_size;
    if (meta_end > size)
        return false;
    bool flip = false;
    // The walk never leaves the metadata area; a block that does not fit in it makes the file unusable.
    uint64_t at = kPvrHeaderSize;
    while (meta_end - at >= kPvr3MetadataBlockHeader) {
        if (file[at] != 'P' || file[at + 1] != 'V' || file[at + 2] != 'R' || file[at + 3] != 3)
            return false;
        const uint32_t key = read_le32(file, size_t(at + 4));
        const uint64_t block_size = read_le32(file, size_t(at + 8));
        if (block_size > meta_end - at - kPvr3MetadataBlockHeader)
            return false;
        if (key == 3 && block_size == 3)
            flip = file[at + 13] != 0;
        at += kPvr3MetadataBlockHeader + block_size;
    }
    *data_offset = size_t(meta_end);
    *flipped = flip;
    return true;
}

} // namespace pvrtexture
