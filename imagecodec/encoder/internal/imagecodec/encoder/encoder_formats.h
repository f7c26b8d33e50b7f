// The format functions of the encoder table: each format module defines its pair.
#pragma once

#include "imagecodec/encoder/encoder_impl.h"

namespace zel {

void zel_encode_png(ZELENCODER_IMPL* encoder, int mode);
int zelenc_setparam_png(ZELENCODER_IMPL* encoder, unsigned type, long a, long b);
void zel_encode_bmp(ZELENCODER_IMPL* encoder, int mode);
int zelenc_setparam_bmp(ZELENCODER_IMPL* encoder, unsigned type, long a, long b);
void zel_encode_gif(ZELENCODER_IMPL* encoder, int mode);
int zelenc_setparam_gif(ZELENCODER_IMPL* encoder, unsigned type, long a, long b);
void zel_encode_jpeg(ZELENCODER_IMPL* encoder, int mode);
int zelenc_setparam_jpeg(ZELENCODER_IMPL* encoder, unsigned type, long a, long b);
void zel_encode_pvr(ZELENCODER_IMPL* encoder, int mode);
int zelenc_setparam_pvr(ZELENCODER_IMPL* encoder, unsigned type, long a, long b);
void zel_encode_pkm(ZELENCODER_IMPL* encoder, int mode);
int zelenc_setparam_pkm(ZELENCODER_IMPL* encoder, unsigned type, long a, long b);
void zel_encode_webp(ZELENCODER_IMPL* encoder, int mode);
int zelenc_setparam_webp(ZELENCODER_IMPL* encoder, unsigned type, long a, long b);
void zel_encode_gifa(ZELENCODER_IMPL* encoder, int mode);
int zelenc_setparam_gifa(ZELENCODER_IMPL* encoder, unsigned type, long a, long b);
void zel_encode_apng(ZELENCODER_IMPL* encoder, int mode);
int zelenc_setparam_apng(ZELENCODER_IMPL* encoder, unsigned type, long a, long b);

// PNG: true when an alpha image (or an index image's alpha table) is opaque everywhere.
bool AlphaCheckOpaque(BITMAPINFO* image, BITMAPINFO* alpha);
// PNG: the bit depth of an index image of n colours (1, 2, 4 or 8).
int png_index_bit_depth(int colours);

} // namespace zel
