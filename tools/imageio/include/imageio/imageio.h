// Whole images through the codec library: the first layer of any file the decoder reads as 8-bit RGBA,
// PNG files written from RGBA, and the quality measures the project reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace imageio {

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    bool has_alpha = false;    // the file had an alpha channel; without one every alpha byte is 255
    std::vector<uint8_t> rgba; // top row first, 4 bytes a pixel

    Image() = default;
    Image(uint32_t w, uint32_t h, bool alpha)
        : width(w), height(h), has_alpha(alpha), rgba(size_t(w) * h * 4) {}
    uint8_t* at(uint32_t x, uint32_t y) { return &rgba[(size_t(y) * width + x) * 4]; }
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// The first layer of an image file in any format the decoder reads (PNG, BMP, GIF, PVR, ...), or nullopt
// when the codec library cannot read it; then *error, when given, holds the library's result code
// (zel_error_name names it). A GIF's transparent colour comes as alpha.
std::optional<Image> load(const std::filesystem::path& path, int* error = nullptr);

// Writes a PNG (RGBA when the image has alpha, else RGB). False when it cannot be written.
bool save_png(const std::filesystem::path& path, const Image& image);

// PSNR (peak 255) of `test` against `reference` over the reference's area (the test image may be larger,
// e.g. a texture padded to its block grid). weighted_rgb weighs each pixel's colour error by its reference
// alpha / 255, because colours under transparent pixels are not seen. 99 stands for identical.
struct Quality {
    double rgb = 0;
    double alpha = 0;
    double weighted_rgb = 0;
    int max_alpha_error = 0;
};
std::optional<Quality> compare(const Image& reference, const Image& test);

} // namespace imageio
