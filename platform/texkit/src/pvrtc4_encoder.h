// The PVRTC 4 bpp encoder.
#pragma once

#include "pvrtc_common.h"

#include <cstdint>

namespace texkit::detail {

// Encodes g.width x g.height RGBA8 pixels (top row first; the texture already enlarged to its block grid)
// into the grid's blocks at `out`, in storage order. `effort` 0..4 trades speed for quality; the result
// does not depend on `threads`.
void encode_pvrtc4(const uint8_t* rgba, const PvrtcGrid& g, int effort, unsigned threads, uint8_t* out);

} // namespace texkit::detail
