/* The encoder interface (C): writes image layers to a stream in one of the library's formats.
 *
 * Create an encoder for a format id (or 0: by the output name's extension), bind it to a file or to stream
 * callbacks, set format parameters, register a layer callback that supplies the layers, execute once and
 * close. Every function answers 0 on success or a ZELERR value. */
#pragma once

#include "imagecodec/zelcodec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZELENCODER_IMPL ZELENCODER_IMPL;
typedef ZELENCODER_IMPL* ZELENCODER;

/* Parameter types of zelSetEncoderParam. */
enum {
    ZELENCPARAM_FORMAT = 1,          /* a: format id used at the next initialisation (0: by extension) */
    ZELENCPARAM_PNG_INTERLACE = 201, /* a != 0: Adam7 */
    ZELENCPARAM_PNG_TRANSPARENT_INDEX = 202, /* a != 0: palette index b (0..255) fully transparent */
    ZELENCPARAM_PNG_FILTER_INDEXED = 203,    /* a: libpng row-filter choice for index images (0: None only) */
    ZELENCPARAM_PNG_FILTER_RGB = 204,        /* a: libpng row-filter choice for 24-bit images */
    ZELENCPARAM_PNG_COMMENT = 205,           /* a: const char* comment text (Latin-1), null or "" for none */
    ZELENCPARAM_PNG_5BIT = 206,              /* a != 0: 5 significant bits per channel (24-bit images) */
    ZELENCPARAM_PNG_NO_PALETTE = 207,        /* a != 0: no PLTE / sBIT / tRNS for index images */
    ZELENCPARAM_PNG_MERGE_TRANSPARENT = 208, /* a != 0: fully transparent palette entries become one */
    ZELENCPARAM_PNG_DROP_OPAQUE_ALPHA =
        209 /* a != 0 (default): no alpha channel when alpha is 255 everywhere */
};

ZELENCODER zelCreateEncoder(int format);
/* Takes the stream: zelCloseEncoder calls cleanup(stream). */
int zelEncoderInitialize(ZELENCODER encoder, void* stream, ZELWRITECALLBACK write, ZELSETPOSCALLBACK setpos,
                         ZELCLEANUPCALLBACK cleanup, const wchar_t* name);
int zelEncoderInitializeFromFile(ZELENCODER encoder, const wchar_t* path);
int zelSetEncoderParam(ZELENCODER encoder, unsigned type, long a, long b);
int zelSetEncoderLayerCallback(ZELENCODER encoder, ZELLAYERCALLBACK callback, void* user);
int zelSetEncoderProgressCallback(ZELENCODER encoder, ZELPROGRESSCALLBACK callback, long user);
int zelEncoderExecute(ZELENCODER encoder);
int zelCloseEncoder(ZELENCODER encoder);

#ifdef __cplusplus
} /* extern "C" */
#endif
