#include "texkit/pvr_file.h"

#include <algorithm>
#include <cstring>

namespace texkit {

namespace {

constexpr size_t kHeaderSize = 52;
constexpr uint32_t kVersion3 = 0x03525650;    // "PVR" 3
constexpr uint32_t kLegacyMagic = 0x21525650; // "PVR!"
constexpr uint32_t kOrientationKey = 3;
constexpr uint8_t kAxisUp = 2;              // vertical axis value of a texture stored bottom row first
constexpr size_t kMetadataBlockHeader = 12; // fourCC, key, data size
constexpr size_t kOrientationBlockSize = kMetadataBlockHeader + 3;

// Legacy flags beside the pixel type in the low byte.
constexpr uint32_t kLegacyMipMaps = 0x100;
constexpr uint32_t kLegacyTwiddled = 0x200;
constexpr uint32_t kLegacyCubeMap = 0x1000;
constexpr uint32_t kLegacyAlpha = 0x8000;
constexpr uint32_t kLegacyVolume = 0x4000;
constexpr uint32_t kLegacyFlippedY = 0x10000;

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// Version 3 pixel formats: a compressed format's number, or channel names (low word) and bit counts.
struct Pvr3Format {
    PixelFormat format;
    uint32_t low, high;
};
constexpr uint32_t kRgbaNames = 'r' | 'g' << 8 | 'b' << 16 | 'a' << 24;
constexpr uint32_t kRgbNames = 'r' | 'g' << 8 | 'b' << 16;
constexpr Pvr3Format kPvr3Formats[] = {
    {PixelFormat::Pvrtc2, 1, 0},
    {PixelFormat::Pvrtc4, 3, 0},
    {PixelFormat::Rgba8, kRgbaNames, 0x08080808},
    {PixelFormat::Rgba4444, kRgbaNames, 0x04040404},
    {PixelFormat::Rgba5551, kRgbaNames, 0x01050505},
    {PixelFormat::Rgb565, kRgbNames, 0x00050605},
    // Read only: the same PVRTC data, labelled as having no alpha.
    {PixelFormat::Pvrtc2, 0, 0},
    {PixelFormat::Pvrtc4, 2, 0},
};

// Legacy pixel types.
struct LegacyFormat {
    PixelFormat format;
    uint32_t type;
    uint32_t masks[4]; // red, green, blue, alpha
};
constexpr LegacyFormat kLegacyFormats[] = {
    {PixelFormat::Rgba4444, 0x10, {0xF000, 0x0F00, 0x00F0, 0x000F}},
    {PixelFormat::Rgba5551, 0x11, {0xF800, 0x07C0, 0x003E, 0x0001}},
    {PixelFormat::Rgba8, 0x12, {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000}},
    {PixelFormat::Rgb565, 0x13, {0xF800, 0x07E0, 0x001F, 0}},
    {PixelFormat::Pvrtc2, 0x18, {}},
    {PixelFormat::Pvrtc4, 0x19, {}},
    // The older numbers of the same two PVRTC formats.
    {PixelFormat::Pvrtc2, 0x0C, {}},
    {PixelFormat::Pvrtc4, 0x0D, {}},
};

template <class T, size_t N, class Pred> const T* find_in(const T (&table)[N], Pred pred) {
    const T* it = std::find_if(table, table + N, pred);
    return it == table + N ? nullptr : it;
}

std::optional<Texture> make_texture(const TextureHeader& header, const uint8_t* data) {
    auto texture = Texture::create(header);
    if (texture)
        std::memcpy(texture->data().data(), data, header.data_size());
    return texture;
}

// Bytes of the first `levels` levels, computed without trusting the header: 0 when the header is invalid.
uint64_t levels_size(TextureHeader header, uint32_t levels) {
    header.levels = levels;
    return header.valid() ? header.data_size() : 0;
}

std::optional<Texture> load_pvr3(const uint8_t* data, size_t size) {
    const auto* format = find_in(kPvr3Formats, [&](const Pvr3Format& f) {
        return f.low == get32(data + 8) && f.high == get32(data + 12);
    });
    if (!format)
        return std::nullopt;
    // One two-dimensional surface per level: no arrays, cube maps or volumes.
    if (get32(data + 32) != 1 || get32(data + 36) != 1 || get32(data + 40) != 1)
        return std::nullopt;

    TextureHeader header;
    header.format = format->format;
    header.height = get32(data + 24);
    header.width = get32(data + 28);
    header.levels = std::max(get32(data + 44), 1u);

    const uint64_t metadata_size = get32(data + 48);
    if (metadata_size > size - kHeaderSize)
        return std::nullopt;
    const uint8_t* meta = data + kHeaderSize;
    for (uint64_t at = 0; at < metadata_size;) {
        if (metadata_size - at < kMetadataBlockHeader)
            return std::nullopt;
        const uint32_t key = get32(meta + at + 4);
        const uint64_t block_size = get32(meta + at + 8);
        if (block_size > metadata_size - at - kMetadataBlockHeader)
            return std::nullopt;
        if (get32(meta + at) == kVersion3 && key == kOrientationKey && block_size >= 3)
            header.flipped_y = meta[at + kMetadataBlockHeader + 1] != 0;
        at += kMetadataBlockHeader + block_size;
    }

    if (!header.valid() || header.data_size() > size - kHeaderSize - metadata_size)
        return std::nullopt;
    return make_texture(header, data + kHeaderSize + metadata_size);
}

std::optional<Texture> load_legacy(const uint8_t* data, size_t size) {
    const uint64_t header_size = get32(data);
    if (header_size < kHeaderSize || header_size > size)
        return std::nullopt;
    const uint32_t flags = get32(data + 16);
    const auto* format =
        find_in(kLegacyFormats, [&](const LegacyFormat& f) { return f.type == (flags & 0xFF); });
    if (!format || (flags & (kLegacyCubeMap | kLegacyVolume)) || get32(data + 48) > 1)
        return std::nullopt;
    // Twiddled rows are meaningful only for the uncompressed formats, whose data we read in raster order.
    if ((flags & kLegacyTwiddled) && !is_pvrtc(format->format))
        return std::nullopt;

    TextureHeader header;
    header.format = format->format;
    header.height = get32(data + 4);
    header.width = get32(data + 8);
    header.flipped_y = flags & kLegacyFlippedY;
    if (levels_size(header, 1) == 0)
        return std::nullopt;
    const uint32_t claimed = uint32_t(
        std::min<uint64_t>(uint64_t(get32(data + 12)) + 1, full_chain_levels(header.width, header.height)));

    // The data-size word says how much data there is; without it the MIP-count word must be right.
    const uint64_t available = size - header_size;
    uint64_t budget = get32(data + 20);
    if (budget == 0)
        budget = levels_size(header, claimed);
    if (budget > available)
        return std::nullopt;
    uint32_t levels = 0;
    while (levels < claimed && levels_size(header, levels + 1) <= budget)
        ++levels;
    if (levels == 0)
        return std::nullopt;
    header.levels = levels;
    return make_texture(header, data + header_size);
}

} // namespace

std::vector<uint8_t> save_pvr3(const Texture& texture) {
    const TextureHeader& h = texture.header();
    const auto* format = find_in(kPvr3Formats, [&](const Pvr3Format& f) { return f.format == h.format; });
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + kOrientationBlockSize + texture.data().size());
    for (uint32_t word : {kVersion3, 0u, format->low, format->high, 0u, 0u, h.height, h.width, 1u, 1u, 1u,
                          h.levels, uint32_t(h.flipped_y ? kOrientationBlockSize : 0)})
        put32(out, word);
    if (h.flipped_y) {
        for (uint32_t word : {kVersion3, kOrientationKey, 3u})
            put32(out, word);
        out.insert(out.end(), {0, kAxisUp, 0});
    }
    out.insert(out.end(), texture.data().begin(), texture.data().end());
    return out;
}

std::vector<uint8_t> save_pvr_legacy(const Texture& texture) {
    const TextureHeader& h = texture.header();
    const auto* format = find_in(kLegacyFormats, [&](const LegacyFormat& f) { return f.format == h.format; });
    uint32_t flags = format->type;
    if (h.levels > 1)
        flags |= kLegacyMipMaps;
    if (has_alpha(h.format))
        flags |= kLegacyAlpha;
    if (h.flipped_y)
        flags |= kLegacyFlippedY;
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + texture.data().size());
    for (uint32_t word : {uint32_t(kHeaderSize), h.height, h.width, h.levels - 1, flags,
                          uint32_t(texture.data().size()), bits_per_pixel(h.format), format->masks[0],
                          format->masks[1], format->masks[2], format->masks[3], kLegacyMagic, 1u})
        put32(out, word);
    out.insert(out.end(), texture.data().begin(), texture.data().end());
    return out;
}

std::optional<Texture> load_pvr(const uint8_t* data, size_t size) {
    if (!data || size < kHeaderSize)
        return std::nullopt;
    if (get32(data + 44) == kLegacyMagic && get32(data) >= kHeaderSize)
        return load_legacy(data, size);
    if (get32(data) == kVersion3)
        return load_pvr3(data, size);
    return std::nullopt;
}

} // namespace texkit
