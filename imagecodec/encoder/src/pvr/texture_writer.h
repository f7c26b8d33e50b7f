// Shared by the PVR and PKM writers: the layer as a BGRA image, compressed by the texture library into a
// PVR file image in memory.
#pragma once

#include "imagecodec/encoder/encoder_impl.h"

#include "pvrtexture/zelpvr.h"

#include <cstddef>
#include <cstdint>

namespace zel {

// The buffers of one compression, owned by the writer's work record (released with std::free).
struct TextureBuffers {
    uint8_t* bgra;
    uint8_t* file;
    size_t file_size;
};

void release(TextureBuffers& buffers);

// The texture library's progress callback, with the encoder as user data: reports through the encoder's
// progress rule and answers 1 (cancel) when that raised, for whatever reason. Nothing raised here reaches
// the texture library.
ZELPVR_CALLBACK_RESULT disp_progress(void* encoder, int32_t percent) noexcept;

// Compresses the encoder's layer, as BGRA (alpha 255 where the layer has no alpha), with `option` (one MIP
// level) into buffers.file. Raises 104 when the library takes no such texture or the encode fails (a cancel
// through disp_progress included), 101 without memory. Nothing is written to the output stream.
void compress_layer(ZELENCODER_IMPL* encoder, const ZELPVR_ENCODE_OPTION& option, TextureBuffers& buffers);

} // namespace zel
