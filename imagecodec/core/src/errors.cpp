/*
 * Turns a ZELERR code into the text of its constant's name; the strings are literals, so the
 * pointer stays valid and is never freed.
 */
#include "imagecodec/core/zelimage.h"

extern "C" const char* zel_error_name(int code) {
    switch (code) {
    case ZELERR_SUCCESS:
        return "ZELERR_SUCCESS";
    case ZELERR_CANCELLED:
        return "ZELERR_CANCELLED";
    case ZELERR_FILE:
        return "ZELERR_FILE";
    case ZELERR_MEMORY:
        return "ZELERR_MEMORY";
    case ZELERR_INVALID:
        return "ZELERR_INVALID";
    case ZELERR_MALFORMED:
        return "ZELERR_MALFORMED";
    case ZELERR_UNSUPPORTED:
        return "ZELERR_UNSUPPORTED";
    case ZELERR_TRUNCATED:
        return "ZELERR_TRUNCATED";
    case ZELERR_WRITE:
        return "ZELERR_WRITE";
    case ZELERR_BADARG:
        return "ZELERR_BADARG";
    case ZELERR_PARAM:
        return "ZELERR_PARAM";
    case ZELERR_NOLAYER:
        return "ZELERR_NOLAYER";
    case ZELERR_NOTINIT:
        return "ZELERR_NOTINIT";
    }
    // Any value not listed, negative or positive, gets this name instead of null, so the result
    // can always be printed.
    return "ZELERR_UNKNOWN";
}
