/*
 * Helpers shared by the PVR and PKM readers for allocation, image declaration, decoding through
 * the pvr_calls table and copying out the result. A reader calls declare_texture_image first,
 * because decode_texture and deliver_first_level size their work from the decoder's width and
 * height. decode_texture then fills the reader's pixels buffer through zelpvr04 and zelpvr05.
 * deliver_first_level copies that buffer's rows into the colour and alpha images.
 */
#include "texture_reader.h"

#include "imagecodec/pvrcalls/pvr_calls.h"

#include <cstdlib>

namespace zel {

uint8_t* texture_alloc(size_t n) {
    auto* block = static_cast<uint8_t*>(zelalloc(n));
    if (!block)
        error_abort(ZELERR_MEMORY);
    return block;
}

void declare_texture_image(ZELDECODER_IMPL* d, int width, int height, bool alpha) {
    // Once the size is fixed, the images already exist, so any change aborts. For example, a
    // 256x256 image with alpha against a header that now says 128x256 is refused.
    if (d->size_fixed && (width != d->width || height != d->height || alpha != d->has_alpha))
        error_abort(ZELERR_MALFORMED);
    set_size(d, width, height, 24, 0);
    if (alpha)
        set_alpha(d, 1);
}

void decode_texture(ZELDECODER_IMPL* d, const uint8_t* file, size_t size, uint32_t levels, uint8_t*& pixels) {
    const PvrCalls& pvr = pvr_calls();
    const size_t decoded_size =
        pvr.zelpvr04(static_cast<uint32_t>(d->width), static_cast<uint32_t>(d->height), levels);
    // No size (0), or one short of the first level, which the rows are copied from.
    if (decoded_size < static_cast<size_t>(d->width) * static_cast<size_t>(d->height) * 4)
        raise_pvr_call_error(PvrCall::DecodedSize, 0);
    std::free(pixels);
    pixels = nullptr; // the record must not keep a freed block should the allocation raise
    pixels = texture_alloc(decoded_size);
    do_progress(d->progress, 20, 100);
    if (const int rc = pvr.zelpvr05(file, size, pixels, decoded_size))
        raise_pvr_call_error(PvrCall::Decode, rc);
    do_progress(d->progress, 90, 100);
}

void deliver_first_level(ZELDECODER_IMPL* d, const uint8_t* pixels) {
    for (int y = 0; y < d->height; ++y)
        put_bgra_row(d, y, pixels + static_cast<size_t>(y) * static_cast<size_t>(d->width) * 4, d->width);
    // Called only after every row has been written.
    call_singleimage_layercallback(d, 0);
    do_progress(d->progress, 100, 100);
}

} // namespace zel
