// Test helpers: PNG files as RGBA8 for comparisons with golden pictures, and picture distances.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace texkit_test {

struct RgbaImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels; // RGBA8, top row first
};

std::optional<RgbaImage> read_png_rgba(const std::filesystem::path& path);

// PSNR (peak 255) over the red, green and blue bytes of two RGBA8 pictures of one size; 99 when equal.
double rgb_psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

} // namespace texkit_test
