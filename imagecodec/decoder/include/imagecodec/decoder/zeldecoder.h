/* The decoder interface (C): turns an image stream into image layers.
 *
 * Create a decoder, bind it to a file or to stream callbacks (the format is chosen by the name's extension
 * and by probing), optionally set parameters, register a layer callback, ask for document facts, execute
 * and close. Every function answers 0 on success or a ZELERR value. */
#pragma once

#include "imagecodec/core/zelcodec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZELDECODER_IMPL ZELDECODER_IMPL;
typedef ZELDECODER_IMPL* ZELDECODER;

/* Parameter types of zelSetDecoderParam. */
enum {
    ZELDECPARAM_FORMATS = 1,          /* a: pointer to b format ids (int) that may be probed; a or b 0: all */
    ZELDECPARAM_IGNORE_EXTENSION = 2, /* a != 0: choose the format by probing only */
    ZELDECPARAM_BMP_RAW_ALPHA = 101,    /* BMP, a != 0: the alpha image exactly as decoded (no 102/103 rule) */
    ZELDECPARAM_BMP_INDEX_ALPHA = 102,  /* BMP, a 0..2 (2): index images: 0 no alpha, 1 always, 2 when the
                                           4-byte palette entries carry a non-zero fourth byte */
    ZELDECPARAM_BMP_DIRECT_ALPHA = 103, /* BMP, a 0..2 (2): direct colour: 0 no alpha, 1 when the format can
                                           carry it, 2 when it can and some decoded alpha is not 0 */
    ZELDECPARAM_PNG_TRNS_ALPHA = 201, /* PNG, a != 0 (default): a palette with transparency gets alpha */
    ZELDECPARAM_PNG_TRANSPARENT_FIRST = 202, /* PNG, a != 0: reorder the palette, transparent entries first */
    ZELDECPARAM_GIF_FRAME_ALPHA = 301,  /* GIF, a != 0: every frame gets an alpha table (transparent index) */
    ZELDECPARAM_GIF_TRANSPARENT_FIRST = 302, /* GIF, a != 0: a still file's transparent colour moves to index 0 */
    ZELDECPARAM_GIF_COMPOSE = 303, /* GIF, a != 0: an animated file's frames composed on an 8-bit canvas of the
                                      screen size; with b != 0 instead the frames of any file, a still one
                                      too, composed into 24-bit screen-size images with alpha */
    /* PSD. Flags take a != 0; the defaults are given in brackets. */
    ZELDECPARAM_PSD_SELECTION = 501,    /* a 0..2: accepted; the composite and the layers are always read */
    ZELDECPARAM_PSD_CHANNELS = 502,     /* a 0: colour, transparency and user masks (default); 1: no user
                                           masks, no extra composite channels; 2: user masks only */
    ZELDECPARAM_PSD_SKIP_LAYERS = 503,  /* [off] deliver the composite image, ignoring the layers */
    ZELDECPARAM_PSD_HIDE_HIDDEN = 504,  /* [on] hidden layers are not delivered */
    ZELDECPARAM_PSD_CANVAS_SIZE = 505,  /* [off] every image widened to the canvas at its position */
    ZELDECPARAM_PSD_TRANSPARENCY = 506, /* [on] transparency channels are decoded */
    ZELDECPARAM_PSD_APPLY_USER_MASK = 507,   /* [on] a layer's user mask multiplies into its transparency */
    ZELDECPARAM_PSD_PAINT_TRANSPARENT = 508, /* [on] fully transparent pixels of 24-bit layers painted with
                                                colour b (0xBBGGRR, white by default) */
    ZELDECPARAM_PSD_COLOUR_COUNT = 509,      /* [on] the document's colour count sizes index palettes */
    ZELDECPARAM_PSD_TRANSPARENT_INDEX = 510, /* [off] index images get alpha from the transparent index */
    ZELDECPARAM_PSD_OPACITY = 511,           /* [off] a layer's opacity scales its transparency */
    ZELDECPARAM_PSD_EXTRA_ALPHA = 512,       /* [off] further transparency channels multiply into the alpha */
    ZELDECPARAM_PSD_WIDEN_TO_MASK = 513,     /* [off] a layer inside its user mask widened to the mask */
    ZELDECPARAM_PVR_OPTION = 601,            /* PVR, a 0 or 1: kept, decoding does not depend on it */
    ZELDECPARAM_APNG_FRAMES = 901,           /* APNG, b != 0 (default): a layer per frame, else the still */
    ZELDECPARAM_APNG_COMPOSE = 902,          /* APNG, b != 0 (default): frames composed on the canvas */
    ZELDECPARAM_APNG_PALETTE_CANVAS = 903    /* APNG, b != 0 (default): the canvas may stay indexed */
};

/* Document information types of zelDecoderGetDocInfo. */
enum {
    ZELDOCINFO_FORMAT = 1,
    ZELDOCINFO_WIDTH = 2,
    ZELDOCINFO_HEIGHT = 3,
    ZELDOCINFO_BITCOUNT = 4,
    ZELDOCINFO_LAYERCOUNT = 5,
    ZELDOCINFO_ANIMATIONMODE = 6,
    ZELDOCINFO_LOOPCOUNT = 7
};

ZELDECODER zelCreateDecoder(void);
/* Takes the stream on success: zelCloseDecoder calls cleanup(stream). After a failed attempt that got past
 * the argument checks the stream is kept until close or until another stream is given. */
int zelDecoderInitialize(ZELDECODER decoder, void* stream, unsigned size, ZELREADCALLBACK read,
                         ZELSETPOSCALLBACK setpos, ZELCLEANUPCALLBACK cleanup, const wchar_t* name);
/* Reads a regular file (through links). Anything else (a folder, device or FIFO) gives 100 at once: the open
 * never waits for a FIFO's writer. */
int zelDecoderInitializeFromFile(ZELDECODER decoder, const wchar_t* path);
int zelSetDecoderParam(ZELDECODER decoder, unsigned type, long a, long b);
int zelSetDecoderLayerCallback(ZELDECODER decoder, ZELLAYERCALLBACK callback, void* user);
int zelSetDecoderProgressCallback(ZELDECODER decoder, ZELPROGRESSCALLBACK callback, long user);
int zelDecoderGetDocInfo(ZELDECODER decoder, unsigned type, int* value, long reserved);
int zelDecoderExecute(ZELDECODER decoder);
int zelCloseDecoder(ZELDECODER decoder);

#ifdef __cplusplus
} /* extern "C" */
#endif
