// The PVRTC 4 bpp encoder.
#pragma once

#include "pvrtc_common.h"

#include <cstdint>

namespace texkit::detail {

// Encodes the grid's pixels into its blocks at `out`, in storage order. The texture is the top-left w x h
// of the grid (smaller only below the minimum grid); the rest of the grid only serves the texture. `effort`
// 0..4 trades speed for quality; the result does not depend on `threads`.
void encode_pvrtc4(const GridSource& source, const PvrtcGrid& g, uint32_t w, uint32_t h, int effort,
                   unsigned threads, uint8_t* out);

} // namespace texkit::detail
