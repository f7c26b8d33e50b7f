/* The public headers must stay usable from C. */
#include "imagecodec/decoder/zeldecoder.h"
#include "imagecodec/encoder/zelencoder.h"
#include "imagecodec/core/zelimage.h"

/* Uses a type, the image allocate and free calls, the error-name lookup and constants from the
   public headers in plain C, returning 0 only when the name lookup yields null. */
int brevok_c_header_probe(void);
int brevok_c_header_probe(void) {
    ZELLAYER layer = {0};
    BITMAPINFO* image = zelDIBAlloc(1, 1, 24, 0);
    layer.image = image;
    zelDIBFree(layer.image);
    if (!zel_error_name(ZELERR_MEMORY))
        return 0;
    return (int)sizeof(BITMAPINFOHEADER) + ZELFMT_PNG + ZELDOCINFO_WIDTH + ZELENCPARAM_PNG_COMMENT;
}
