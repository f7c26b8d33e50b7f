// Animated output: a sprite animation (120 frames of 512 x 512 by default, 256 colours with one transparent
// palette entry) written as APNG and as animated GIF, with and without the frame optimisers, against what
// the Debian tools make of the same frames: apngasm from the frames as PNG files, gifsicle -O2 from the
// unoptimised GIF (apngasm also with zlib, its /z0, for comparison). Prints sizes, times (fastest of the
// runs) and the ratios of the targets: the optimised file at most 1.1 x the tool's, and at least 3 x smaller
// than the unoptimised one. The optimised files are decoded again with our readers and compared with the
// frames.
//
// Usage: animation_encode [--frames N] [--repeat N] [--peer-repeat N] [--flat] [--keep DIR]
// --flat puts the sprites on a flat, tiled ground instead of a textured one; --peer-repeat sets the runs of
// the Debian tools (1 by default: apngasm takes minutes).
#include "imagecodec/core/image_impl.h"
#include "imagecodec/decoder/zeldecoder.h"
#include "imagecodec/encoder/zelencoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSide = 512;
constexpr int kSprites = 6;
constexpr int kSpriteSide = 56;
constexpr int kGroundColours = 96;
constexpr int kSpriteColours = 26;
constexpr uint8_t kTransparent = 255; // black, alpha 0, never drawn
constexpr int kDelay = 10;            // hundredths of a second
// Ground takes indices 0 to 95 and each of the six sprites a band of 26 after it, so drawn indices
// end at 96 + 6 × 26 − 1 = 251, below the reserved transparent index.
static_assert(kGroundColours + kSprites * kSpriteColours <= kTransparent);

// Both the encoder callback and the decode check read this; every frame shares the one alpha
// table, and the frames are in playback order.
struct Frames {
    zel::DibHandle alpha_table; // shared by every frame: index 255 transparent
    std::vector<zel::DibHandle> images;
};

// Mixes the two coordinates with multiplies and xor-shifts; make_ground takes it modulo 8 as
// grain, so the textured ground is the same on every run.
uint32_t hash(uint32_t x, uint32_t y) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0xC2B2AE3Du;
    return h ^ (h >> 13);
}

// The ground under the sprites: a flat, tiled one (which deflate compresses well even as whole frames), or
// a textured one with grain.
std::vector<uint8_t> make_ground(bool textured) {
    std::vector<uint8_t> ground(static_cast<size_t>(kSide * kSide));
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            int v;
            if (textured) {
                // Each of the three terms lies in [−1, 1], so wave + 3 lies in [0, 6]. Scaled by
                // 14 that gives 0 to 84, and the grain adds 0 to 7, for at most 91, inside the 96
                // ground colours.
                const double wave = std::sin(x / 23.0) + std::cos(y / 17.0) + std::sin((x + y) / 31.0);
                v = static_cast<int>((wave + 3) * 14) +
                    static_cast<int>(hash(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) % 8);
            } else {
                // Mortar lines are 2 pixels wide every 32 and take index 95. A tile adds 40 on
                // alternate squares, a 0 to 3 ripple, and y / 8 (up to 24) above row 200, then 48.
                // Example: x = y = 40 gives 0 + 1 + 5 = 6.
                const bool mortar = x % 32 < 2 || y % 32 < 2;
                v = mortar ? 95
                           : ((x / 32 + y / 32) % 2) * 40 + (x * 7 + y * 3) / 16 % 4 + (y < 200 ? y / 8 : 48);
            }
            // The clamp keeps any value inside the ground band, so ground pixels never reach
            // sprite or transparent indices.
            ground[static_cast<size_t>(y * kSide + x)] =
                static_cast<uint8_t>(std::clamp(v, 0, kGroundColours - 1));
        }
    }
    return ground;
}

// Six ringed discs circling over the ground.
Frames make_frames(int count, bool textured) {
    Frames f;
    std::vector<RGBQUAD> palette(256);
    for (int k = 0; k < kGroundColours; ++k)
        palette[static_cast<size_t>(k)] =
            RGBQUAD{static_cast<uint8_t>(40 + k), static_cast<uint8_t>(70 + 2 * k),
                    static_cast<uint8_t>(60 + k * 3 / 2), 0};
    for (int s = 0; s < kSprites; ++s) {
        // Sprite s owns indices 96 + 26s to 96 + 26s + 25; the & 0xFF wraps each channel into a
        // byte.
        for (int k = 0; k < kSpriteColours; ++k)
            palette[static_cast<size_t>(kGroundColours + kSpriteColours * s + k)] =
                RGBQUAD{static_cast<uint8_t>((s * 97 + k * 9) & 0xFF),
                        static_cast<uint8_t>((s * 31 + k * 23) & 0xFF), static_cast<uint8_t>(255 - k * 7), 0};
    }
    palette[kTransparent] = RGBQUAD{0, 0, 0, 0};
    // The alpha table's palette maps each index to an opaque grey except the transparent index,
    // which maps to 0; the frames never draw that index.
    f.alpha_table.reset(zelDIBAllocAlpha(kSide, kSide, 8));
    RGBQUAD* table = zelDIBPalette(f.alpha_table.get());
    for (int k = 0; k < 256; ++k) {
        const uint8_t a = k == kTransparent ? 0 : 255;
        table[k] = RGBQUAD{a, a, a, 0};
    }

    const std::vector<uint8_t> ground = make_ground(textured);
    for (int t = 0; t < count; ++t) {
        // Each frame starts from a fresh copy of the ground, so sprites leave no trails from
        // earlier frames.
        std::vector<uint8_t> pixels = ground;
        for (int s = 0; s < kSprites; ++s) {
            // Sprites are spaced a sixth of a turn apart, and each makes one full turn over
            // `count` frames, so the last frame leads smoothly into the first. Example: t = 0, s =
            // 0 gives phase 0, cx = 256 and cy = 256 + 170 = 426.
            const double phase =
                2 * M_PI * (static_cast<double>(t) / count + s / static_cast<double>(kSprites));
            const int cx = kSide / 2 + static_cast<int>(std::lround(190 * std::sin(phase)));
            // The vertical term runs 1, 2 or 3 times faster by s % 3 and is offset by s, so the
            // sprites' paths differ.
            const int cy = kSide / 2 + static_cast<int>(std::lround(170 * std::cos(phase * (1 + s % 3) + s)));
            for (int dy = -kSpriteSide / 2; dy < kSpriteSide / 2; ++dy) {
                for (int dx = -kSpriteSide / 2; dx < kSpriteSide / 2; ++dx) {
                    const int r2 = dx * dx + dy * dy;
                    const int x = cx + dx, y = cy + dy;
                    // The square spans −28 to 27 on each axis, and r² < 784 keeps the disc of
                    // radius 28. cx lies in 66..446 and cy in 86..426, so with these radii the
                    // bounds test does not cut any disc.
                    if (r2 >= kSpriteSide * kSpriteSide / 4 || x < 0 || y < 0 || x >= kSide || y >= kSide)
                        continue;
                    // Rings are 3 pixels wide, and t / 4 shifts the colours one step every 4
                    // frames. Example: r² = 100, t = 8 gives ring 3 and index 96 + 26s + (3 + 2) %
                    // 26 = 96 + 26s + 5.
                    const int ring = static_cast<int>(std::sqrt(r2)) / 3;
                    pixels[static_cast<size_t>(y * kSide + x)] = static_cast<uint8_t>(
                        kGroundColours + kSpriteColours * s + (ring + t / 4) % kSpriteColours);
                }
            }
        }
        zel::DibHandle image(zelDIBAlloc(kSide, kSide, 8, 256));
        std::copy(palette.begin(), palette.end(), zelDIBPalette(image.get()));
        // Rows are copied one at a time through img_y_adr, so the bitmap's own row addressing is
        // used rather than assuming one contiguous block.
        for (int y = 0; y < kSide; ++y)
            std::memcpy(zel::img_y_adr(image.get(), static_cast<unsigned>(y)),
                        &pixels[static_cast<size_t>(y * kSide)], kSide);
        f.images.push_back(std::move(image));
    }
    return f;
}

// Feeds frames to an encoder's layer callback through layer->user. Returning ZELERR_NOLAYER past
// the last frame ends the layer sequence.
struct Supply {
    const Frames* frames;
    size_t only = SIZE_MAX; // one frame alone
    static int callback(ZELLAYER* layer, unsigned index) {
        auto* s = static_cast<Supply*>(layer->user);
        // With `only` set, layer 0 is that frame and any later index maps to SIZE_MAX, which fails
        // the bound test. Example: only = 5 gives layer 0 = frame 5, and layer 1 ends the file.
        const size_t i = s->only != SIZE_MAX ? (index == 0 ? s->only : SIZE_MAX) : index;
        if (i >= s->frames->images.size())
            return ZELERR_NOLAYER;
        layer->image = s->frames->images[i].get();
        layer->image_size = zelDIBSize(layer->image);
        layer->alpha = s->frames->alpha_table.get();
        layer->alpha_size = zelDIBSize(layer->alpha);
        return 0;
    }
};

using Params = std::vector<std::tuple<unsigned, long, long>>;

// Each step runs only if the earlier ones succeeded, but the encoder is closed in every case.
// `supply` lives on the stack and is used only while Execute runs.
bool encode_file(int format, const Frames& frames, const Params& params, const fs::path& out,
                 size_t only = SIZE_MAX) {
    ZELENCODER e = zelCreateEncoder(format);
    bool ok = zelEncoderInitializeFromFile(e, out.wstring().c_str()) == 0;
    // Each tuple is a parameter type and its two arguments, for example a frame index and its
    // delay.
    for (const auto& [type, a, b] : params)
        ok = ok && zelSetEncoderParam(e, type, a, b) == 0;
    Supply supply{&frames, only};
    zelSetEncoderLayerCallback(e, Supply::callback, &supply);
    ok = ok && zelEncoderExecute(e) == 0;
    zelCloseEncoder(e);
    return ok;
}

// Fastest of `repeat` runs of `run`, in milliseconds; negative when a run failed.
double best_ms(int repeat, const std::function<bool()>& run) {
    // Any failed run aborts with −1. main keeps `repeat` at least 1, so a successful call always
    // replaces the 1e300 start value.
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = Clock::now();
        if (!run())
            return -1;
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return best;
}

bool run_tool(const std::string& command) {
    // Output is discarded and only a zero exit status counts, so a tool that cannot be started
    // also reads as a failure.
    return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

// Decodes an animation with our reader of `format` and compares every frame with the source pixels.
bool frames_match(const fs::path& file, int format, const Params& params, const Frames& frames) {
    // Counts decoded layers and compares colours, not indices, against the source palette. A
    // reader that renumbers the palette still passes, while alpha is not compared.
    struct Check {
        const Frames* frames;
        bool ok = true;
        unsigned count = 0;
        static int callback(ZELLAYER* layer, unsigned index) {
            auto* c = static_cast<Check*>(layer->user);
            ++c->count;
            if (index >= c->frames->images.size())
                return c->ok = false, 0;
            BITMAPINFO* src = c->frames->images[index].get();
            const RGBQUAD* pal = zelDIBPalette(src);
            // The `c->ok` test stops the row scan after a mismatch; the `break` leaves only the
            // pixel loop.
            for (int y = 0; y < kSide && c->ok; ++y) {
                const uint8_t* s = zel::img_y_adr(src, static_cast<unsigned>(y));
                const uint8_t* d = zel::img_y_adr(layer->image, static_cast<unsigned>(y));
                for (int x = 0; x < kSide; ++x) {
                    const RGBQUAD& p = pal[s[x]];
                    uint8_t r, g, b;
                    if (layer->image->bmiHeader.biBitCount == 8) {
                        const RGBQUAD& q = zelDIBPalette(layer->image)[d[x]];
                        r = q.rgbRed, g = q.rgbGreen, b = q.rgbBlue;
                    } else {
                        // 24-bit layers hold blue, green, red per pixel.
                        b = d[3 * x], g = d[3 * x + 1], r = d[3 * x + 2];
                    }
                    if (r != p.rgbRed || g != p.rgbGreen || b != p.rgbBlue) {
                        c->ok = false;
                        break;
                    }
                }
            }
            return 0;
        }
    } check{&frames};
    ZELDECODER d = zelCreateDecoder();
    // Limits the decoder to the one format and ignores the file's extension, since optimised.png
    // holds an APNG.
    const int only[] = {format};
    zelSetDecoderParam(d, ZELDECPARAM_FORMATS, reinterpret_cast<long>(only), 1);
    zelSetDecoderParam(d, ZELDECPARAM_IGNORE_EXTENSION, 1, 0);
    bool ok = zelDecoderInitializeFromFile(d, file.wstring().c_str()) == 0;
    for (const auto& [type, a, b] : params)
        ok = ok && zelSetDecoderParam(d, type, a, b) == 0;
    zelSetDecoderLayerCallback(d, Check::callback, &check);
    ok = ok && zelDecoderExecute(d) == 0;
    zelCloseDecoder(d);
    // A pass needs a successful decode, no mismatched pixel and exactly one layer per source
    // frame.
    return ok && check.ok && check.count == frames.images.size();
}

struct Result {
    std::string name;
    // ms stays −1 when a run failed, and bytes stays 0 when no file was produced.
    double ms = -1;
    uintmax_t bytes = 0;
};

void print(const Result& r) {
    std::printf("  %-34s %12ju bytes %10.1f ms\n", r.name.c_str(), r.bytes, r.ms);
}

uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    // A missing file reports 0 bytes, which `ratio` turns into a ratio of 0 and so a missed
    // target.
    return ec ? 0 : n;
}

} // namespace

int main(int argc, char** argv) {
    int count = 120, repeat = 3, peer_repeat = 1;
    bool textured = true;
    fs::path keep;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) {
            // A non-numeric value reads as 0 and is clamped to 2.
            count = std::clamp(std::atoi(argv[++i]), 2, 256);
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--peer-repeat" && i + 1 < argc) {
            peer_repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--flat") {
            textured = false;
        } else if (a == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--frames N] [--repeat N] [--peer-repeat N] [--flat] [--keep DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    // A --keep folder is left in place at exit; otherwise a per-process temporary folder is used
    // and removed.
    const fs::path work =
        !keep.empty() ? keep
                      : fs::temp_directory_path() / ("brevok-anim-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "frames");
    const Frames frames = make_frames(count, textured);
    std::printf(
        "%d frames of %d x %d, %s ground, 256 colours (index %d transparent), delay %d; fastest of %d "
        "runs (tools: %d)\n",
        count, kSide, kSide, textured ? "textured" : "flat", kTransparent, kDelay, repeat, peer_repeat);

    // The peers' input: every frame as a PNG file.
    for (int i = 0; i < count; ++i) {
        char name[32];
        // Three-digit zero padding makes the frame*.png glob sort in frame order; the frame cap of
        // 256 keeps indices within 000 to 255.
        std::snprintf(name, sizeof name, "frame%03d.png", i);
        if (!encode_file(ZELFMT_PNG, frames, {}, work / "frames" / name, static_cast<size_t>(i))) {
            std::fprintf(stderr, "writing the frame files failed\n");
            return 1;
        }
    }

    Params apng_common, gif_common;
    for (int i = 0; i < count; ++i) {
        // Every frame gets the same delay, addressed by its frame index.
        apng_common.push_back({ZELENCPARAM_APNG_DELAY, i, kDelay});
        gif_common.push_back({ZELENCPARAM_GIFA_DELAY, i, kDelay});
    }
    Params apng_plain = apng_common, gif_plain = gif_common, gif_rect = gif_common, gif_full = gif_common;
    // apng_plain turns frame differences off to give whole frames; apng_common leaves the
    // encoder's default and is the optimised run.
    apng_plain.push_back({ZELENCPARAM_APNG_FRAME_DIFFERENCES, 0, 0});
    gif_rect.push_back({ZELENCPARAM_GIFA_OPTIMISE, 1, 0});
    gif_full.push_back({ZELENCPARAM_GIFA_OPTIMISE, 2, 0});
    // Transparency is set from frame 1, since frame 0 has no earlier frame to show through it.
    for (int i = 1; i < count; ++i)
        gif_full.push_back({ZELENCPARAM_GIFA_TRANSPARENT, i, kTransparent});

    const auto ours = [&](const char* name, int format, const Params& params, const fs::path& out) {
        Result r{name};
        // The byte count is that of the file left by the last successful run.
        r.ms = best_ms(repeat, [&] { return encode_file(format, frames, params, out); });
        r.bytes = size_of(out);
        return r;
    };
    const auto tool = [&](const char* name, const std::string& command, const fs::path& out) {
        Result r{name};
        r.ms = best_ms(peer_repeat, [&] {
            // The old output is removed before each run, so a failed run cannot leave an earlier
            // file to be measured.
            fs::remove(out);
            return run_tool(command);
        });
        r.bytes = size_of(out);
        return r;
    };

    std::printf("APNG\n");
    const Result a_plain = ours("ours, whole frames", ZELFMT_APNG, apng_plain, work / "plain.png");
    const Result a_opt = ours("ours, optimised", ZELFMT_APNG, apng_common, work / "optimised.png");
    const std::string apngasm = "apngasm " + (work / "apngasm.png").string() + " " +
                                (work / "frames" / "frame*.png").string() + " 1 10";
    const std::string apngasm_z0 = "apngasm " + (work / "apngasm-zlib.png").string() + " " +
                                   (work / "frames" / "frame*.png").string() + " 1 10 /z0";
    const Result a_tool = tool("apngasm", apngasm, work / "apngasm.png");
    // The same with zlib instead of its default 7-Zip deflate: how much of the gap is the deflate engine.
    const Result a_zlib = tool("apngasm /z0 (zlib)", apngasm_z0, work / "apngasm-zlib.png");
    for (const Result& r : {a_plain, a_opt, a_tool, a_zlib})
        print(r);

    std::printf("animated GIF\n");
    // gifsicle reads plain.gif, so this encode must come before the tool run.
    const Result g_plain =
        ours("ours, whole frames (806 = 0)", ZELFMT_ANIMATED_GIF, gif_plain, work / "plain.gif");
    const Result g_rect =
        ours("ours, rectangles (806 = 1)", ZELFMT_ANIMATED_GIF, gif_rect, work / "rect.gif");
    const Result g_opt =
        ours("ours, transparency too (806 = 2)", ZELFMT_ANIMATED_GIF, gif_full, work / "optimised.gif");
    const Result g_tool =
        tool("gifsicle -O2",
             "gifsicle -O2 " + (work / "plain.gif").string() + " -o " + (work / "gifsicle.gif").string(),
             work / "gifsicle.gif");
    for (const Result& r : {g_plain, g_rect, g_opt, g_tool})
        print(r);

    const bool apng_ok = frames_match(work / "optimised.png", ZELFMT_APNG, {}, frames);
    // Composed output, so each decoded layer holds the whole picture rather than only the changed
    // part of an optimised frame.
    const bool gif_ok =
        frames_match(work / "optimised.gif", ZELFMT_GIF, {{ZELDECPARAM_GIF_COMPOSE, 1, 1}}, frames);
    const auto ratio = [](const Result& a, const Result& b) {
        // A zero-sized denominator gives 0, which the targets below reject.
        return b.bytes ? static_cast<double>(a.bytes) / static_cast<double>(b.bytes) : 0.0;
    };
    const double apng_vs_tool = ratio(a_opt, a_tool), apng_gain = ratio(a_plain, a_opt);
    const double gif_vs_tool = ratio(g_opt, g_tool), gif_gain = ratio(g_plain, g_opt);
    std::printf(
        "\nratios                              ours / tool   whole / optimised   frames decode back\n");
    std::printf("  APNG                              %8.3f       %8.2f            %s\n", apng_vs_tool,
                apng_gain, apng_ok ? "yes" : "NO");
    std::printf("  animated GIF                      %8.3f       %8.2f            %s\n", gif_vs_tool,
                gif_gain, gif_ok ? "yes" : "NO");
    // Example: an optimised APNG of 110 000 bytes against apngasm's 100 000 gives 1.1 and passes;
    // 111 000 fails.
    const bool met = apng_vs_tool > 0 && apng_vs_tool <= 1.1 && apng_gain >= 3 && gif_vs_tool > 0 &&
                     gif_vs_tool <= 1.1 && gif_gain >= 3 && apng_ok && gif_ok;
    std::printf("targets (optimised <= 1.1 x the tool's, >= 3 x smaller than whole frames): %s\n",
                met ? "met" : "NOT met");
    if (keep.empty())
        fs::remove_all(work);
    else
        std::printf("files kept in %s\n", work.c_str());
    // The exit code is 0 only when every target is met and both files decode back; usage errors
    // return 2 and frame-file failures 1.
    return met ? 0 : 1;
}
