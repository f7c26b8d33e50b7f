#include "texture_writer.h"

#include "imagecodec/pvrcalls/pvr_calls.h"

#include <climits>
#include <cstdlib>

namespace zel {

namespace {

uint8_t* alloc_or_abort(size_t n) {
    auto* block = static_cast<uint8_t*>(zelalloc(n));
    if (!block)
        error_abort(ZELERR_MEMORY);
    return block;
}

// The layer as BGRA, top row first. A 24-bit layer takes its alpha from the alpha image; an 8-bit layer
// takes colour and alpha per index from the encoder's palette and alpha table (its alpha image is the
// 16 x 16 table, not a per-pixel image).
void build_bgra(ZELENCODER_IMPL* e, uint8_t* out) {
    const bool index_colour = e->bit_count == 8;
    for (int y = 0; y < e->height; ++y) {
        const uint8_t* colour = y_adr(e, y);
        const uint8_t* alpha = index_colour ? nullptr : alpha_y_adr(e, y);
        for (int x = 0; x < e->width; ++x, out += 4) {
            if (index_colour) {
                const uint8_t index = colour[x];
                const PaletteEntry& p = e->palette[index];
                out[0] = p.blue;
                out[1] = p.green;
                out[2] = p.red;
                out[3] = e->has_alpha ? e->alpha_table[index] : 255;
            } else {
                out[0] = colour[3 * x];
                out[1] = colour[3 * x + 1];
                out[2] = colour[3 * x + 2];
                out[3] = alpha ? alpha[x] : 255;
            }
        }
    }
}

} // namespace

void release(TextureBuffers& b) {
    std::free(b.bgra);
    std::free(b.file);
    b.bgra = nullptr;
    b.file = nullptr;
    b.file_size = 0;
}

ZELPVR_CALLBACK_RESULT disp_progress(void* encoder, int32_t percent) noexcept {
    try {
        auto* e = static_cast<ZELENCODER_IMPL*>(encoder);
        if (e && percent >= 0)
            do_progress(e->progress, static_cast<unsigned>(percent), 100);
        return 0;
    } catch (...) {
        return 1;
    }
}

void compress_layer(ZELENCODER_IMPL* e, const ZELPVR_ENCODE_OPTION& option, TextureBuffers& b) {
    const PvrCalls& pvr = pvr_calls();
    release(b);
    const auto width = static_cast<uint32_t>(e->width);
    const auto height = static_cast<uint32_t>(e->height);
    // Sized before the layer is copied, so that a texture the library does not take costs no copy. The
    // buffered writer takes at most INT_MAX bytes at once.
    const size_t file_size = pvr.zelpvr07(width, height, 1, &option);
    if (file_size == 0 || file_size > INT_MAX)
        raise_pvr_call_error(PvrCall::EncodedSize, 0);
    const size_t bgra_size = size_t{width} * height * 4;
    b.bgra = alloc_or_abort(bgra_size);
    build_bgra(e, b.bgra);
    b.file = alloc_or_abort(file_size);
    b.file_size = file_size;
    if (const int rc = pvr.zelpvr08(b.bgra, bgra_size, width, height, 1, b.file, file_size, &option))
        raise_pvr_call_error(PvrCall::Encode, rc);
}

} // namespace zel
