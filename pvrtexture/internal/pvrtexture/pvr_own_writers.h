// The library's own writers of PVR files, for what it does not hand to the texture kit. Each turns a BGRA
// chain (4 bytes per pixel: blue, green, red, alpha; rows top first; levels largest first) into the bytes
// of a whole file in memory; pvrlib_conv.h writes such bytes to a path when asked for a file.
#pragma once

#include "pvrtexture/pvrlib_settings.h"
#include "pvrtexture/zelpvr.h"

#include <cstddef>
#include <cstdint>

// A legacy PVR file of a 16-bit format (3: RGBA 4444, 4: RGBA 5551, 5: RGB 565) from `levels` levels
// (at least 1), each side halved per level without a lower bound; the chain must hold those levels'
// pixels. Each channel keeps its top bits. With settings.flip the rows are stored bottom row first and the
// header says so. Failed for a format or size outside those ranges, NoMemory when the bytes cannot be had.
PvrlibStatus pvr2_16bit_file_image(int32_t format, const uint8_t* bgra, uint32_t width, uint32_t height,
                                   uint32_t levels, const PvrlibSettings& settings, PvrFileImage& out);

// An ETC1 file (format code 2) from a chain of `levels` levels (at least 1; sides halved per level, the
// last level encoded the first with a side of 1 or less) by the library's own encoder at
// settings.etc1_optimize: a legacy header (pixel type 54) or a version 3 header (pixel format 6) recording
// the levels encoded, the orientation block of a version 3 file when settings.flip, then the 8-byte blocks
// level by level, rows of blocks top first. The blocks keep the source's row order: a flip is recorded
// only, and a legacy header has no place for it. From 4 blocks on the worker pool encodes; progress goes to
// `callback` from this thread, and a non-zero answer cancels (Cancelled, no bytes).
PvrlibStatus pvr_etc1_file_image(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t levels,
                                 int32_t v3_header, const PvrlibSettings& settings, ZELPVR_CALLBACK callback,
                                 void* user_data, PvrFileImage& out);

// A version 3 ETC2 file (format code 6, 7 or 8: pixel format 22, 23, 24) of one level around `size` bytes of
// block data, with the orientation block when settings.flip.
PvrlibStatus pvr3_etc2_file_image(int32_t format, const uint8_t* data, size_t size, uint32_t width,
                                  uint32_t height, const PvrlibSettings& settings, PvrFileImage& out);

// An ETC2 file of the image (both sides at least 4; version 3 only: a legacy header fails), coded through
// the ETC kit at settings.etc2_quality (0, 2, 3; any other value as 1). One level. NoMemory, and no bytes,
// when memory runs short anywhere on the way, a block the kit abandons included.
PvrlibStatus pvr_etc2_file_image(int32_t format, const uint8_t* bgra, uint32_t width, uint32_t height,
                                 int32_t v3_header, const PvrlibSettings& settings, ZELPVR_CALLBACK callback,
                                 void* user_data, PvrFileImage& out);
