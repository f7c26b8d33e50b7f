// The built converter run the way the editor runs it: through a launcher named Unity.exe, installed as
// PVRTexTool.exe with a fake outside tool beside it as PVRTexTool_org.exe.
#include "brevok/marker.h"
#include "imageio/imageio.h"
#include "os/named_mutex.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::count_entries;
using testsupport::read_text;
using testsupport::write_text;
using Output = testsupport::RunOptions::Output;

class BrevokRun : public ::testing::Test {
protected:
    BrevokRun() = default;
    // The whole tree under `base` instead of this test process's own temporary folder.
    explicit BrevokRun(const fs::path& base) : root("brevok-test", base) {}

    testsupport::TempDir root;
    fs::path tools = root / "Editor" / "Data" / "Tools";
    fs::path home = root / "home";
    fs::path data = home / "Documents" / "Morvel Lustravene for Unity 5";
    fs::path record = root / "record";
    testsupport::ScopedEnv home_env{"HOME", home.string()};
    testsupport::ScopedEnv xdg_env{"XDG_DOCUMENTS_DIR", std::nullopt};
    testsupport::ScopedEnv record_env{"FAKE_TOOL_RECORD", record.string()};
    testsupport::ScopedEnv exit_env{"FAKE_TOOL_EXIT", std::nullopt};

    void SetUp() override {
        fs::create_directories(tools);
        fs::create_directories(home / "Documents");
        fs::copy_file(testsupport::bin_dir() / "brevok", tools / "PVRTexTool.exe");
        fs::copy_file(testsupport::bin_dir() / "PVRTexTool_org.exe", tools / "PVRTexTool_org.exe");
    }

    // Runs the installed converter as the editor would.
    testsupport::RunResult run(const std::vector<std::string>& args, const fs::path& launcher = {},
                               const testsupport::RunOptions& options = {}) {
        std::vector<std::string> all{(tools / "PVRTexTool.exe").string()};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::run_program(launcher.empty() ? testsupport::bin_dir() / "Unity.exe" : launcher,
                                        all, options);
    }

    // Writes settings.xml with the given elements.
    void settings(const std::string& elements) {
        fs::create_directories(data);
        write_text(data / "settings.xml", "<BrevokSetting>" + elements + "</BrevokSetting>");
    }
    std::string log() { return fs::exists(data / "log.txt") ? read_text(data / "log.txt") : std::string(); }
    void enable_log() {
        fs::create_directories(data);
        write_text(data / "log.txt", "");
    }

    // The arguments the outside tool received, or nullopt when it did not run.
    std::optional<std::vector<std::string>> received() {
        if (!fs::exists(record))
            return std::nullopt;
        std::vector<std::string> args;
        std::string bytes = read_text(record);
        size_t start = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\0') {
                args.push_back(bytes.substr(start, i - start));
                start = i + 1;
            }
        }
        return args;
    }
};

const std::vector<std::string> kEditorCall = {"-f", "PVRTC1_4", "-q", "pvrtcbest", "-i", "Temp/in.png",
                                              "-o", "Temp/out.pvr"};

TEST_F(BrevokRun, ArgumentsReachTheOutsideToolByteForByte) {
    const std::vector<std::string> args = {"-f",       "PVRTC1_4",    "-i", "Assets/with space.png",
                                           "-o",       "q\"uo\"te.pvr", "trailing\\", "",
                                           "caf\xe9",  "%s%n%ls",     "-flip", "y"};
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("stand-in outside tool"), std::string::npos);
    EXPECT_EQ(received(), args);
}

TEST_F(BrevokRun, ExitCodeOfTheOutsideToolComesBack) {
    for (int code : {0, 1, 3, 255}) {
        testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", std::to_string(code));
        EXPECT_EQ(run(kEditorCall).exit_code, code);
    }
    testsupport::ScopedEnv killed("FAKE_TOOL_SIGNAL", std::to_string(SIGKILL));
    EXPECT_EQ(run(kEditorCall).exit_code, 128 + SIGKILL) << "a killed outside tool is not success";
}

TEST_F(BrevokRun, MissingOutsideToolGives255) {
    fs::remove(tools / "PVRTexTool_org.exe");
    EXPECT_EQ(run(kEditorCall).exit_code, 255);
    EXPECT_EQ(run({}).exit_code, 255);
}

TEST_F(BrevokRun, LogIsAppendedOnlyWhenItExists) {
    run(kEditorCall);
    ASSERT_TRUE(fs::is_directory(data)) << "the data folder is created";
    EXPECT_FALSE(fs::exists(data / "log.txt"));
    EXPECT_FALSE(fs::exists(data / "settings.xml")) << "the converter only reads settings";

    write_text(data / "log.txt", "earlier line\n");
    run({"-x", "%s", "caf\xc3\xa9"});
    run({});
    EXPECT_EQ(read_text(data / "log.txt"), "earlier line\n"
                                           "MainProcedure; params = -x %s caf\xc3\xa9\n"
                                           "Redirecting to original PVRTexTool\n"
                                           "MainProcedure; params =\n"
                                           "Redirecting to original PVRTexTool\n");
}

TEST_F(BrevokRun, NoDocumentsFolderStillHandsOver) {
    fs::remove_all(home / "Documents");
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "4");
    const auto r = run(kEditorCall);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_NE(r.err.find("Failed to create data directory"), std::string::npos);
    EXPECT_EQ(received(), kEditorCall);
    EXPECT_FALSE(fs::exists(home / "Documents")) << "the Documents folder is never created";
}

TEST_F(BrevokRun, DisabledOrForeignParentCallsAreHandedOver) {
    fs::create_directories(data);
    write_text(data / "settings.xml", "<BrevokSetting><Enabled>0</Enabled></BrevokSetting>");
    EXPECT_EQ(run(kEditorCall).exit_code, 0);
    EXPECT_EQ(received(), kEditorCall);

    fs::remove(record);
    fs::remove(data / "settings.xml");
    fs::copy_file(testsupport::bin_dir() / "Unity.exe", root / "unity.exe");
    EXPECT_EQ(run(kEditorCall, root / "unity.exe").exit_code, 0);
    EXPECT_EQ(received(), kEditorCall);
}

TEST_F(BrevokRun, HostileCommandLinesAreHandedOver) {
    const std::vector<std::vector<std::string>> calls = {
        {std::string(100000, 'a')}, // near the system's limit for one argument
        {"-i"},
        {"-o", "-i", "-f"},
        {"-f", "PVRTC1_4", "-i", std::string(5000, '/') + ".png", "-o", "x.pvr"},
    };
    for (const auto& call : calls) {
        fs::remove(record);
        EXPECT_EQ(run(call).exit_code, 0);
        const auto got = received();
        ASSERT_TRUE(got.has_value()) << "the outside tool did not run";
        EXPECT_TRUE(*got == call) << "arguments changed on the way";
    }
}

// A colourful test picture; with alpha, a soft disc on a transparent background.
imageio::Image picture(uint32_t w, uint32_t h, bool alpha) {
    imageio::Image image(w, h, alpha);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = image.at(x, y);
            p[0] = uint8_t(255 * x / std::max(w - 1, 1u));
            p[1] = uint8_t(255 * y / std::max(h - 1, 1u));
            p[2] = uint8_t((x * 7 + y * 3) % 256 / 2 + 64);
            const double dx = (x + 0.5) / w - 0.5, dy = (y + 0.5) / h - 0.5;
            const double r = std::sqrt(dx * dx + dy * dy);
            p[3] = alpha ? uint8_t(std::clamp((0.45 - r) * 40 * 255, 0.0, 255.0)) : 255;
        }
    return image;
}

class BrevokConvert : public BrevokRun {
protected:
    BrevokConvert() = default;
    explicit BrevokConvert(const fs::path& base) : BrevokRun(base) {}

    fs::path project = root / "Project";
    fs::path input = project / "Temp" / "in.png";
    fs::path output = project / "Temp" / "out.pvr";

    void SetUp() override {
        BrevokRun::SetUp();
        fs::create_directories(project / "Temp");
    }
    void source(uint32_t w, uint32_t h, bool alpha) { ASSERT_TRUE(imageio::save_png(input, picture(w, h, alpha))); }
    // Only a fresh source in the project's folder, whatever an earlier run left there.
    void fresh_source(uint32_t w, uint32_t h, bool alpha) {
        fs::remove_all(project / "Temp");
        fs::create_directories(project / "Temp");
        source(w, h, alpha);
    }
    std::vector<std::string> call(const std::string& format = "PVRTC1_4") {
        return {"-f", format, "-q", "pvrtcbest", "-i", input.string(), "-o", output.string()};
    }
    bool handed_over() { return fs::exists(record); }
};

TEST_F(BrevokConvert, EligiblePngIsConvertedWithoutTheOutsideTool) {
    source(100, 60, true);
    enable_log();
    const auto r = run(call());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(handed_over());
    EXPECT_NE(r.out.find("Convert [" + input.string() + "] with Lustravene to [" + output.string() +
                         "]; Filter=[3] Edge=[0] Sel=[0]\n"),
              std::string::npos)
        << r.out;
    const auto texture = imageio::load(output);
    ASSERT_TRUE(texture.has_value());
    EXPECT_EQ(texture->width, 128u) << "padded to the PVRTC grid";
    EXPECT_EQ(texture->height, 64u);
    const auto q = imageio::compare(picture(100, 60, true), *texture);
    ASSERT_TRUE(q.has_value());
    EXPECT_GT(q->weighted_rgb, 30);
    EXPECT_GT(q->alpha, 30);
    EXPECT_EQ(log(), "MainProcedure; params = -f PVRTC1_4 -q pvrtcbest -i " + input.string() + " -o " +
                         output.string() + "\nImage size: 100 x 60, Limit image size: 1024\nConvert [" +
                         input.string() + "] with Lustravene to [" + output.string() +
                         "]; Filter=[3] Edge=[0] Sel=[0]\n");
    EXPECT_EQ(count_entries(project / "Temp"), 2) << "only the source and the texture";
}

// A PNG that holds only its header and the start of a broken data stream: its size can be read, its pixels
// cannot.
std::string png_header_only(uint32_t w, uint32_t h) {
    auto chunk = [](const std::string& type, const std::string& data) {
        auto be32 = [](uint32_t v) {
            return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        };
        const std::string body = type + data;
        const auto crc =
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
    };
    std::string ihdr;
    for (uint32_t v : {w, h})
        ihdr += std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    ihdr += std::string("\x08\x06\x00\x00\x00", 5); // 8-bit RGBA, not interlaced
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "broken");
}

TEST_F(BrevokConvert, SizeLimit) {
    struct Case {
        const char* setting; // LimitImageSize element, or null for none
        uint32_t w, h;
        bool converted;
        const char* logged_limit;
        bool header_only = false; // no pixel data: only a decision on the header can apply the size rule
    } cases[] = {
        {nullptr, 1024, 8, true, "1024"},
        {nullptr, 1025, 1, false, "1024"},
        {"<LimitImageSize>0</LimitImageSize>", 4096, 8, true, "4096"},
        {"<LimitImageSize>0</LimitImageSize>", 4097, 1, false, "4096"},
        {"<LimitImageSize>-1</LimitImageSize>", 2048, 8, true, "-1"},
        {"<LimitImageSize>16</LimitImageSize>", 16, 16, true, "16"},
        {"<LimitImageSize>16</LimitImageSize>", 16, 17, false, "16"},
        {"<LimitImageSize>abc</LimitImageSize>", 1025, 1, false, "1024"},
        // Whatever the setting, a side above the texture library's 4096 is handed over on the header alone.
        {"<LimitImageSize>-1</LimitImageSize>", 4096, 4, true, "-1"},
        {"<LimitImageSize>-1</LimitImageSize>", 4097, 1, false, "-1"},
        {"<LimitImageSize>-1</LimitImageSize>", 1, 4097, false, "-1"},
        {"<LimitImageSize>8000</LimitImageSize>", 4097, 4, false, "8000"},
        {"<LimitImageSize>-1</LimitImageSize>", 12800, 12800, false, "-1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.setting ? c.setting : "default") << " " << c.w << "x" << c.h);
        settings(c.setting ? c.setting : "");
        if (c.header_only)
            write_text(input, png_header_only(c.w, c.h));
        else
            source(c.w, c.h, true);
        enable_log();
        fs::remove(record);
        fs::remove(output);
        const auto r = run(call());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(handed_over(), !c.converted);
        EXPECT_EQ(fs::exists(output), c.converted);
        EXPECT_EQ(r.out.find("Convert [") != std::string::npos, c.converted) << "the encoder ran: " << r.out;
        const std::string logged = log();
        EXPECT_NE(logged.find("Image size: " + std::to_string(c.w) + " x " + std::to_string(c.h) +
                              ", Limit image size: " + c.logged_limit + "\n"),
                  std::string::npos)
            << logged;
        EXPECT_EQ(logged.find("Size limit exceeded\n") != std::string::npos, !c.converted) << logged;
    }
}

TEST_F(BrevokConvert, IneligibleCallsAreHandedOverWithTheToolsExitCode) {
    struct Case {
        const char* what;
        std::string settings;
        bool alpha;
        std::vector<std::string> args; // empty: the editor's call
        const char* logged;            // a line the log must hold, or null
    } cases[] = {
        {"no alpha while only 32-bit images are converted", "", false, {}, "Skipped: no alpha channel\n"},
        {"quality level switched off", "<pvrtcbest>0</pvrtcbest>", true, {}, nullptr},
        {"converter switched off", "<Enabled>0</Enabled>", true, {}, nullptr},
        {"2 bpp format", "", true, {"-f", "PVRTC1_2", "-i", input.string(), "-o", output.string()}, nullptr},
        {"another output format", "", true, {"-f", "PVRTC1_4", "-i", input.string(), "-o", "out.ktx"}, nullptr},
    };
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "6");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings(c.settings);
        source(64, 64, c.alpha);
        enable_log();
        fs::remove(record);
        const auto args = c.args.empty() ? call() : c.args;
        EXPECT_EQ(run(args).exit_code, 6);
        EXPECT_EQ(received(), args);
        EXPECT_FALSE(fs::exists(output));
        if (c.logged) {
            EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        }
        EXPECT_NE(log().find("Redirecting to original PVRTexTool\n"), std::string::npos);
    }
}

TEST_F(BrevokConvert, OnlyUnityItselfIsServed) {
    source(64, 64, true);
    fs::copy_file(testsupport::bin_dir() / "Unity.exe", root / "unity.exe");
    EXPECT_EQ(run(call(), root / "unity.exe").exit_code, 0);
    EXPECT_TRUE(handed_over()) << "a parent named unity.exe is not the editor";
    fs::remove(record);
    EXPECT_EQ(run(call()).exit_code, 0);
    EXPECT_FALSE(handed_over()) << "the same call from Unity.exe is converted";
}

TEST_F(BrevokConvert, UndecodableInputIsHandedOver) {
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "9");
    const std::string inputs[] = {"not a png at all", std::string("\x89PNG\r\n\x1a\n", 8) + "cut"};
    for (const auto& bytes : inputs) {
        write_text(input, bytes);
        fs::remove(record);
        EXPECT_EQ(run(call()).exit_code, 9);
        EXPECT_TRUE(handed_over());
    }
    fs::remove(input);
    fs::remove(record);
    EXPECT_EQ(run(call()).exit_code, 9) << "a missing input";
    EXPECT_TRUE(handed_over());
}

TEST_F(BrevokConvert, FailedConversionLeavesTheOutputUntouched) {
    // No size limit, but wider than any texture can be.
    settings("<LimitImageSize>-1</LimitImageSize>");
    source(5000, 1, true);
    write_text(output, "previous texture");
    EXPECT_EQ(run(call()).exit_code, 0);
    EXPECT_TRUE(handed_over());
    EXPECT_EQ(read_text(output), "previous texture");
    EXPECT_EQ(count_entries(project / "Temp"), 2) << "no temporary file is left beside the output";
}

TEST_F(BrevokConvert, FlippedTexturesDecodeUpright) {
    source(64, 32, true);
    auto args = call();
    args.insert(args.begin(), {"-flip", "y"});
    ASSERT_EQ(run(args).exit_code, 0);
    ASSERT_FALSE(handed_over());
    const auto texture = imageio::load(output);
    ASSERT_TRUE(texture.has_value());
    const auto q = imageio::compare(picture(64, 32, true), *texture);
    ASSERT_TRUE(q.has_value());
    EXPECT_GT(q->weighted_rgb, 30);
    // The file records the flip: its level data differs from an unflipped conversion of the same source.
    const auto flipped_bytes = testsupport::read_file(output);
    ASSERT_EQ(run(call()).exit_code, 0);
    EXPECT_NE(testsupport::read_file(output), flipped_bytes);
}

TEST_F(BrevokConvert, RgbFormatGivesAnOpaqueTexture) {
    source(64, 64, true);
    ASSERT_EQ(run(call("PVRTC1_4_RGB")).exit_code, 0);
    ASSERT_FALSE(handed_over());
    const auto texture = imageio::load(output);
    ASSERT_TRUE(texture.has_value());
    for (size_t i = 3; i < texture->rgba.size(); i += 4)
        ASSERT_EQ(texture->rgba[i], 255);
}

TEST_F(BrevokConvert, FilterSettingsAreClampedAndShown) {
    settings("<LustraveneFilter>9</LustraveneFilter><LustraveneEdge>3</LustraveneEdge>"
             "<LustraveneSel>-7</LustraveneSel>");
    source(32, 32, true);
    const auto r = run(call());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Filter=[5] Edge=[2] Sel=[0]"), std::string::npos) << r.out;

    auto quiet = call();
    quiet.insert(quiet.begin(), "-shh");
    enable_log();
    const auto q = run(quiet);
    EXPECT_EQ(q.exit_code, 0);
    EXPECT_EQ(q.out.find("Convert ["), std::string::npos) << "no console line with -shh";
    EXPECT_NE(log().find("Filter=[5] Edge=[2] Sel=[0]"), std::string::npos) << "the log still has it";
}

TEST_F(BrevokConvert, DebugColours) {
    // Converted by us: blue, fully opaque.
    settings("<UseDebugConvert>1</UseDebugConvert>");
    source(32, 32, true);
    ASSERT_EQ(run(call()).exit_code, 0);
    ASSERT_FALSE(handed_over());
    const auto blue = imageio::load(output);
    ASSERT_TRUE(blue.has_value());
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            const uint8_t* p = blue->at(x, y);
            ASSERT_TRUE(p[0] < 16 && p[1] < 16 && p[2] > 240 && p[3] == 255) << x << "," << y;
        }

    // Handed over: the source becomes green (alpha 255) before the outside tool reads it.
    settings("<DebugConvertOnRedirect>1</DebugConvertOnRedirect><LimitImageSize>16</LimitImageSize>");
    source(32, 32, true);
    testsupport::ScopedEnv copy("FAKE_TOOL_COPY_INPUT", (root / "seen.png").string());
    ASSERT_EQ(run(call()).exit_code, 0);
    ASSERT_TRUE(handed_over());
    const auto seen = imageio::load(root / "seen.png");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->width, 32u);
    for (size_t i = 0; i < seen->rgba.size(); i += 4)
        ASSERT_TRUE(seen->rgba[i] == 0 && seen->rgba[i + 1] == 255 && seen->rgba[i + 2] == 0 &&
                    seen->rgba[i + 3] == 255);
}

TEST_F(BrevokConvert, RepaintLeavesOtherSourcesAlone) {
    settings("<DebugConvertOnRedirect>1</DebugConvertOnRedirect>");
    // Not decodable: the hand-over must not touch it.
    write_text(input, "garbage that is not an image");
    EXPECT_EQ(run(call()).exit_code, 0);
    EXPECT_EQ(read_text(input), "garbage that is not an image");
    // Without DebugConvertOnRedirect a declined source is never rewritten.
    settings("<LimitImageSize>16</LimitImageSize>");
    source(32, 32, true);
    const auto before = testsupport::read_file(input);
    EXPECT_EQ(run(call()).exit_code, 0);
    EXPECT_TRUE(handed_over());
    EXPECT_EQ(testsupport::read_file(input), before);
}

TEST_F(BrevokConvert, TwoConversionsAtOnceBothSucceed) {
    const fs::path second_in = project / "Temp" / "second.png";
    const fs::path second_out = project / "Temp" / "second.pvr";
    source(256, 256, true);
    ASSERT_TRUE(imageio::save_png(second_in, picture(128, 256, true)));
    const std::vector<std::string> second = {"-f", "PVRTC1_4", "-i", second_in.string(), "-o", second_out.string()};
    testsupport::RunResult other;
    std::thread thread([&] { other = run(second); });
    const auto first = run(call());
    thread.join();
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(other.exit_code, 0);
    EXPECT_FALSE(handed_over());
    EXPECT_TRUE(imageio::load(output).has_value());
    EXPECT_TRUE(imageio::load(second_out).has_value());
}

// The environment the editor leaves around the process: special files, signal dispositions, the console,
// PATH, kills.

void make_fifo(const fs::path& path) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

TEST_F(BrevokConvert, SpecialFilesInTheDataFolderNeverBlock) {
    struct Case {
        const char* what;
        bool settings_fifo;
        bool log_fifo;
        bool eligible;
    } cases[] = {
        {"settings.xml is a FIFO: defaults apply", true, false, true},
        {"log.txt is a FIFO: no log", false, true, true},
        {"both, on a call for the outside tool", true, true, false},
    };
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "6");
    source(64, 64, true);
    testsupport::RunOptions options;
    options.timeout = 20s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        fs::create_directories(data);
        if (c.settings_fifo)
            make_fifo(data / "settings.xml");
        if (c.log_fifo)
            make_fifo(data / "log.txt");
        fs::remove(record);
        fs::remove(output);
        const auto r = run(c.eligible ? call() : call("PVRTC1_2"), {}, options);
        if (r.timed_out) {
            ADD_FAILURE() << "blocked opening a FIFO";
            continue;
        }
        EXPECT_EQ(r.exit_code, c.eligible ? 0 : 6);
        EXPECT_EQ(handed_over(), !c.eligible);
        EXPECT_EQ(fs::exists(output), c.eligible);
        EXPECT_EQ(r.out.find("Convert [") != std::string::npos, c.eligible) << r.out;
    }
}

TEST_F(BrevokRun, ExitCodeComesBackWhenTheEditorIgnoresChildSignals) {
    // An ignored SIGCHLD lets the kernel reap the outside tool before its exit code is read.
    testsupport::ScopedEnv ignored("UNITY_IGNORE_SIGNALS", "CHLD");
    struct Case {
        const char* exit;
        const char* signal;
        int expected;
    } cases[] = {
        {"0", nullptr, 0},
        {"3", nullptr, 3},
        {nullptr, "9", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT",
                                         c.exit ? std::optional<std::string>(c.exit) : std::nullopt);
        testsupport::ScopedEnv killed("FAKE_TOOL_SIGNAL",
                                      c.signal ? std::optional<std::string>(c.signal) : std::nullopt);
        fs::remove(record);
        EXPECT_EQ(run(kEditorCall).exit_code, c.expected);
        EXPECT_EQ(received(), kEditorCall);
    }
}

TEST_F(BrevokRun, OutsideToolStartsWithDefaultSignals) {
    const fs::path seen = root / "signals";
    testsupport::ScopedEnv report("FAKE_TOOL_SIGNALS", seen.string());
    for (const char* inherited : {"", "CHLD,PIPE,XFSZ"}) {
        SCOPED_TRACE(std::string("ignored by the editor: ") + inherited);
        testsupport::ScopedEnv ignored("UNITY_IGNORE_SIGNALS", inherited);
        fs::remove(seen);
        EXPECT_EQ(run(kEditorCall).exit_code, 0);
        EXPECT_EQ(read_text(seen), "SIGPIPE default\nSIGCHLD default\nSIGXFSZ default\n");
    }
}

TEST_F(BrevokRun, StartedThroughPathTheToolBesideBrevokRuns) {
    const fs::path cwd = root / "Project";
    const fs::path planted_ran = root / "planted-ran";
    fs::create_directories(cwd);
    testsupport::ScopedEnv path("PATH", tools.string());
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "5");
    testsupport::RunOptions options;
    options.cwd = cwd;
    std::vector<std::string> args{"PVRTexTool.exe"}; // a bare name, found through PATH
    args.insert(args.end(), kEditorCall.begin(), kEditorCall.end());
    for (bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "a PVRTexTool_org.exe in the current folder" : "none in the current folder");
        if (planted) {
            write_text(cwd / "PVRTexTool_org.exe",
                       "#!/bin/sh\necho ran > '" + planted_ran.string() + "'\nexit 42\n");
            fs::permissions(cwd / "PVRTexTool_org.exe", fs::perms::owner_all);
        }
        fs::remove(record);
        const auto r = testsupport::run_program(testsupport::bin_dir() / "Unity.exe", args, options);
        EXPECT_EQ(r.exit_code, 5);
        EXPECT_EQ(received(), kEditorCall);
        EXPECT_FALSE(fs::exists(planted_ran)) << "a program from the current folder ran";
    }
}

// Hand-overs at the edges of what the kept outside tool is and what the process may use, from a tools
// folder whose path holds a space and non-ASCII letters.
class BrevokHandOver : public BrevokRun {
protected:
    BrevokHandOver() { tools = root / "Unity Hub \xc3\xa4" / "Editor" / "Data" / "Tools"; }
    fs::path kept() const { return tools / "PVRTexTool_org.exe"; }
};

// The stand-in outside tool as a shell script: it records its arguments as the built one does and exits
// with $FAKE_TOOL_EXIT.
std::string recording_script() {
    return "#!/bin/sh\n"
           "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$FAKE_TOOL_RECORD\"\n"
           "exit ${FAKE_TOOL_EXIT:-0}\n";
}

// Brevok looks for its marker in the kept tool only as far as a copy of Brevok could carry it. A kept tool
// of 4 GiB, nearly all of it a hole, whose only marker lies at its end is run like any other tool: a
// search to the end would take seconds on every call, and refuse it.
TEST_F(BrevokHandOver, HugeKeptToolIsSearchedOnlyAsFarAsBrevokReaches) {
    constexpr off_t kSize = off_t{4} << 30;
    write_text(kept(), recording_script());
    fs::permissions(kept(), fs::perms(0755));
    {
        const int fd = ::open(kept().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string tail = std::string("\n# ") + brevok::kInstalledMarker + "\n";
        const off_t at = kSize - static_cast<off_t>(tail.size());
        const bool written = ::pwrite(fd, tail.data(), tail.size(), at) == static_cast<ssize_t>(tail.size());
        struct stat st {};
        const bool sparse = ::fstat(fd, &st) == 0 && st.st_size == kSize && st.st_blocks < 2048;
        ::close(fd);
        if (!written || !sparse)
            GTEST_SKIP() << "the temporary folder's file system keeps no 4 GiB file with a hole";
    }
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "6");
    testsupport::RunOptions options;
    options.timeout = 120s;
    const auto r = run(kEditorCall, {}, options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 6) << r.err;
    EXPECT_EQ(received(), kEditorCall);
    EXPECT_EQ(r.err, "");
}

// An address space of 8 MiB leaves Brevok no room for large buffers: whatever fails on the way, the call
// still reaches the outside tool, and its exit code comes back.
TEST_F(BrevokHandOver, SmallAddressSpaceStillReachesTheOutsideTool) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's runtime reserves far more address space than the limit";
#else
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "6");
    std::vector<std::string> all{(tools / "PVRTexTool.exe").string()};
    all.insert(all.end(), kEditorCall.begin(), kEditorCall.end());
    const auto [program, argv] =
        testsupport::with_address_space_limit(8 << 20, {testsupport::bin_dir() / "Unity.exe", all});
    enable_log();
    const auto r = testsupport::run_program(program, argv);
    if (r.exit_code == 127 && r.err.find("error while loading shared libraries") != std::string::npos)
        GTEST_SKIP() << "here the libraries alone take more than the limit: " << r.err;
    EXPECT_EQ(r.exit_code, 6) << "134 is an abort: " << r.err;
    EXPECT_EQ(received(), kEditorCall);
#endif
}

// Just above the address space that the loader needs, memory is too short even to raise the first exception,
// and the runtime ends in std::terminate. At every limit where Brevok starts at all the call still goes to
// the outside tool, or is answered with -1 when there is none to take it; never does a signal end it. Swept
// page by page from where Brevok starts, where its start-up runs short, and more coarsely above; started by
// path as the editor does, and by a bare name from a folder with a planted tool in it.
TEST_F(BrevokHandOver, NoAddressSpaceLimitEndsTheCallBySignal) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
    GTEST_SKIP() << "the sanitizers' and the unoptimised build's images need other address spaces";
#else
    enum class Outcome { not_started, handed_over, refused, other };
    struct Case {
        const char* what;
        bool bare_name;      // started through PATH, from a folder with a planted PVRTexTool_org.exe
        bool kept_is_brevok; // PVRTexTool_org.exe is a copy of Brevok: nothing can take the call
    } const cases[] = {
        {"started by path", false, false},
        {"started by a bare name", true, false},
        {"kept tool is Brevok", false, true},
    };
    const fs::path cwd = root / "Project";
    const fs::path planted_ran = root / "planted-ran";
    fs::create_directories(cwd);
    write_text(cwd / "PVRTexTool_org.exe", "#!/bin/sh\necho ran > '" + planted_ran.string() + "'\nexit 42\n");
    fs::permissions(cwd / "PVRTexTool_org.exe", fs::perms::owner_all);
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "6");
    testsupport::ScopedEnv path("PATH", tools.string());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kept_is_brevok)
            fs::copy_file(testsupport::bin_dir() / "brevok", kept(), fs::copy_options::overwrite_existing);
        std::vector<std::string> all{c.bare_name ? "PVRTexTool.exe" : (tools / "PVRTexTool.exe").string()};
        all.insert(all.end(), kEditorCall.begin(), kEditorCall.end());
        testsupport::RunOptions options;
        options.cwd = cwd;
        // Only a guard: a Brevok that started itself would hand the call on without end.
        options.timeout = 60s;
        std::string seen; // what the last run printed to its standard error, for the failure messages
        const auto outcome = [&](std::uintmax_t kib) {
            fs::remove(record);
            const auto [program, argv] =
                testsupport::with_address_space_limit(kib << 10, {testsupport::bin_dir() / "Unity.exe", all});
            const auto r = testsupport::run_program(program, argv, options);
            seen = r.err;
            const bool ran = fs::exists(record);
            if (r.timed_out)
                return Outcome::other;
            if (r.exit_code == 127 && !ran &&
                (r.err.find("error while loading shared libraries") != std::string::npos ||
                 r.err.find("cannot allocate TLS") != std::string::npos))
                return Outcome::not_started;
            if (r.exit_code == 6 && received() == kEditorCall)
                return Outcome::handed_over;
            if (r.exit_code == 255 && !ran)
                return Outcome::refused;
            seen = "exit code " + std::to_string(r.exit_code) + (ran ? ", the tool ran" : "") + ": " + r.err;
            return Outcome::other;
        };

        // The lowest limit at which Brevok starts, to a page: the loader fails below it.
        std::uintmax_t low = 4 << 10, high = 16 << 10;
        if (outcome(high) == Outcome::not_started)
            GTEST_SKIP() << "here the libraries alone take more than " << high << " KiB: " << seen;
        while (high - low > 4) {
            const std::uintmax_t mid = (low + high) / 2 / 4 * 4;
            if (outcome(mid) == Outcome::not_started)
                low = mid;
            else
                high = mid;
        }

        std::string table; // limit ranges in KiB and what became of the call there
        std::string last;
        std::uintmax_t first_of_last = 0, previous = 0;
        int handed_over = 0;
        // Consecutive limits with the same outcome are noted as one range.
        const auto note = [&](std::uintmax_t kib, const std::string& what) {
            if (what != last) {
                if (!last.empty())
                    table +=
                        std::to_string(first_of_last) + "-" + std::to_string(previous) + ": " + last + "; ";
                last = what;
                first_of_last = kib;
            }
            previous = kib;
        };
        for (std::uintmax_t kib = high - 16; kib <= std::max<std::uintmax_t>(12 << 10, high + (2 << 10));
             kib += kib < high + 256 ? 4 : 128) {
            switch (outcome(kib)) {
            case Outcome::not_started:
                note(kib, "not started");
                break;
            case Outcome::handed_over:
                note(kib, "handed over");
                ++handed_over;
                EXPECT_FALSE(c.kept_is_brevok) << kib << " KiB: Brevok was started as the outside tool";
                break;
            case Outcome::refused:
                note(kib, "-1");
                // The outside tool is smaller than Brevok: where Brevok started, it starts too.
                EXPECT_TRUE(c.kept_is_brevok) << kib << " KiB: the call did not reach the outside tool";
                break;
            case Outcome::other:
                note(kib, seen.substr(0, seen.find('\n')));
                ADD_FAILURE() << kib << " KiB: " << seen;
                break;
            }
        }
        note(0, "");
        table.resize(table.size() - 2);
        std::printf("[ limits    ] %s: Brevok starts at %ju KiB; %s\n", c.what, high, table.c_str());
        if (!c.kept_is_brevok) {
            EXPECT_GT(handed_over, 0) << table;
        }
        EXPECT_FALSE(fs::exists(planted_ran)) << "a program from the current folder ran";
    }
#endif
}

TEST_F(BrevokConvert, ClosedOrBrokenConsoleDoesNotLoseTheConversion) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    for (const auto out : {Output::broken_pipe, Output::closed}) {
        SCOPED_TRACE(out == Output::broken_pipe ? "broken pipe" : "closed");
        fresh_source(64, 64, true);
        enable_log();
        testsupport::RunOptions options;
        options.out = out;
        const auto r = run(call(), {}, options);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_FALSE(handed_over());
        EXPECT_TRUE(imageio::load(output).has_value());
        EXPECT_EQ(count_entries(project / "Temp"), 2) << "only the source and the texture";
        EXPECT_NE(log().find("Convert ["), std::string::npos) << "the log keeps its line";
        // A file opened while descriptor 1 is free would take its number and receive the console line.
        for (const auto& lock : fs::directory_iterator(runtime))
            EXPECT_EQ(read_text(lock.path()).find("Convert ["), std::string::npos) << lock.path();
    }
}

TEST_F(BrevokConvert, KilledConversionLeavesNoFileBehind) {
    struct Case {
        const char* what;
        bool earlier;     // a texture is there already
        const char* link; // the output is a link to this file (in textures/), or null
    } cases[] = {
        {"no earlier texture", false, nullptr},
        {"over an earlier texture", true, nullptr},
        {"through a link to an earlier texture", true, "kept.pvr"},
        {"through a dangling link", false, "made.pvr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_source(256, 256, true);
        const fs::path textures = project / "Temp" / "textures";
        const fs::path texture = c.link ? textures / c.link : output;
        if (c.link) {
            fs::create_directory(textures);
            fs::create_symlink(fs::path("textures") / c.link, output);
        }
        if (c.earlier)
            write_text(texture, "previous texture");
        // A console that is never read stops Brevok at its console line, after the output was opened and
        // before the texture is written: it is killed there.
        testsupport::RunOptions options;
        options.out = Output::full_pipe;
        options.timeout = 60s;
        bool killed = false;
        options.while_running = [&](int launcher) {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline) {
                const auto brevok = testsupport::child_process(launcher);
                // "pipe_write", or "anon_pipe_write" on newer kernels.
                if (brevok && testsupport::wait_channel(*brevok).ends_with("pipe_write")) {
                    killed = kill(*brevok, SIGKILL) == 0;
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
        };
        const auto r = run(call(), {}, options);
        ASSERT_TRUE(killed) << "Brevok never stopped at its console line";
        EXPECT_EQ(r.exit_code, 128 + SIGKILL);
        // The source, the output (or its link) and, through a link, the textures folder.
        const int entries = c.link ? 3 : c.earlier ? 2 : 1;
        EXPECT_EQ(count_entries(project / "Temp"), entries) << "a file was left beside the output";
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(output));
            EXPECT_EQ(count_entries(textures), c.earlier ? 1 : 0) << "a file was left beside the texture";
        }
        if (c.earlier) {
            EXPECT_EQ(read_text(texture), "previous texture");
        }
    }
}

// Calls on unusual files, in a project whose path holds spaces and non-ASCII letters. The tree lies where an
// unprivileged account can reach it, for the cases that only a refused permission shows.
class BrevokOddFiles : public BrevokConvert {
protected:
    BrevokOddFiles() : BrevokConvert(testsupport::reachable_temp_base()) {
        project = root / "Unity Projects" / "T\xc3\xabxture \xe3\x83\x97\xe3\x83\xad";
        input = project / "Temp" / "in put.png";
        output = project / "Temp" / "out put.pvr";
    }

    fs::path temp() const { return project / "Temp"; }
    std::vector<std::string> ineligible_call() { return call("PVRTC1_2"); }

    // A special file in the way must never hold a call up.
    static testsupport::RunOptions prompt() {
        testsupport::RunOptions options;
        options.timeout = 20s;
        return options;
    }

    // Runs the editor's call as the unprivileged account with `mask` as its umask, its files limited to
    // `file_size_limit` bytes when given; the tree is its own (`arrange` then takes back what is not).
    testsupport::RunResult run_unprivileged(const std::vector<std::string>& args, mode_t mask,
                                            std::optional<std::uintmax_t> file_size_limit = std::nullopt,
                                            const std::function<void()>& arrange = {}) {
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        testsupport::give_to_unprivileged(root.path());
        if (arrange)
            arrange();
        testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "runtime").string());
        std::vector<std::string> all{(tools / "PVRTexTool.exe").string()};
        all.insert(all.end(), args.begin(), args.end());
        auto command = testsupport::unprivileged_command(testsupport::bin_dir() / "Unity.exe", all);
        if (file_size_limit)
            command = testsupport::with_file_size_limit(*file_size_limit, command);
        const auto& [program, argv] = command;
        const testsupport::ScopedUmask umask(mask);
        return testsupport::run_program(program, argv, prompt());
    }
};

// Held by the test while a call runs, as another conversion holds it while it decodes.
class BusyDecoding {
public:
    BusyDecoding() { EXPECT_TRUE(mutex_.lock()); }
    ~BusyDecoding() { mutex_.unlock(); }

private:
    os::NamedMutex mutex_{L"BrevokInitializeMutex"};
};

// An input that is no regular file (a FIFO nobody writes would block the open for ever) is handed over at
// once, also while another conversion holds the decoding lock, and never opened by the source repaint.
TEST_F(BrevokOddFiles, SpecialInputsAreHandedOverAtOnce) {
    struct Case {
        const char* what;
        bool through_link;
        bool eligible;
        const char* settings;
    } cases[] = {
        {"a FIFO", false, true, ""},
        {"a link to a FIFO", true, true, ""},
        {"a FIFO, with the repaint on", false, true, "<DebugConvertOnRedirect>1</DebugConvertOnRedirect>"},
        {"a FIFO in the repaint of a declined call", false, false,
         "<DebugConvertOnRedirect>1</DebugConvertOnRedirect>"},
    };
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "6");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(temp());
        fs::create_directories(temp());
        const fs::path fifo = temp() / "pipe \xc3\xa4.png";
        make_fifo(fifo);
        if (c.through_link)
            fs::create_symlink(fifo, input);
        else
            fs::rename(fifo, input);
        settings(c.settings);
        enable_log();
        fs::remove(record);
        const auto args = c.eligible ? call() : ineligible_call();
        testsupport::RunResult r;
        if (c.eligible) {
            const BusyDecoding busy;
            r = run(args, {}, prompt());
        } else {
            r = run(args, {}, prompt());
        }
        ASSERT_FALSE(r.timed_out) << "blocked";
        EXPECT_EQ(r.exit_code, 6);
        EXPECT_EQ(received(), args);
        EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
        EXPECT_TRUE(fs::is_fifo(c.through_link ? fifo : input));
        EXPECT_NE(log().find("Redirecting to original PVRTexTool\n"), std::string::npos) << log();
    }
}

// An output that exists and is no regular file is left to the outside tool at once, after the image's size is
// logged: a FIFO nobody reads would hold the call for ever, a device would swallow the texture.
TEST_F(BrevokOddFiles, SpecialOutputsAreLeftToTheOutsideTool) {
    struct Case {
        const char* what;
        bool fifo; // else a link to a device
    } cases[] = {
        {"a FIFO nobody reads", true},
        {"a link to a device", false},
    };
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "6");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_source(64, 64, true);
        if (c.fifo)
            make_fifo(output);
        else
            fs::create_symlink("/dev/null", output);
        fs::remove(record);
        fs::remove(data / "log.txt");
        enable_log();
        testsupport::RunResult r;
        {
            const BusyDecoding busy;
            r = run(call(), {}, prompt());
        }
        ASSERT_FALSE(r.timed_out) << "blocked";
        EXPECT_EQ(r.exit_code, 6);
        EXPECT_EQ(received(), call());
        EXPECT_EQ(r.out.find("Convert ["), std::string::npos) << "the encoder ran: " << r.out;
        EXPECT_EQ(log(), "MainProcedure; params = -f PVRTC1_4 -q pvrtcbest -i " + input.string() + " -o " +
                             output.string() +
                             "\nImage size: 64 x 64, Limit image size: 1024\n"
                             "Redirecting to original PVRTexTool\n");
        EXPECT_TRUE(c.fifo ? fs::is_fifo(output) : fs::is_symlink(output));
        EXPECT_EQ(count_entries(temp()), 2);
    }
}

// A settings file that is there but that Brevok may not read leaves the user's choices unknown: the outside
// tool takes the call where the defaults would have converted it, nothing is painted, and the log says why.
TEST_F(BrevokOddFiles, UnreadableSettingsHandTheCallOver) {
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "6");
    fresh_source(64, 64, true);
    const std::string source_bytes = read_text(input);
    settings("<DebugConvertOnRedirect>1</DebugConvertOnRedirect><pvrtcbest>0</pvrtcbest>");
    enable_log();
    fs::remove(record);
    const auto r = run_unprivileged(call(), 022, std::nullopt,
                                    [&] { fs::permissions(data / "settings.xml", fs::perms::none); });
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(received(), call());
    EXPECT_FALSE(fs::exists(output));
    EXPECT_EQ(read_text(input), source_bytes) << "the source was painted";
    EXPECT_EQ(log(), "MainProcedure; params = -f PVRTC1_4 -q pvrtcbest -i " + input.string() + " -o " +
                         output.string() +
                         "\nsettings.xml could not be read\nRedirecting to original PVRTexTool\n");
}

// Outputs that an ordinary open for writing reaches are converted, by an unprivileged user: an existing
// texture in a folder the user cannot write (written in place), a new or replaced texture under a umask
// without owner write (with the mode an ordinary create gives, or the old one's), and the file a link names
// (made when the link dangles; the link stays).
TEST_F(BrevokOddFiles, ConversionsThatAnOrdinaryOpenWouldMake) {
    enum class Setup { texture, none, dangling_link, link_to_texture };
    struct Case {
        const char* what;
        Setup setup;
        mode_t umask;
        bool read_only_folder;
        mode_t mode; // of the written texture
    } cases[] = {
        {"a writable texture in a folder the user cannot write", Setup::texture, 022, true, 0640},
        {"a new texture under umask 0222", Setup::none, 0222, false, 0444},
        {"a texture replaced under umask 0277", Setup::texture, 0277, false, 0640},
        {"a dangling link", Setup::dangling_link, 022, false, 0644},
        {"a link to a texture", Setup::link_to_texture, 022, false, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_source(64, 64, true);
        fs::create_directory(temp() / "textures");
        const bool link = c.setup == Setup::dangling_link || c.setup == Setup::link_to_texture;
        const fs::path texture = link ? temp() / "textures" / "t\xc3\xa9xture.pvr" : output;
        if (link)
            fs::create_symlink(fs::path("textures") / texture.filename(), output);
        if (c.setup == Setup::texture || c.setup == Setup::link_to_texture) {
            write_text(texture, "previous texture");
            fs::permissions(texture, fs::perms(0640));
        }
        const int entries = count_entries(temp());
        if (c.read_only_folder)
            fs::permissions(temp(), fs::perms(0555));
        fs::remove(record);
        const auto r = run_unprivileged(call(), c.umask);
        fs::permissions(temp(), fs::perms(0755));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_FALSE(handed_over());
        EXPECT_TRUE(imageio::load(texture).has_value());
        EXPECT_EQ(fs::status(texture).permissions(), fs::perms(c.mode));
        EXPECT_EQ(fs::is_symlink(output), link) << "the link stays a link";
        EXPECT_EQ(count_entries(temp()), entries + (c.setup == Setup::none ? 1 : 0)) << "a stray file";
        EXPECT_EQ(count_entries(temp() / "textures"), link ? 1 : 0) << "a stray file";
    }
}

// Bytes of an earlier texture, larger than the limits and pages below.
std::string earlier_texture_of(std::size_t size) {
    std::string bytes;
    while (bytes.size() < size)
        bytes += "previous texture " + std::to_string(bytes.size()) + "\n";
    return bytes.substr(0, size);
}

// A write past the file-size limit (`ulimit -f 2`) is a failed write: the texture is declined, whichever
// road it takes, and the call goes to the outside tool, whose exit code comes back; an earlier texture, and
// the source that the debug repaint rewrites in place, keep every byte. (The green repaint packs into less
// than 2 KiB, so its case has a lower limit.)
TEST_F(BrevokOddFiles, FileSizeLimitHandsTheCallOver) {
    enum class Earlier { none, texture, texture_in_read_only_folder, repainted_source };
    struct Case {
        const char* what;
        Earlier earlier;
        std::uintmax_t limit;
    } cases[] = {
        {"a new texture", Earlier::none, 2048},
        {"over an earlier texture", Earlier::texture, 2048},
        {"an earlier texture in a folder the user cannot write", Earlier::texture_in_read_only_folder, 2048},
        {"the repaint of the source in a folder the user cannot write", Earlier::repainted_source, 512},
    };
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "6");
    const std::string earlier_texture = earlier_texture_of(5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool repaint = c.earlier == Earlier::repainted_source;
        settings(repaint
                     ? "<DebugConvertOnRedirect>1</DebugConvertOnRedirect><LimitImageSize>16</LimitImageSize>"
                     : "");
        fresh_source(256, 256, true);
        if (c.earlier == Earlier::texture || c.earlier == Earlier::texture_in_read_only_folder)
            write_text(output, earlier_texture);
        const auto source_bytes = read_text(input);
        const int entries = count_entries(temp());
        if (c.earlier == Earlier::texture_in_read_only_folder || repaint)
            fs::permissions(temp(), fs::perms(0555));
        fs::remove(record);
        const auto r = run_unprivileged(call(), 022, c.limit);
        fs::permissions(temp(), fs::perms(0755));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 6) << "153 is SIGXFSZ";
        EXPECT_EQ(received(), call());
        if (c.earlier == Earlier::none || repaint) {
            EXPECT_FALSE(fs::exists(output));
        } else {
            EXPECT_EQ(read_text(output), earlier_texture);
        }
        EXPECT_EQ(read_text(input), source_bytes);
        EXPECT_EQ(count_entries(temp()), entries) << "a stray file";
    }
}

// A full disk refuses the texture before the earlier one changes, also where it is written in place: the
// call goes to the outside tool.
TEST_F(BrevokOddFiles, FullDiskHandsTheCallOverAndKeepsTheEarlierTexture) {
    const fs::path disk = root / "Vollé Platte";
    fs::create_directories(disk);
    const testsupport::SmallFileSystem small(disk, 64 * 1024);
    if (!small.mounted())
        GTEST_SKIP() << small.why();
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "6");
    const std::string earlier_texture = earlier_texture_of(3000); // one page of the file system
    const fs::path texture = disk / "out put.pvr";
    for (const bool read_only_folder : {false, true}) {
        SCOPED_TRACE(read_only_folder ? "in place, in a folder the user cannot write" : "replaced");
        fresh_source(256, 256, true);
        fs::permissions(disk, fs::perms(0755));
        fs::remove(disk / "filler");
        write_text(texture, earlier_texture);
        ASSERT_TRUE(small.fill());
        if (read_only_folder)
            fs::permissions(disk, fs::perms(0555));
        auto args = call();
        args.back() = texture.string();
        fs::remove(record);
        const auto r = run_unprivileged(args, 022);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 6);
        EXPECT_EQ(received(), args);
        EXPECT_EQ(read_text(texture), earlier_texture);
        EXPECT_EQ(count_entries(disk), 2) << "the texture and the filler";
    }
}

// An existing output the caller may not write is never replaced: the call goes to the outside tool, where an
// ordinary open for writing would fail too. Root is refused a texture without any write permission bit.
TEST_F(BrevokOddFiles, WriteProtectedOutputsAreHandedOver) {
    struct Case {
        const char* what;
        bool link; // the output is a link to the texture
        bool root_owned;
        mode_t mode; // of the texture
        bool as_root;
    } cases[] = {
        {"a read-only texture", false, false, 0444, false},
        {"a link to a read-only texture", true, false, 0444, false},
        {"another user's texture", false, true, 0644, false},
        {"a read-only texture, run by root", false, false, 0444, true},
    };
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "6");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_source(64, 64, true);
        fs::create_directory(temp() / "textures");
        const fs::path texture = c.link ? temp() / "textures" / "t\xc3\xa9xture.pvr" : output;
        if (c.link)
            fs::create_symlink(fs::path("textures") / texture.filename(), output);
        write_text(texture, "previous texture");
        const int entries = count_entries(temp());
        fs::remove(record);
        testsupport::RunResult r;
        if (c.as_root) {
            fs::permissions(texture, fs::perms(c.mode));
            r = run(call(), {}, prompt());
        } else {
            r = run_unprivileged(call(), 022, std::nullopt, [&] {
                if (c.root_owned) {
                    EXPECT_EQ(lchown(texture.c_str(), 0, 0), 0);
                }
                fs::permissions(texture, fs::perms(c.mode));
            });
        }
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 6);
        EXPECT_EQ(received(), call());
        EXPECT_EQ(read_text(texture), "previous texture");
        EXPECT_EQ(fs::status(texture).permissions(), fs::perms(c.mode));
        EXPECT_EQ(fs::is_symlink(output), c.link);
        EXPECT_EQ(count_entries(temp()), entries) << "a stray file";
        EXPECT_EQ(count_entries(temp() / "textures"), c.link ? 1 : 0) << "a stray file";
    }
}

// A texture that can only be written in place and that another process keeps locked for longer than a
// conversion waits: the call goes to the outside tool, the earlier texture stays, and the log says why.
TEST_F(BrevokOddFiles, OutputLockedByAnotherProcessIsHandedOverAndLogged) {
    testsupport::ScopedEnv exit_code("FAKE_TOOL_EXIT", "6");
    fresh_source(64, 64, true);
    enable_log();
    write_text(output, "previous texture");
    const int holder = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // A folder that takes no new file: the texture can only be written in place, under its lock.
    const auto r =
        run_unprivileged(call(), 022, std::nullopt, [&] { fs::permissions(temp(), fs::perms(0555)); });
    ::close(holder);
    fs::permissions(temp(), fs::perms(0755));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(received(), call());
    EXPECT_EQ(read_text(output), "previous texture");
    const std::string text = log();
    const auto locked = text.find("Output [" + output.string() + "] is locked by another process\n");
    EXPECT_NE(locked, std::string::npos) << text;
    EXPECT_LT(locked, text.find("Redirecting to original PVRTexTool")) << text;
}

// An earlier texture written in place that is huge and sparse, larger than any address space, is written over
// like a small one: what is kept to put it back is only what the new texture overwrites, so the call is
// converted, not handed over.
TEST_F(BrevokOddFiles, HugeEarlierTextureInPlaceIsWrittenOver) {
    const fs::path disk = root / "Ünermesslich";
    fs::create_directories(disk);
    // A file system of its own, where a file may be as large as the kernel allows.
    const testsupport::SmallFileSystem small(disk, 1 << 20);
    if (!small.mounted())
        GTEST_SKIP() << small.why();
    fresh_source(256, 256, true);
    const fs::path texture = disk / "out put.pvr";
    write_text(texture, earlier_texture_of(3000));
    fs::resize_file(texture, std::uintmax_t(1) << 50);
    fs::permissions(disk, fs::perms(0555));
    auto args = call();
    args.back() = texture.string();
    fs::remove(record);
    const auto r = run_unprivileged(args, 022);
    fs::permissions(disk, fs::perms(0755));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(handed_over());
    const auto converted = imageio::load(texture);
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(converted->width, 256u);
    EXPECT_LT(fs::file_size(texture), std::uintmax_t(1) << 20);
    EXPECT_EQ(count_entries(disk), 1);
}

// Two conversions to one texture written in place (its folder takes no new file): the first is stopped
// halfway through writing it (the kill library holds it there), the second starts meanwhile. The second
// waits for the first to end, and the texture is the whole of the second, never pieces of both.
TEST_F(BrevokOddFiles, TwoWritersInPlaceLeaveOneWholeTexture) {
    fresh_source(512, 512, true);
    const fs::path second_input = temp() / "second.png";
    imageio::Image inverted = picture(512, 512, true);
    for (uint32_t y = 0; y < 512; ++y)
        for (uint32_t x = 0; x < 512; ++x)
            for (int c = 0; c < 3; ++c)
                inverted.at(x, y)[c] = uint8_t(255 - inverted.at(x, y)[c]);
    ASSERT_TRUE(imageio::save_png(second_input, inverted));
    std::vector<std::string> second_call = call();
    second_call[5] = second_input.string();
    // Each texture on its own, to compare with.
    const auto alone = run(second_call);
    ASSERT_EQ(alone.exit_code, 0);
    ASSERT_FALSE(handed_over()) << alone.out << alone.err;
    const std::string second_texture = read_text(output);
    ASSERT_EQ(run(call()).exit_code, 0);
    ASSERT_NE(read_text(output), second_texture);
    ASSERT_GT(second_texture.size(), std::size_t(1) << 16) << "the texture is written in several pieces";
    write_text(output, "previous texture");
    fs::remove(record);

    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    testsupport::give_to_unprivileged(root.path());
    fs::permissions(temp(), fs::perms(0555));
    const fs::path gate = root / "gate";
    const fs::path first_log = root / "first steps";
    const fs::path second_log = root / "second steps";
    write_text(gate, "");
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The sanitizer runtime would insist on being loaded before any preloaded library.
    testsupport::ScopedEnv asan_order("ASAN_OPTIONS",
                                      std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    testsupport::ScopedEnv preload("LD_PRELOAD", KILL_SHIM_PATH);
    testsupport::ScopedEnv watched("KILL_SHIM_DIR", fs::canonical(temp()).string());
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "runtime").string());
    const auto convert = [&](const std::vector<std::string>& args, const std::vector<std::string>& env) {
        std::vector<std::string> all{(tools / "PVRTexTool.exe").string()};
        all.insert(all.end(), args.begin(), args.end());
        const auto [program, argv] =
            testsupport::unprivileged_command(testsupport::bin_dir() / "Unity.exe", all);
        std::vector<std::string> with_env = env;
        with_env.push_back(program.string());
        with_env.insert(with_env.end(), argv.begin(), argv.end());
        testsupport::RunOptions options;
        options.timeout = 90s;
        return testsupport::run_program("/usr/bin/env", with_env, options);
    };
    const auto logged = [](const fs::path& log, const std::string& step) {
        return fs::exists(log) && read_text(log).find(step) != std::string::npos;
    };
    const auto wait_for = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return condition();
    };
    testsupport::RunResult first, second;
    std::atomic<bool> first_ended{false}, second_ended{false};
    std::thread first_writer([&] {
        first = convert(call(), {"KILL_SHIM_HOLD=" + gate.string(), "KILL_SHIM_LOG=" + first_log.string()});
        first_ended = true;
    });
    const bool held = wait_for([&] { return first_ended || logged(first_log, "hold "); }) && !first_ended;
    std::thread second_writer([&] {
        if (held)
            second = convert(second_call, {"KILL_SHIM_LOG=" + second_log.string()});
        second_ended = true;
    });
    wait_for([&] { return second_ended || logged(second_log, "flock-busy "); });
    const bool second_waited = logged(second_log, "flock-busy ");
    fs::remove(gate);
    first_writer.join();
    second_writer.join();
    fs::permissions(temp(), fs::perms(0755));
    ASSERT_TRUE(held) << "the first conversion never reached its texture";
    EXPECT_TRUE(second_waited) << "the second conversion wrote while the first was writing";
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_FALSE(handed_over());
    EXPECT_TRUE(read_text(output) == second_texture) << "the texture is not the whole of the second";
    EXPECT_EQ(count_entries(temp()), 3) << "the two sources and the texture";
}

TEST(BrevokImage, CarriesTheInstalledMarker) {
    const auto bytes = testsupport::read_text(testsupport::bin_dir() / "brevok");
    const std::string marker = "BrevokGUID={";
    const size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string found = bytes.substr(at, 49);
    EXPECT_EQ(found.back(), '}');
    for (size_t i = marker.size(); i < 48; ++i) {
        const char c = found[i];
        const bool hex_or_dash = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-';
        EXPECT_TRUE(hex_or_dash) << "upper-case GUID expected: " << found;
    }
}

} // namespace
