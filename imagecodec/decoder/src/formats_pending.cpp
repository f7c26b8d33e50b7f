// Placeholders for the rows of the format table whose reader is not built yet: the probe declines, so
// selection moves on to the next row, and no parameter is accepted. A format module replaces its line here
// with its own source file.
#include "imagecodec/decoder/decoder_formats.h"

namespace zel {

#define ZEL_PENDING_READER(fmt)                                                                              \
    void zel_decode_##fmt(ZELDECODER_IMPL*, int mode) {                                                      \
        if (mode >= 0)                                                                                       \
            error_abort(ZELERR_INVALID);                                                                     \
    }                                                                                                        \
    int zeldec_setparam_##fmt(ZELDECODER_IMPL*, unsigned, long, long) {                                      \
        return ZELERR_PARAM;                                                                                 \
    }

ZEL_PENDING_READER(jpeg)
ZEL_PENDING_READER(psd)
ZEL_PENDING_READER(webp)
ZEL_PENDING_READER(apng)

} // namespace zel
