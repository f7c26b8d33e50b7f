// Times pvrtc_bin_optimizer alone over the benchmark images: the fast optimiser on whole images at the
// given thread counts, and the plain formulation against the fast one on a crop of each image (the plain
// one takes minutes per megapixel; the bytes of both are compared there too). The PVRTC start is a simple
// min/max encoding of every block; images with alpha are pre-filtered (growth) first.
//
//   pvrtc_optimizer [--filters 3,5] [--threads 1,8] [--crop 64] [--limit N] [--set kodak|single|all]
//                         [--corpus DIR]
#include "pvr_optimizer_reference.h"
#include "pvrtc_fixture.h"

#include "pvrtexture/cmt_pool.h"
#include "pvrtexture/pvr_block.h"
#include "pvrtexture/pvr_filter.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pvrtexture;

namespace {

// Pixels in BGRA order with rows of width*4 bytes; has_alpha is set when any alpha byte, padding
// included, is below 255.
struct Image {
    std::string name;
    int width = 0, height = 0; // padded to powers of two
    bool has_alpha = false;
    std::vector<uint8_t> bgra;
};

// Smallest power of two not below v: 600 gives 1024, 512 stays 512, and 0 or less gives 1.
int pow2_at_least(int v) {
    int p = 1;
    while (p < v)
        p *= 2;
    return p;
}

bool load_png(const fs::path& path, Image* out) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return false;
    // The format is set after the header is read, so finish_read converts any PNG layout to 8-bit
    // BGRA; stride 0 means tightly packed rows.
    img.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> raw(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, raw.data(), 0, nullptr)) {
        png_image_free(&img);
        return false;
    }
    const int w = int(img.width), h = int(img.height);
    out->name = path.filename().string();
    out->width = pow2_at_least(w);
    out->height = pow2_at_least(h);
    out->bgra.assign(size_t(out->width) * size_t(out->height) * 4, 0);
    // Padding repeats the last column and row, as the library pads before compressing.
    for (int y = 0; y < out->height; ++y)
        for (int x = 0; x < out->width; ++x)
            std::copy_n(&raw[(size_t(std::min(y, h - 1)) * size_t(w) + size_t(std::min(x, w - 1))) * 4], 4,
                        &out->bgra[(size_t(y) * size_t(out->width) + size_t(x)) * 4]);
    // Padding only copies edge pixels, so it adds no new alpha values to this scan.
    for (size_t i = 3; i < out->bgra.size(); i += 4)
        out->has_alpha |= out->bgra[i] != 255;
    return true;
}

// reference is what the optimiser aims at (alpha-filtered when the image has alpha), image is the
// min/max start, and decoded is the model decode of that start.
struct Prepared {
    int width, height;
    std::vector<uint8_t> reference, decoded;
    pvrfixture::PvrImage image;
};

// The pixels are copied first, so the in-place filter never touches the loaded image and a crop
// taken from it later starts unfiltered; the start is encoded from the filtered copy so reference
// and start agree.
Prepared prepare(const uint8_t* bgra, int width, int height, bool has_alpha) {
    Prepared p{width, height, std::vector<uint8_t>(bgra, bgra + size_t(width) * size_t(height) * 4), {}, {}};
    if (has_alpha)
        pvrtc_optimize_filter(p.reference.data(), width, height, 0);
    p.image =
        pvrfixture::encode_chain(p.reference.data(), width, height, 1, false, pvrfixture::Blocks::Simple);
    p.decoded = pvrfixture::model_decode(p.image, width, height, 1, false);
    return p;
}

using OptimizerFn = int (*)(const uint8_t*, int, int, uint8_t*, size_t, uint8_t*, int, int,
                            pvr_progress_callback, void*);

// Milliseconds per megapixel of one optimiser run; the optimised file image and decode go to `out`.
double time_run(OptimizerFn fn, const Prepared& p, int filter, std::vector<uint8_t>* out = nullptr) {
    // Fresh copies of the start file and its decode for each call: the optimiser gets them as
    // writable buffers, and reusing them would let later thread counts start from an already
    // optimised image.
    std::vector<uint8_t> file = p.image.file, decoded = p.decoded;
    const auto start = std::chrono::steady_clock::now();
    const int ok = fn(p.reference.data(), p.width, p.height, file.data(), file.size(), decoded.data(), 1,
                      filter, nullptr, nullptr);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A failed run is only reported; its time is still returned and counted in the means.
    if (!ok)
        std::fprintf(stderr, "optimiser failed\n");
    if (out) {
        *out = file;
        out->insert(out->end(), decoded.begin(), decoded.end());
    }
    // Per megapixel of the padded size: 262 ms on 1024x512 (0.524 MP) gives 500.
    return ms / (double(p.width) * double(p.height) / 1e6);
}

// Comma-separated integers through atoi: "3,5" gives {3,5}, a non-number gives 0, an empty string
// gives an empty list.
std::vector<int> parse_list(const std::string& s) {
    std::vector<int> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::atoi(item.c_str()));
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> filters = {3, 5}, threads = {1, 8};
    int crop = 64, limit = 1000;
    std::string set = "all";
    fs::path corpus = fs::path(BREVOK_SHARED_DIR) / "bench-corpus";
    // Options come as key-value pairs; a last key without a value is ignored, and an unknown key
    // is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--filters")
            filters = parse_list(value);
        else if (key == "--threads")
            threads = parse_list(value);
        else if (key == "--crop")
            crop = std::atoi(value.c_str());
        else if (key == "--limit")
            limit = std::atoi(value.c_str());
        else if (key == "--set")
            set = value;
        else if (key == "--corpus")
            corpus = value;
    }
    std::vector<fs::path> paths;
    // kodak skips the top-level images, single skips the kodak24 folder, any other value takes
    // both; neither folder is searched below its own level.
    if (set != "kodak")
        for (const auto& e : fs::directory_iterator(corpus))
            if (e.path().extension() == ".png")
                paths.push_back(e.path());
    if (set != "single" && fs::exists(corpus / "kodak24"))
        for (const auto& e : fs::directory_iterator(corpus / "kodak24"))
            if (e.path().extension() == ".png")
                paths.push_back(e.path());
    // Sorting before the limit makes --limit keep the first N paths in sorted order, whatever
    // order the directory listing gave.
    std::sort(paths.begin(), paths.end());
    if (paths.size() > size_t(limit))
        paths.resize(size_t(limit));
    if (paths.empty()) {
        std::fprintf(stderr, "no images in %s\n", corpus.c_str());
        return 1;
    }

    std::printf("pvrtc_bin_optimizer, ms per megapixel (padded size), one level, simple min/max start\n");
    std::printf("%-26s %9s %6s", "image", "size", "filter");
    for (int t : threads)
        std::printf(" %9s%-2d", "fast x", t);
    if (crop > 0)
        std::printf(" %12s %12s %7s", "plain crop", "fast crop", "ratio");
    std::printf("\n");

    // Thread columns use their index in threads; 100 and 101 hold plain and fast crop times and
    // stay apart from them while fewer than 100 thread counts are given.
    std::map<std::pair<int, int>, std::vector<double>> sums; // (filter, column) -> per-image figures
    for (const fs::path& path : paths) {
        Image img;
        if (!load_png(path, &img)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            // Unreadable images are skipped and add nothing to the means.
            continue;
        }
        const Prepared whole = prepare(img.bgra.data(), img.width, img.height, img.has_alpha);
        Prepared part{};
        if (crop > 0) {
            // The crop is the top-left square of the padded image, e.g. 64x64 of 1024x512, or
            // 16x16 of a 32x16 image.
            const int c = std::min({crop, img.width, img.height});
            std::vector<uint8_t> cut(size_t(c) * size_t(c) * 4);
            for (int y = 0; y < c; ++y)
                std::copy_n(&img.bgra[size_t(y) * size_t(img.width) * 4], size_t(c) * 4,
                            &cut[size_t(y) * size_t(c) * 4]);
            part = prepare(cut.data(), c, c, img.has_alpha);
        }
        for (int filter : filters) {
            std::printf("%-26s %4dx%-4d %6d", img.name.c_str(), img.width, img.height, filter);
            for (size_t t = 0; t < threads.size(); ++t) {
                // The thread-count override is set before each run; the crops below run with one
                // thread, and the override is set to 0 after the loop.
                cmt_set_num_procs_override(threads[t]);
                // One timed run per cell, with no repeats.
                const double ms = time_run(pvrtc_bin_optimizer, whole, filter);
                sums[{filter, int(t)}].push_back(ms);
                std::printf(" %11.0f", ms);
            }
            if (crop > 0) {
                cmt_set_num_procs_override(1);
                std::vector<uint8_t> plain_bytes, fast_bytes;
                const double plain = time_run(reference::pvrtc_bin_optimizer, part, filter, &plain_bytes);
                const double fast = time_run(pvrtc_bin_optimizer, part, filter, &fast_bytes);
                sums[{filter, 100}].push_back(plain);
                sums[{filter, 101}].push_back(fast);
                // The ratio is plain time over fast time; BYTES DIFFER marks crops where the two
                // optimisers produced different file or decode bytes.
                std::printf(" %12.0f %12.0f %6.1fx%s", plain, fast, plain / fast,
                            plain_bytes == fast_bytes ? "" : "  BYTES DIFFER");
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    cmt_set_num_procs_override(0);

    std::printf("\nmean ms per megapixel\n");
    for (int filter : filters) {
        std::printf("filter %d:", filter);
        for (size_t t = 0; t < threads.size(); ++t) {
            const auto& v = sums[{filter, int(t)}];
            // The mean is built as a sum of x/n; with no loaded image the vector is empty and 0 is
            // printed.
            double mean = 0;
            for (double x : v)
                mean += x / double(v.size());
            std::printf("  fast x%d %.0f", threads[t], mean);
        }
        if (crop > 0) {
            const auto& plain = sums[{filter, 100}];
            const auto& fast = sums[{filter, 101}];
            double mp = 0, mf = 0;
            // plain and fast are pushed together at each crop, so both have the same length.
            for (size_t i = 0; i < plain.size(); ++i) {
                mp += plain[i] / double(plain.size());
                mf += fast[i] / double(fast.size());
            }
            std::printf("  plain crop %.0f  fast crop %.0f", mp, mf);
        }
        std::printf("\n");
    }
    return 0;
}
