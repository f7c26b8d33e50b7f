/* Types shared by the decoder and encoder interfaces (C interface): format ids, the layer record passed to
 * layer callbacks, and the stream and progress callbacks. */
#pragma once

#include "imagecodec/core/zelimage.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Format ids of the codec interfaces. */
enum {
    ZELFMT_PNG = 101,
    ZELFMT_JPEG = 102,
    ZELFMT_GIF = 103,
    ZELFMT_BMP = 104,
    ZELFMT_PSD = 108,
    ZELFMT_PVR = 109,
    ZELFMT_PKM = 110,
    ZELFMT_WEBP = 111,
    ZELFMT_ANIMATED_GIF = 112, /* encoder only */
    ZELFMT_APNG = 113
};

/* One image layer, as the decoder delivers it and as the encoder asks for it. The decoder owns the images
 * and texts it passes (valid during the callback); the encoder reads only image and alpha. */
typedef struct ZELLAYER {
    void* user;          /* the user data given with the layer callback */
    const wchar_t* name; /* layer name */
    BITMAPINFO* image;   /* colour image */
    unsigned image_size; /* zelDIBSize of image */
    BITMAPINFO* alpha;   /* alpha image (24-bit colour) or alpha table (index colour), or null */
    unsigned alpha_size; /* zelDIBSize of alpha, 0 without */
    const wchar_t* name2;
    int param1;
    int param2;
    int param3;
    int param4;
    int invisible; /* 0 or 1 */
    int param5;
    int param6;
    int delay; /* hundredths of a second (multi-layer delivery) */
} ZELLAYER;

/* Answers 0 to go on; the encoder's callback answers ZELERR_NOLAYER for an index past its last layer. */
typedef int (*ZELLAYERCALLBACK)(ZELLAYER* layer, unsigned index);
/* Answers true to cancel. Called with 0 and 100 always, in between whenever the percentage changes. */
typedef bool (*ZELPROGRESSCALLBACK)(long user, unsigned percent);

/* Stream callbacks: false reports a failure. read stores in *got how many bytes it delivered (fewer than
 * asked at the end of the data); write stores how many it wrote. */
typedef bool (*ZELREADCALLBACK)(void* stream, void* buffer, unsigned size, unsigned* got);
typedef bool (*ZELWRITECALLBACK)(void* stream, const void* data, unsigned size, unsigned* written);
typedef bool (*ZELSETPOSCALLBACK)(void* stream, unsigned position);
typedef void (*ZELCLEANUPCALLBACK)(void* stream);

#ifdef __cplusplus
} /* extern "C" */
#endif
