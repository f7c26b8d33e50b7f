/* The encoder interface (C): writes image layers to a stream in one of the library's formats.
 *
 * Create an encoder for a format id (or 0: by the output name's extension), bind it to a file or to stream
 * callbacks, set format parameters, register a layer callback that supplies the layers, execute once and
 * close. Every function answers 0 on success or a ZELERR value. */
#pragma once

#include "imagecodec/core/zelcodec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZELENCODER_IMPL ZELENCODER_IMPL;
typedef ZELENCODER_IMPL* ZELENCODER;

/* Parameter types of zelSetEncoderParam. */
enum {
    ZELENCPARAM_FORMAT = 1,          /* a: format id used at the next initialisation (0: by extension) */
    /* BMP */
    ZELENCPARAM_BMP_RLE = 101,         /* a != 0: run-length coding of index images (RLE4 / RLE8) */
    ZELENCPARAM_BMP_PALETTE_ALPHA = 102, /* a 0..2 (2): fourth palette byte: 0 zero, 1 the index's alpha,
                                            2 the index's alpha when the layer has alpha */
    ZELENCPARAM_BMP_LAYOUT = 103,      /* a 0..6 (5): 24-bit layers: 0 24-bit, 1 x555, 2 565 with masks,
                                          3 1555, 4 32-bit, 5 32-bit with alpha else 24-bit, 6 see 104 */
    ZELENCPARAM_BMP_BITFIELDS = 104,   /* a 0..5, only while 103 holds 6: 56-byte header with masks:
                                          1 565, 2 1555, 3 4444, 4 x888, 5 8888; each also sets 103
                                          (0 gives back layout 5), so a second 104 answers 107 */
    ZELENCPARAM_BMP_TRANSPARENT_INDEX = 105, /* a -1 (none) or 0..255: pixels skipped in run-length output */
    /* GIF */
    ZELENCPARAM_GIF_INTERLACE = 301,   /* a != 0: rows in interlaced order */
    ZELENCPARAM_GIF_TRANSPARENT = 302, /* a != 0: transparent index b (0..255); a = 0: none */
    ZELENCPARAM_GIF_COMMENT = 305,     /* a: const char* comment (up to 255 characters) or null */
    /* PNG */
    ZELENCPARAM_PNG_INTERLACE = 201, /* a != 0: Adam7 */
    ZELENCPARAM_PNG_TRANSPARENT_INDEX = 202, /* a != 0: palette index b (0..255) fully transparent */
    ZELENCPARAM_PNG_FILTER_INDEXED = 203,    /* a: libpng row-filter choice for index images (0: None only) */
    ZELENCPARAM_PNG_FILTER_RGB = 204,        /* a: libpng row-filter choice for 24-bit images */
    ZELENCPARAM_PNG_COMMENT = 205,           /* a: const char* comment text (Latin-1), null or "" for none */
    ZELENCPARAM_PNG_5BIT = 206,              /* a != 0: 5 significant bits per channel (24-bit images) */
    ZELENCPARAM_PNG_NO_PALETTE = 207,        /* a != 0: no PLTE / sBIT / tRNS for index images */
    ZELENCPARAM_PNG_MERGE_TRANSPARENT = 208, /* a != 0: fully transparent palette entries become one */
    ZELENCPARAM_PNG_DROP_OPAQUE_ALPHA =
        209, /* a != 0 (default): no alpha channel when alpha is 255 everywhere */
    /* JPEG */
    ZELENCPARAM_JPEG_QUALITY = 401,     /* a: 1..100 (94) */
    ZELENCPARAM_JPEG_SAMPLING = 402,    /* a: luminance sampling 0 1x1 (default), 1 2x1, 2 2x2, 3 4x1 */
    ZELENCPARAM_JPEG_PROGRESSIVE = 403, /* a != 0: progressive instead of baseline */
    ZELENCPARAM_JPEG_GREYSCALE = 404,   /* a != 0: one grey component (0.299 R + 0.587 G + 0.114 B) */
    ZELENCPARAM_JPEG_COMMENT = 405,     /* a: const char* comment (up to 255 characters), null or "": none */
    ZELENCPARAM_JPEG_SMOOTHING = 406,   /* a != 0 (default): smoothing 100 - quality when subsampling */
    /* PVR (texture format codes: 0 PVRTC 2 bpp, 1 PVRTC 4 bpp, 2 ETC1, 3 RGBA 4444, 4 RGBA 5551, 5 RGB 565,
     * 6 ETC2 RGB, 7 ETC2 RGBA, 8 ETC2 RGB with 1-bit alpha). Values are checked and stored one by one: a
     * call refused for b, or for the pair, keeps what it stored for a. */
    ZELENCPARAM_PVR_FORMAT = 501,  /* a: format code 0..8 (1); b: 0 legacy, 1 version 3 header (0);
                                      codes 6..8 need b = 1 */
    ZELENCPARAM_PVR_MIPMAPS = 502, /* a: 0..1 count the given levels (0); b: 0..1 generate MIP maps (0) */
    ZELENCPARAM_PVR_FLIP = 503,    /* a: 0..1 flip vertically and record it (0) */
    ZELENCPARAM_PVR_ETC2_QUALITY = 504, /* a: 0..3 (1) */
    ZELENCPARAM_PVR_OPTIMIZE = 505,  /* a: 0..1 PVRTC 4 bpp pre-filter and optimiser (0); b: level 0..5 (3) */
    ZELENCPARAM_PVR_PREFILTER = 506, /* a: edge mode 0..2 (0); b: pre-filter 0..4 used when a is 0 (0) */
    /* PKM */
    ZELENCPARAM_PKM_FORMAT = 601, /* a: 0 ETC1 (default), 1 ETC2 RGB, 2 ETC2 RGBA, 3 ETC2 RGB 1-bit alpha */
    ZELENCPARAM_PKM_ETC2_QUALITY = 602, /* a: 0..3 (1) */
    /* WebP */
    ZELENCPARAM_WEBP_LOSSLESS = 701, /* a: 0 lossy (default), 1 lossless (the quality is then not used) */
    ZELENCPARAM_WEBP_QUALITY = 702,  /* a: lossy quality 0..100 (80) */
    /* Animated GIF (format 112) */
    ZELENCPARAM_GIFA_INTERLACE = 801,   /* a != 0: interlaced rows (kept only for a single frame) */
    ZELENCPARAM_GIFA_TRANSPARENT = 802, /* frame a 0..255 gets transparent index b (-1 none, the default) */
    ZELENCPARAM_GIFA_COMMENT = 803,     /* a: const char* comment (up to 255 characters) or null */
    ZELENCPARAM_GIFA_FRAME_LIMIT = 804, /* a 0..255 frames at most, 0: 256 (default) */
    ZELENCPARAM_GIFA_DELAY = 805,       /* frame a 0..255 shows b <= 65535 hundredths, at least 6 (100) */
    ZELENCPARAM_GIFA_OPTIMISE = 806,    /* a: 0 off (default), 1 changed rectangle, 2 also transparency
                                           (frames whose colour table holds their transparent index) */
    /* APNG (format 113) */
    ZELENCPARAM_APNG_ANIMATION = 951,          /* a != 0 (default): frames; 0: a plain PNG of layer 0 */
    ZELENCPARAM_APNG_FRAME_DIFFERENCES = 952,  /* a != 0 (default): later frames cut to what changed */
    ZELENCPARAM_APNG_TRANSPARENT_FILL = 953,   /* a != 0 (default): unchanged runs made transparent */
    ZELENCPARAM_APNG_PLAY_COUNT = 954,         /* a 0: endless (default); else b > 0 plays, at most 999999999 */
    ZELENCPARAM_APNG_COMPRESSION_SEARCH = 955, /* a != 0 (default): try zlib settings on small animations */
    ZELENCPARAM_APNG_FRAME_LIMIT = 956,        /* a 0..255 frames at most, 0: 256 (default) */
    ZELENCPARAM_APNG_DELAY = 957               /* frame a 0..255 shows b >= 0 hundredths (at least 6) */
};

ZELENCODER zelCreateEncoder(int format);
/* Takes the stream: zelCloseEncoder calls cleanup(stream). */
int zelEncoderInitialize(ZELENCODER encoder, void* stream, ZELWRITECALLBACK write, ZELSETPOSCALLBACK setpos,
                         ZELCLEANUPCALLBACK cleanup, const wchar_t* name);
/* Writes to a new file beside `path` that takes its place when an execute succeeds: a refused, failed or
 * abandoned encode leaves an existing file byte for byte, and no new file where there was none. Through a
 * link, the file it names is replaced (made when the link dangles). What cannot be replaced is written in
 * place: a device or pipe, and an existing file in a folder that takes no new one (its bytes, too, change
 * only when an execute succeeds). 100 when nothing can be opened for writing, an existing file may not be
 * written by the caller (as an ordinary open for writing would fail), `path` names a folder, or it names a
 * pipe that nobody reads (never waited for). */
int zelEncoderInitializeFromFile(ZELENCODER encoder, const wchar_t* path);
int zelSetEncoderParam(ZELENCODER encoder, unsigned type, long a, long b);
int zelSetEncoderLayerCallback(ZELENCODER encoder, ZELLAYERCALLBACK callback, void* user);
int zelSetEncoderProgressCallback(ZELENCODER encoder, ZELPROGRESSCALLBACK callback, long user);
/* 106 when the encoded file could not take the place of the file written to; errno then says why:
 * EWOULDBLOCK when the file is written in place and another process held its lock for the whole wait
 * (10 seconds; the file is left as it was). */
int zelEncoderExecute(ZELENCODER encoder);
int zelCloseEncoder(ZELENCODER encoder);

#ifdef __cplusplus
} /* extern "C" */
#endif
