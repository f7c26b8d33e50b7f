// The benchmark corpus and how the PVRTC benchmarks measure it: PNG loading, the library's padding,
// PSNR over the original area, the reference encoder's Kodak figures, the result table and the target
// check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// Options every corpus benchmark takes: --corpus DIR, --repeat N, --threads N (the "all threads" count),
// --only SUBSTRING, --no-single-thread.
struct Options {
    std::filesystem::path corpus;
    int repeat = 3;
    unsigned all_threads = 1;
    std::string only;
    bool single = true;
};

// A program's own option: called with the option's name and a function that takes its value (exiting
// with a message when there is none); answers false for an option it does not know.
using ExtraOption = std::function<bool(const std::string& name, const std::function<std::string()>& value)>;

// Parses argv into `options` (defaults: the shared corpus, 3 runs, one thread per processor). Prints the
// usage (with `extra_usage` for the program's own options) and answers false on an unknown option.
bool parse_options(int argc, char** argv, Options& options, const ExtraOption& extra = {},
                   const char* extra_usage = "");

struct Image {
    uint32_t width = 0, height = 0;
    bool has_alpha = false;      // the file has an alpha channel
    std::vector<uint8_t> pixels; // 4 bytes per pixel, top row first
};

enum class Channels { Rgba, Bgra };

std::optional<Image> read_png(const std::filesystem::path& path, Channels order);

// `src` enlarged to width x height (at least its own size) by repeating its last column and row.
Image pad(const Image& src, uint32_t width, uint32_t height);

// `bench-corpus` in the shared folder the build was configured with.
std::filesystem::path default_corpus();

// The PNG files of the Kodak folder, then those of the corpus folder itself, each sorted by name; only
// names containing `only`.
std::vector<std::filesystem::path> corpus_files(const std::filesystem::path& corpus, const std::string& only);

// Writes `size` bytes to `dir`/`name` (the folder created when missing), so that the outputs of two builds
// can be compared byte for byte; answers false (with a message) when that fails.
bool write_output(const std::filesystem::path& dir, const std::string& name, const uint8_t* data,
                  size_t size);

// Images whose colour is constant and only alpha varies: left out of the colour means.
bool alpha_only(const std::string& name);
// One of the Kodak set (which has reference figures).
bool is_kodak(const std::string& name);

struct Quality {
    double rgb = 0, alpha = 0, weighted_rgb = 0;
    int flat_alpha_error = 0; // worst alpha error where the source is 0 or 255 across a 5 x 5 neighbourhood
};

// PSNR (peak 255) of `decoded` (rows of `decoded_width` pixels, same channel order as `src`) over the
// source's own area: RGB over all pixels, alpha, and RGB with each pixel's squared error weighted by its
// source alpha.
Quality measure(const Image& src, const uint8_t* decoded, uint32_t decoded_width);

struct Row {
    std::string name;
    uint32_t width = 0, height = 0;
    bool has_alpha = false;
    Quality q;
    double ms_single = 0, ms_all = 0; // per megapixel of the original image; 0 when not measured
};

// A table of rows: the header, one line per image, then the means and the target check line.
void print_table_header(unsigned all_threads);
void print_row(const Row& row, bool single);
// Returns whether every target was met.
bool print_summary(const std::vector<Row>& rows, unsigned all_threads, bool single);

} // namespace bench
