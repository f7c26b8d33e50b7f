// Brevok and brevok-inspect as real processes, short of memory at each of their allocations in turn: the
// allocation-failure library (tests/support/alloc_fail_shim.cpp) is preloaded, and makes allocation N of the
// program fail, once or from N on, for N up to the number a normal run makes. The points taken are those of
// tests/support/alloc_sweep_points.h: a sample in the default and sanitizer runs, every point in both modes
// in the program built with ALLOC_SWEEP_FULL (label slow).
//
// Brevok's call ends 0 with a whole texture and without the outside tool, or with the outside tool's exit
// code after exactly one run of it, never by a signal; a settings file that is there is never read as the
// defaults (the calls that they decline would then be converted); the source PNG keeps its bytes or becomes
// a whole image. brevok-inspect ends 0, or 1 with one line, never by a signal.
//
// Under the sanitizers the library stands in front of their allocator (which it hands every block to) and is
// let be there with ASAN_OPTIONS=verify_asan_link_order=0. A leak on a path that memory ran short on then
// ends the program with the leak checker's code, which the sweep reports as a wrong exit code; leaks of
// other libraries' own are suppressed (tests/support/outside_leaks.supp).
#include "alloc_sweep_points.h"
#include "imageio/imageio.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::write_text;

// Each sweep is split into this many tests, which ctest runs side by side.
constexpr unsigned kShards = 4;

constexpr int kToolExit = 7;

// The calls swept.
enum class Kind {
    Eligible,          // a call Brevok converts with the default settings
    DeclinedRepainted, // a call the user's settings leave to the outside tool, with the source repainted
    Disabled,          // a call Brevok converts by default, with Brevok switched off by the user
    Inspect,           // brevok-inspect on Brevok's own texture and its source, with a preview
};

struct Shard {
    Kind kind;
    unsigned index;
};

std::string name_of(const Shard& s) {
    static const char* const names[] = {"Eligible", "DeclinedRepainted", "Disabled", "Inspect"};
    return std::string(names[static_cast<int>(s.kind)]) + "_" + std::to_string(s.index);
}

void PrintTo(const Shard& s, std::ostream* os) {
    *os << name_of(s);
}

class AllocationSweep : public ::testing::TestWithParam<Shard> {
protected:
    testsupport::TempDir root{"alloc sweep"};
    fs::path tools = root / "Editor" / "Data" / "Tools";
    fs::path home = root / "home";
    fs::path data = home / "Documents" / "Morvel Lustravene for Unity 5";
    fs::path project = root / "Projekt \xc3\xa4";
    fs::path input = project / "Temp" / "in put.png";
    fs::path output = project / "Temp" / "out.pvr";
    fs::path preview = project / "preview.png";
    fs::path runs = root / "runs";
    fs::path count_file = root / "count";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv xdg_env{"XDG_DOCUMENTS_DIR", std::nullopt};
    ScopedEnv exit_env{"FAKE_TOOL_EXIT", std::to_string(kToolExit)};
    ScopedEnv runs_env{"FAKE_TOOL_RUNS", runs.string()};
    ScopedEnv asan_env{"ASAN_OPTIONS", with_option("ASAN_OPTIONS", "verify_asan_link_order=0")};
    ScopedEnv lsan_env{
        "LSAN_OPTIONS",
        with_option("LSAN_OPTIONS", "suppressions=" ALLOC_FAIL_LEAK_SUPPRESSIONS ":print_suppressions=0")};
    std::string source_bytes;
    std::string texture_bytes; // Brevok's texture of the source, for the inspection

    // The sanitizer options in the environment, with one more.
    static std::string with_option(const char* variable, const char* option) {
        std::string options = std::getenv(variable) ? std::getenv(variable) : "";
        if (!options.empty())
            options += ':';
        options += option;
        return options;
    }

    void SetUp() override {
        fs::create_directories(tools);
        fs::create_directories(data);
        fs::create_directories(project / "Temp");
        fs::copy_file(testsupport::bin_dir() / "brevok", tools / "PVRTexTool.exe");
        fs::copy_file(testsupport::bin_dir() / "PVRTexTool_org.exe", tools / "PVRTexTool_org.exe");
        // 64 x 64 with alpha: every pixel its own colour, so the texture is not a trivial one.
        imageio::Image image(64, 64, true);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                uint8_t* p = image.at(x, y);
                p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 4), p[2] = uint8_t((x + y) * 2),
                p[3] = uint8_t(x * y);
            }
        ASSERT_TRUE(imageio::save_png(input, image));
        source_bytes = read_text(input);
        switch (GetParam().kind) {
        case Kind::Eligible:
        case Kind::Inspect:
            break;
        case Kind::DeclinedRepainted:
            write_text(
                data / "settings.xml",
                "<BrevokSetting><DebugConvertOnRedirect>1</DebugConvertOnRedirect><pvrtcbest>0</pvrtcbest>"
                "</BrevokSetting>");
            break;
        case Kind::Disabled:
            write_text(data / "settings.xml", "<BrevokSetting><Enabled>0</Enabled></BrevokSetting>");
            break;
        }
        write_text(data / "log.txt", "");
        if (GetParam().kind == Kind::Inspect) {
            ASSERT_EQ(run_brevok().exit_code, 0);
            texture_bytes = read_text(output);
        }
    }

    testsupport::RunResult run_brevok() {
        return testsupport::run_program(testsupport::bin_dir() / "Unity.exe",
                                        {(tools / "PVRTexTool.exe").string(), "-f", "PVRTC1_4", "-q",
                                         "pvrtcbest", "-i", input.string(), "-o", output.string()});
    }

    testsupport::RunResult run_inspect() {
        return testsupport::run_program(testsupport::bin_dir() / "brevok-inspect",
                                        {input.string(), output.string(), preview.string()});
    }

    // The files as each run starts.
    void reset() {
        write_text(input, source_bytes);
        fs::remove(runs);
        fs::remove(preview);
        if (GetParam().kind == Kind::Inspect)
            write_text(output, texture_bytes);
        else
            fs::remove(output);
    }

    // One run with allocation `at` failing (0: none), once or from there on.
    testsupport::RunResult run(unsigned long at, bool from_on) {
        reset();
        const bool inspect = GetParam().kind == Kind::Inspect;
        ScopedEnv preload("LD_PRELOAD", ALLOC_FAIL_SHIM_PATH);
        ScopedEnv program("ALLOC_FAIL_PROGRAM", inspect ? "brevok-inspect" : "PVRTexTool.exe");
        ScopedEnv fail_at("ALLOC_FAIL_AT", std::to_string(at));
        ScopedEnv mode("ALLOC_FAIL_FROM_ON", from_on ? "1" : "0");
        ScopedEnv count("ALLOC_FAIL_COUNT",
                        at == 0 ? std::optional<std::string>(count_file.string()) : std::nullopt);
        return inspect ? run_inspect() : run_brevok();
    }

    int tool_runs() {
        if (!fs::exists(runs))
            return 0;
        const std::string text = read_text(runs);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // An image that reads whole at the source's size.
    static bool whole(const fs::path& file) {
        const auto image = imageio::load(file);
        return image && image->width >= 64 && image->height >= 64;
    }

    // What is wrong with how a run ended, "" when nothing.
    std::string judge(const testsupport::RunResult& r) {
        if (r.timed_out)
            return "ran past its time";
        if (r.exit_code > 128)
            return "ended by signal " + std::to_string(r.exit_code - 128);
        if (GetParam().kind == Kind::Inspect) {
            if (r.exit_code == 0)
                return whole(preview) ? "" : "answered 0 without a whole preview";
            if (r.exit_code != 1)
                return "answered " + std::to_string(r.exit_code);
            if (std::count(r.err.begin(), r.err.end(), '\n') != 1)
                return "said more or less than one line: " + r.err;
            return fs::exists(preview) ? "failed and left a preview" : "";
        }
        const int ran = tool_runs();
        const bool source_kept = read_text(input) == source_bytes;
        if (!source_kept && !(GetParam().kind == Kind::DeclinedRepainted && whole(input)))
            return "damaged the source";
        if (r.exit_code == 0) {
            if (GetParam().kind != Kind::Eligible)
                return "converted a call the user's settings leave to the outside tool";
            if (ran != 0)
                return "answered 0 after the outside tool ran";
            return whole(output) ? "" : "answered 0 without a whole texture";
        }
        if (r.exit_code != kToolExit)
            return "answered " + std::to_string(r.exit_code);
        if (ran != 1)
            return "ran the outside tool " + std::to_string(ran) + " times";
        return fs::exists(output) ? "handed over and left a texture" : "";
    }
};

TEST_P(AllocationSweep, NoPointEndsTheCallOrGoesAgainstTheSettings) {
    const auto normal = run(0, false);
    ASSERT_EQ(judge(normal), "") << normal.err;
    const unsigned long total = std::stoul(read_text(count_file));
    ASSERT_GT(total, 0u);
    if (GetParam().kind == Kind::Eligible) {
        ASSERT_EQ(normal.exit_code, 0);
    }
    std::map<std::string, std::string> faults; // what went wrong: the points where it did
    unsigned long swept = 0;
    for (const bool from_on : {false, true}) {
        const unsigned long offset = from_on ? kSweepStride / 2 : 0;
        for (unsigned long at = 1 + offset; at <= total; at += kSweepStride) {
            if ((at - 1) / kSweepStride % kShards != GetParam().index)
                continue;
            ++swept;
            const std::string wrong = judge(run(at, from_on));
            if (!wrong.empty()) {
                std::string& points = faults[wrong];
                points += ' ';
                points += std::to_string(at);
                if (from_on)
                    points += '+';
            }
        }
    }
    std::string report;
    for (const auto& [wrong, points] : faults)
        report += "  " + wrong + " at allocation" + points + "\n";
    EXPECT_EQ(report, "") << total << " allocations in a normal run (N+: from N on, N: N alone)";
    std::printf("%lu allocations in a normal run, %lu runs swept\n", total, swept);
}

std::vector<Shard> shards() {
    std::vector<Shard> all;
    for (Kind kind : {Kind::Eligible, Kind::DeclinedRepainted, Kind::Disabled, Kind::Inspect})
        for (unsigned i = 0; i < kShards; ++i)
            all.push_back({kind, i});
    return all;
}

INSTANTIATE_TEST_SUITE_P(ALLOC_SWEEP_POINTS, AllocationSweep, ::testing::ValuesIn(shards()),
                         [](const auto& info) { return name_of(info.param); });

} // namespace
