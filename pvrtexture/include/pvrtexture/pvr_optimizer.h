// PVRTC 4 bpp block optimiser: re-chooses modulation values, searches better base colours for blocks
// with a high error and turns blocks that should be invisible into punch-through blocks, in place inside
// a PVR file image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pvrtexture {

// Progress: (user data, percent) -> 0 to go on, anything else asks to stop early.
using pvr_progress_callback = int (*)(void* user_data, int percent);

// Rewrites the PVRTC 4 bpp blocks of `file` (a PVR file image of `file_size` bytes) against `reference`
// (BGRA chain of width x height, `levels` levels, largest first), keeping `decoded` (the decode of the
// file image, same shape) in step. Width and height are powers of two up to 4096; filter 0..5.
// 1 on success, 0 on failure, kOptimizerShortOfMemory when memory ran short. A stop asked through the
// callback only shortens the search pass.
inline constexpr int kOptimizerShortOfMemory = -1;
int pvrtc_bin_optimizer(const uint8_t* reference, int width, int height, uint8_t* file, size_t file_size,
                        uint8_t* decoded, int levels, int filter, pvr_progress_callback callback,
                        void* user_data);

} // namespace pvrtexture
