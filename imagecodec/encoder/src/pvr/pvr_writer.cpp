// The PVR writer: the layer compressed by the texture library into a complete PVR file, in the texture
// format and header kind that parameters 501 to 506 choose.
#include "texture_writer.h"

#include "imagecodec/encoder/encoder_formats.h"
#include "imagecodec/pvrcalls/pvr_calls.h"

namespace zel {

namespace {

// The writer's work record (plain data in zelMemAlloc memory; mode -1 releases the buffers).
struct ZELENC_PVR {
    ZELPVR_ENCODE_OPTION option;
    TextureBuffers buffers;
};

ZELENC_PVR* record(ZELENCODER_IMPL* e) {
    auto* rec = static_cast<ZELENC_PVR*>(e->work);
    if (!rec)
        error_abort(ZELERR_INVALID); // the parameters went with an earlier execute
    return rec;
}

void set_up(ZELENCODER_IMPL* e) {
    if (!zelMemAlloc(&e->work, sizeof(ZELENC_PVR)))
        error_abort(ZELERR_MEMORY);
    ZELENC_PVR* rec = record(e);
    if (const int rc = pvr_calls().zelpvr06(&rec->option))
        raise_pvr_call_error(PvrCall::OptionDefaults, rc);
    rec->option.callback = disp_progress;
    rec->option.user_data = e;
}

void encode(ZELENCODER_IMPL* e, ZELENC_PVR* rec) {
    compress_layer(e, rec->option, rec->buffers);
    set_byte_order(e, false);
    wrpos_set(e, 0);
    put_write(e, rec->buffers.file, static_cast<int>(rec->buffers.file_size));
    release(rec->buffers);
}

// Checks a parameter value against its range and stores it; false (nothing stored) when out of range.
bool store(int32_t& field, long value, long max) {
    if (value < 0 || value > max)
        return false;
    field = static_cast<int32_t>(value);
    return true;
}

} // namespace

void zel_encode_pvr(ZELENCODER_IMPL* e, int mode) {
    if (mode < 0) {
        if (auto* rec = static_cast<ZELENC_PVR*>(e->work))
            release(rec->buffers);
        return;
    }
    if (mode == 0)
        set_up(e);
    else
        encode(e, record(e));
}

// The values go into the option record one by one: a call refused for b, or for the pair, keeps what it
// stored before.
int zelenc_setparam_pvr(ZELENCODER_IMPL* e, unsigned type, long a, long b) {
    if (!e || e->format.id != ZELFMT_PVR || e->format.encode != zel_encode_pvr || !e->work)
        return ZELERR_PARAM;
    ZELPVR_ENCODE_OPTION& o = static_cast<ZELENC_PVR*>(e->work)->option;
    bool ok = false;
    switch (type) {
    case ZELENCPARAM_PVR_FORMAT:
        ok = store(o.format, a, ZELPVR_FORMAT_ETC2_RGB_A1) && store(o.v3_header, b, 1) &&
             !(o.format >= ZELPVR_FORMAT_ETC2_RGB && o.v3_header == 0); // ETC2 only in version 3 headers
        break;
    case ZELENCPARAM_PVR_MIPMAPS:
        ok = store(o.use_mipmaps, a, 1) && store(o.gen_mipmap, b, 1);
        break;
    case ZELENCPARAM_PVR_FLIP:
        ok = store(o.flip, a, 1);
        break;
    case ZELENCPARAM_PVR_ETC2_QUALITY:
        ok = store(o.etc2_quality, a, 3);
        break;
    case ZELENCPARAM_PVR_OPTIMIZE:
        ok = store(o.optimize, a, 1) && store(o.filter, b, 5);
        break;
    case ZELENCPARAM_PVR_PREFILTER:
        ok = store(o.edge, a, 2) && store(o.select, b, 4);
        break;
    default:
        return ZELERR_PARAM;
    }
    return ok ? ZELERR_SUCCESS : ZELERR_BADARG;
}

} // namespace zel
