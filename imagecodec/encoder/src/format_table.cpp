// The encoder's format table. By extension the first matching row wins: "gif" binds the single-image GIF
// writer and "png" the PNG writer; the animated GIF and APNG writers are chosen by id.
#include "imagecodec/encoder/encoder_formats.h"

namespace zel {

const ZELENC_FORMAT zelenc_format_table[9] = {
    {ZELFMT_PNG, L"png\0", zel_encode_png, zelenc_setparam_png},
    {ZELFMT_BMP, L"bmp\0dib\0rle\0qbm\0", zel_encode_bmp, zelenc_setparam_bmp},
    {ZELFMT_GIF, L"gif\0", zel_encode_gif, zelenc_setparam_gif},
    {ZELFMT_JPEG, L"jpg\0jpeg\0jfif\0", zel_encode_jpeg, zelenc_setparam_jpeg},
    {ZELFMT_PVR, L"pvr\0", zel_encode_pvr, zelenc_setparam_pvr},
    {ZELFMT_PKM, L"pkm\0", zel_encode_pkm, zelenc_setparam_pkm},
    {ZELFMT_WEBP, L"webp\0", zel_encode_webp, zelenc_setparam_webp},
    {ZELFMT_ANIMATED_GIF, L"gif\0", zel_encode_gifa, zelenc_setparam_gifa},
    {ZELFMT_APNG, L"png\0", zel_encode_apng, zelenc_setparam_apng},
};

} // namespace zel
