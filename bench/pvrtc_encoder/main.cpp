// The PVRTC 4 bpp encoder on its own, at each effort level: every corpus image padded to powers of two
// (last column and row repeated), encoded, decoded with the bit-exact decoder and measured on its original
// area; speed is the best wall time of --repeat encodes per megapixel of the original image, at one
// thread and at all threads.
//
//   pvrtc_encoder [--corpus DIR] [--effort N]... [--repeat N] [--threads N] [--only SUBSTRING]
//                       [--no-single-thread]
#include "bench_corpus.h"
#include "texkit/pvrtc.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Best wall time (seconds) of `repeat` encodes into `out`.
std::optional<double> encode(const bench::Image& padded, int effort, unsigned threads, int repeat,
                             std::vector<uint8_t>& out) {
    // Every run encodes into the same buffer, so out holds the blocks of the last run; the first
    // failing run returns nullopt and the times measured so far are dropped.
    texkit::PvrtcEncodeOptions options;
    options.effort = effort;
    options.threads = threads;
    // The buffer is sized and zeroed once, outside the timed loop, so allocation is not part of
    // the measured time.
    out.assign(texkit::pvrtc_data_size(padded.width, padded.height, false), 0);
    double best = 1e30;
    for (int run = 0; run < repeat; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (!texkit::encode_pvrtc(padded.pixels.data(), padded.width, padded.height, false, options,
                                  out.data()))
            return std::nullopt;
        // duration<double> counts in seconds; only the encode_pvrtc call falls between the two
        // clock readings.
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    bench::Options opt;
    std::vector<int> efforts;
    const bool parsed = bench::parse_options(
        argc, argv, opt,
        [&](const std::string& name, const std::function<std::string()>& value) {
            // Each --effort adds one level, clamped to 0..4 (7 becomes 4, a non-number becomes 0);
            // with no --effort the list stays empty and no table is printed.
            if (name != "--effort")
                return false;
            efforts.push_back(std::clamp(std::atoi(value().c_str()), 0, 4));
            return true;
        },
        "[--effort N]...");
    if (!parsed)
        return 2;
    // The bindings take the Options members by position, so their order must follow the
    // declaration order of bench::Options.
    const auto& [corpus, repeat, all_threads, only, single] = opt;
    const std::vector<fs::path> files = bench::corpus_files(corpus, only);
    if (files.empty()) {
        std::fprintf(stderr, "no images under %s\n", corpus.c_str());
        return 1;
    }
    std::vector<bench::Image> images, padded;
    for (const fs::path& file : files) {
        auto image = bench::read_png(file, bench::Channels::Rgba);
        if (!image) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        // bit_ceil rounds each side up to a power of two, e.g. 768x512 is encoded as 1024x512; the
        // padded copy is made before the original is moved away.
        padded.push_back(bench::pad(*image, std::bit_ceil(image->width), std::bit_ceil(image->height)));
        images.push_back(std::move(*image));
    }

    bool all_met = true;
    for (const int effort : efforts) {
        std::printf("PVRTC 4 bpp encoder, effort %d; best of %d run(s); ms per megapixel of the original "
                    "image; 1T = one thread, %uT = %u threads\n",
                    effort, repeat, all_threads, all_threads);
        std::printf("PSNR in dB over the original area (RGB: opaque images); aw-RGB = RGB error weighted "
                    "by source alpha; flat-a = worst alpha error on flat 0/255 regions (5x5)\n\n");
        bench::print_table_header(all_threads);
        std::vector<bench::Row> rows;
        for (size_t i = 0; i < files.size(); ++i) {
            const bench::Image& image = images[i];
            // Megapixels of the original area, not the padded one: 768x512 gives 0.393 MP though
            // 1024x512 pixels are encoded, so padding cost counts against the picture.
            const double megapixels = double(image.width) * image.height / 1e6;
            bench::Row row;
            row.name = files[i].stem().string();
            row.width = image.width;
            row.height = image.height;
            row.has_alpha = image.has_alpha;
            std::vector<uint8_t> blocks;
            // The one-thread run comes first and the all-threads run overwrites blocks after it,
            // so the quality figures come from the all-threads encode.
            if (single) {
                const auto seconds = encode(padded[i], effort, 1, repeat, blocks);
                if (!seconds) {
                    std::fprintf(stderr, "encode failed: %s\n", files[i].c_str());
                    return 1;
                }
                // Seconds to ms per megapixel: 0.05 s over 0.393 MP gives about 127.
                row.ms_single = *seconds * 1000 / megapixels;
            }
            const auto seconds = encode(padded[i], effort, all_threads, repeat, blocks);
            if (!seconds) {
                std::fprintf(stderr, "encode failed: %s\n", files[i].c_str());
                return 1;
            }
            row.ms_all = *seconds * 1000 / megapixels;
            std::vector<uint8_t> decoded(padded[i].pixels.size());
            // Decoded at the padded size; measure gets the padded width as row stride together
            // with the original image, so only the original area is scored.
            texkit::decode_pvrtc(blocks.data(), padded[i].width, padded[i].height, false, decoded.data());
            row.q = bench::measure(image, decoded.data(), padded[i].width);
            bench::print_row(row, single);
            rows.push_back(row);
        }
        // print_summary is called before the && so each effort's summary prints even after an
        // earlier one failed; any failure makes the exit code 3.
        all_met = bench::print_summary(rows, all_threads, single) && all_met;
        std::printf("\n");
    }
    return all_met ? 0 : 3;
}
