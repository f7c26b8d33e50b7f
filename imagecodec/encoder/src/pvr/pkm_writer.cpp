// The PKM writer: the layer compressed to ETC1 or ETC2 by the texture library, its block data written
// behind a 16-byte big-endian PKM header.
#include "texture_writer.h"

#include "imagecodec/encoder/encoder_formats.h"
#include "imagecodec/pvrcalls/pvr_calls.h"
#include "texkit/pvr_header.h"

namespace zel {

namespace {

// Texture format code by parameter 601.
constexpr int32_t fmt_tbl[4] = {ZELPVR_FORMAT_ETC1, ZELPVR_FORMAT_ETC2_RGB, ZELPVR_FORMAT_ETC2_RGBA,
                                ZELPVR_FORMAT_ETC2_RGB_A1};

// The writer's work record (plain data in zelMemAlloc memory; mode -1 releases the buffers).
struct ZELENC_PKM {
    int format;       // parameter 601, 0..3
    int etc2_quality; // parameter 602, 0..3
    TextureBuffers buffers;
};

ZELENC_PKM* record(ZELENCODER_IMPL* e) {
    auto* rec = static_cast<ZELENC_PKM*>(e->work);
    if (!rec)
        error_abort(ZELERR_INVALID); // the parameters went with an earlier execute
    return rec;
}

// The PKM version and data type of a texture format code.
struct PkmKind {
    const char* version;
    uint16_t data_type;
};
PkmKind pkm_kind(int32_t format) {
    switch (format) {
    case ZELPVR_FORMAT_ETC1:
        return {"10", 0};
    case ZELPVR_FORMAT_ETC2_RGB:
        return {"20", 1};
    case ZELPVR_FORMAT_ETC2_RGBA:
        return {"20", 3};
    case ZELPVR_FORMAT_ETC2_RGB_A1:
        return {"20", 4};
    default:
        error_abort(ZELERR_INVALID);
    }
}

uint16_t round_up4(int v) {
    return static_cast<uint16_t>((v + 3) & ~3);
}

void encode(ZELENCODER_IMPL* e, ZELENC_PKM* rec) {
    ZELPVR_ENCODE_OPTION option;
    if (const int rc = pvr_calls().zelpvr06(&option))
        raise_pvr_call_error(PvrCall::OptionDefaults, rc);
    option.v3_header = rec->format != 0 ? 1 : 0; // ETC2 exists only in version 3 headers
    option.format = fmt_tbl[rec->format];
    option.etc2_quality = rec->etc2_quality;
    option.callback = disp_progress;
    option.user_data = e;
    compress_layer(e, option, rec->buffers);

    // Everything is checked before the first byte goes out, so that a refusal leaves the output empty.
    const PkmKind kind = pkm_kind(option.format);
    const uint8_t* file = rec->buffers.file;
    const size_t size = rec->buffers.file_size;
    uint64_t start = texkit::kPvrHeaderSize;
    if (option.v3_header == 1) {
        const auto header = texkit::read_pvr3_header(file, size);
        if (!header)
            error_abort(ZELERR_INVALID);
        start += header->metadata_size;
    }
    if (size <= start)
        error_abort(ZELERR_INVALID);

    set_byte_order(e, true);
    wrpos_set(e, 0);
    put_write(e, "PKM ", 4);
    put_write(e, kind.version, 2);
    put_word(e, kind.data_type);
    put_word(e, round_up4(e->width));
    put_word(e, round_up4(e->height));
    put_word(e, static_cast<uint16_t>(e->width));
    put_word(e, static_cast<uint16_t>(e->height));
    put_write(e, file + start, static_cast<int>(size - start));
    release(rec->buffers);
}

} // namespace

void zel_encode_pkm(ZELENCODER_IMPL* e, int mode) {
    if (mode < 0) {
        if (auto* rec = static_cast<ZELENC_PKM*>(e->work))
            release(rec->buffers);
        return;
    }
    if (mode == 0) {
        if (!zelMemAlloc(&e->work, sizeof(ZELENC_PKM)))
            error_abort(ZELERR_MEMORY);
        ZELENC_PKM* rec = record(e);
        rec->format = 0;
        rec->etc2_quality = 1;
        return;
    }
    encode(e, record(e));
}

int zelenc_setparam_pkm(ZELENCODER_IMPL* e, unsigned type, long a, long) {
    if (!e || e->format.id != ZELFMT_PKM || e->format.encode != zel_encode_pkm || !e->work)
        return ZELERR_PARAM;
    auto* rec = static_cast<ZELENC_PKM*>(e->work);
    if (type != ZELENCPARAM_PKM_FORMAT && type != ZELENCPARAM_PKM_ETC2_QUALITY)
        return ZELERR_PARAM;
    if (a < 0 || a > 3)
        return ZELERR_BADARG;
    (type == ZELENCPARAM_PKM_FORMAT ? rec->format : rec->etc2_quality) = static_cast<int>(a);
    return ZELERR_SUCCESS;
}

} // namespace zel
