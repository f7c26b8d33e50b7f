// The library's own writer of legacy PVR files in the 16-bit formats.
#include "pvrtexture/pvr_header.h"
#include "pvrtexture/pvrlib_conv.h"

#include <algorithm>
#include <vector>

namespace {

struct Format16 {
    uint32_t pixel_type;
    uint32_t masks[4]; // red, green, blue, alpha
};

// By format code 3, 4, 5.
constexpr Format16 kFormats[] = {
    {16, {0xF000, 0x0F00, 0x00F0, 0x000F}}, // RGBA 4444
    {17, {0xF800, 0x07C0, 0x003E, 0x0001}}, // RGBA 5551
    {19, {0xF800, 0x07E0, 0x001F, 0}},      // RGB 565
};

constexpr uint32_t kFlagMipMaps = 0x100;
constexpr uint32_t kFlagAlpha = 0x8000;
constexpr uint32_t kFlagFlippedY = 0x10000;

// One BGRA pixel as a 16-bit value; each channel keeps its top bits.
uint16_t pack(int32_t format, const uint8_t* bgra) {
    const unsigned b = bgra[0], g = bgra[1], r = bgra[2], a = bgra[3];
    switch (format) {
    case ZELPVR_FORMAT_RGBA4444:
        return uint16_t((r >> 4) << 12 | (g >> 4) << 8 | (b >> 4) << 4 | a >> 4);
    case ZELPVR_FORMAT_RGBA5551:
        return uint16_t((r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | a >> 7);
    default:
        return uint16_t((r >> 3) << 11 | (g >> 2) << 5 | b >> 3);
    }
}

} // namespace

bool save_pvr2_16bit(const std::filesystem::path& path, int32_t format, const uint8_t* bgra, uint32_t width,
                     uint32_t height, uint32_t levels) {
    if (path.empty() || !bgra || width < 1 || width > ZELPVR_MAX_SIDE || height < 1 ||
        height > ZELPVR_MAX_SIDE || format < ZELPVR_FORMAT_RGBA4444 || format > ZELPVR_FORMAT_RGB565)
        return false;
    const Format16& f = kFormats[format - ZELPVR_FORMAT_RGBA4444];
    levels = std::max(levels, 1u);
    try {
        size_t pixels = 0;
        for (uint32_t k = 0; k < levels && k < 32; ++k)
            pixels += size_t(width >> k) * (height >> k);

        bool alpha = false;
        for (size_t i = 0; i < pixels && !alpha; ++i)
            alpha = bgra[i * 4 + 3] < 255;
        uint32_t flags = f.pixel_type;
        if (levels >= 2)
            flags |= kFlagMipMaps;
        if (sg_pvrt_flip)
            flags |= kFlagFlippedY;
        if (alpha)
            flags |= kFlagAlpha;

        std::vector<uint8_t> file(pvrtexture::kPvrHeaderSize + pixels * 2);
        const uint32_t header[13] = {uint32_t(pvrtexture::kPvrHeaderSize),
                                     height,
                                     width,
                                     levels,
                                     flags,
                                     uint32_t(pixels * 2),
                                     16,
                                     f.masks[0],
                                     f.masks[1],
                                     f.masks[2],
                                     f.masks[3],
                                     pvrtexture::kPvr2Magic,
                                     1};
        for (size_t i = 0; i < 13; ++i)
            pvrtexture::write_le32(file.data(), i * 4, header[i]);

        uint8_t* out = file.data() + pvrtexture::kPvrHeaderSize;
        const uint8_t* level = bgra;
        for (uint32_t k = 0; k < levels && k < 32; ++k) {
            const uint32_t w = width >> k, h = height >> k;
            for (uint32_t i = 0; i < h; ++i) {
                const uint8_t* row = level + size_t(sg_pvrt_flip ? h - 1 - i : i) * w * 4;
                for (uint32_t x = 0; x < w; ++x, out += 2) {
                    const uint16_t v = pack(format, row + size_t(x) * 4);
                    out[0] = uint8_t(v);
                    out[1] = uint8_t(v >> 8);
                }
            }
            level += size_t(w) * h * 4;
        }
        return write_mem_to_file(path, file.data(), file.size());
    } catch (...) {
        return false;
    }
}
