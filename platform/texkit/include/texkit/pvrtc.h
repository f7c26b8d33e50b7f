// PVRTC (first generation) at 4 and 2 bits per pixel: block data sizes, a decoder that shows a texture
// exactly as the GPU does, and our encoder.
//
// Data layout: 64-bit blocks (4 x 4 pixels at 4 bpp, 8 x 4 at 2 bpp) in twiddled (Morton) order over a
// block grid whose sides are powers of two. Textures smaller than the minimum grid (8 x 8 pixels at 4 bpp,
// 16 x 8 at 2 bpp) are stored on that grid; their pixels are its top-left corner.
#pragma once

#include "texkit/threads.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace texkit {

namespace detail {
struct PvrtcColour;
} // namespace detail

// Pixel size of one block and of the smallest stored grid.
constexpr uint32_t pvrtc_block_width(bool two_bpp) {
    return two_bpp ? 8 : 4;
}
constexpr uint32_t pvrtc_block_height() {
    return 4;
}
constexpr uint32_t pvrtc_min_width(bool two_bpp) {
    return two_bpp ? 16 : 8;
}
constexpr uint32_t pvrtc_min_height() {
    return 8;
}

// Bytes of one texture level of w x h pixels (both powers of two): the blocks of the grid
// max(w, minimum width) x max(h, minimum height). 0 when w or h is 0 or not a power of two.
size_t pvrtc_data_size(uint32_t w, uint32_t h, bool two_bpp);

// Decodes one level of pvrtc_data_size(w, h, two_bpp) bytes into w x h RGBA8 pixels, top row first, on up
// to `threads` threads (0 = one per processor; capped by set_max_threads). Returns false (and writes
// nothing) when w or h is 0 or not a power of two. Raises std::bad_alloc when memory runs short, on
// whichever thread it does.
bool decode_pvrtc(const uint8_t* data, uint32_t w, uint32_t h, bool two_bpp, uint8_t* rgba_out,
                  unsigned threads = 1);

// One 4 bpp level held for exact, local decoding while its blocks change, so that a step that tries one
// block at a time sees each trial as the device would without decoding the whole level again. Blocks two
// apart (in both directions) influence disjoint pixels, so threads may change and decode such blocks at
// the same time.
class Pvrtc4Level {
public:
    // Reads the blocks of pvrtc_data_size(w, h, false) bytes; w and h are powers of two (else the level
    // is empty: no blocks).
    Pvrtc4Level(const uint8_t* data, uint32_t w, uint32_t h);
    ~Pvrtc4Level();
    Pvrtc4Level(const Pvrtc4Level&) = delete;
    Pvrtc4Level& operator=(const Pvrtc4Level&) = delete;

    uint32_t width() const { return w_; }
    uint32_t height() const { return h_; }
    // The stored grid (at least 8 x 8 pixels) and its blocks.
    uint32_t grid_width() const { return grid_w_; }
    uint32_t grid_height() const { return grid_h_; }
    uint32_t blocks_x() const { return blocks_x_; }
    uint32_t blocks_y() const { return blocks_y_; }
    // Where block (bx, by) lies in the stored data.
    size_t block_offset(uint32_t bx, uint32_t by) const;
    // Replaces block (bx, by) by 8 stored bytes.
    void set_block(uint32_t bx, uint32_t by, const uint8_t* bytes);
    // Pixel (x, y) of the grid, RGBA8, exactly as decode_pvrtc shows it.
    void decode_pixel(uint32_t x, uint32_t y, uint8_t rgba[4]) const;

private:
    uint32_t w_ = 0, h_ = 0, grid_w_ = 0, grid_h_ = 0, blocks_x_ = 0, blocks_y_ = 0;
    std::vector<uint32_t> mod_words_, colour_words_; // raster order
    std::vector<detail::PvrtcColour> colours_;       // colour A of every block, then colour B
};

struct PvrtcEncodeOptions {
    int effort = 4;       // 0 fastest .. 4 best
    unsigned threads = 0; // 0 = one per processor; always capped by set_max_threads
};

// Where an encode reads its pixels: 4 bytes per pixel, rows of the texture's width without gaps.
struct PvrtcSource {
    const uint8_t* pixels = nullptr;
    bool bgra = false;          // blue, green, red, alpha (else red, green, blue, alpha)
    bool reversed_rows = false; // the texture's row y is the source's row h - 1 - y (stored bottom row first)
};

// Encodes w x h pixels (both powers of two) into pvrtc_data_size(w, h, two_bpp) bytes at `out`. A texture
// smaller than the minimum grid is encoded as the top-left corner of that grid, its last column and row
// repeated over the rest, which serves only the corner. Returns false when a size is 0 or not a power of
// two. The output does not depend on the number of threads, nor on how the source is laid out: a BGRA or
// row-reversed source gives the bytes of its RGBA, top-row-first copy. Raises std::bad_alloc when memory
// runs short, on whichever thread it does.
bool encode_pvrtc(const PvrtcSource& source, uint32_t w, uint32_t h, bool two_bpp,
                  const PvrtcEncodeOptions& options, uint8_t* out);
// The same for RGBA8 pixels, top row first.
bool encode_pvrtc(const uint8_t* rgba, uint32_t w, uint32_t h, bool two_bpp,
                  const PvrtcEncodeOptions& options, uint8_t* out);

} // namespace texkit
