// Decodes BMP and GIF files through the decoder interface (file in, layers out, as the converter and
// brevok-inspect do) and through a well-known library reader of the same format, and prints the time per
// megapixel and the ratio ours / library.
//
// Cases: generated 2048 x 2048 bitmaps (8-bit run-length, 8-bit plain, 32-bit with alpha), a generated
// 200-frame animated GIF (480 x 360; ours plain, composed on the 8-bit canvas, and composed into 24-bit
// layers with alpha), and the valid files of the shared BMP and GIF suites. Peers: stb_image for BMP (it
// has no run-length support), Qt's image reader for the run-length BMP, giflib's DGifSlurp for GIF (which
// decodes frames without composing them).
//
// Usage: bmp_gif_decode [rounds]
// Each round runs every case once with each reader, alternating which goes first, so both see the same
// machine load; the table shows the fastest round (others share this CPU: the minimum is the figure least
// disturbed by them).
#include "imagecodec/decoder/zeldecoder.h"
#include "imagecodec/encoder/zelencoder.h"

#include <QtGui/QImage>
#include <gif_lib.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

int ignore_layer(ZELLAYER*, unsigned) {
    return 0;
}

struct Param {
    unsigned type;
    long a, b;
};

bool decode_ours(const fs::path& path, const std::vector<Param>& params) {
    ZELDECODER d = zelCreateDecoder();
    bool ok = zelDecoderInitializeFromFile(d, path.wstring().c_str()) == 0;
    if (ok) {
        for (const Param& p : params)
            zelSetDecoderParam(d, p.type, p.a, p.b);
        zelSetDecoderLayerCallback(d, ignore_layer, nullptr);
        ok = zelDecoderExecute(d) == 0;
    }
    zelCloseDecoder(d);
    return ok;
}

bool decode_stb(const fs::path& path) {
    int w = 0, h = 0, n = 0;
    stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &n, 0);
    stbi_image_free(pixels);
    return pixels != nullptr;
}

bool decode_qt(const fs::path& path) {
    const QImage image(QString::fromStdString(path.string()));
    return !image.isNull();
}

bool decode_giflib(const fs::path& path) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (!gif)
        return false;
    const bool ok = DGifSlurp(gif) == GIF_OK;
    DGifCloseFile(gif, &error);
    return ok;
}

// --- Generated images, written with our own writers ---

struct Layer {
    BITMAPINFO* image;
    BITMAPINFO* alpha;
    static int supply(ZELLAYER* layer, unsigned index) {
        auto* self = static_cast<Layer*>(layer->user);
        if (index != 0)
            return ZELERR_NOLAYER;
        layer->image = self->image;
        layer->alpha = self->alpha;
        return 0;
    }
};

bool write_file(const fs::path& path, int format, BITMAPINFO* image, BITMAPINFO* alpha,
                const std::vector<Param>& params) {
    ZELENCODER e = zelCreateEncoder(format);
    Layer layer{image, alpha};
    bool ok = zelEncoderInitializeFromFile(e, path.wstring().c_str()) == 0;
    if (ok) {
        for (const Param& p : params)
            zelSetEncoderParam(e, p.type, p.a, p.b);
        zelSetEncoderLayerCallback(e, Layer::supply, &layer);
        ok = zelEncoderExecute(e) == 0;
    }
    zelCloseEncoder(e);
    return ok;
}

uint8_t* row(BITMAPINFO* image, int y) {
    const int stride = zelDIBWidthBytes(image);
    return zelDIBBits(image) + size_t(image->bmiHeader.biHeight - 1 - y) * stride;
}

// A picture with what real pictures have: flat areas, gradients, dithered and noisy parts; `phase` moves it.
int picture(int x, int y, int w, int h, int phase) {
    const int xs = x + phase * 3, ys = y + phase;
    const unsigned noise = (unsigned(xs) * 2654435761u ^ unsigned(ys) * 40503u) >> 24;
    if (y < h / 4)
        return (xs / 64 + ys / 64) % 16 * 16; // flat blocks
    if (y < h / 2)
        return xs * 255 / (w + 3 * 200) % 256; // gradient
    if (y < 3 * h / 4)
        return ((xs ^ ys) & 1) ? 40 : 200;         // dither
    return int(noise % 64) + (xs / 128) * 8 % 192; // noise
}

BITMAPINFO* index_picture(int w, int h, int phase) {
    BITMAPINFO* image = zelDIBAlloc(w, h, 8, 256);
    RGBQUAD* palette = zelDIBPalette(image);
    for (int i = 0; i < 256; ++i)
        palette[i] = RGBQUAD{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), 0};
    for (int y = 0; y < h; ++y) {
        uint8_t* r = row(image, y);
        for (int x = 0; x < w; ++x)
            r[x] = uint8_t(picture(x, y, w, h, phase));
    }
    return image;
}

// A multi-frame GIF made of single-frame files of our writer: the first file's header and table, then
// each file's image with a graphic control extension of its own (disposal 1, delay 4), and a loop.
bool write_animation(const fs::path& path, int w, int h, int frames) {
    Bytes out;
    const Bytes netscape = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P',
                            'E',  '2',  '.',  '0', 3,   1,   0,   0,   0};
    const fs::path frame_path = path.parent_path() / "frame.gif";
    for (int i = 0; i < frames; ++i) {
        BITMAPINFO* image = index_picture(w, h, i);
        const bool ok = write_file(frame_path, ZELFMT_GIF, image, nullptr, {});
        zelDIBFree(image);
        if (!ok)
            return false;
        std::ifstream in(frame_path, std::ios::binary);
        const Bytes gif((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t table_end = 13 + 3 * (size_t{2} << (gif[10] & 7));
        if (i == 0) {
            out.insert(out.end(), gif.begin(), gif.begin() + std::ptrdiff_t(table_end));
            out.insert(out.end(), netscape.begin(), netscape.end());
        }
        const Bytes control = {0x21, 0xF9, 0x04, 0x04, 4, 0, 0, 0};
        out.insert(out.end(), control.begin(), control.end());
        out.insert(out.end(), gif.begin() + std::ptrdiff_t(table_end), gif.end() - 1); // without the trailer
    }
    out.push_back(0x3B);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    fs::remove(frame_path);
    return true;
}

bool generate(const fs::path& dir) {
    fs::create_directories(dir);
    const int side = 2048;
    BITMAPINFO* index = index_picture(side, side, 0);
    bool ok = write_file(dir / "rle8.bmp", ZELFMT_BMP, index, nullptr, {{ZELENCPARAM_BMP_RLE, 1, 0}}) &&
              write_file(dir / "pal8.bmp", ZELFMT_BMP, index, nullptr, {});
    zelDIBFree(index);
    BITMAPINFO* colour = zelDIBAlloc(side, side, 24, 0);
    BITMAPINFO* alpha = zelDIBAllocAlpha(side, side, 24);
    for (int y = 0; y < side; ++y) {
        uint8_t* c = row(colour, y);
        uint8_t* a = row(alpha, y);
        for (int x = 0; x < side; ++x) {
            c[3 * x] = uint8_t(picture(x, y, side, side, 0));
            c[3 * x + 1] = uint8_t(x * 255 / side);
            c[3 * x + 2] = uint8_t(y * 255 / side);
            a[x] = uint8_t(picture(y, x, side, side, 1));
        }
    }
    ok = ok && write_file(dir / "rgb32.bmp", ZELFMT_BMP, colour, alpha, {{ZELENCPARAM_BMP_LAYOUT, 4, 0}});
    zelDIBFree(colour);
    zelDIBFree(alpha);
    return ok && write_animation(dir / "animation.gif", 480, 360, 200);
}

// --- Cases ---

struct Case {
    std::string name;
    std::vector<fs::path> files;
    double megapixels = 0; // decoded pixels (every frame of a GIF)
    std::vector<Param> params;
    std::string peer_name;
    std::function<bool(const fs::path&)> peer;
    double ours = 1e300, theirs = 1e300;
};

template <class F> double millis(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pixels of every frame a file holds, as giflib counts them, or of the bitmap, as stb counts them.
double gif_megapixels(const fs::path& path) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    double pixels = 0;
    if (gif && DGifSlurp(gif) == GIF_OK) {
        for (int i = 0; i < gif->ImageCount; ++i)
            pixels += double(gif->SavedImages[i].ImageDesc.Width) * gif->SavedImages[i].ImageDesc.Height;
    }
    if (gif)
        DGifCloseFile(gif, &error);
    return pixels / 1e6;
}

double bmp_megapixels(const fs::path& path) {
    int w = 0, h = 0, n = 0;
    return stbi_info(path.c_str(), &w, &h, &n) ? double(w) * h / 1e6 : 0;
}

// The files of a suite folder that both readers decode.
std::vector<fs::path> suite_files(const fs::path& dir, const std::string& extension,
                                  const std::function<bool(const fs::path&)>& peer) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
        if (entry.is_regular_file() && entry.path().extension() == extension &&
            decode_ours(entry.path(), {}) && peer(entry.path()))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const fs::path dir = fs::temp_directory_path() / "brevok-bmp-gif-bench";
    if (!generate(dir)) {
        std::fprintf(stderr, "cannot write the generated images to %s\n", dir.c_str());
        return 1;
    }
    const fs::path shared = BREVOK_SHARED_DIR;
    const std::vector<Param> compose8 = {{ZELDECPARAM_GIF_COMPOSE, 1, 0}};
    const std::vector<Param> compose24 = {{ZELDECPARAM_GIF_COMPOSE, 1, 1}};
    std::vector<Case> cases = {
        {"2048x2048 8-bit RLE BMP", {dir / "rle8.bmp"}, 0, {}, "Qt", decode_qt},
        {"2048x2048 8-bit BMP", {dir / "pal8.bmp"}, 0, {}, "stb", decode_stb},
        {"2048x2048 32-bit BMP", {dir / "rgb32.bmp"}, 0, {}, "stb", decode_stb},
        {"200 frames GIF, frames only", {dir / "animation.gif"}, 0, {}, "giflib", decode_giflib},
        {"200 frames GIF, 8-bit canvas", {dir / "animation.gif"}, 0, compose8, "giflib", decode_giflib},
        {"200 frames GIF, 24-bit + alpha", {dir / "animation.gif"}, 0, compose24, "giflib", decode_giflib},
    };
    Case bmp_suites{"suite BMP files", {}, 0, {}, "stb", decode_stb};
    for (const char* suite : {"testsuites/bmpsuite/g", "testsuites/bmptestsuite/valid"}) {
        const auto files = suite_files(shared / suite, ".bmp", decode_stb);
        bmp_suites.files.insert(bmp_suites.files.end(), files.begin(), files.end());
    }
    Case gif_suites{"suite GIF files, 8-bit canvas", {}, 0, compose8, "giflib", decode_giflib};
    for (const char* suite :
         {"testsuites/gif/gif-test-suite", "testsuites/gif/wuffs-with-indexes", "testsuites/animated-gif"}) {
        const auto files = suite_files(shared / suite, ".gif", decode_giflib);
        gif_suites.files.insert(gif_suites.files.end(), files.begin(), files.end());
    }
    if (!bmp_suites.files.empty())
        cases.push_back(bmp_suites);
    if (!gif_suites.files.empty())
        cases.push_back(gif_suites);

    for (Case& c : cases) {
        for (const fs::path& file : c.files) {
            const bool gif = file.extension() == ".gif";
            c.megapixels += gif ? gif_megapixels(file) : bmp_megapixels(file);
            // A reader that fails here would make the figures meaningless.
            if (!decode_ours(file, c.params) || !c.peer(file)) {
                std::fprintf(stderr, "%s: cannot decode %s\n", c.name.c_str(), file.c_str());
                return 1;
            }
        }
        if (c.name.find("RLE") != std::string::npos)
            c.megapixels = 2048.0 * 2048.0 / 1e6; // stb cannot tell the size of a run-length file
    }
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < cases.size(); ++i) {
            Case& c = cases[i];
            const auto ours = [&] {
                for (const fs::path& f : c.files)
                    decode_ours(f, c.params);
            };
            const auto theirs = [&] {
                for (const fs::path& f : c.files)
                    c.peer(f);
            };
            if ((round + i) % 2 == 0) {
                c.ours = std::min(c.ours, millis(ours));
                c.theirs = std::min(c.theirs, millis(theirs));
            } else {
                c.theirs = std::min(c.theirs, millis(theirs));
                c.ours = std::min(c.ours, millis(ours));
            }
        }
    }

    std::printf("%-32s %6s %8s %9s %9s %7s %8s %7s\n", "case", "files", "MP", "ours ms", "peer ms", "peer",
                "ours/MP", "ratio");
    for (const Case& c : cases) {
        std::printf("%-32s %6zu %8.2f %9.2f %9.2f %7s %8.2f %7.3f\n", c.name.c_str(), c.files.size(),
                    c.megapixels, c.ours, c.theirs, c.peer_name.c_str(), c.ours / c.megapixels,
                    c.ours / c.theirs);
    }
    std::printf(
        "best of %d rounds; ratio = our time / the library's time for the same files (target <= 1.2)\n",
        rounds);
    fs::remove_all(dir);
    return 0;
}
