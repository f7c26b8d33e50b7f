// The last word on the block optimiser's work: its block model differs slightly from what the GPU shows,
// so a rewrite it judged better can be worse on the device. This check keeps, block by block, only the
// rewrites that the device-exact decoder confirms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pvrtexture {

// `original` and `optimised` are two PVR file images of one PVRTC 4 bpp texture (same header, `size`
// bytes each) of `levels` levels, width x height at level 0, made from `reference` (BGRA chain, top row
// first). Rewrites `optimised` so that each block holds the optimiser's bytes only where that makes the
// pixels the block influences closer to the reference without making either their colour error (weighted
// by the reference alpha) or their alpha error larger; elsewhere the original block comes back. Neither
// error of the whole texture is then larger than the original's. False (and `optimised` untouched) when
// the file images cannot be read as such a texture.
bool pvrtc_keep_device_improvements(const uint8_t* reference, uint32_t width, uint32_t height, uint32_t levels,
                                    const uint8_t* original, uint8_t* optimised, size_t size);

} // namespace pvrtexture
