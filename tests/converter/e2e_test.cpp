// The built converter run the way the editor runs it: through a launcher named Unity.exe, installed as
// PVRTexTool.exe with a fake outside tool beside it as PVRTexTool_org.exe.
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::write_text;

class BrevokRun : public ::testing::Test {
protected:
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
    testsupport::RunResult run(const std::vector<std::string>& args, const fs::path& launcher = {}) {
        std::vector<std::string> all{(tools / "PVRTexTool.exe").string()};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::run_program(launcher.empty() ? testsupport::bin_dir() / "Unity.exe" : launcher, all);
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
