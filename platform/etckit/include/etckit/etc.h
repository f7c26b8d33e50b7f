// The ETC kit: ETC1, ETC2 and EAC block coding as GPUs define it.
//
// Block data: every format codes 4 x 4 pixels per block. A colour block is 8 bytes read as one 64-bit
// big-endian word; an ETC2 RGBA block is 16 bytes, the 8-byte EAC alpha block first, then the 8-byte
// colour block. Images are stored as ceil(w / 4) x ceil(h / 4) blocks, left to right and block rows top
// to bottom; pixels of the padding area are coded but never shown.
//
// Pixels exchanged with the kit, unless a function says otherwise: 16 pixels of one block in rows, top
// row first (pixel (x, y) at index y * 4 + x), RGBA with 4 bytes per pixel, RGB with 3, alpha with 1.
//
// Thread safety: every function may run on any number of threads at once. The kit keeps no state between
// calls apart from constant tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace etckit {

enum class Format {
    Etc1,      // RGB, 8 bytes per block (individual and differential modes only)
    Etc2Rgb,   // RGB, 8 bytes: ETC1 plus the T, H and planar modes
    Etc2Rgba,  // RGBA, 16 bytes: EAC alpha block, then an ETC2 RGB block
    Etc2RgbA1, // RGB with punch-through alpha (0 or 255), 8 bytes
};

constexpr size_t block_bytes(Format format) {
    return format == Format::Etc2Rgba ? 16 : 8;
}

// Bytes of a w x h image: ceil(w / 4) x ceil(h / 4) blocks. 0 when a side is 0.
size_t image_bytes(Format format, uint32_t width, uint32_t height);

// ---- Decoding (bit-exact to the published formats) ----

// One block of `format` (block_bytes(format) bytes) into 16 RGBA pixels. ETC1 data is decoded as ETC2
// RGB, of which it is a subset: a differential block whose second colour leaves the 5-bit range (not
// valid ETC1) shows what an ETC2 decoder shows. Formats without alpha decode alpha 255; a transparent
// punch-through pixel decodes as (0, 0, 0, 0).
void decode_block(Format format, const uint8_t* block, uint8_t rgba[64]);

// One EAC alpha block (8 bytes) into 16 alpha values.
void decode_eac_alpha(const uint8_t block[8], uint8_t alpha[16]);

// A whole image of image_bytes(format, width, height) bytes at `data` into width x height RGBA pixels
// (rows top first, no gaps). False, writing nothing, when a side is 0 or `size` is too small.
bool decode_image(Format format, const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                  uint8_t* rgba);

} // namespace etckit
