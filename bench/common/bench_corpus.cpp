/*
 * The shared harness behind the corpus benchmarks: it parses the common options, lists and loads
 * the corpus PNGs, pads them, measures decoded output against the source, and prints a per-image
 * table and a summary checked against fixed targets. A benchmark calls parse_options, then
 * corpus_files and read_png per file, pad before encoding, measure on the decoded pixels,
 * print_row per image and print_summary over all rows. The reference table is shared by is_kodak,
 * print_row and print_summary: a name counts as Kodak exactly when it is a key there, and its
 * value is the baseline for the "vs ref" column and the shortfall check.
 */
#include "bench_corpus.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace bench {

namespace {

// Per-image RGB PSNR (dB) of a good open PVRTC encoder on the Kodak set, same padding and measure.
const std::map<std::string, double> kReference = {
    {"kodim01", 30.69}, {"kodim02", 34.89}, {"kodim03", 36.13}, {"kodim04", 34.68}, {"kodim05", 29.91},
    {"kodim06", 32.07}, {"kodim07", 34.19}, {"kodim08", 28.66}, {"kodim09", 34.70}, {"kodim10", 34.90},
    {"kodim11", 32.96}, {"kodim12", 35.25}, {"kodim13", 29.03}, {"kodim14", 31.66}, {"kodim15", 33.42},
    {"kodim16", 35.23}, {"kodim17", 34.80}, {"kodim18", 31.84}, {"kodim19", 32.29}, {"kodim20", 34.12},
    {"kodim21", 32.16}, {"kodim22", 32.85}, {"kodim23", 35.69}, {"kodim24", 30.48}};
// Only printed beside the measured Kodak mean; the pass or fail decision uses kTargetKodakMean.
constexpr double kReferenceKodakMean = 33.03;
constexpr double kTargetKodakMean = 33.5;
constexpr double kAllowedShortfall = 0.3;
// Largest absolute alpha difference allowed at any flat pixel, taken over every image with alpha.
constexpr int kAllowedFlatAlphaError = 16;
constexpr double kTargetMsPerMegapixel = 300;
constexpr unsigned kTargetThreads = 8;

double psnr(double mse) {
    return mse <= 0 ? 99.99 : 10 * std::log10(255.0 * 255.0 / mse);
}

double mean_of(const std::vector<double>& v) {
    double s = 0;
    for (double x : v)
        s += x;
    // An empty list yields 0 instead of 0 / 0.
    return v.empty() ? 0 : s / double(v.size());
}

} // namespace

// A failure to create the folder is not reported here; it shows up when fopen then fails.
bool write_output(const fs::path& dir, const std::string& name, const uint8_t* data, size_t size) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path path = dir / name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(data, 1, size, f) == size;
    // The file is closed even after a short write, and a failing close also counts as failure,
    // since buffered bytes may only be written then.
    if ((f && std::fclose(f) != 0) || !ok) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool alpha_only(const std::string& name) {
    // Any name containing "puffs" counts as alpha-only, wherever the substring appears.
    return name.find("puffs") != std::string::npos;
}

bool is_kodak(const std::string& name) {
    return kReference.count(name) != 0;
}

bool parse_options(int argc, char** argv, Options& options, const ExtraOption& extra,
                   const char* extra_usage) {
    options.corpus = default_corpus();
    // hardware_concurrency may answer 0 when the count is unknown; the max keeps at least one
    // thread.
    options.all_threads = std::max(1u, std::thread::hardware_concurrency());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing i, so the loop skips it; the same lambda is
        // handed to `extra` so program options can take values too. A missing value ends the
        // process with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // atoi answers 0 on non-numeric text, so "--repeat x" or "--threads 0" is clamped to 1.
        if (arg == "--corpus")
            options.corpus = value();
        else if (arg == "--repeat")
            options.repeat = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--threads")
            options.all_threads = unsigned(std::max(1, std::atoi(value().c_str())));
        else if (arg == "--only")
            options.only = value();
        else if (arg == "--no-single-thread")
            options.single = false;
        else if (!extra || !extra(arg, value)) {
            // Reached when there is no `extra` or it rejects the name; `extra_usage` must not be
            // null, and a space is added only when it is non-empty.
            std::fprintf(stderr,
                         "usage: %s [--corpus DIR] [--repeat N] [--threads N] [--only SUBSTRING] "
                         "[--no-single-thread]%s%s\n",
                         argv[0], *extra_usage ? " " : "", extra_usage);
            return false;
        }
    }
    return true;
}

std::optional<Image> read_png(const fs::path& path, Channels order) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // has_alpha is read from the file's own format before format is overwritten with the requested
    // four-channel order, so opaque files still come out at 4 bytes per pixel.
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return std::nullopt;
    Image image;
    image.has_alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.format = order == Channels::Rgba ? PNG_FORMAT_RGBA : PNG_FORMAT_BGRA;
    image.width = png.width;
    image.height = png.height;
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    // A row stride of 0 lets libpng derive the stride from the width; on failure the image is
    // freed before giving up.
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return image;
}

// The output never shrinks below the source; each pixel copies the source pixel at clamped
// coordinates, e.g. 5 x 3 padded to 8 x 4 fills columns 5 to 7 from column 4 and row 3 from row 2.
// The source must be at least 1 x 1, or the minus one wraps.
Image pad(const Image& src, uint32_t width, uint32_t height) {
    Image out;
    out.width = std::max(width, src.width);
    out.height = std::max(height, src.height);
    out.has_alpha = src.has_alpha;
    out.pixels.resize(size_t(out.width) * out.height * 4);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            std::memcpy(
                &out.pixels[(size_t(y) * out.width + x) * 4],
                &src.pixels[(size_t(std::min(y, src.height - 1)) * src.width + std::min(x, src.width - 1)) *
                            4],
                4);
    return out;
}

fs::path default_corpus() {
    return fs::path(BREVOK_SHARED_DIR) / "bench-corpus";
}

std::vector<fs::path> corpus_files(const fs::path& corpus, const std::string& only) {
    std::vector<fs::path> files;
    // The Kodak subfolder comes first, then the corpus folder; directory_iterator does not
    // descend, so Kodak files are not listed twice. A missing folder sets ec and adds nothing; an
    // empty `only` matches every name.
    for (const fs::path& dir : {corpus / "kodak24", corpus}) {
        std::error_code ec;
        std::vector<fs::path> here;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == ".png" &&
                e.path().filename().string().find(only) != std::string::npos)
                here.push_back(e.path());
        // Sorting per folder makes the order independent of how the file system lists entries.
        std::sort(here.begin(), here.end());
        files.insert(files.end(), here.begin(), here.end());
    }
    return files;
}

// Only the source area is read; decoded rows are stepped by decoded_width, so a padded buffer
// wider than the source works.
Quality measure(const Image& src, const uint8_t* decoded, uint32_t decoded_width) {
    double se_rgb = 0, se_alpha = 0, se_weighted = 0, weights = 0;
    Quality q;
    auto src_alpha = [&](uint32_t x, uint32_t y) { return src.pixels[(size_t(y) * src.width + x) * 4 + 3]; };
    for (uint32_t y = 0; y < src.height; ++y)
        for (uint32_t x = 0; x < src.width; ++x) {
            const uint8_t* s = &src.pixels[(size_t(y) * src.width + x) * 4];
            const uint8_t* d = &decoded[(size_t(y) * decoded_width + x) * 4];
            double e = 0;
            for (int c = 0; c < 3; ++c)
                e += double(int(s[c]) - int(d[c])) * (int(s[c]) - int(d[c]));
            se_rgb += e;
            const int da = int(d[3]) - int(s[3]);
            se_alpha += double(da) * da;
            // Each pixel's error is scaled by its source alpha over 255: a transparent pixel adds
            // nothing, alpha 128 adds about half.
            se_weighted += e * s[3] / 255.0;
            weights += s[3] / 255.0;

            // Only fully transparent or fully opaque source pixels can be flat.
            if (s[3] != 0 && s[3] != 255)
                continue;
            bool flat = true;
            // The window is clamped at the edges, so corner pixels see 3 x 3; the scan stops at
            // the first differing alpha.
            for (uint32_t ny = y >= 2 ? y - 2 : 0; flat && ny <= std::min(y + 2, src.height - 1); ++ny)
                for (uint32_t nx = x >= 2 ? x - 2 : 0; flat && nx <= std::min(x + 2, src.width - 1); ++nx)
                    flat = src_alpha(nx, ny) == s[3];
            if (flat)
                q.flat_alpha_error = std::max(q.flat_alpha_error, std::abs(da));
        }
    const double pixels = double(src.width) * src.height;
    // RGB error is averaged over three channels per pixel, alpha over one.
    q.rgb = psnr(se_rgb / (3 * pixels));
    q.alpha = psnr(se_alpha / pixels);
    // A fully transparent image has no weight and reports the 99.99 cap.
    q.weighted_rgb = weights > 0 ? psnr(se_weighted / (3 * weights)) : 99.99;
    return q;
}

void print_table_header(unsigned all_threads) {
    // The last timing heading is split into "ms/MP " and the thread count padded to three
    // characters, so it lines up with the nine-wide column of each row.
    std::printf("%-22s %9s %8s %8s %8s %6s %9s %6s%-3s %8s\n", "image", "size", "RGB", "alpha", "aw-RGB",
                "flat-a", "ms/MP 1T", "ms/MP ", (std::to_string(all_threads) + "T").c_str(), "vs ref");
}

void print_row(const Row& row, bool single) {
    char size[24], rgb[16] = "", alpha[16] = "", weighted[16] = "", flat[16] = "", vs_ref[16] = "",
                   ms1[16] = "-";
    std::snprintf(size, sizeof size, "%ux%u", row.width, row.height);
    // Rows with alpha show alpha figures and leave RGB blank; opaque rows show only RGB.
    if (row.has_alpha) {
        std::snprintf(alpha, sizeof alpha, "%.2f", row.q.alpha);
        std::snprintf(weighted, sizeof weighted, "%.2f", row.q.weighted_rgb);
        std::snprintf(flat, sizeof flat, "%d", row.q.flat_alpha_error);
    } else {
        std::snprintf(rgb, sizeof rgb, "%.2f", row.q.rgb);
    }
    if (is_kodak(row.name))
        std::snprintf(vs_ref, sizeof vs_ref, "%+.2f", row.q.rgb - kReference.at(row.name));
    if (single)
        std::snprintf(ms1, sizeof ms1, "%.0f", row.ms_single);
    std::printf("%-22s %9s %8s %8s %8s %6s %9s %9.0f %8s\n", row.name.c_str(), size, rgb, alpha, weighted,
                flat, ms1, row.ms_all, vs_ref);
    std::fflush(stdout);
}

bool print_summary(const std::vector<Row>& rows, unsigned all_threads, bool single) {
    std::vector<double> kodak, other_rgb, alpha, weighted, ms1, msn;
    // Starts far above any delta so the first Kodak image becomes the worst.
    double worst_delta = 1e9;
    std::string worst_name;
    std::vector<std::string> short_images;
    int worst_flat = 0;
    for (const Row& r : rows) {
        if (is_kodak(r.name)) {
            kodak.push_back(r.q.rgb);
            const double delta = r.q.rgb - kReference.at(r.name);
            if (delta < worst_delta)
                worst_delta = delta, worst_name = r.name;
            if (delta < -kAllowedShortfall)
                short_images.push_back(r.name);
        } else if (!r.has_alpha) {
            other_rgb.push_back(r.q.rgb);
        }
        if (r.has_alpha) {
            alpha.push_back(r.q.alpha);
            if (!alpha_only(r.name))
                weighted.push_back(r.q.weighted_rgb);
            worst_flat = std::max(worst_flat, r.q.flat_alpha_error);
        }
        // Single-thread times are collected even when not measured (0), but their mean is printed
        // only when `single` is set.
        ms1.push_back(r.ms_single);
        msn.push_back(r.ms_all);
    }

    std::printf("\nmeans:\n");
    if (!kodak.empty())
        std::printf("  Kodak RGB PSNR            %6.2f dB over %zu images (reference encoder %.2f)\n",
                    mean_of(kodak), kodak.size(), kReferenceKodakMean);
    if (!other_rgb.empty())
        std::printf("  other opaque RGB PSNR     %6.2f dB over %zu images\n", mean_of(other_rgb),
                    other_rgb.size());
    if (!alpha.empty()) {
        std::printf("  alpha PSNR                %6.2f dB over %zu images\n", mean_of(alpha), alpha.size());
        std::printf("  alpha-weighted RGB PSNR   %6.2f dB over %zu images (alpha-only images left out)\n",
                    mean_of(weighted), weighted.size());
    }
    if (single)
        std::printf("  ms per megapixel, 1T      %6.0f\n", mean_of(ms1));
    std::printf("  ms per megapixel, %uT      %6.0f\n", all_threads, mean_of(msn));

    // Each quality check applies only when its kind of image was measured, so a run narrowed by
    // --only skips the checks it has no images for.
    bool met = true;
    std::printf("\ntarget check:");
    if (!kodak.empty()) {
        const bool mean_met = mean_of(kodak) >= kTargetKodakMean;
        std::printf(" Kodak mean %.2f vs %.1f %s;", mean_of(kodak), kTargetKodakMean,
                    mean_met ? "MET" : "MISSED");
        std::printf(" worst vs reference %+.2f (%s), %zu image(s) more than %.1f below %s;", worst_delta,
                    worst_name.c_str(), short_images.size(), kAllowedShortfall,
                    short_images.empty() ? "MET" : "MISSED");
        met = met && mean_met && short_images.empty();
    }
    if (!alpha.empty()) {
        std::printf(" worst flat-alpha error %d vs %d %s;", worst_flat, kAllowedFlatAlphaError,
                    worst_flat <= kAllowedFlatAlphaError ? "MET" : "MISSED");
        met = met && worst_flat <= kAllowedFlatAlphaError;
    }
    // The speed target is for eight threads; other thread counts only report their figure.
    const bool speed_counts = all_threads == kTargetThreads;
    // True at other thread counts, so speed then never fails the result.
    const bool speed_met = !speed_counts || mean_of(msn) <= kTargetMsPerMegapixel;
    if (speed_counts)
        std::printf(" %uT speed %.0f ms/MP vs %.0f %s\n", all_threads, mean_of(msn), kTargetMsPerMegapixel,
                    speed_met ? "MET" : "MISSED");
    else
        std::printf(" %uT speed %.0f ms/MP (the %.0f ms/MP target is for %u threads)\n", all_threads,
                    mean_of(msn), kTargetMsPerMegapixel, kTargetThreads);
    if (!short_images.empty()) {
        std::printf("  below reference by more than %.1f dB:", kAllowedShortfall);
        for (const auto& n : short_images)
            std::printf(" %s", n.c_str());
        std::printf("\n");
    }
    // Short images are listed after the check line so the check line stays on one line.
    return met && speed_met;
}

} // namespace bench
