// PVRTC 4 bpp quality and speed over the benchmark corpus.
//
// Every image is padded the way the texture library pads (to powers of two, at least 8, the last column
// and row repeated), converted to a PVR file image through the library's conversion path at the kit's
// highest effort, decoded again with the bit-exact decoder, and compared with the source on its original
// area. Speed is the wall time of the conversion call per megapixel of the original image, the best of
// --repeat runs, once with the kit capped to one thread and once with all threads.
//
//   pvrtc_quality [--corpus DIR] [--repeat N] [--threads N] [--only SUBSTRING] [--no-single-thread]
//                 [--dump DIR]
// --dump writes each PVR file image to DIR/<image>.pvr, to compare the bytes of two builds.
#include "bench_corpus.h"
#include "pvrtexture/pvrlib_conv.h"
#include "pvrtexture/zelpvr.h"
#include "texkit/threads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Encoded {
    PvrlibBuffer pvr;
    size_t size = 0;
    double seconds = 0;
};

// Best wall time of `repeat` conversions; the last result is kept.
std::optional<Encoded> encode(const bench::Image& padded, unsigned threads, int repeat) {
    texkit::set_max_threads(threads);
    pvrlib_set_option(0, 10, 0, 1);
    Encoded best;
    best.seconds = 1e30;
    for (int run = 0; run < repeat; ++run) {
        uint8_t* out = nullptr;
        size_t size = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = pvrlib_conv_mem_to_pvr_mem(padded.pixels.data(), padded.width, padded.height, &out,
                                                   &size, ZELPVR_FORMAT_PVRTC_4BPP, 1, nullptr, nullptr, 1);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok)
            return std::nullopt;
        best.pvr.reset(out);
        best.size = size;
        best.seconds = std::min(best.seconds, seconds);
    }
    texkit::set_max_threads(0);
    return best;
}

} // namespace

int main(int argc, char** argv) {
    bench::Options opt;
    fs::path dump;
    const bool parsed = bench::parse_options(
        argc, argv, opt,
        [&](const std::string& name, const std::function<std::string()>& value) {
            if (name != "--dump")
                return false;
            dump = value();
            return true;
        },
        "[--dump DIR]");
    if (!parsed)
        return 2;
    const auto& [corpus, repeat, all_threads, only, single] = opt;

    const std::vector<fs::path> files = bench::corpus_files(corpus, only);
    if (files.empty()) {
        std::fprintf(stderr, "no images under %s\n", corpus.c_str());
        return 1;
    }

    std::printf(
        "PVRTC 4 bpp through the library's conversion path, effort 4; best of %d run(s); ms per megapixel "
        "of the original image; 1T = one thread, %uT = %u threads\n",
        repeat, all_threads, all_threads);
    std::printf("PSNR in dB over the original area (RGB: opaque images); aw-RGB = RGB error weighted by "
                "source alpha; flat-a = worst "
                "alpha error on flat 0/255 regions (5x5)\n\n");
    bench::print_table_header(all_threads);

    std::vector<bench::Row> rows;
    for (const fs::path& file : files) {
        const auto image = bench::read_png(file, bench::Channels::Bgra);
        if (!image) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        // The library's padding: powers of two of at least 8.
        const bench::Image padded =
            bench::pad(*image, round_up_pow2(image->width, 8), round_up_pow2(image->height, 8));
        const double megapixels = double(image->width) * image->height / 1e6;
        bench::Row row;
        row.name = file.stem().string();
        row.width = image->width;
        row.height = image->height;
        row.has_alpha = image->has_alpha;

        std::optional<Encoded> result;
        if (single) {
            result = encode(padded, 1, repeat);
            if (result)
                row.ms_single = result->seconds * 1000 / megapixels;
        }
        if (result || !single) {
            result = encode(padded, all_threads, repeat);
            if (result)
                row.ms_all = result->seconds * 1000 / megapixels;
        }
        if (!result) {
            std::fprintf(stderr, "conversion failed: %s\n", file.c_str());
            return 1;
        }

        if (!dump.empty() && !bench::write_output(dump, row.name + ".pvr", result->pvr.get(), result->size))
            return 1;

        uint8_t* chain = nullptr;
        uint32_t w = 0, h = 0, levels = 0;
        if (!pvrlib_conv_pvr_mem_to_mem(result->pvr.get(), result->size, &chain, &w, &h, &levels)) {
            std::fprintf(stderr, "decode failed: %s\n", file.c_str());
            return 1;
        }
        const PvrlibBuffer owned(chain);
        row.q = bench::measure(*image, chain, w);
        bench::print_row(row, single);
        rows.push_back(row);
    }

    bench::print_summary(rows, all_threads, single);
    return 0;
}
