// Shared by the PVR and PKM readers: a PVR file image decoded through the texture library, and its first
// level copied into the decoder's images.
#pragma once

#include "imagecodec/decoder/decoder_impl.h"

#include <cstddef>
#include <cstdint>

namespace zel {

// Largest file either reader takes.
inline constexpr unsigned kMaxTextureFile = 104857600;

// A zeroed block of n bytes, released with std::free; raises 101 when there is none.
uint8_t* texture_alloc(size_t n);

// Declares the 24-bit image (with an alpha image when `alpha`). During execute the header read again must
// describe the image that was allocated from the probe: a stream that changed since then raises 103.
void declare_texture_image(ZELDECODER_IMPL* decoder, int width, int height, bool alpha);

// Decodes the file image of `size` bytes, whose header announced `levels` MIP levels of the declared size,
// into a new BGRA chain stored in `pixels` (owned by the reader's work record from then on). Reports 20 %
// and 90 %. 103 when the library gives no size for it or cannot decode it, 101 without memory.
void decode_texture(ZELDECODER_IMPL* decoder, const uint8_t* file, size_t size, uint32_t levels,
                    uint8_t*& pixels);

// Copies the first level into the colour image and, when the decoder has one, the alpha image, delivers
// layer 0 and reports 100 %.
void deliver_first_level(ZELDECODER_IMPL* decoder, const uint8_t* pixels);

} // namespace zel
