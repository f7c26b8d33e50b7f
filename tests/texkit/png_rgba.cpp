/*
 * Decodes a PNG file into 8-bit RGBA through libpng's simplified API, giving nullopt when it
 * cannot be opened or decoded.
 */
#include "png_rgba.h"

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
    // The buffer is sized after format is set, giving four bytes per pixel; a stride of 0 below
    // means packed rows.
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

} // namespace texkit_test
