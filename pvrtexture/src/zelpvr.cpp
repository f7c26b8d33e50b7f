#include "pvrtexture/zelpvr.h"

#include "pvrtexture/pvr_header.h"

#include <algorithm>

using pvrtexture::read_le32;

namespace {

bool side_ok(uint32_t side) {
    return side >= 1 && side <= ZELPVR_MAX_SIDE;
}

// Bits per pixel of the stored texture, by format code.
constexpr uint32_t kBitsPerPixel[] = {2, 4, 4, 16, 16, 16, 4, 8, 4};

bool is_etc(int32_t format) {
    return format == ZELPVR_FORMAT_ETC1 || format >= ZELPVR_FORMAT_ETC2_RGB;
}

uint32_t round_up4(uint32_t v) {
    return (v + 3) & ~3u;
}

} // namespace

int zelpvr03(const void* pvr, size_t size, uint32_t* width, uint32_t* height, uint32_t* levels) {
    if (!pvr || !width || !height || !levels)
        return ZELPVR_BAD_ARGUMENT;
    *width = *height = *levels = 0;
    if (size == 0)
        return ZELPVR_BAD_ARGUMENT;
    const auto* p = static_cast<const uint8_t*>(pvr);
    if (is_pvr2_header(p, size) && side_ok(read_le32(p, 4)) && side_ok(read_le32(p, 8)) &&
        read_le32(p, 20) != 0) {
        *height = read_le32(p, 4);
        *width = read_le32(p, 8);
        *levels = std::max(read_le32(p, 12), 1u);
        return ZELPVR_OK;
    }
    if (is_pvr3_header(p, size) && side_ok(read_le32(p, 24)) && side_ok(read_le32(p, 28))) {
        *height = read_le32(p, 24);
        *width = read_le32(p, 28);
        *levels = std::max(read_le32(p, 44), 1u);
        return ZELPVR_OK;
    }
    return ZELPVR_BAD_HEADER;
}

size_t zelpvr04(uint32_t width, uint32_t height, uint32_t levels) {
    if (!side_ok(width) || !side_ok(height) || levels > ZELPVR_MAX_LEVELS)
        return 0;
    size_t bytes = 0;
    for (uint32_t level = 0; level < std::max(levels, 1u); ++level) {
        bytes += size_t(width) * height * 4;
        if (width >= 2)
            width /= 2;
        if (height >= 2)
            height /= 2;
    }
    return bytes;
}

int zelpvr06(ZELPVR_ENCODE_OPTION* option) {
    if (!option)
        return ZELPVR_BAD_ARGUMENT;
    *option = ZELPVR_ENCODE_OPTION{};
    option->format = ZELPVR_FORMAT_PVRTC_4BPP;
    option->etc2_quality = 1;
    option->filter = 3;
    return ZELPVR_OK;
}

size_t zelpvr07(uint32_t width, uint32_t height, uint32_t levels, const ZELPVR_ENCODE_OPTION* option) {
    if (!side_ok(width) || !side_ok(height) || levels > ZELPVR_MAX_LEVELS || !option)
        return 0;
    const int32_t format = option->format;
    if ((option->v3_header != 0 && option->v3_header != 1) || format < 0 ||
        format > ZELPVR_FORMAT_ETC2_RGB_A1)
        return 0;
    if (format >= ZELPVR_FORMAT_ETC2_RGB && option->v3_header == 0)
        return 0;

    const size_t header = option->v3_header && option->flip
                              ? pvrtexture::kPvrHeaderSize + pvrtexture::kPvr3OrientationBlockSize
                              : pvrtexture::kPvrHeaderSize;
    // Padded level-0 size and the smallest stored level.
    uint32_t w = width, h = height, min_w = 1, min_h = 1;
    switch (format) {
    case ZELPVR_FORMAT_PVRTC_2BPP:
        w = round_up_pow2(width, 16), h = round_up_pow2(height, 8), min_w = 16, min_h = 8;
        break;
    case ZELPVR_FORMAT_PVRTC_4BPP:
        w = round_up_pow2(width, 8), h = round_up_pow2(height, 8), min_w = 8, min_h = 8;
        break;
    case ZELPVR_FORMAT_ETC1:
        w = round_up4(width), h = round_up4(height), min_w = 4, min_h = 4;
        break;
    case ZELPVR_FORMAT_ETC2_RGB:
    case ZELPVR_FORMAT_ETC2_RGBA:
    case ZELPVR_FORMAT_ETC2_RGB_A1:
        w = round_up4(std::max(width, 4u)), h = round_up4(std::max(height, 4u)), min_w = 4, min_h = 4;
        break;
    default: // the 16-bit formats keep their size
        break;
    }
    const size_t bpp = kBitsPerPixel[format];
    size_t bytes = header + size_t(w) * h * bpp / 8;
    if (!option->use_mipmaps && !option->gen_mipmap)
        return bytes;

    const uint32_t limit = option->gen_mipmap ? ZELPVR_MAX_LEVELS : levels;
    for (uint32_t level = 1; level < limit; ++level) {
        if (w == 1 || h == 1 || w % 2 || h % 2)
            break;
        w /= 2, h /= 2;
        if (is_etc(format))
            w = round_up4(w), h = round_up4(h);
        bytes += size_t(std::max(w, min_w)) * std::max(h, min_h) * bpp / 8;
    }
    return bytes;
}

ZELPVR_CALLBACK_RESULT call_progress(const ZELPVR_ENCODE_OPTION* option, int32_t percent) {
    if (!option || !option->callback)
        return 0;
    return option->callback(option->user_data, percent);
}

uint32_t round_up_pow2(uint32_t value, uint32_t start) {
    uint32_t v = std::max(start, 1u);
    while (v < value && v < ZELPVR_MAX_SIDE)
        v *= 2;
    return std::min(v, ZELPVR_MAX_SIDE);
}
