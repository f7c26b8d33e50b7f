// Textures of the kit: a header describing a chain of MIP levels and the levels' data, largest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace texkit {

enum class PixelFormat {
    Rgba8,    // 4 bytes per pixel: red, green, blue, alpha
    Pvrtc2,   // PVRTC 2 bits per pixel, with alpha
    Pvrtc4,   // PVRTC 4 bits per pixel, with alpha
    Rgba4444, // 16-bit little-endian words, red in the top bits
    Rgba5551,
    Rgb565,
    Etc1,      // 4 x 4 blocks of 8 bytes, RGB (the ETC kit's formats: etckit/etc.h)
    Etc2Rgb,   // 4 x 4 blocks of 8 bytes, RGB
    Etc2Rgba,  // 4 x 4 blocks of 16 bytes: EAC alpha, then colour
    Etc2RgbA1, // 4 x 4 blocks of 8 bytes, RGB with punch-through alpha
};

bool is_pvrtc(PixelFormat format);
// ETC1 and the ETC2 formats: blocks of 4 x 4 pixels, any size (partial blocks at the right and bottom).
bool is_etc(PixelFormat format);
uint32_t bits_per_pixel(PixelFormat format);
// Whether the format stores an alpha channel.
bool has_alpha(PixelFormat format);

// Largest width or height the kit handles.
constexpr uint32_t kMaxDimension = 16384;

// Levels of the whole chain down to 1 x 1 (each side halved, never below 1).
uint32_t full_chain_levels(uint32_t width, uint32_t height);

struct TextureHeader {
    PixelFormat format = PixelFormat::Rgba8;
    uint32_t width = 0, height = 0; // of level 0
    uint32_t levels = 1;
    // Rows are stored bottom row first (the vertical axis points up). Saved with the texture.
    bool flipped_y = false;

    // Sides of 1..kMaxDimension (powers of two for PVRTC) and 1..full_chain_levels levels.
    bool valid() const;
    uint32_t level_width(uint32_t level) const;
    uint32_t level_height(uint32_t level) const;
    // Stored bytes of a level (PVRTC levels take at least the format's minimum block grid, ETC levels
    // whole blocks).
    size_t level_size(uint32_t level) const;
    size_t level_offset(uint32_t level) const;
    size_t data_size() const;
};

class Texture {
public:
    // A texture with zeroed data, or nullopt for an invalid header.
    static std::optional<Texture> create(const TextureHeader& header);

    const TextureHeader& header() const { return header_; }
    uint8_t* level_data(uint32_t level) { return data_.data() + header_.level_offset(level); }
    const uint8_t* level_data(uint32_t level) const { return data_.data() + header_.level_offset(level); }
    std::vector<uint8_t>& data() { return data_; }
    const std::vector<uint8_t>& data() const { return data_; }

    // Records the row order; the data is not touched (flip_y reorders the rows and records it).
    void set_flipped_y(bool flipped) { header_.flipped_y = flipped; }

    // Replaces header and data together. False (and no change) unless the header is valid and the data
    // holds exactly header.data_size() bytes.
    bool reset(const TextureHeader& header, std::vector<uint8_t> data);

private:
    Texture() = default;
    TextureHeader header_;
    std::vector<uint8_t> data_;
};

} // namespace texkit
