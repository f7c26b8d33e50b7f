// brevok_e2e [rounds] [brevok executable]
// Runs Brevok the way the editor does (installed as PVRTexTool.exe, started by a process named Unity.exe)
// on RGBA PNGs of 512, 1024 and 2048 pixels a side at the default settings ("LimitImageSize" raised for
// the larger ones), and prints the whole-process time and peak memory. To show where the time goes, the
// texture library's encode call is also timed on its own for the same image and options; the rest is PNG
// decoding, padding, process start and file writing.
//
// A table before those shows a small texture written in place (its folder takes no new file) over a huge,
// sparse earlier one: what the write keeps to put the old bytes back is bounded by the new texture, so it
// peaks like a conversion to a new file. (The kernel counts the resident set of the program a process was
// started from into its peak, so small peaks include this one's own; that table comes first, while it is
// smallest.)
//
// A last table times calls Brevok hands over (a format it leaves to the outside tool), with the outside
// tool grown to the sizes of real ones: Brevok reads the kept tool on every hand-over to make sure it is
// not Brevok itself. The optional executable replaces the built Brevok, to compare two builds.
#include "imageio/imageio.h"
#include "pvrtexture/zelpvr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Bilinear enlargement of the corpus sprite, so every size has the same kind of content.
imageio::Image enlarge(const imageio::Image& src, uint32_t side) {
    imageio::Image out(side, side, true);
    for (uint32_t y = 0; y < side; ++y) {
        const double fy = std::max(0.0, (y + 0.5) * src.height / side - 0.5);
        const uint32_t y0 = std::min(uint32_t(fy), src.height - 1), y1 = std::min(y0 + 1, src.height - 1);
        const double wy = fy - y0;
        for (uint32_t x = 0; x < side; ++x) {
            const double fx = std::max(0.0, (x + 0.5) * src.width / side - 0.5);
            const uint32_t x0 = std::min(uint32_t(fx), src.width - 1), x1 = std::min(x0 + 1, src.width - 1);
            const double wx = fx - x0;
            for (int c = 0; c < 4; ++c) {
                const double v = (src.at(x0, y0)[c] * (1 - wx) + src.at(x1, y0)[c] * wx) * (1 - wy) +
                                 (src.at(x0, y1)[c] * (1 - wx) + src.at(x1, y1)[c] * wx) * wy;
                out.at(x, y)[c] = uint8_t(std::lround(v));
            }
        }
    }
    return out;
}

struct Run {
    int exit_code = -1;
    double seconds = 0;
    long peak_kib = 0;
};

// One whole process tree; peak memory is the largest resident set among the processes it waited for.
// `quiet`: the call's standard output goes to /dev/null (the stand-in outside tool prints a line per call).
Run run_editor_call(const fs::path& tools, const std::vector<std::string>& args, bool quiet = false) {
    std::vector<std::string> all = {std::string(BREVOK_BIN_DIR) + "/Unity.exe",
                                    (tools / "PVRTexTool.exe").string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Run run;
    const auto start = Clock::now();
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0)
        return run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The usage of a waited-for process includes the largest resident set among its own waited-for
    // children: here the converter under the launcher.
    run.peak_kib = usage.ru_maxrss;
    return run;
}

double encode_seconds(const imageio::Image& image) {
    std::vector<uint8_t> bgra(image.rgba.size());
    for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = image.rgba[i + 2];
        bgra[i + 1] = image.rgba[i + 1];
        bgra[i + 2] = image.rgba[i];
        bgra[i + 3] = image.rgba[i + 3];
    }
    ZELPVR_ENCODE_OPTION option;
    zelpvr06(&option);
    option.v3_header = 1;
    option.optimize = 1; // the converter's defaults: filter 3, edge 0, select 0
    std::vector<uint8_t> out(zelpvr07(image.width, image.height, 1, &option));
    const auto start = Clock::now();
    const int rc =
        zelpvr08(bgra.data(), bgra.size(), image.width, image.height, 1, out.data(), out.size(), &option);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return rc == 0 ? seconds : -1;
}

} // namespace

// Median time of `rounds` hand-overs through a kept outside tool of `size` bytes (the stand-in tool, made
// larger with bytes that vary like code does).
double handover_ms(const fs::path& tools, std::uintmax_t size, int rounds) {
    const fs::path kept = tools / "PVRTexTool_org.exe";
    fs::copy_file(fs::path(BREVOK_BIN_DIR) / "PVRTexTool_org.exe", kept,
                  fs::copy_options::overwrite_existing);
    {
        std::ofstream out(kept, std::ios::binary | std::ios::app);
        std::uint32_t state = 12345;
        for (std::uintmax_t n = fs::file_size(kept); n < size; ++n) {
            state = state * 1103515245u + 12345u;
            out.put(static_cast<char>(state >> 24));
        }
    }
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const Run run = run_editor_call(tools, {"-f", "ETC1", "-i", "in.png", "-o", "out.pvr", "-shh"}, true);
        if (run.exit_code == 0)
            times.push_back(run.seconds * 1000);
    }
    if (times.empty())
        return -1;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path brevok = argc > 2 ? fs::path(argv[2]) : fs::path(BREVOK_BIN_DIR) / "brevok";
    const fs::path sprite = fs::path(BREVOK_SHARED_DIR) / "bench-corpus" / "alpha_explode_512.png";
    const auto base = imageio::load(sprite);
    if (!base) {
        std::fprintf(stderr, "brevok_e2e: cannot read %s\n", sprite.c_str());
        return 1;
    }

    char pattern[] = "/tmp/brevok-e2e-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const fs::path work = pattern;
    const fs::path tools = work / "Tools";
    const fs::path data = work / "home" / "Documents" / "Morvel Lustravene for Unity 5";
    fs::create_directories(tools);
    fs::create_directories(data);
    fs::copy_file(brevok, tools / "PVRTexTool.exe");
    fs::copy_file(fs::path(BREVOK_BIN_DIR) / "PVRTexTool_org.exe", tools / "PVRTexTool_org.exe");
    std::ofstream(data / "settings.xml")
        << "<BrevokSetting><LimitImageSize>4096</LimitImageSize></BrevokSetting>";
    setenv("HOME", (work / "home").c_str(), 1);
    unsetenv("XDG_DOCUMENTS_DIR");

    int failures = 0;
    std::printf("256 x 256 written in place over an earlier texture (best of %d)\n", rounds);
    std::printf("%-22s %10s %10s\n", "earlier texture", "total ms", "peak MB");
    {
        const fs::path folder = work / "in place";
        fs::create_directories(folder);
        const fs::path input = work / "in256.png";
        const fs::path output = folder / "out.pvr";
        imageio::save_png(input, enlarge(*base, 256));
        const std::vector<std::string> args = {"-f", "PVRTC1_4",      "-i",  input.string(),
                                               "-o", output.string(), "-shh"};
        const std::pair<const char*, std::uintmax_t> earlier[] = {{"none (a new file)", 0},
                                                                  {"1 GiB, sparse", std::uintmax_t(1) << 30},
                                                                  {"2 GiB, sparse", std::uintmax_t(2) << 30}};
        for (const auto& [what, size] : earlier) {
            Run best;
            best.seconds = 1e30;
            for (int r = 0; r < rounds; ++r) {
                fs::permissions(folder, fs::perms(0755));
                fs::remove(output);
                if (size > 0) {
                    std::ofstream(output) << "earlier texture";
                    fs::resize_file(output, size);
                    // No write permission bit: the folder takes no new file, even from root.
                    fs::permissions(folder, fs::perms(0555));
                }
                const Run run = run_editor_call(tools, args);
                if (run.exit_code != 0 || !fs::exists(output) || fs::file_size(output) >= size_t(1) << 20) {
                    ++failures;
                    continue;
                }
                if (run.seconds < best.seconds)
                    best = run;
            }
            std::printf("%-22s %10.0f %10.1f\n", what, best.seconds * 1000, best.peak_kib / 1024.0);
        }
        fs::permissions(folder, fs::perms(0755));
    }

    std::printf("\nBrevok as the editor runs it (best of %d; peak = largest resident set of the process)\n",
                rounds);
    std::printf("%-11s %10s %10s %12s %14s %10s\n", "image", "total ms", "peak MB", "encode ms", "rest ms",
                "rest %");
    for (uint32_t side : {512u, 1024u, 2048u}) {
        const auto image = side == base->width ? *base : enlarge(*base, side);
        const fs::path input = work / ("in" + std::to_string(side) + ".png");
        const fs::path output = work / ("out" + std::to_string(side) + ".pvr");
        imageio::save_png(input, image);
        const std::vector<std::string> args = {
            "-f", "PVRTC1_4", "-q", "pvrtcbest", "-i", input.string(), "-o", output.string(), "-shh"};
        Run best;
        best.seconds = 1e30;
        double encode = 1e30;
        for (int r = 0; r < rounds; ++r) {
            fs::remove(output);
            const Run run = run_editor_call(tools, args);
            if (run.exit_code != 0 || !fs::exists(output)) {
                ++failures;
                continue;
            }
            if (run.seconds < best.seconds)
                best = run;
            encode = std::min(encode, encode_seconds(image));
        }
        const double rest = best.seconds - encode;
        std::printf("%4u x %-4u %10.0f %10.1f %12.0f %14.0f %9.1f%%\n", side, side, best.seconds * 1000,
                    best.peak_kib / 1024.0, encode * 1000, rest * 1000, 100 * rest / best.seconds);
    }

    const int handover_rounds = std::max(21, rounds);
    std::printf("\nCalls handed over to the outside tool (median of %d)\n", handover_rounds);
    std::printf("%-16s %10s\n", "kept tool size", "total ms");
    for (const std::uintmax_t mib : {0u, 8u, 32u}) {
        const double ms = handover_ms(tools, mib << 20, handover_rounds);
        failures += ms < 0;
        std::printf("%13ju MB %10.2f\n", mib, ms);
    }
    fs::remove_all(work);
    if (failures)
        std::printf("%d run(s) did not convert\n", failures);
    return failures ? 1 : 0;
}
