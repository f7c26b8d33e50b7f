// The format functions of the decoder table: each format module defines its pair.
#pragma once

#include "imagecodec/decoder/decoder_impl.h"

namespace zel {

// Each pair matches the DecodeFunction and DecoderParamFunction signatures, so it can fill the
// decode and setparam slots of a ZELDEC_FORMAT row.
void zel_decode_png(ZELDECODER_IMPL* decoder, int mode);
int zeldec_setparam_png(ZELDECODER_IMPL* decoder, unsigned type, long a, long b);
// The BMP set-parameter function deals with the 101 to 103 parameter types of zeldecoder.h.
void zel_decode_bmp(ZELDECODER_IMPL* decoder, int mode);
int zeldec_setparam_bmp(ZELDECODER_IMPL* decoder, unsigned type, long a, long b);
// The GIF set-parameter function deals with types 301 to 303. With 303, b chooses between the
// 8-bit canvas of animated files and 24-bit composition of every file.
void zel_decode_gif(ZELDECODER_IMPL* decoder, int mode);
int zeldec_setparam_gif(ZELDECODER_IMPL* decoder, unsigned type, long a, long b);
void zel_decode_jpeg(ZELDECODER_IMPL* decoder, int mode);
int zeldec_setparam_jpeg(ZELDECODER_IMPL* decoder, unsigned type, long a, long b);
// The PSD set-parameter function deals with types 501 to 513, most of them flags with a != 0.
void zel_decode_psd(ZELDECODER_IMPL* decoder, int mode);
int zeldec_setparam_psd(ZELDECODER_IMPL* decoder, unsigned type, long a, long b);
void zel_decode_pvr(ZELDECODER_IMPL* decoder, int mode);
int zeldec_setparam_pvr(ZELDECODER_IMPL* decoder, unsigned type, long a, long b);
void zel_decode_pkm(ZELDECODER_IMPL* decoder, int mode);
int zeldec_setparam_pkm(ZELDECODER_IMPL* decoder, unsigned type, long a, long b);
void zel_decode_webp(ZELDECODER_IMPL* decoder, int mode);
int zeldec_setparam_webp(ZELDECODER_IMPL* decoder, unsigned type, long a, long b);
// The APNG parameters 901 to 903 take their value in b, not in a.
void zel_decode_apng(ZELDECODER_IMPL* decoder, int mode);
int zeldec_setparam_apng(ZELDECODER_IMPL* decoder, unsigned type, long a, long b);

} // namespace zel
