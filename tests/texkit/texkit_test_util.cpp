/*
 * Reads PNG files into RGBA8 through libpng's simplified API and measures how far apart two RGBA8
 * pictures are, as a PSNR over their colour bytes with alpha left out.
 */
#include "texkit_test_util.h"

#include <cmath>

#include <png.h>

namespace texkit_test {

std::optional<RgbaImage> read_png_rgba(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    // The format is set before sizing, so the buffer is width × height × 4 bytes.
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

double rgb_psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (i % 4 != 3)
            sum += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
    const double mse = sum / double(a.size() / 4 * 3);
    // For example, an MSE of 1 gives 10 · log10(65025) ≈ 48.1 dB.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace texkit_test
