// Small helpers shared by the optimiser's sources.
#pragma once

#include "pvrtexture/pvr_block.h"
#include "texkit/pvr_header.h"
#include "texkit/pvrtc_block.h"

#include <cstddef>
#include <cstdint>

namespace pvrtexture {

inline int wrap(int v, int n) {
    v %= n;
    return v < 0 ? v + n : v;
}

// Byte offset of texture pixel (x, y) in a BGRA level (x, y inside the level).
inline size_t pixel_offset(bool flip, int x, int y, int width, int height) {
    const int row = flip ? height - 1 - y : y;
    return (size_t(row) * size_t(width) + size_t(x)) * 4;
}

// Which of the three block rows (or columns) of a neighbourhood a window offset -2..5 falls in.
inline int window_block(int offset) {
    return offset < 0 ? 0 : offset < 4 ? 1 : 2;
}

// Error of a colour against a BGRA pixel; alpha counts twice.
inline int color_error(const PVR_RGBA& c, const uint8_t* bgra) {
    const int db = c.b - bgra[0], dg = c.g - bgra[1], dr = c.r - bgra[2], da = c.a - bgra[3];
    return dr * dr + dg * dg + db * db + 2 * da * da;
}

inline void store_pixel(uint8_t* bgra, const PVR_RGBA& c) {
    bgra[0] = uint8_t(c.b);
    bgra[1] = uint8_t(c.g);
    bgra[2] = uint8_t(c.r);
    bgra[3] = uint8_t(c.a);
}

inline uint8_t* block_at(uint8_t* level, int x, int y, int width, int height) {
    return level + size_t(pvr_calc_swizzle(width, height, x, y)) * texkit::kPvrtcBlockBytes;
}

// Writes the block model's decode of the middle block of `nine` into the decoded image.
void decode_block_pixels(bool flip, int x, int y, int width, int height, const PVR_4BPP_BLOCK nine[9],
                         uint8_t* decoded);

// Level geometry and the checks that every optimiser pass shares.
struct LevelGeometry {
    int width, height;      // the image level
    int padded_w, padded_h; // its block grid in pixels
    size_t data_bytes;      // padded_w * padded_h / 2
};

inline LevelGeometry level_geometry(int width, int height) {
    const int pw = pvr_padded_side(width), ph = pvr_padded_side(height);
    return {width, height, pw, ph, size_t(pw) * size_t(ph) / 2};
}

inline bool is_power_of_two(int v) {
    return v > 0 && (v & (v - 1)) == 0;
}

// Step ranges of the base-colour search by filter level.
struct SearchRanges {
    int r1, r2, r3;
};

inline SearchRanges search_ranges(int filter) {
    static constexpr int kR1[6] = {16, 20, 20, 25, 25, 32};
    static constexpr int kR2[6] = {2, 2, 4, 4, 8, 8};
    static constexpr int kR3[6] = {1, 1, 1, 2, 2, 2};
    return {kR1[filter], kR2[filter], kR3[filter]};
}

inline int clamp_filter(int filter) {
    return filter < 0 ? 0 : filter > 5 ? 5 : filter;
}

// Where an optimiser run works: the texture data inside the file image and its orientation. False when
// the arguments cannot be optimised (missing buffers, dimensions that are no powers of two up to 4096,
// no usable header).
struct OptimizerTarget {
    size_t data_offset = 0;
    bool flip = false;
};

inline bool optimizer_target(const uint8_t* reference, int width, int height, const uint8_t* file,
                             size_t file_size, const uint8_t* decoded, OptimizerTarget* target) {
    if (!reference || !file || !decoded)
        return false;
    if (!is_power_of_two(width) || !is_power_of_two(height) || width > 4096 || height > 4096)
        return false;
    return pvr_locate_texture_data(file, file_size, &target->data_offset, &target->flip);
}

// The four parity classes of block coordinates that the search pass runs one after the other.
constexpr int kPhaseRow[4] = {0, 0, 1, 1};
constexpr int kPhaseCol[4] = {0, 1, 0, 1};

inline int phase_progress(int phase) {
    return 30 + phase * 70 / 4;
}

} // namespace pvrtexture
