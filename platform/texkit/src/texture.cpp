/*
 * Describes the kit's pixel formats (which compressed family each belongs to, bits per pixel,
 * alpha) and lays out a texture's mip chain. All levels sit back to back in one buffer, level 0
 * first, each halving both sides but never below 1. A header must pass valid() before any buffer
 * is sized from it, and Texture only accepts a header together with a buffer whose size equals
 * data_size().
 */
#include "texkit/texture.h"

#include "texkit/pvrtc.h"
#include "texture_internal.h"

#include "etckit/etc.h"

#include <algorithm>
#include <bit>

namespace texkit {

bool is_pvrtc(PixelFormat format) {
    return format == PixelFormat::Pvrtc2 || format == PixelFormat::Pvrtc4;
}

bool is_etc(PixelFormat format) {
    return format == PixelFormat::Etc1 || format == PixelFormat::Etc2Rgb || format == PixelFormat::Etc2Rgba ||
           format == PixelFormat::Etc2RgbA1;
}

// Formats that are not ETC fall through to Etc1, so callers test is_etc first.
etckit::Format etc_format(PixelFormat format) {
    switch (format) {
    case PixelFormat::Etc2Rgb:
        return etckit::Format::Etc2Rgb;
    case PixelFormat::Etc2Rgba:
        return etckit::Format::Etc2Rgba;
    case PixelFormat::Etc2RgbA1:
        return etckit::Format::Etc2RgbA1;
    default:
        return etckit::Format::Etc1;
    }
}

uint32_t bits_per_pixel(PixelFormat format) {
    switch (format) {
    case PixelFormat::Rgba8:
        return 32;
    case PixelFormat::Pvrtc2:
        return 2;
    case PixelFormat::Pvrtc4:
        return 4;
    case PixelFormat::Rgba4444:
    case PixelFormat::Rgba5551:
    case PixelFormat::Rgb565:
        return 16;
    case PixelFormat::Etc1:
    case PixelFormat::Etc2Rgb:
    case PixelFormat::Etc2RgbA1:
        return 4;
    case PixelFormat::Etc2Rgba:
        return 8;
    }
    // Reached only for a value outside the enum; valid() rejects the resulting 0.
    return 0;
}

bool has_alpha(PixelFormat format) {
    return format != PixelFormat::Rgb565 && format != PixelFormat::Etc1 && format != PixelFormat::Etc2Rgb;
}

// Counts levels down to 1x1 along the longer side: 256x64 gives bit_width(256) = 9 levels, 256
// down to 1. The 1u makes a zero size count as one level.
uint32_t full_chain_levels(uint32_t width, uint32_t height) {
    return uint32_t(std::bit_width(std::max({width, height, 1u})));
}

bool TextureHeader::valid() const {
    if (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension)
        return false;
    // PVRTC needs power-of-two sides: 64x32 passes, 48x32 fails.
    if (is_pvrtc(format) && !(std::has_single_bit(width) && std::has_single_bit(height)))
        return false;
    return levels >= 1 && levels <= full_chain_levels(width, height) && bits_per_pixel(format) != 0;
}

// Clamped so the shorter side stays at 1 pixel: width 8 at level 5 shifts to 0 and is stored as 1.
uint32_t TextureHeader::level_width(uint32_t level) const {
    return std::max(width >> level, 1u);
}
uint32_t TextureHeader::level_height(uint32_t level) const {
    return std::max(height >> level, 1u);
}

size_t TextureHeader::level_size(uint32_t level) const {
    const uint32_t w = level_width(level), h = level_height(level);
    if (is_pvrtc(format))
        return pvrtc_data_size(w, h, format == PixelFormat::Pvrtc2);
    if (is_etc(format))
        return etckit::image_bytes(etc_format(format), w, h);
    // Uncompressed formats use whole bytes per pixel: 4 for Rgba8, 2 for the 16-bit ones.
    return size_t(w) * h * (bits_per_pixel(format) / 8);
}

// Sums every earlier level on each call; for 4x4 Rgba8 the sizes are 64, 16 and 4, so level 2
// starts at 80.
size_t TextureHeader::level_offset(uint32_t level) const {
    size_t offset = 0;
    for (uint32_t l = 0; l < level; ++l)
        offset += level_size(l);
    return offset;
}

size_t TextureHeader::data_size() const {
    return level_offset(levels);
}

std::optional<Texture> Texture::create(const TextureHeader& header) {
    if (!header.valid())
        return std::nullopt;
    Texture texture;
    texture.header_ = header;
    texture.data_.assign(header.data_size(), 0);
    return texture;
}

// On failure the texture keeps its old header and data; on success it owns the moved-in buffer.
bool Texture::reset(const TextureHeader& header, std::vector<uint8_t> data) {
    if (!header.valid() || data.size() != header.data_size())
        return false;
    header_ = header;
    data_ = std::move(data);
    return true;
}

} // namespace texkit
