// The last word on the block optimiser's work: its block model differs slightly from what the GPU shows,
// so a rewrite it judged better can be worse on the device. This check keeps, block by block, only the
// rewrites that the device-exact decoder confirms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pvrtexture {

// `original` and `optimised` are two PVR file images of one PVRTC 4 bpp texture (same header, `size`
// bytes each) of `levels` levels, width x height at level 0, made from `reference` (BGRA chain, top row
// first). Judged by the device-exact decoder on every level, with two errors: colour (each pixel's squared
// error weighted by its reference alpha) and alpha. Rewrites `optimised` into a mix of the two block by
// block: first the optimiser's blocks that make both errors of the pixels they influence worse are put
// back; when the result is still worse than the original in either error, the original is taken instead
// and only the optimiser's blocks that improve their pixels are taken over. Neither error of a level is
// then larger than the original's. False (and `optimised` untouched) when the file images cannot be read
// as such a texture. Uses up to `threads` threads (0 = one per processor). Raises std::bad_alloc when memory
// runs short; `optimised` is then untouched too.
bool pvrtc_keep_device_improvements(const uint8_t* reference, uint32_t width, uint32_t height,
                                    uint32_t levels, const uint8_t* original, uint8_t* optimised, size_t size,
                                    unsigned threads = 0);

} // namespace pvrtexture
