// Placeholders for the rows of the format table whose writer is not built yet: set-up refuses with 104
// (unsupported), so initialisation fails cleanly, and no parameter is accepted. A format module replaces its
// line here with its own source file.
#include "imagecodec/encoder/encoder_formats.h"

namespace zel {

#define ZEL_PENDING_WRITER(fmt)                                                                              \
    void zel_encode_##fmt(ZELENCODER_IMPL*, int mode) {                                                      \
        if (mode >= 0)                                                                                       \
            error_abort(ZELERR_UNSUPPORTED);                                                                 \
    }                                                                                                        \
    int zelenc_setparam_##fmt(ZELENCODER_IMPL*, unsigned, long, long) {                                      \
        return ZELERR_PARAM;                                                                                 \
    }

ZEL_PENDING_WRITER(jpeg)
ZEL_PENDING_WRITER(webp)
ZEL_PENDING_WRITER(gifa)
ZEL_PENDING_WRITER(apng)

} // namespace zel
