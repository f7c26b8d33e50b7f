// Decodes every PNG of the benchmark corpus through the decoder interface (file in, layer out, as the
// converter does) and through plain libpng (file in, 8-bit rows out: png_read_image with only the
// transforms that give whole bytes), and prints the time per image and the ratio.
//
// Usage: png_decode [corpus folder] [rounds]
// Each round decodes every image once with each method, alternating, so that both see the same machine
// load; the table shows the fastest round per image and method (others share this CPU: the minimum is the
// figure least disturbed by them).
#include "imagecodec/decoder/zeldecoder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <png.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

int ignore_layer(ZELLAYER*, unsigned) {
    return 0;
}

// Warnings are ignored on both sides (ours ignores them too; printing them would only add noise).
void ignore_warning(png_structp, png_const_charp) {}

// Our road: initialise from the file (probe), execute (decode into the image blocks, deliver), close.
// The decoder's result code, 0 when the file decoded.
int decode_ours(const fs::path& path, int& width, int& height) {
    ZELDECODER d = zelCreateDecoder();
    int rc = zelDecoderInitializeFromFile(d, path.wstring().c_str());
    if (rc == 0) {
        zelDecoderGetDocInfo(d, ZELDOCINFO_WIDTH, &width, 0);
        zelDecoderGetDocInfo(d, ZELDOCINFO_HEIGHT, &height, 0);
        zelSetDecoderLayerCallback(d, ignore_layer, nullptr);
        rc = zelDecoderExecute(d);
    }
    zelCloseDecoder(d);
    return rc;
}

// Plain libpng, written the usual way (setjmp in the function that owns the buffers).
bool decode_libpng(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignore_warning);
    png_infop info = png_create_info_struct(png);
    png_bytep pixels = nullptr;
    png_bytepp rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::free(pixels);
        std::free(rows);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_set_strip_16(png);
    png_set_packing(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const size_t rowbytes = png_get_rowbytes(png, info);
    pixels = static_cast<png_bytep>(std::malloc(rowbytes * height));
    rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * height));
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = pixels + y * rowbytes;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(pixels);
    std::free(rows);
    std::fclose(file);
    return true;
}

template <class F> double millis(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const fs::path corpus = argc > 1 ? fs::path(argv[1]) : fs::path(BREVOK_SHARED_DIR) / "bench-corpus";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(corpus, ec))
        if (entry.path().extension() == ".png")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no PNG files under %s\n", corpus.c_str());
        return 1;
    }

    struct Result {
        double ours = 1e300, libpng = 1e300;
        int width = 0, height = 0;
    };
    std::vector<Result> results(files.size());
    for (size_t i = 0; i < files.size(); ++i) { // warm the page cache and the allocator
        if (const int rc = decode_ours(files[i], results[i].width, results[i].height); rc != 0) {
            std::fprintf(stderr, "cannot decode %s (%s)\n", files[i].c_str(), zel_error_name(rc));
            return 1;
        }
        if (!decode_libpng(files[i])) {
            std::fprintf(stderr, "libpng cannot decode %s\n", files[i].c_str());
            return 1;
        }
    }
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < files.size(); ++i) {
            int w, h;
            const bool ours_first = (round + i) % 2 == 0;
            for (int k = 0; k < 2; ++k) {
                if ((k == 0) == ours_first)
                    results[i].ours = std::min(results[i].ours, millis([&] { decode_ours(files[i], w, h); }));
                else
                    results[i].libpng = std::min(results[i].libpng, millis([&] { decode_libpng(files[i]); }));
            }
        }
    }

    std::printf("%-28s %10s %10s %10s %8s\n", "image", "size", "ours ms", "libpng ms", "ratio");
    double ours = 0, libpng = 0, megapixels = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const Result& r = results[i];
        char size[32];
        std::snprintf(size, sizeof size, "%dx%d", r.width, r.height);
        std::printf("%-28s %10s %10.3f %10.3f %8.3f\n", files[i].filename().c_str(), size, r.ours, r.libpng,
                    r.ours / r.libpng);
        ours += r.ours;
        libpng += r.libpng;
        megapixels += r.width * double(r.height) / 1e6;
    }
    std::printf("%-28s %10s %10.3f %10.3f %8.3f\n", "total", "", ours, libpng, ours / libpng);
    std::printf("ms per megapixel: ours %.2f, libpng %.2f (%zu images, best of %d rounds)\n",
                ours / megapixels, libpng / megapixels, files.size(), rounds);
    return 0;
}
