// The block model of the PVRTC block optimiser (unpacking, bilinear base colours, modulation), which
// mirrors the published PVRTC 4 bpp format, and the per-block steps the optimiser is made of.
#pragma once

#include "pvrtexture/pvr_optimizer.h"

#include <cstddef>
#include <cstdint>

namespace pvrtexture {

struct tag_cmt_work;

// Four channels, each an 8-bit value held in a signed 32-bit field.
struct PVR_RGBA {
    int32_t r = 0, g = 0, b = 0, a = 0;
    // Channel 0 red, 1 green, 2 blue, 3 alpha.
    int32_t& operator[](int channel) { return channel == 0 ? r : channel == 1 ? g : channel == 2 ? b : a; }
    int32_t operator[](int channel) const {
        return channel == 0 ? r : channel == 1 ? g : channel == 2 ? b : a;
    }
    friend bool operator==(const PVR_RGBA&, const PVR_RGBA&) = default;
};

// The working record of one 8-byte block.
struct PVR_4BPP_BLOCK {
    uint32_t modulation_word = 0;
    uint32_t color_word = 0;
    uint32_t color_b_bits = 0; // bits 31..16 of the colour word
    bool color_b_opaque = false;
    uint32_t color_a_bits = 0; // bits 15..0 of the colour word, bit 0 cleared
    bool color_a_opaque = false;
    int mode = 0;     // 1 = punch-through
    PVR_RGBA color_a; // expanded to 8 bits
    PVR_RGBA color_b;
    uint8_t modulation[16] = {}; // row by row
};

// Block-grid geometry of a level of width x height pixels: each side rounded up to a multiple of 4, at
// least 8. The level's data takes padded_w x padded_h / 2 bytes.
int pvr_padded_side(int side);

// Storage index of the block whose top-left pixel is (x, y) in a level of width x height (twiddled).
int pvr_calc_swizzle(int width, int height, int x, int y);

void pvr_block_decode_4bpp(const uint8_t* src, PVR_4BPP_BLOCK* block);
void pvr_block_encode_4bpp(uint8_t* dst, const PVR_4BPP_BLOCK* block);

// The 3 x 3 blocks around the block at pixel (x, y), row by row, wrapping around the block grid.
void pvr_load_decode_9block(const uint8_t* level, int x, int y, int width, int height,
                            PVR_4BPP_BLOCK nine[9]);

// Base colours A and B at row offset py and column offset px (-2..5) from the middle block's top-left.
void pvr_interpolate_base_color(PVR_RGBA* a, PVR_RGBA* b, const PVR_4BPP_BLOCK nine[9], int py, int px);
// Colour of the pixel (row, col) of `block` from its interpolated base colours and modulation value.
void pvr_modulate_color(const PVR_RGBA* a, const PVR_RGBA* b, PVR_RGBA* out, const PVR_4BPP_BLOCK* block,
                        int row, int col);
// Colour for modulation value m under the given block mode.
PVR_RGBA pvr_modulate_value(const PVR_RGBA& a, const PVR_RGBA& b, int mode, int m);

// Expanded colour B (set_base1) or A (set_base2) from `start` moved by the given steps of the stored
// precision; false (block unchanged) when all steps are 0 or a value leaves 0..255.
bool pvr_set_base1_color(const PVR_RGBA* start, PVR_4BPP_BLOCK* block, int dr, int dg, int db, int da);
bool pvr_set_base2_color(const PVR_RGBA* start, PVR_4BPP_BLOCK* block, int dr, int dg, int db, int da);

// Images below are BGRA levels of width x height, top row first; with `flip` texture row y shows image
// row height - 1 - y. (x, y) is the block's top-left pixel in texture coordinates; pixels outside the
// level are left out.

// Alpha-weighted error of the block's decode against the reference: sum / 32 + largest pixel error.
double pvr_calc_block_error(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                            const uint8_t* decoded);
// Error from which a block's base colours are searched, by filter level 0..5.
double pvr_search_threshold(int filter);
// Every pixel of the block has alpha 0 in the reference and in the decode.
bool pvr_check_alpha0_block(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                            const uint8_t* decoded);
// Sum over the 8 x 8 pixels around the middle block (offsets -2..5) of the best error any modulation
// value gives against the reference.
double pvr_calc_newcolor_diff(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                              const PVR_4BPP_BLOCK nine[9]);
// Best modulation value for every pixel of the middle block; changed pixels are written into the
// decode and a changed block into the level data. True when anything changed.
bool pvr_fix_modulation_data(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                             PVR_4BPP_BLOCK nine[9], uint8_t* decoded, uint8_t* level);
// Turns a block that is invisible in the reference but not in the decode into a punch-through block.
bool pvr_fill_alpha0_block(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                           PVR_4BPP_BLOCK nine[9], uint8_t* decoded, uint8_t* level);
// Searches new base colours for the middle block, then fixes its modulation. True when it changed.
bool pvr_base_color_optimize(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                             PVR_4BPP_BLOCK nine[9], uint8_t* decoded, uint8_t* level, int filter);
// Writes the block model's decode of the block into the decoded image.
void pvr_update_decoded_block(bool flip, int x, int y, int width, int height, uint8_t* decoded,
                              const uint8_t* level);

// Where the texture data of a PVR file image starts and whether the texture is stored flipped. False
// for a file image without a usable header or with malformed metadata.
bool pvr_locate_texture_data(const uint8_t* file, size_t size, size_t* data_offset, bool* flipped);

// The worker job of the pooled passes. An item's parameter is x | y << 16 for the block at pixel (x, y),
// or 0xFFFF | y << 16 for every block of the running phase in block row y / 4.
int mp_mtfunc(tag_cmt_work* pool, int worker, int item);

} // namespace pvrtexture
