// PVRTC 4 bpp quality and speed over the benchmark corpus.
//
// Every image is padded the way the texture library pads (to powers of two, at least 8, the last column
// and row repeated), converted to a PVR file image through the library's conversion path at the kit's
// highest effort, decoded again with the bit-exact decoder, and compared with the source on its original
// area. Speed is the wall time of the conversion call per megapixel of the original image, the best of
// --repeat runs, once with the kit capped to one thread and once with all threads.
//
//   pvrtc_quality [--corpus DIR] [--repeat N] [--threads N] [--only SUBSTRING] [--no-single-thread]
#include "pvrtexture/pvrlib_conv.h"
#include "texkit/threads.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Per-image RGB PSNR (dB) of a good open PVRTC encoder on the Kodak set, same padding and measure.
const std::map<std::string, double> kReference = {
    {"kodim01", 30.69}, {"kodim02", 34.89}, {"kodim03", 36.13}, {"kodim04", 34.68}, {"kodim05", 29.91},
    {"kodim06", 32.07}, {"kodim07", 34.19}, {"kodim08", 28.66}, {"kodim09", 34.70}, {"kodim10", 34.90},
    {"kodim11", 32.96}, {"kodim12", 35.25}, {"kodim13", 29.03}, {"kodim14", 31.66}, {"kodim15", 33.42},
    {"kodim16", 35.23}, {"kodim17", 34.80}, {"kodim18", 31.84}, {"kodim19", 32.29}, {"kodim20", 34.12},
    {"kodim21", 32.16}, {"kodim22", 32.85}, {"kodim23", 35.69}, {"kodim24", 30.48}};
constexpr double kTargetKodakMean = 33.5;
constexpr double kAllowedShortfall = 0.3;
constexpr int kAllowedFlatAlphaError = 16;

// Images whose colour is constant and only alpha varies: left out of the colour means.
bool alpha_only(const std::string& name) {
    return name.find("puffs") != std::string::npos;
}

struct Image {
    uint32_t width = 0, height = 0;
    bool has_alpha = false;
    std::vector<uint8_t> bgra;
};

std::optional<Image> read_png(const fs::path& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return std::nullopt;
    Image image;
    image.has_alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.format = PNG_FORMAT_BGRA;
    image.width = png.width;
    image.height = png.height;
    image.bgra.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.bgra.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return image;
}

// The library's padding: powers of two of at least 8, the last column and row repeated.
Image pad(const Image& src) {
    Image out;
    out.width = round_up_pow2(src.width, 8);
    out.height = round_up_pow2(src.height, 8);
    out.has_alpha = src.has_alpha;
    out.bgra.resize(size_t(out.width) * out.height * 4);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            std::memcpy(
                &out.bgra[(size_t(y) * out.width + x) * 4],
                &src.bgra[(size_t(std::min(y, src.height - 1)) * src.width + std::min(x, src.width - 1)) * 4],
                4);
    return out;
}

double psnr(double mse) {
    return mse <= 0 ? 99.99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Quality {
    double rgb = 0, alpha = 0, weighted_rgb = 0;
    int flat_alpha_error = 0; // worst alpha error where the source is 0 or 255 across a 5 x 5 neighbourhood
};

// `decoded` is the padded decode; only the source's own area counts.
Quality measure(const Image& src, const std::vector<uint8_t>& decoded, uint32_t decoded_width) {
    double se_rgb = 0, se_alpha = 0, se_weighted = 0, weights = 0;
    Quality q;
    auto src_alpha = [&](uint32_t x, uint32_t y) { return src.bgra[(size_t(y) * src.width + x) * 4 + 3]; };
    for (uint32_t y = 0; y < src.height; ++y)
        for (uint32_t x = 0; x < src.width; ++x) {
            const uint8_t* s = &src.bgra[(size_t(y) * src.width + x) * 4];
            const uint8_t* d = &decoded[(size_t(y) * decoded_width + x) * 4];
            double e = 0;
            for (int c = 0; c < 3; ++c)
                e += double(int(s[c]) - int(d[c])) * (int(s[c]) - int(d[c]));
            se_rgb += e;
            const int da = int(d[3]) - int(s[3]);
            se_alpha += double(da) * da;
            se_weighted += e * s[3] / 255.0;
            weights += s[3] / 255.0;

            if (s[3] != 0 && s[3] != 255)
                continue;
            bool flat = true;
            for (uint32_t ny = y >= 2 ? y - 2 : 0; flat && ny <= std::min(y + 2, src.height - 1); ++ny)
                for (uint32_t nx = x >= 2 ? x - 2 : 0; flat && nx <= std::min(x + 2, src.width - 1); ++nx)
                    flat = src_alpha(nx, ny) == s[3];
            if (flat)
                q.flat_alpha_error = std::max(q.flat_alpha_error, std::abs(da));
        }
    const double pixels = double(src.width) * src.height;
    q.rgb = psnr(se_rgb / (3 * pixels));
    q.alpha = psnr(se_alpha / pixels);
    q.weighted_rgb = weights > 0 ? psnr(se_weighted / (3 * weights)) : 99.99;
    return q;
}

struct Encoded {
    PvrlibBuffer pvr;
    size_t size = 0;
    double seconds = 0;
};

// Best wall time of `repeat` conversions; the last result is kept.
std::optional<Encoded> encode(const Image& padded, unsigned threads, int repeat) {
    texkit::set_max_threads(threads);
    pvrlib_set_option(0, 10, 0, 1);
    Encoded best;
    best.seconds = 1e30;
    for (int run = 0; run < repeat; ++run) {
        uint8_t* out = nullptr;
        size_t size = 0;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = pvrlib_conv_mem_to_pvr_mem(padded.bgra.data(), padded.width, padded.height, &out,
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

struct Row {
    std::string name;
    bool kodak = false, has_alpha = false;
    Quality q;
    double ms_single = 0, ms_all = 0; // per megapixel; 0 when not measured
};

double mean_of(const std::vector<double>& v) {
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? 0 : s / double(v.size());
}

} // namespace

int main(int argc, char** argv) {
    fs::path corpus = fs::path(BREVOK_SHARED_DIR) / "bench-corpus";
    int repeat = 3;
    unsigned all_threads = std::max(1u, std::thread::hardware_concurrency());
    std::string only;
    bool single = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--corpus")
            corpus = value();
        else if (arg == "--repeat")
            repeat = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--threads")
            all_threads = unsigned(std::max(1, std::atoi(value().c_str())));
        else if (arg == "--only")
            only = value();
        else if (arg == "--no-single-thread")
            single = false;
        else {
            std::fprintf(stderr,
                         "usage: %s [--corpus DIR] [--repeat N] [--threads N] [--only SUBSTRING] "
                         "[--no-single-thread]\n",
                         argv[0]);
            return 2;
        }
    }

    std::vector<fs::path> files;
    for (const fs::path& dir : {corpus / "kodak24", corpus}) {
        std::error_code ec;
        std::vector<fs::path> here;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == ".png" &&
                e.path().filename().string().find(only) != std::string::npos)
                here.push_back(e.path());
        std::sort(here.begin(), here.end());
        files.insert(files.end(), here.begin(), here.end());
    }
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
    std::printf("%-22s %9s %8s %8s %8s %6s %9s %9s %8s\n", "image", "size", "RGB", "alpha", "aw-RGB",
                "flat-a", "ms/MP 1T", "ms/MP NT", "vs ref");

    std::vector<Row> rows;
    for (const fs::path& file : files) {
        const auto image = read_png(file);
        if (!image) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        const Image padded = pad(*image);
        const double megapixels = double(image->width) * image->height / 1e6;
        Row row;
        row.name = file.stem().string();
        row.kodak = kReference.count(row.name) != 0;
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

        uint8_t* chain = nullptr;
        uint32_t w = 0, h = 0, levels = 0;
        if (!pvrlib_conv_pvr_mem_to_mem(result->pvr.get(), result->size, &chain, &w, &h, &levels)) {
            std::fprintf(stderr, "decode failed: %s\n", file.c_str());
            return 1;
        }
        const PvrlibBuffer owned(chain);
        row.q = measure(*image, std::vector<uint8_t>(chain, chain + size_t(w) * h * 4), w);

        char size[24], rgb[16] = "", alpha[16] = "", weighted[16] = "", flat[16] = "", vs_ref[16] = "",
                       ms1[16] = "-";
        std::snprintf(size, sizeof size, "%ux%u", image->width, image->height);
        if (row.has_alpha) {
            std::snprintf(alpha, sizeof alpha, "%.2f", row.q.alpha);
            std::snprintf(weighted, sizeof weighted, "%.2f", row.q.weighted_rgb);
            std::snprintf(flat, sizeof flat, "%d", row.q.flat_alpha_error);
        } else {
            std::snprintf(rgb, sizeof rgb, "%.2f", row.q.rgb);
        }
        if (row.kodak)
            std::snprintf(vs_ref, sizeof vs_ref, "%+.2f", row.q.rgb - kReference.at(row.name));
        if (single)
            std::snprintf(ms1, sizeof ms1, "%.0f", row.ms_single);
        std::printf("%-22s %9s %8s %8s %8s %6s %9s %9.0f %8s\n", row.name.c_str(), size, rgb, alpha, weighted,
                    flat, ms1, row.ms_all, vs_ref);
        std::fflush(stdout);
        rows.push_back(row);
    }

    std::vector<double> kodak, other_rgb, alpha, weighted, ms1, msn;
    double worst_delta = 1e9;
    std::string worst_name;
    std::vector<std::string> short_images;
    int worst_flat = 0;
    for (const Row& r : rows) {
        if (r.kodak) {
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
        ms1.push_back(r.ms_single);
        msn.push_back(r.ms_all);
    }

    std::printf("\nmeans:\n");
    if (!kodak.empty())
        std::printf("  Kodak RGB PSNR            %6.2f dB over %zu images (reference encoder 33.03)\n",
                    mean_of(kodak), kodak.size());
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

    std::printf("\ntarget check:");
    if (!kodak.empty()) {
        std::printf(" Kodak mean %.2f vs %.1f %s;", mean_of(kodak), kTargetKodakMean,
                    mean_of(kodak) >= kTargetKodakMean ? "MET" : "MISSED");
        std::printf(" worst vs reference %+.2f (%s), %zu image(s) more than %.1f below %s;", worst_delta,
                    worst_name.c_str(), short_images.size(), kAllowedShortfall,
                    short_images.empty() ? "MET" : "MISSED");
    }
    if (!alpha.empty())
        std::printf(" worst flat-alpha error %d vs %d %s;", worst_flat, kAllowedFlatAlphaError,
                    worst_flat <= kAllowedFlatAlphaError ? "MET" : "MISSED");
    std::printf(" %uT speed %.0f ms/MP vs 300 %s\n", all_threads, mean_of(msn),
                mean_of(msn) <= 300 ? "MET" : "MISSED");
    if (!short_images.empty()) {
        std::printf("  below reference by more than %.1f dB:", kAllowedShortfall);
        for (const auto& n : short_images)
            std::printf(" %s", n.c_str());
        std::printf("\n");
    }
    return 0;
}
