// The block optimiser written plainly, one step after the other, on a single thread. It is not part of
// the library: tests and benchmarks build it as the oracle the fast optimiser must match byte for byte.
#pragma once

#include "pvrtexture/pvr_block.h"

namespace pvrtexture::reference {

bool pvr_base_color_optimize(const uint8_t* reference, bool flip, int x, int y, int width, int height,
                             PVR_4BPP_BLOCK nine[9], uint8_t* decoded, uint8_t* level, int filter);

int pvrtc_bin_optimizer(const uint8_t* reference, int width, int height, uint8_t* file, size_t file_size,
                        uint8_t* decoded, int levels, int filter, pvr_progress_callback callback,
                        void* user_data);

} // namespace pvrtexture::reference
