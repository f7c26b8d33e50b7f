// The library's own writer of legacy PVR files in the 16-bit formats.
#include "pvrtexture/pvr_own_writers.h"

#include "pvrtexture/zelpvr.h"
#include "texkit/byte_order.h"
#include "texkit/pvr_header.h"

#include <algorithm>
#include <iterator>
#include <new>

namespace {

// By format code 3, 4, 5.
constexpr texkit::PixelFormat kFormats[] = {texkit::PixelFormat::Rgba4444, texkit::PixelFormat::Rgba5551,
                                            texkit::PixelFormat::Rgb565};

// One BGRA pixel as a 16-bit value; each channel keeps its top bits.
uint16_t pack(int32_t format, const uint8_t* bgra) {
    // The source pixel is in BGRA order.
    const unsigned b = bgra[0], g = bgra[1], r = bgra[2], a = bgra[3];
    switch (format) {
    case ZELPVR_FORMAT_RGBA4444:
        // Each channel keeps its top 4 bits. For example, r 0xFF, g 0x80, b 0x10 and a 0xFF pack
        // to 0xF81F.
        return uint16_t((r >> 4) << 12 | (g >> 4) << 8 | (b >> 4) << 4 | a >> 4);
    case ZELPVR_FORMAT_RGBA5551:
        // Alpha keeps one bit, so any alpha from 128 to 255 becomes 1.
        return uint16_t((r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | a >> 7);
    default:
        // RGB565 drops alpha; green keeps 6 bits and the other two channels keep 5.
        return uint16_t((r >> 3) << 11 | (g >> 2) << 5 | b >> 3);
    }
}

} // namespace

PvrlibStatus pvr2_16bit_file_image(int32_t format, const uint8_t* bgra, uint32_t width, uint32_t height,
                                   uint32_t levels, const PvrlibSettings& settings, PvrFileImage& out) {
    // The format range check comes before kFormats is indexed with format minus the first code.
    if (!bgra || width < 1 || width > ZELPVR_MAX_SIDE || height < 1 || height > ZELPVR_MAX_SIDE ||
        format < ZELPVR_FORMAT_RGBA4444 || format > ZELPVR_FORMAT_RGB565)
        return PvrlibStatus::Failed;
    const texkit::PixelFormat kit_format = kFormats[format - ZELPVR_FORMAT_RGBA4444];
    // The legacy label supplies the pixel type and the channel masks of the header.
    const texkit::PvrLegacyFormat label = *texkit::pvr_legacy_format(kit_format);
    levels = std::max(levels, 1u);
    size_t pixels = 0;
    // pixels counts the whole chain. k stays below 32 so that the shifts stay defined, and sides
    // that shift down to 0 add nothing.
    for (uint32_t k = 0; k < levels && k < 32; ++k)
        pixels += size_t(width >> k) * (height >> k);

    bool alpha = false;
    // The alpha flag is set if any pixel of any level has alpha below 255. The scan stops at the
    // first such pixel.
    for (size_t i = 0; i < pixels && !alpha; ++i)
        alpha = bgra[i * 4 + 3] < 255;
    texkit::PvrHeader header;
    header.container = texkit::PvrContainer::Legacy;
    header.height = height;
    header.width = width;
    header.levels = levels;
    header.flags = label.pixel_type;
    if (levels >= 2)
        header.flags |= texkit::kPvrLegacyMipMaps;
    if (settings.flip)
        header.flags |= texkit::kPvrLegacyFlippedY;
    if (alpha)
        header.flags |= texkit::kPvrLegacyAlpha;
    // Each pixel takes 2 bytes.
    header.data_size = uint32_t(pixels * 2);
    header.bits_per_pixel = texkit::bits_per_pixel(kit_format);
    std::copy(std::begin(label.masks), std::end(label.masks), header.masks);

    try {
        // The buffer starts zero-filled, and a failed allocation is reported as NoMemory.
        out.assign(texkit::kPvrHeaderSize + pixels * 2, 0);
    } catch (const std::bad_alloc&) {
        return PvrlibStatus::NoMemory;
    }
    texkit::write_pvr_header(header, out.data());
    uint8_t* dst = out.data() + texkit::kPvrHeaderSize;
    const uint8_t* level = bgra;
    for (uint32_t k = 0; k < levels && k < 32; ++k) {
        const uint32_t w = width >> k, h = height >> k;
        for (uint32_t i = 0; i < h; ++i) {
            // When flipping, rows are read bottom first.
            const uint8_t* row = level + size_t(settings.flip ? h - 1 - i : i) * w * 4;
            for (uint32_t x = 0; x < w; ++x, dst += 2) {
                const uint16_t v = pack(format, row + size_t(x) * 4);
                // The 16-bit value is stored low byte first.
                dst[0] = uint8_t(v);
                dst[1] = uint8_t(v >> 8);
            }
        }
        // The next level starts right after this one in the source chain.
        level += size_t(w) * h * 4;
    }
    return PvrlibStatus::Ok;
}
