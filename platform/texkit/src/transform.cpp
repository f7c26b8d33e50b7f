/*
 * Reworks whole textures by flipping rows, building mipmaps and converting between formats, always
 * working through RGBA8. Conversion decodes each level to RGBA8 from PVRTC, ETC or a 16-bit
 * format, then encodes it into a PVRTC or 16-bit target. Mipmap generation and conversion build a
 * complete new buffer and hand it, with the new header, to Texture::reset, which checks its size.
 * Flipping works in place instead.
 */
#include "texkit/transform.h"

#include "etckit/etc.h"
#include "texture_internal.h"

#include <algorithm>
#include <cstring>

namespace texkit {

namespace {

// 16-bit words: little-endian, the first channel in the top bits. Stored values are rounded to the
// nearest code; reading widens them by bit replication, so 0 and full scale survive exactly.
constexpr unsigned to_bits(unsigned v, unsigned bits) {
    // Rounds to the nearest of max + 1 codes: 200 at 4 bits gives (3000 + 127) / 255 = 12.
    const unsigned max = (1u << bits) - 1;
    return (v * max + 127) / 255;
}
constexpr unsigned from_bits(unsigned v, unsigned bits) {
    unsigned out = 0;
    // Repeats the code's bits downward until the byte is full: 12 at 4 bits becomes 0xC0 | 0x0C =
    // 204, and 31 at 5 bits becomes 248 | 7 = 255.
    for (int shift = 8 - int(bits); shift > -int(bits); shift -= int(bits))
        out |= shift >= 0 ? v << shift : v >> -shift;
    return out & 0xFF;
}

uint16_t pack16(PixelFormat format, const uint8_t* p) {
    switch (format) {
    case PixelFormat::Rgba4444:
        return uint16_t(to_bits(p[0], 4) << 12 | to_bits(p[1], 4) << 8 | to_bits(p[2], 4) << 4 |
                        to_bits(p[3], 4));
    case PixelFormat::Rgba5551:
        // Alpha keeps a single bit, so values of 128 and above become opaque.
        return uint16_t(to_bits(p[0], 5) << 11 | to_bits(p[1], 5) << 6 | to_bits(p[2], 5) << 1 |
                        (p[3] >= 128));
    default: // Rgb565
        return uint16_t(to_bits(p[0], 5) << 11 | to_bits(p[1], 6) << 5 | to_bits(p[2], 5));
    }
}

void unpack16(PixelFormat format, uint16_t v, uint8_t* p) {
    switch (format) {
    case PixelFormat::Rgba4444:
        p[0] = uint8_t(from_bits(v >> 12, 4)), p[1] = uint8_t(from_bits((v >> 8) & 0xF, 4));
        p[2] = uint8_t(from_bits((v >> 4) & 0xF, 4)), p[3] = uint8_t(from_bits(v & 0xF, 4));
        break;
    case PixelFormat::Rgba5551:
        p[0] = uint8_t(from_bits(v >> 11, 5)), p[1] = uint8_t(from_bits((v >> 6) & 0x1F, 5));
        p[2] = uint8_t(from_bits((v >> 1) & 0x1F, 5)), p[3] = (v & 1) ? 255 : 0;
        break;
    default: // Rgb565
        p[0] = uint8_t(from_bits(v >> 11, 5)), p[1] = uint8_t(from_bits((v >> 5) & 0x3F, 6));
        // Rgb565 has no alpha, so every pixel reads as opaque.
        p[2] = uint8_t(from_bits(v & 0x1F, 5)), p[3] = 255;
        break;
    }
}

// One level of `format` into RGBA8.
void decode_level(PixelFormat format, const uint8_t* src, uint32_t w, uint32_t h, uint8_t* rgba) {
    if (is_pvrtc(format)) {
        decode_pvrtc(src, w, h, format == PixelFormat::Pvrtc2, rgba);
        return;
    }
    if (is_etc(format)) {
        const etckit::Format etc = etc_format(format);
        etckit::decode_image(etc, src, etckit::image_bytes(etc, w, h), w, h, rgba);
        return;
    }
    // Only the 16-bit formats remain here, because transcode reads an Rgba8 source directly.
    const size_t pixels = size_t(w) * h;
    // Each pixel is two bytes, low byte first.
    for (size_t i = 0; i < pixels; ++i)
        unpack16(format, uint16_t(src[2 * i] | src[2 * i + 1] << 8), rgba + 4 * i);
}

// One RGBA8 level into `format`.
void encode_level(PixelFormat format, const uint8_t* rgba, uint32_t w, uint32_t h, uint8_t* dst,
                  const PvrtcEncodeOptions& pvrtc) {
    if (is_pvrtc(format)) {
        encode_pvrtc(rgba, w, h, format == PixelFormat::Pvrtc2, pvrtc, dst);
        return;
    }
    // ETC and Rgba8 targets never reach this point, so the rest are 16-bit formats.
    const size_t pixels = size_t(w) * h;
    for (size_t i = 0; i < pixels; ++i) {
        const uint16_t v = pack16(format, rgba + 4 * i);
        // Low byte first, matching decode_level.
        dst[2 * i] = uint8_t(v);
        dst[2 * i + 1] = uint8_t(v >> 8);
    }
}

// Box filter over each destination pixel's footprint in the source; colours weighted by alpha.
void downsample(const uint8_t* src, uint32_t sw, uint32_t sh, uint8_t* dst, uint32_t dw, uint32_t dh) {
    // Gives the source range [first, end) covered by destination index d. first rounds down and
    // end rounds up, so neighbouring footprints may share an edge pixel. With 5 source and 2
    // destination columns, 0 covers [0, 3) and 1 covers [2, 5). The max keeps every footprint at
    // least one pixel wide.
    auto span = [](uint32_t d, uint32_t s, uint32_t n) {
        const uint32_t first = uint32_t(uint64_t(d) * s / n);
        const uint32_t end = uint32_t((uint64_t(d + 1) * s + n - 1) / n);
        return std::pair{first, std::max(end, first + 1)};
    };
    for (uint32_t dy = 0; dy < dh; ++dy) {
        const auto [y0, y1] = span(dy, sh, dh);
        for (uint32_t dx = 0; dx < dw; ++dx) {
            const auto [x0, x1] = span(dx, sw, dw);
            uint64_t sum[3] = {}, weighted[3] = {}, alpha = 0, count = 0;
            for (uint32_t y = y0; y < y1; ++y)
                for (uint32_t x = x0; x < x1; ++x) {
                    const uint8_t* p = src + (size_t(y) * sw + x) * 4;
                    for (int c = 0; c < 3; ++c) {
                        sum[c] += p[c];
                        weighted[c] += uint64_t(p[c]) * p[3];
                    }
                    alpha += p[3];
                    ++count;
                }
            uint8_t* out = dst + (size_t(dy) * dw + dx) * 4;
            for (int c = 0; c < 3; ++c)
                out[c] = uint8_t(alpha ? (weighted[c] + alpha / 2) / alpha : (sum[c] + count / 2) / count);
            // Alpha itself is the plain rounded mean over the footprint.
            out[3] = uint8_t((alpha + count / 2) / count);
        }
    }
}

} // namespace

bool flip_y(Texture& texture) {
    const TextureHeader& header = texture.header();
    // Block formats pack several rows into each block, so their rows cannot be swapped one by one.
    if (is_pvrtc(header.format) || is_etc(header.format))
        return false;
    const size_t pixel_bytes = bits_per_pixel(header.format) / 8;
    for (uint32_t level = 0; level < header.levels; ++level) {
        const size_t row = header.level_width(level) * pixel_bytes;
        uint8_t* data = texture.level_data(level);
        // Swaps rows pairwise toward the middle. An odd height leaves the middle row where it is,
        // and a height of 1 swaps nothing.
        for (uint32_t top = 0, bottom = header.level_height(level) - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(data + top * row, data + (top + 1) * row, data + bottom * row);
    }
    // Toggling the flag means that flipping twice restores both the data and the header.
    texture.set_flipped_y(!header.flipped_y);
    return true;
}

bool generate_mipmaps(Texture& texture, uint32_t levels) {
    TextureHeader header = texture.header();
    if (header.format != PixelFormat::Rgba8)
        return false;
    const uint32_t whole = full_chain_levels(header.width, header.height);
    // 0 asks for the full chain; larger requests are clamped to it.
    header.levels = levels == 0 ? whole : std::min(levels, whole);
    std::vector<uint8_t> data(header.data_size());
    // Level 0 is kept and any existing lower levels are discarded. Each new level is then filtered
    // from the one built just before it.
    std::memcpy(data.data(), texture.level_data(0), header.level_size(0));
    for (uint32_t level = 1; level < header.levels; ++level)
        downsample(data.data() + header.level_offset(level - 1), header.level_width(level - 1),
                   header.level_height(level - 1), data.data() + header.level_offset(level),
                   header.level_width(level), header.level_height(level));
    return texture.reset(header, std::move(data));
}

bool transcode(Texture& texture, PixelFormat target, const PvrtcEncodeOptions& pvrtc) {
    const TextureHeader& from = texture.header();
    // No work is needed, and the data is left untouched.
    if (from.format == target)
        return true;
    TextureHeader to = from;
    // The copy keeps the sizes and level count, so valid() also rejects a PVRTC target whose sides
    // are not powers of two.
    to.format = target;
    // The ETC formats are coded by the ETC kit's compressors, with their own settings: here they are
    // decoded only.
    if (!to.valid() || is_etc(target))
        return false;
    std::vector<uint8_t> data(to.data_size());
    // Scratch RGBA buffer, reused across levels; each level is no larger than the one before.
    std::vector<uint8_t> rgba;
    for (uint32_t level = 0; level < from.levels; ++level) {
        const uint32_t w = from.level_width(level), h = from.level_height(level);
        const uint8_t* level_rgba = texture.level_data(level);
        // An RGBA8 source is read in place; any other format is decoded first.
        if (from.format != PixelFormat::Rgba8) {
            // An RGBA8 target gets the decoded level written straight into its final place,
            // without a scratch copy.
            uint8_t* out = target == PixelFormat::Rgba8 ? data.data() + to.level_offset(level) : nullptr;
            if (!out) {
                rgba.resize(size_t(w) * h * 4);
                out = rgba.data();
            }
            decode_level(from.format, texture.level_data(level), w, h, out);
            level_rgba = out;
        }
        if (target != PixelFormat::Rgba8)
            encode_level(target, level_rgba, w, h, data.data() + to.level_offset(level), pvrtc);
    }
    return texture.reset(to, std::move(data));
}

} // namespace texkit
