// Reading PNG files as RGBA8 for comparisons with golden pictures.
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

} // namespace texkit_test
