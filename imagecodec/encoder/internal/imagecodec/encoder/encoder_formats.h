// The format functions of the encoder table. A format module defines its pair; rows whose module is not
// built yet are answered by the placeholders in formats_pending.cpp (a set-up that refuses with 104, a
// parameter function that answers 108).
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

} // namespace zel
