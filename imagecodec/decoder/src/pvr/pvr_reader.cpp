// The PVR reader: the first MIP level of a PVR file (legacy or version 3 header), decoded by the texture
// library, as a 24-bit image with an alpha image.
#include "texture_reader.h"

#include "imagecodec/decoder/decoder_formats.h"
#include "imagecodec/pvrcalls/pvr_calls.h"
#include "texkit/pvr_header.h"

#include <cstdlib>

namespace zel {

namespace {

constexpr unsigned kHeaderSize = texkit::kPvrHeaderSize;
constexpr uint32_t kMaxSide = 4096;
constexpr uint32_t kMaxLevels = 12;

// The reader's work record (plain data in zelMemAlloc memory; mode -1 releases the buffers).
struct ZELDEC_PVR {
    int param601; // kept for callers that set it; decoding does not depend on it
    uint32_t width;
    uint32_t height;
    uint32_t levels;
    uint8_t* file;   // the whole file
    uint8_t* pixels; // the decoded BGRA chain
};

void release(ZELDEC_PVR* rec) {
    std::free(rec->file);
    std::free(rec->pixels);
    rec->file = nullptr;
    rec->pixels = nullptr;
}

ZELDEC_PVR* record(ZELDECODER_IMPL* d) {
    auto* rec = static_cast<ZELDEC_PVR*>(d->work);
    if (!rec)
        error_abort(ZELERR_INVALID);
    const unsigned size = rdfsize_get(d);
    if (size <= kHeaderSize || size > kMaxTextureFile)
        error_abort(ZELERR_INVALID);
    return rec;
}

// Reads the header from position 0 and declares the image (both modes).
void read_header(ZELDECODER_IMPL* d, ZELDEC_PVR* rec) {
    set_byte_order(d, false);
    rdpos_set_skip(d, 0);
    uint8_t header[kHeaderSize];
    if (get_read(d, header, kHeaderSize) != static_cast<int>(kHeaderSize))
        error_abort(ZELERR_TRUNCATED);
    rec->width = rec->height = rec->levels = 0;
    if (const int rc = pvr_calls().zelpvr03(header, kHeaderSize, &rec->width, &rec->height, &rec->levels))
        raise_pvr_call_error(PvrCall::HeaderQuery, rc);
    if (rec->width < 1 || rec->width > kMaxSide || rec->height < 1 || rec->height > kMaxSide ||
        rec->levels > kMaxLevels)
        error_abort(ZELERR_MALFORMED);
    // Every PVR image gets an alpha image, whether or not its format stores alpha.
    declare_texture_image(d, static_cast<int>(rec->width), static_cast<int>(rec->height), true);
}

void decode(ZELDECODER_IMPL* d, ZELDEC_PVR* rec) {
    rdpos_set(d, 0);
    const unsigned size = rdfsize_get(d);
    release(rec);
    rec->file = texture_alloc(size);
    do_progress(d->progress, 10, 100);
    if (get_read(d, rec->file, static_cast<int>(size)) != static_cast<int>(size))
        error_abort(ZELERR_TRUNCATED);
    decode_texture(d, rec->file, size, rec->levels, rec->pixels);
    deliver_first_level(d, rec->pixels);
    release(rec);
}

} // namespace

void zel_decode_pvr(ZELDECODER_IMPL* d, int mode) {
    if (mode < 0) {
        if (auto* rec = static_cast<ZELDEC_PVR*>(d->work))
            release(rec);
        return;
    }
    if (mode == 0 && !zelMemAlloc(&d->work, sizeof(ZELDEC_PVR)))
        error_abort(ZELERR_MEMORY);
    ZELDEC_PVR* rec = record(d);
    read_header(d, rec);
    if (mode == 1)
        decode(d, rec);
}

int zeldec_setparam_pvr(ZELDECODER_IMPL* d, unsigned type, long a, long) {
    if (!d || d->format.id != ZELFMT_PVR || d->format.decode != zel_decode_pvr || !d->work)
        return ZELERR_PARAM;
    if (type != ZELDECPARAM_PVR_OPTION)
        return ZELERR_PARAM;
    if (a < 0 || a > 1)
        return ZELERR_BADARG;
    static_cast<ZELDEC_PVR*>(d->work)->param601 = static_cast<int>(a);
    return ZELERR_SUCCESS;
}

} // namespace zel
