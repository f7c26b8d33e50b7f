// ETC1 and ETC2 quality and speed over the shared corpus, through the library's encoders: its own ETC1
// encoder at an option level, and its ETC2 conversion over the ETC kit at each quality (RGB on the opaque
// images, RGBA on the images with alpha). Every image is padded to whole blocks (last column and row
// repeated), encoded, decoded with the kit's bit-exact decoders and measured on its original area: RGB
// PSNR for opaque images, alpha PSNR and alpha-weighted RGB PSNR for the others. Speed is the best wall
// time of --repeat encodes per megapixel of the original image, on one thread and on all threads.
//
//   etc_quality [--encoder NAME]... [--corpus DIR] [--repeat N] [--threads N] [--only SUBSTRING]
//               [--no-single-thread] [--dump DIR]
//   NAME: etc1 (level 10), etc1-LEVEL, etc2-q0 .. etc2-q3 (RGB), rgba-q0 .. rgba-q3; default: etc1,
//   etc2-q0 .. etc2-q3 and rgba-q2. --dump writes each encoded image to DIR/<encoder>-<image>.etc, to
//   compare the bytes of two builds.
#include "bench_corpus.h"
#include "etckit/etc.h"
#include "pvrtexture/cmt_pool.h"
#include "pvrtexture/etclib2.h"
#include "pvrtexture/etcpack.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Encoder {
    std::string name;
    enum Kind { Etc1, Etc2 } kind = Etc1;
    int setting = 10;  // ETC1 option level, or ETC2 quality
    bool rgba = false; // the RGBA mode on images with alpha
};

std::optional<Encoder> parse_encoder(const std::string& name) {
    Encoder e;
    e.name = name;
    if (name == "etc1")
        return e;
    if (name.rfind("etc1-", 0) == 0) {
        e.setting = std::atoi(name.c_str() + 5);
        return e;
    }
    for (const char* prefix : {"etc2-q", "rgba-q"})
        if (name.rfind(prefix, 0) == 0 && name.size() == 7 && name[6] >= '0' && name[6] <= '3') {
            e.kind = Encoder::Etc2;
            e.setting = name[6] - '0';
            e.rgba = name[0] == 'r';
            return e;
        }
    return std::nullopt;
}

// ETC1 blocks of a padded BGRA image on the library's worker pool.
bool encode_etc1(const bench::Image& padded, std::vector<uint8_t>& out) {
    const uint32_t bw = padded.width / 4, bh = padded.height / 4;
    std::vector<uint8_t> blocks(size_t(bw) * bh * 64);
    for (uint32_t by = 0; by < bh; ++by)
        for (uint32_t bx = 0; bx < bw; ++bx)
            for (int y = 0; y < 4; ++y)
                std::memcpy(&blocks[(size_t(by) * bw + bx) * 64 + y * 16],
                            &padded.pixels[((size_t(by) * 4 + y) * padded.width + bx * 4) * 4], 16);
    out.assign(size_t(bw) * bh * 8, 0);
    // The library writer's own job and worker memory.
    pvrtexture::Etc1Workers workers;
    return pvrtexture::cmt_run_blocks(blocks.data(), out.data(), 8, size_t(bw) * bh, 0,
                                      pvrtexture::mp_etc1_mtfunc, nullptr, nullptr,
                                      &workers) == pvrtexture::CmtRun::Done;
}

// Best wall time of `repeat` encodes (seconds), or nullopt on failure. The ETC1 cache is emptied before
// each run so that no run profits from the one before.
std::optional<double> encode(const Encoder& e, const bench::Image& padded, int mode, int repeat,
                             std::vector<uint8_t>& out) {
    double best = 1e30;
    for (int run = 0; run < repeat; ++run) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = false;
        if (e.kind == Encoder::Etc1) {
            pvrtexture::etclib2_cache_clear();
            ok = encode_etc1(padded, out);
        } else {
            out.assign(size_t(padded.width / 4) * (padded.height / 4) * pvrtexture::etcpack_block_bytes(mode),
                       0);
            ok = pvrtexture::etcpack_conv_etc2(padded.pixels.data(), padded.pixels.size(), padded.width,
                                               padded.height, mode, out.data(), out.size(), nullptr,
                                               nullptr) == 1;
        }
        if (!ok)
            return std::nullopt;
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

struct Row {
    std::string image;
    bool alpha = false;
    bench::Quality q;
    double ms_single = 0, ms_all = 0;
};

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? 0 : s / double(v.size());
}

} // namespace

int main(int argc, char** argv) {
    bench::Options opt;
    std::vector<std::string> names;
    fs::path dump;
    const bool parsed = bench::parse_options(
        argc, argv, opt,
        [&](const std::string& name, const std::function<std::string()>& value) {
            if (name == "--encoder")
                names.push_back(value());
            else if (name == "--dump")
                dump = value();
            else
                return false;
            return true;
        },
        "[--encoder etc1|etc1-LEVEL|etc2-qN|rgba-qN]... [--dump DIR]");
    if (!parsed)
        return 2;
    if (names.empty())
        names = {"etc1", "etc2-q0", "etc2-q1", "etc2-q2", "etc2-q3", "rgba-q2"};
    std::vector<Encoder> encoders;
    for (const std::string& n : names) {
        auto e = parse_encoder(n);
        if (!e) {
            std::fprintf(stderr, "unknown encoder %s\n", n.c_str());
            return 2;
        }
        encoders.push_back(*e);
    }

    const auto files = bench::corpus_files(opt.corpus, opt.only);
    if (files.empty()) {
        std::fprintf(stderr, "no images under %s\n", opt.corpus.c_str());
        return 1;
    }
    struct Picture {
        std::string name;
        bench::Image image, padded;
    };
    std::vector<Picture> pictures;
    for (const fs::path& f : files) {
        auto image = bench::read_png(f, bench::Channels::Bgra);
        if (!image) {
            std::fprintf(stderr, "cannot read %s\n", f.c_str());
            return 1;
        }
        Picture p{f.stem().string(), *image,
                  bench::pad(*image, (image->width + 3) / 4 * 4, (image->height + 3) / 4 * 4)};
        pictures.push_back(std::move(p));
    }

    std::printf(
        "ETC quality and speed through the library; best of %d run(s); ms per megapixel of the original "
        "image; 1T = one thread, %uT = %u threads (the machine may be shared: speed is indicative)\n",
        opt.repeat, opt.all_threads, opt.all_threads);
    std::map<std::string, std::vector<Row>> results;
    for (const Encoder& e : encoders) {
        std::printf("\n== %s\n%-22s %9s %8s %8s %8s %9s %9s\n", e.name.c_str(), "image", "size", "RGB",
                    "alpha", "aw-RGB", "ms/MP 1T",
                    ("ms/MP " + std::to_string(opt.all_threads) + "T").c_str());
        if (e.kind == Encoder::Etc1)
            pvrtexture::etclib2_set_option(e.setting);
        else
            pvrtexture::etcpack_set_option(e.setting);
        for (const Picture& p : pictures) {
            const bool alpha = p.image.has_alpha;
            if (alpha != e.rgba && e.kind == Encoder::Etc2)
                continue; // RGB on the opaque images, RGBA on the others
            if (alpha && e.kind == Encoder::Etc1)
                continue;
            const int mode = e.rgba ? pvrtexture::ETCPACK_RGBA : pvrtexture::ETCPACK_RGB;
            const double mp = double(p.image.width) * p.image.height / 1e6;
            std::vector<uint8_t> out;
            Row row{p.name, alpha, {}, 0, 0};
            if (opt.single) {
                pvrtexture::cmt_set_num_procs_override(1);
                const auto t = encode(e, p.padded, mode, opt.repeat, out);
                if (!t) {
                    std::fprintf(stderr, "%s failed on %s\n", e.name.c_str(), p.name.c_str());
                    return 1;
                }
                row.ms_single = *t * 1000 / mp;
            }
            pvrtexture::cmt_set_num_procs_override(int(opt.all_threads));
            const auto t = encode(e, p.padded, mode, opt.repeat, out);
            pvrtexture::cmt_set_num_procs_override(0);
            if (!t) {
                std::fprintf(stderr, "%s failed on %s\n", e.name.c_str(), p.name.c_str());
                return 1;
            }
            row.ms_all = *t * 1000 / mp;
            if (!dump.empty() &&
                !bench::write_output(dump, e.name + "-" + p.name + ".etc", out.data(), out.size()))
                return 1;
            const etckit::Format format = e.kind == Encoder::Etc1 ? etckit::Format::Etc1
                                          : e.rgba                ? etckit::Format::Etc2Rgba
                                                                  : etckit::Format::Etc2Rgb;
            std::vector<uint8_t> decoded(p.padded.pixels.size());
            etckit::decode_image(format, out.data(), out.size(), p.padded.width, p.padded.height,
                                 decoded.data());
            // The kit decodes to RGBA; the picture is BGRA: compare in one order.
            for (size_t i = 0; i < decoded.size(); i += 4)
                std::swap(decoded[i], decoded[i + 2]);
            row.q = bench::measure(p.image, decoded.data(), p.padded.width);
            char ms1[16] = "-";
            if (opt.single)
                std::snprintf(ms1, sizeof ms1, "%.0f", row.ms_single);
            char size[24];
            std::snprintf(size, sizeof size, "%ux%u", p.image.width, p.image.height);
            if (alpha)
                std::printf("%-22s %9s %8s %8.2f %8.2f %9s %9.0f\n", p.name.c_str(), size, "", row.q.alpha,
                            row.q.weighted_rgb, ms1, row.ms_all);
            else
                std::printf("%-22s %9s %8.2f %8s %8s %9s %9.0f\n", p.name.c_str(), size, row.q.rgb, "", "",
                            ms1, row.ms_all);
            std::fflush(stdout);
            results[e.name].push_back(row);
        }
    }

    // Means and the targets.
    std::printf(
        "\nmeans (Kodak RGB; alpha images: alpha, alpha-weighted RGB without the alpha-only picture):\n");
    std::map<std::string, double> kodak_mean;
    std::map<std::string, std::map<std::string, double>> per_image;
    for (const Encoder& e : encoders) {
        std::vector<double> kodak, alpha, weighted, ms1, msn;
        for (const Row& r : results[e.name]) {
            if (bench::is_kodak(r.image))
                kodak.push_back(r.q.rgb), per_image[e.name][r.image] = r.q.rgb;
            if (r.alpha) {
                alpha.push_back(r.q.alpha);
                if (!bench::alpha_only(r.image))
                    weighted.push_back(r.q.weighted_rgb);
            }
            ms1.push_back(r.ms_single), msn.push_back(r.ms_all);
        }
        kodak_mean[e.name] = mean(kodak);
        std::printf("  %-9s", e.name.c_str());
        if (!kodak.empty())
            std::printf("  Kodak %6.2f dB", mean(kodak));
        if (!alpha.empty())
            std::printf("  alpha %6.2f dB  aw-RGB %6.2f dB", mean(alpha), mean(weighted));
        if (opt.single)
            std::printf("  %7.0f ms/MP 1T", mean(ms1));
        std::printf("  %7.0f ms/MP %uT\n", mean(msn), opt.all_threads);

        // Targets (speed targets count on 8 threads).
        auto ms_all = mean(msn);
        auto check = [&](const char* what, bool met, const std::string& detail) {
            std::printf("      target %-44s %-8s %s\n", what, met ? "MET" : "MISSED", detail.c_str());
        };
        char buf[128];
        const bool eight = opt.all_threads == 8;
        if (e.name == "etc1" && !kodak.empty()) {
            std::snprintf(buf, sizeof buf, "%.2f dB", mean(kodak));
            check("Kodak mean >= 37.0 dB", mean(kodak) >= 37.0, buf);
            std::snprintf(buf, sizeof buf, "%.0f ms/MP%s", ms_all, eight ? "" : " (not 8 threads)");
            check("<= 300 ms/MP on 8 threads", eight && ms_all <= 300, buf);
        }
        if (e.name == "etc2-q2" && !kodak.empty()) {
            std::snprintf(buf, sizeof buf, "%.2f dB", mean(kodak));
            check("Kodak mean >= 37.7 dB", mean(kodak) >= 37.7, buf);
            std::snprintf(buf, sizeof buf, "%.0f ms/MP%s", ms_all, eight ? "" : " (not 8 threads)");
            check("<= 1000 ms/MP on 8 threads", eight && ms_all <= 1000, buf);
        }
        if (e.name == "etc2-q0" && !kodak.empty()) {
            std::snprintf(buf, sizeof buf, "%.2f dB", mean(kodak));
            check("Kodak mean >= 36.5 dB", mean(kodak) >= 36.5, buf);
            std::snprintf(buf, sizeof buf, "%.0f ms/MP%s", ms_all, eight ? "" : " (not 8 threads)");
            check("<= 20 ms/MP on 8 threads", eight && ms_all <= 20, buf);
        }
        if (e.name == "etc2-q1" && per_image.count("etc1")) {
            double worst = 1e9;
            std::string where;
            for (const auto& [image, db] : per_image["etc2-q1"])
                if (per_image["etc1"].count(image) && db - per_image["etc1"][image] < worst)
                    worst = db - per_image["etc1"][image], where = image;
            std::snprintf(buf, sizeof buf, "worst %+.2f dB (%s)", worst, where.c_str());
            check("never below ETC1 on any image", worst >= 0, buf);
        }
        if (e.name == "rgba-q2" && !alpha.empty()) {
            std::snprintf(buf, sizeof buf, "%.2f dB", mean(weighted));
            check("alpha-weighted RGB >= 34.0 dB", mean(weighted) >= 34.0, buf);
            std::snprintf(buf, sizeof buf, "%.2f dB", mean(alpha));
            check("alpha >= 49.6 dB", mean(alpha) >= 49.6, buf);
        }
    }
    return 0;
}
