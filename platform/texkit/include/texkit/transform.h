// Operations on whole textures: flipping, MIP-map generation and conversion between pixel formats.
#pragma once

#include "texkit/pvrtc.h"
#include "texkit/texture.h"

namespace texkit {

// Reverses the row order of every level and toggles flipped_y, so the texture shows the same picture
// with its rows stored the other way round. Uncompressed formats only (false for PVRTC, nothing changed).
bool flip_y(Texture& texture);

// Rebuilds the MIP chain below level 0 with a box filter (alpha-weighted, so colours under alpha 0 do not
// bleed into visible pixels): `levels` levels in all, 0 meaning the whole chain down to 1 x 1, at most the
// whole chain. RGBA8 only (false otherwise, nothing changed).
bool generate_mipmaps(Texture& texture, uint32_t levels = 0);

// Converts every level to `target`, through RGBA8 when neither side is RGBA8. False (nothing changed)
// when the target cannot hold the texture (PVRTC needs power-of-two sides).
bool transcode(Texture& texture, PixelFormat target, const PvrtcEncodeOptions& pvrtc = {});

} // namespace texkit
