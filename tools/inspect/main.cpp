// brevok-inspect <source image> <texture> [preview.png]
// Decodes both through the codec library, prints the texture's size and its quality against the source
// (PSNR over the source's area), and writes the decoded texture, cropped to the source's size, as a PNG.
#include "imagecodec/core/zelimage.h"
#include "imageio/imageio.h"
#include "os/process.h"

#include <cstdio>
#include <new>

namespace {

int inspect(int argc, char** argv) {
    int error = 0;
    const auto source = imageio::load(argv[1], &error);
    if (!source) {
        std::fprintf(stderr, "brevok-inspect: cannot read %s (%s)\n", argv[1], zel_error_name(error));
        return 1;
    }
    const auto texture = imageio::load(argv[2], &error);
    if (!texture) {
        std::fprintf(stderr, "brevok-inspect: cannot read %s (%s)\n", argv[2], zel_error_name(error));
        return 1;
    }
    const auto quality = imageio::compare(*source, *texture);
    if (!quality) {
        std::fprintf(stderr, "brevok-inspect: the texture (%ux%u) is smaller than its source (%ux%u)\n",
                     texture->width, texture->height, source->width, source->height);
        return 1;
    }
    std::printf("source   %s: %u x %u, %s\n", argv[1], source->width, source->height,
                source->has_alpha ? "with alpha" : "opaque");
    std::printf("texture  %s: %u x %u\n", argv[2], texture->width, texture->height);
    // Under transparent pixels colour is not seen (and is rewritten on purpose), so it is weighed by alpha.
    if (source->has_alpha)
        std::printf("quality  PSNR %.2f dB colour (weighted by alpha), %.2f dB alpha\n",
                    quality->weighted_rgb, quality->alpha);
    else
        std::printf("quality  PSNR %.2f dB colour\n", quality->rgb);

    if (argc == 4) {
        imageio::Image preview(source->width, source->height, source->has_alpha);
        for (uint32_t y = 0; y < source->height; ++y)
            for (uint32_t x = 0; x < source->width; ++x)
                for (int c = 0; c < 4; ++c)
                    preview.at(x, y)[c] = texture->at(x, y)[c];
        if (!imageio::save_png(argv[3], preview)) {
            std::fprintf(stderr, "brevok-inspect: cannot write %s\n", argv[3]);
            return 1;
        }
        std::printf("preview  %s\n", argv[3]);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // A preview the file-size limit cuts short is a failed write, reported as such.
    os::ignore_file_size_limit_signal();
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: brevok-inspect <source image> <texture> [preview.png]\n");
        return 2;
    }
    try {
        return inspect(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fputs("brevok-inspect: out of memory\n", stderr);
        return 1;
    }
}
