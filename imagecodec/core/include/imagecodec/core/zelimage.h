/* Images of the codec library and the memory and text helpers its users need (C interface).
 *
 * An image is one memory block: the 40-byte header, for 8-bit images the palette (4 bytes per entry), and
 * the pixel rows, bottom row first, each padded to a multiple of 4 bytes. 8-bit images hold one palette
 * index per pixel whatever bit count was asked for; 24-bit images hold blue, green, red. Colour and alpha
 * are separate images: the alpha of a 24-bit image is an 8-bit grey image of the same size; the alpha of an
 * index image is a 16 x 16 table whose palette entry i holds the alpha of index i as its grey level.
 * Rows are numbered from the top wherever a function takes a row number.
 *
 * Images that the library hands out are released by the receiver with zelDIBFree. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BITMAPINFOHEADER {
    uint32_t biSize;         /* 40 */
    int32_t biWidth;         /* pixels */
    int32_t biHeight;        /* pixels, positive: rows stored bottom-up */
    uint16_t biPlanes;       /* 1 */
    uint16_t biBitCount;     /* 8 or 24 (32 accepted by some functions) */
    uint32_t biCompression;  /* 0; 3 means three 4-byte bit-field masks follow the header */
    uint32_t biSizeImage;    /* stride x height */
    int32_t biXPelsPerMeter; /* 0 */
    int32_t biYPelsPerMeter; /* 0 */
    uint32_t biClrUsed;      /* palette entries, 0 for 256 */
    uint32_t biClrImportant; /* 0 */
} BITMAPINFOHEADER;

typedef struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
} RGBQUAD;

/* The palette follows the header directly; reach it with zelDIBPalette, never through bmiColors[i]. */
typedef struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
} BITMAPINFO;

#ifdef __cplusplus
static_assert(sizeof(BITMAPINFOHEADER) == 40, "the image header is 40 bytes");
static_assert(sizeof(RGBQUAD) == 4, "a palette entry is 4 bytes");
#else
_Static_assert(sizeof(BITMAPINFOHEADER) == 40, "the image header is 40 bytes");
_Static_assert(sizeof(RGBQUAD) == 4, "a palette entry is 4 bytes");
#endif

/* A rectangle in pixels, rows from the top; right and bottom are exclusive. */
typedef struct ZELRECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} ZELRECT;

/* Results of the codec library. Inside the libraries failures are raised with these values and turned into
 * the result of the interface function that was called. */
typedef enum ZELERR {
    ZELERR_SUCCESS = 0,
    ZELERR_CANCELLED = 10,    /* the progress callback asked to stop */
    ZELERR_FILE = 100,        /* the file cannot be opened, or its size cannot be determined */
    ZELERR_MEMORY = 101,      /* out of memory */
    ZELERR_INVALID = 102,     /* invalid image or value; no format accepted the data */
    ZELERR_MALFORMED = 103,   /* malformed stream content, negative length, failed seek of the input */
    ZELERR_UNSUPPORTED = 104, /* a format variant or size that the reader or writer does not support */
    ZELERR_TRUNCATED = 105,   /* the data ended early, or reading the stream failed */
    ZELERR_WRITE = 106,       /* writing the output failed */
    ZELERR_BADARG = 107,      /* bad argument or call out of order */
    ZELERR_PARAM = 108,       /* parameter not accepted */
    ZELERR_NOLAYER = 109,     /* no layer at this index (answer of an encoder layer callback) */
    ZELERR_NOTINIT = 110      /* not initialised */
} ZELERR;

/* The name of a result code as written above ("ZELERR_MEMORY"), for the messages of tests, tools and
 * benchmarks; "ZELERR_UNKNOWN" for a value that is none of them. */
const char* zel_error_name(int code);

/* Capacity, in characters, of the path buffers of the file helpers. */
#define ZEL_MAX_PATH 260

/* Images. Every function accepts a null image and then answers null, 0 or false. */
BITMAPINFO* zelDIBAlloc(int width, int height, unsigned bits, unsigned colours);
BITMAPINFO* zelDIBAllocAlpha(int width, int height, unsigned bits);
uint8_t* zelDIBBits(BITMAPINFO* image);
bool zelDIBCopy(BITMAPINFO* dst, const BITMAPINFO* src);
void zelDIBCopyPalette(BITMAPINFO* dst, const BITMAPINFO* src);
bool zelDIBCopyPartial(BITMAPINFO* dst, const BITMAPINFO* src, int x, int y);
BITMAPINFO* zelDIBDuplicate(const BITMAPINFO* image);
BITMAPINFO* zelDIBDuplicate2(const BITMAPINFO* image, bool to_direct);
bool zelDIBDuplicateWithAlpha(BITMAPINFO** out_image, BITMAPINFO** out_alpha, const BITMAPINFO* image,
                              const BITMAPINFO* alpha, bool to_direct);
bool zelDIBFillRectRGBA(BITMAPINFO* image, const ZELRECT* rect, uint8_t r, uint8_t g, uint8_t b,
                        const uint8_t* alpha);
void zelDIBFree(BITMAPINFO* image);
bool zelDIBIsIndexColor(const BITMAPINFO* image);
RGBQUAD* zelDIBPalette(BITMAPINFO* image);
int zelDIBPaletteCount(const BITMAPINFO* image);
unsigned zelDIBSize(const BITMAPINFO* image);
int zelDIBWidthBytes(const BITMAPINFO* image);
unsigned zelWidthBytes(int n);

/* Memory: every block is zeroed; release it with zelMemFree. */
void* zelalloc(size_t n);
bool zelMemAlloc(void** block, size_t n);
void zelMemFree(void** block);

/* Bounded wide-string copy and append: 0 on success, EINVAL for a null or unterminated argument, ERANGE
 * when the result does not fit; on failure the destination (when usable) becomes the empty string. */
int zelstrcpy_s(wchar_t* dst, size_t capacity, const wchar_t* src);
int zelstrcat_s(wchar_t* dst, size_t capacity, const wchar_t* src);

#ifdef __cplusplus
} /* extern "C" */

/* Typed forms of the block functions for C++ callers: zelMemAlloc(&image, n) with BITMAPINFO* image. */
template <class T> inline bool zelMemAlloc(T** block, size_t n) {
    if (!block)
        return false;
    void* p = *block;
    const bool ok = zelMemAlloc(&p, n);
    *block = static_cast<T*>(p);
    return ok;
}
template <class T> inline void zelMemFree(T** block) {
    if (!block)
        return;
    void* p = *block;
    zelMemFree(&p);
    *block = nullptr;
}
#endif
