// What the pre-filters and the block optimiser do to the textures, and what the whole encode costs.
//
// For every corpus image, the library's encode entry is run with the optimiser at each filter level; the
// result is decoded with the device-exact decoder and compared with the source on its original area. The
// same image compressed by the texture kit alone from the same pre-filtered input ("kit") is the baseline:
// the difference is what the optimiser adds. Time is the whole encode call per megapixel of the original
// image, at 1 thread and at all threads. For the images with alpha, each pre-filter setting is reported at
// one filter level.
//
//   pvrtc_optimizer_quality [--filters 0,1,2,3,4,5] [--prefilter-filter 3] [--corpus DIR] [--threads N]
//                           [--only SUBSTRING] [--no-single-thread]
#include "bench_corpus.h"
#include "pvrtexture/cmt_pool.h"
#include "pvrtexture/pvr_filter.h"
#include "pvrtexture/pvrlib_conv.h"
#include "pvrtexture/zelpvr.h"
#include "texkit/pvrtc.h"
#include "texkit/threads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Splits on commas and converts each item with atoi, so a non-numeric item becomes 0: "1,,x,3"
// gives 1, 0, 0, 3, while a trailing comma adds nothing and an empty text gives an empty list.
std::vector<int> parse_list(const char* text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::atoi(item.c_str()));
    return out;
}

// Caps both the kit's threads and the pool's processor count to the same n, so a timing taken
// after this call uses n threads in both.
void set_threads(unsigned n) {
    texkit::set_max_threads(n);
    pvrtexture::cmt_set_num_procs_override(int(n));
}

// The decoded texture of a PVR file image (BGRA, padded size).
std::optional<std::vector<uint8_t>> decode(const std::vector<uint8_t>& file, uint32_t& width) {
    // The output is sized by zelpvr04 from the header values that zelpvr03 reads; `width` is
    // written only when both calls succeed, so callers must check the result before using it.
    uint32_t w = 0, h = 0, levels = 0;
    if (zelpvr03(file.data(), file.size(), &w, &h, &levels) != 0)
        return std::nullopt;
    std::vector<uint8_t> out(zelpvr04(w, h, levels));
    if (zelpvr05(file.data(), file.size(), out.data(), out.size()) != 0)
        return std::nullopt;
    width = w;
    return out;
}

// `seconds` covers only the zelpvr08 call, not the sizing of the output or the decoding and
// measuring afterwards.
struct Encoded {
    bench::Quality q;
    double seconds = 0;
};

std::optional<Encoded> encode(const bench::Image& src, const ZELPVR_ENCODE_OPTION& option) {
    // The output buffer is sized and allocated before the clock starts, so the allocation stays
    // out of the timing.
    std::vector<uint8_t> file(zelpvr07(src.width, src.height, 1, &option));
    const auto start = std::chrono::steady_clock::now();
    const int rc = zelpvr08(src.pixels.data(), src.pixels.size(), src.width, src.height, 1, file.data(),
                            file.size(), &option);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0)
        return std::nullopt;
    uint32_t width = 0;
    const auto decoded = decode(file, width);
    if (!decoded)
        return std::nullopt;
    // The decoded texture has the padded width, which is passed as the row stride so that only the
    // source's original area is compared.
    return Encoded{bench::measure(src, decoded->data(), width), seconds};
}

// The kit alone on the pre-filtered, padded image: what the optimiser starts from.
std::optional<bench::Quality> kit_only(const bench::Image& src, int mode) {
    // Padding is per axis, so a 100×30 image becomes 128×32, with the filter then applied in place
    // on this copy only.
    bench::Image padded = bench::pad(src, round_up_pow2(src.width, 8), round_up_pow2(src.height, 8));
    pvrtexture::pvrtc_optimize_filter(padded.pixels.data(), int(padded.width), int(padded.height), mode);
    pvrlib_set_option(0, 10, 0, 1);
    uint8_t* out = nullptr;
    size_t size = 0;
    if (!pvrlib_conv_mem_to_pvr_mem(padded.pixels.data(), padded.width, padded.height, &out, &size,
                                    ZELPVR_FORMAT_PVRTC_4BPP, 1, nullptr, nullptr, 1))
        return std::nullopt;
    // Takes ownership of the kit's buffer so it is released on every return below, the decode
    // failure included.
    const PvrlibBuffer owner(out);
    uint32_t width = 0;
    // Copied into a vector because decode reads a vector; the copy is independent of `owner`'s
    // lifetime.
    const auto decoded = decode(std::vector<uint8_t>(out, out + size), width);
    if (!decoded)
        return std::nullopt;
    return bench::measure(src, decoded->data(), width);
}

// The measure that counts for an image: RGB for opaque images, alpha-weighted RGB for images with alpha.
double colour(const bench::Image& image, const bench::Quality& q) {
    return image.has_alpha ? q.weighted_rgb : q.rgb;
}

struct Sample {
    std::string name;
    bench::Image image;
};

} // namespace

// Exit code 0 when every filter level stayed within tolerance of the kit and no encode failed, 1
// otherwise (also for no images or a failing kit), 2 for bad options.
int main(int argc, char** argv) {
    bench::Options opt;
    std::vector<int> filters = {0, 1, 2, 3, 4, 5};
    int prefilter_filter = 3;
    // The callback claims only the two options of this tool; returning false leaves any other name
    // to parse_options, and value() takes the option's argument.
    const bool parsed = bench::parse_options(
        argc, argv, opt,
        [&](const std::string& name, const std::function<std::string()>& value) {
            if (name == "--filters")
                filters = parse_list(value().c_str());
            else if (name == "--prefilter-filter")
                prefilter_filter = std::atoi(value().c_str());
            else
                return false;
            return true;
        },
        "[--filters 0,1,...] [--prefilter-filter N]");
    if (!parsed)
        return 2;

    std::vector<Sample> samples;
    // A corpus file that read_png cannot load is skipped without a message; only an empty result
    // ends the run.
    for (const auto& path : bench::corpus_files(opt.corpus, opt.only)) {
        auto image = bench::read_png(path, bench::Channels::Bgra);
        if (image)
            samples.push_back({path.stem().string(), std::move(*image)});
    }
    if (samples.empty()) {
        std::fprintf(stderr, "pvrtc_optimizer_quality: no corpus images\n");
        return 1;
    }

    // Every encode below starts from a copy of these defaults with the v3 header and the optimiser
    // switched on, changing only the filter or pre-filter fields.
    ZELPVR_ENCODE_OPTION base;
    zelpvr06(&base);
    base.v3_header = 1;
    base.optimize = 1;

    // Baseline: the kit alone after the default pre-filter (mode 0).
    std::vector<bench::Quality> kit(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        set_threads(opt.all_threads);
        const auto q = kit_only(samples[i].image, 0);
        if (!q) {
            std::fprintf(stderr, "%s: the kit failed\n", samples[i].name.c_str());
            return 1;
        }
        kit[i] = *q;
    }

    bool never_worse = true;
    std::printf("Optimiser gain over the kit alone (dB; colour = RGB, or alpha-weighted RGB with alpha), "
                "time of the whole encode in ms per megapixel\n");
    for (int filter : filters) {
        std::printf("\nfilter %d\n%-22s %8s %8s %7s %8s %8s %7s %9s %9s\n", filter, "image", "kit", "opt",
                    "gain", "kit a", "opt a", "gain a", "1T ms/MP", "NT ms/MP");
        // The worst values start at 1e9 so the first gain replaces them; with no counted image
        // they stay there, pass the check and are printed as 0.
        double gain_sum = 0, gain_alpha_sum = 0, worst = 1e9, worst_alpha = 1e9;
        double ms1_sum = 0, msn_sum = 0, mp_sum = 0;
        int colour_count = 0, alpha_count = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            const auto& s = samples[i];
            ZELPVR_ENCODE_OPTION option = base;
            option.filter = filter;
            double ms1 = 0;
            // The one-thread encode is only timed and its quality is thrown away; when it fails,
            // ms1 stays 0 and the row shows 0 ms/MP.
            if (opt.single) {
                set_threads(1);
                const auto one = encode(s.image, option);
                if (one)
                    ms1 = one->seconds * 1000;
            }
            set_threads(opt.all_threads);
            const auto all = encode(s.image, option);
            // A failed encode makes the exit code 1 and leaves this image out of every sum and of
            // the worst values.
            if (!all) {
                std::printf("%-22s encode failed\n", s.name.c_str());
                never_worse = false;
                continue;
            }
            // Megapixels are of the original size, not the padded one, as the times are reported
            // per megapixel of the original.
            const double mp = double(s.image.width) * s.image.height / 1e6;
            // Alpha-only images still print their colour row but do not count towards the colour
            // mean or worst.
            const bool counts_colour = !bench::alpha_only(s.name);
            const double before = colour(s.image, kit[i]), after = colour(s.image, all->q);
            std::printf("%-22s %8.2f %8.2f %+7.2f", s.name.c_str(), before, after, after - before);
            if (counts_colour) {
                gain_sum += after - before;
                worst = std::min(worst, after - before);
                ++colour_count;
            }
            if (s.image.has_alpha) {
                const double da = all->q.alpha - kit[i].alpha;
                std::printf(" %8.2f %8.2f %+7.2f", kit[i].alpha, all->q.alpha, da);
                gain_alpha_sum += da;
                worst_alpha = std::min(worst_alpha, da);
                ++alpha_count;
            } else {
                std::printf(" %8s %8s %7s", "", "", "");
            }
            // A 2 MP image encoded in 500 ms prints 250 ms/MP.
            std::printf(" %9.0f %9.0f\n", ms1 / mp, all->seconds * 1000 / mp);
            ms1_sum += ms1;
            msn_sum += all->seconds * 1000;
            mp_sum += mp;
        }
        // A loss of up to 0.02 dB on any image still counts as not worse.
        const bool ok = worst >= -0.02 && (alpha_count == 0 || worst_alpha >= -0.02);
        never_worse = never_worse && ok;
        std::printf("mean gain %+.3f dB colour (worst %+.3f)", colour_count ? gain_sum / colour_count : 0.0,
                    colour_count ? worst : 0.0);
        if (alpha_count)
            std::printf(", %+.3f dB alpha (worst %+.3f)", gain_alpha_sum / alpha_count, worst_alpha);
        // The totals divide all milliseconds by all megapixels, so large images weigh more: 100 ms
        // on 1 MP and 900 ms on 3 MP give 250, not 200.
        std::printf("; encode %.0f ms/MP at 1 thread, %.0f ms/MP at %u threads; %s\n",
                    opt.single ? ms1_sum / mp_sum : 0.0, msn_sum / mp_sum, opt.all_threads,
                    ok ? "never worse than the kit" : "WORSE than the kit somewhere");
    }

    // Pre-filter settings on the images with alpha.
    struct Setting {
        // `edge` and `select` are copied straight into the encode option; the label is only the
        // column heading.
        const char* label;
        int edge, select;
    } settings[] = {{"edge 0 sel 0", 0, 0}, {"edge 0 sel 1", 0, 1}, {"edge 0 sel 2", 0, 2},
                    {"edge 0 sel 3", 0, 3}, {"edge 0 sel 4", 0, 4}, {"edge 1", 1, 0},
                    {"edge 2", 2, 0}};
    // The pre-filter table is printed only when at least one sample has alpha.
    bool any_alpha = false;
    for (const auto& s : samples)
        any_alpha = any_alpha || s.image.has_alpha;
    if (any_alpha) {
        set_threads(opt.all_threads);
        std::printf("\nPre-filters at filter %d on the images with alpha: alpha-weighted RGB / alpha PSNR (dB)\n",
                    prefilter_filter);
        std::printf("%-22s", "image");
        for (const auto& st : settings)
            std::printf(" %14s", st.label);
        std::printf("\n");
        for (const auto& s : samples) {
            if (!s.image.has_alpha)
                continue;
            std::printf("%-22s", s.name.c_str());
            for (const auto& st : settings) {
                ZELPVR_ENCODE_OPTION option = base;
                option.filter = prefilter_filter;
                option.edge = st.edge;
                option.select = st.select;
                // One encode per setting at all threads; its time is ignored and only the quality
                // is printed.
                const auto e = encode(s.image, option);
                if (e)
                    std::printf("  %5.2f / %5.2f", bench::alpha_only(s.name) ? 0.0 : e->q.weighted_rgb,
                                e->q.alpha);
                else
                    std::printf(" %14s", "failed");
            }
            std::printf("\n");
        }
    }
    // Only the filter-level comparisons decide the exit code; failures in the pre-filter table
    // print "failed" but do not change it.
    return never_worse ? 0 : 1;
}
