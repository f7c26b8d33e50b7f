// JPEG, WebP and PSD decoding through the decoder interface (file in, layers out, as a caller of the library
// does), against plain libjpeg-turbo and libwebp calls with the same settings.
//
//   image_decode [--corpus DIR] [--repeat N] [--only SUBSTRING] [--psd-side N]
//
// Every corpus image is written once as a JPEG (libjpeg, quality 90, 4:2:0) and as a lossy and a lossless
// WebP (libwebp, quality 80) into a temporary folder. Each round decodes every file once with each method,
// alternating which goes first, so that both see the same machine load; the table shows the fastest round
// (others share this CPU: the minimum is the figure least disturbed by them). The plain JPEG decode uses the
// reader's settings (float DCT, fancy upsampling, block smoothing, blue-green-red rows); the plain WebP
// decode loads the file and calls WebPDecodeBGR(A), as the reader does.
//
// PSD has no peer: the table gives ms per megapixel for a document of N x N pixels (4096 by default) in RGB
// with PackBits planes, and for a CMYK document of the corpus pictures, made here.
#include "bench_corpus.h"
#include "imagecodec/decoder/zeldecoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <jpeglib.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <webp/decode.h>
#include <webp/encode.h>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

template <class F> double millis(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int ignore_layer(ZELLAYER*, unsigned) {
    return 0;
}

bool decode_ours(const fs::path& path) {
    ZELDECODER d = zelCreateDecoder();
    bool ok = zelDecoderInitializeFromFile(d, path.wstring().c_str()) == 0;
    if (ok) {
        zelSetDecoderLayerCallback(d, ignore_layer, nullptr);
        ok = zelDecoderExecute(d) == 0;
    }
    zelCloseDecoder(d);
    return ok;
}

std::vector<uint8_t> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// ---- JPEG -----------------------------------------------------------------------------------------------

std::vector<uint8_t> encode_jpeg(const bench::Image& image) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = image.width;
    c.image_height = image.height;
    c.input_components = 4;
    c.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(image.pixels.data()) + size_t(c.next_scanline) * image.width * 4;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

// Plain libjpeg from the file, written the usual way, with the reader's settings.
bool decode_libjpeg(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, file);
    jpeg_read_header(&d, TRUE);
    d.out_color_space = d.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_EXT_BGR;
    d.dct_method = JDCT_FLOAT;
    d.do_fancy_upsampling = TRUE;
    d.do_block_smoothing = TRUE;
    jpeg_start_decompress(&d);
    const size_t stride = size_t(d.output_width) * d.output_components;
    auto* pixels = static_cast<uint8_t*>(std::malloc(stride * d.output_height));
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = pixels + stride * d.output_scanline;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::free(pixels);
    std::fclose(file);
    return true;
}

// ---- WebP -----------------------------------------------------------------------------------------------

std::vector<uint8_t> encode_webp(const bench::Image& image, bool lossless) {
    uint8_t* out = nullptr;
    const int stride = int(image.width) * 4;
    const size_t size =
        lossless
            ? WebPEncodeLosslessRGBA(image.pixels.data(), int(image.width), int(image.height), stride, &out)
            : WebPEncodeRGBA(image.pixels.data(), int(image.width), int(image.height), stride, 80, &out);
    std::vector<uint8_t> bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

bool decode_libwebp(const fs::path& path) {
    const std::vector<uint8_t> file = read_all(path);
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK)
        return false;
    int w = 0, h = 0;
    uint8_t* pixels = features.has_alpha ? WebPDecodeBGRA(file.data(), file.size(), &w, &h)
                                         : WebPDecodeBGR(file.data(), file.size(), &w, &h);
    WebPFree(pixels);
    return pixels != nullptr;
}

// ---- PSD ------------------------------------------------------------------------------------------------

void put16(std::vector<uint8_t>& b, unsigned v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

// A PackBits row: runs of three or more equal bytes repeat, everything else goes in literal runs.
void pack_row(const uint8_t* row, size_t n, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 3) {
            out.push_back(uint8_t(257 - run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        size_t lit = 0;
        while (i + lit < n && lit < 128 &&
               !(i + lit + 2 < n && row[i + lit] == row[i + lit + 1] && row[i + lit] == row[i + lit + 2]))
            ++lit;
        out.push_back(uint8_t(lit - 1));
        out.insert(out.end(), row + i, row + i + lit);
        i += lit;
    }
}

// A flat document (no layers) with PackBits planes: mode 3 RGB or 4 CMYK, `planes` of w x h bytes.
std::vector<uint8_t> psd_document(int mode, int w, int h, const std::vector<std::vector<uint8_t>>& planes) {
    std::vector<uint8_t> b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    put16(b, unsigned(planes.size()));
    put32(b, uint32_t(h));
    put32(b, uint32_t(w));
    put16(b, 8);
    put16(b, unsigned(mode));
    put32(b, 0); // colour-mode data
    put32(b, 0); // resources
    put32(b, 0); // layers
    put16(b, 1); // PackBits
    std::vector<uint8_t> rows;
    std::vector<uint16_t> counts;
    for (const auto& plane : planes)
        for (int y = 0; y < h; ++y) {
            const size_t before = rows.size();
            pack_row(plane.data() + size_t(y) * w, size_t(w), rows);
            counts.push_back(uint16_t(rows.size() - before));
        }
    for (uint16_t c : counts)
        put16(b, c);
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

// The corpus pictures tiled over side x side pixels, as planes of red, green, blue.
std::vector<std::vector<uint8_t>> tiled_rgb(const std::vector<bench::Image>& images, int side) {
    std::vector<std::vector<uint8_t>> planes(3, std::vector<uint8_t>(size_t(side) * side));
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const bench::Image& im = images[size_t((x / 512 + y / 512) % int(images.size()))];
            const uint8_t* p = &im.pixels[(size_t(y % im.height) * im.width + x % im.width) * 4];
            for (int c = 0; c < 3; ++c)
                planes[size_t(c)][size_t(y) * side + x] = p[c];
        }
    return planes;
}

struct Result {
    std::string name;
    double megapixels = 0;
    double ours = 1e300, plain = 1e300;
};

void print(const char* title, const std::vector<Result>& results, bool with_peer) {
    std::printf("\n%s\n%-36s %8s %10s %10s %8s\n", title, "image", "MP", "ours ms",
                with_peer ? "plain ms" : "", with_peer ? "ratio" : "ms/MP");
    double ours = 0, plain = 0, mp = 0;
    for (const Result& r : results) {
        if (with_peer)
            std::printf("%-36s %8.3f %10.3f %10.3f %8.3f\n", r.name.c_str(), r.megapixels, r.ours, r.plain,
                        r.ours / r.plain);
        else
            std::printf("%-36s %8.3f %10.3f %10s %8.2f\n", r.name.c_str(), r.megapixels, r.ours, "",
                        r.ours / r.megapixels);
        ours += r.ours, plain += r.plain, mp += r.megapixels;
    }
    if (with_peer)
        std::printf("%-36s %8.3f %10.3f %10.3f %8.3f   (ms/MP ours %.2f, plain %.2f)\n", "total", mp, ours,
                    plain, ours / plain, ours / mp, plain / mp);
}

} // namespace

int main(int argc, char** argv) {
    bench::Options opt;
    opt.repeat = 15;
    int psd_side = 4096;
    const bool parsed = bench::parse_options(
        argc, argv, opt,
        [&](const std::string& name, const std::function<std::string()>& value) {
            if (name != "--psd-side")
                return false;
            psd_side = std::clamp(std::atoi(value().c_str()), 16, 12800);
            return true;
        },
        "[--psd-side N]");
    if (!parsed)
        return 2;

    std::vector<bench::Image> images;
    std::vector<std::string> names;
    for (const fs::path& path : bench::corpus_files(opt.corpus, opt.only)) {
        if (auto image = bench::read_png(path, bench::Channels::Rgba)) {
            images.push_back(std::move(*image));
            names.push_back(path.stem().string());
        }
    }
    if (images.empty()) {
        std::fprintf(stderr, "no PNG files under %s\n", opt.corpus.c_str());
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / ("image_decode_" + std::to_string(::getpid()));
    fs::create_directories(dir);

    struct File {
        fs::path path;
        bool (*plain)(const fs::path&);
        size_t group;
        Result result;
    };
    std::vector<File> files;
    for (size_t i = 0; i < images.size(); ++i) {
        const double mp = images[i].width * double(images[i].height) / 1e6;
        const auto add = [&](const std::string& suffix, const std::vector<uint8_t>& bytes,
                             bool (*plain)(const fs::path&), size_t group) {
            const fs::path path = dir / (names[i] + suffix);
            write_all(path, bytes);
            files.push_back(File{path, plain, group, Result{names[i] + suffix, mp}});
        };
        add(".jpg", encode_jpeg(images[i]), decode_libjpeg, 0);
        add(".lossy.webp", encode_webp(images[i], false), decode_libwebp, 1);
        add(".lossless.webp", encode_webp(images[i], true), decode_libwebp, 2);
    }
    // PSD: an RGB document of psd_side pixels and a CMYK one of the corpus pictures.
    {
        const fs::path rgb = dir / "rgb_rle.psd";
        write_all(rgb, psd_document(3, psd_side, psd_side, tiled_rgb(images, psd_side)));
        files.push_back(
            File{rgb, nullptr, 3,
                 Result{"rgb_rle_" + std::to_string(psd_side) + ".psd", psd_side * double(psd_side) / 1e6}});
        const int side = 2048;
        std::vector<std::vector<uint8_t>> rgb_planes = tiled_rgb(images, side);
        std::vector<std::vector<uint8_t>> cmyk(4, std::vector<uint8_t>(size_t(side) * side));
        for (size_t p = 0; p < cmyk[0].size(); ++p) {
            const int k = 255 - std::max({rgb_planes[0][p], rgb_planes[1][p], rgb_planes[2][p]});
            for (int c = 0; c < 3; ++c) // stored inverted: 255 is no ink
                cmyk[size_t(c)][p] =
                    uint8_t(255 - (k == 255 ? 0 : (255 - rgb_planes[size_t(c)][p] - k) * 255 / (255 - k)));
            cmyk[3][p] = uint8_t(255 - k);
        }
        const fs::path path = dir / "cmyk_rle.psd";
        write_all(path, psd_document(4, side, side, cmyk));
        files.push_back(File{path, nullptr, 3, Result{"cmyk_rle_2048.psd", side * double(side) / 1e6}});
    }

    for (File& f : files) { // warm the page cache and the allocator; check that both roads decode
        if (!decode_ours(f.path) || (f.plain && !f.plain(f.path))) {
            std::fprintf(stderr, "cannot decode %s\n", f.path.c_str());
            return 1;
        }
    }
    for (int round = 0; round < opt.repeat; ++round) {
        for (size_t i = 0; i < files.size(); ++i) {
            File& f = files[i];
            const bool ours_first = (round + i) % 2 == 0;
            for (int k = 0; k < 2; ++k) {
                if ((k == 0) == ours_first)
                    f.result.ours = std::min(f.result.ours, millis([&] { decode_ours(f.path); }));
                else if (f.plain)
                    f.result.plain = std::min(f.result.plain, millis([&] { f.plain(f.path); }));
            }
        }
    }
    const char* titles[] = {"JPEG (quality 90, 4:2:0) against plain libjpeg-turbo",
                            "WebP lossy (quality 80) against plain libwebp",
                            "WebP lossless against plain libwebp", "PSD (PackBits planes, no layers)"};
    for (size_t group = 0; group < 4; ++group) {
        std::vector<Result> rows;
        for (const File& f : files)
            if (f.group == group)
                rows.push_back(f.result);
        print(titles[group], rows, group < 3);
    }
    std::printf("\nbest of %d rounds; %zu corpus images\n", opt.repeat, images.size());
    fs::remove_all(dir);
    return 0;
}
