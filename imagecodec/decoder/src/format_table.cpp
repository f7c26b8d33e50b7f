// The decoder's format table. Order matters: the extension step binds the first row that lists the name's
// extension, and probing walks the rows in this order (plain PNG before APNG, so ".png" binds the PNG
// reader).
#include "imagecodec/decoder/decoder_formats.h"

namespace zel {

const ZELDEC_FORMAT zeldec_format_table[9] = {
    {ZELFMT_PNG, L"png\0", zel_decode_png, zeldec_setparam_png},
    {ZELFMT_BMP, L"bmp\0dib\0rle\0qbm\0", zel_decode_bmp, zeldec_setparam_bmp},
    {ZELFMT_GIF, L"gif\0", zel_decode_gif, zeldec_setparam_gif},
    {ZELFMT_JPEG, L"jpg\0jpeg\0jfif\0", zel_decode_jpeg, zeldec_setparam_jpeg},
    {ZELFMT_PSD, L"psd\0", zel_decode_psd, zeldec_setparam_psd},
    {ZELFMT_PVR, L"pvr\0", zel_decode_pvr, zeldec_setparam_pvr},
    {ZELFMT_PKM, L"pkm\0", zel_decode_pkm, zeldec_setparam_pkm},
    {ZELFMT_WEBP, L"webp\0", zel_decode_webp, zeldec_setparam_webp},
    {ZELFMT_APNG, L"png\0", zel_decode_apng, zeldec_setparam_apng},
};

} // namespace zel
