// The removal-time work in-process: which processes count as the editor, and the configuration tool's run
// with a time limit short enough for every test run.
#include "brevokepext/removal.h"
#include "fake_config_tool.h"
#include "os/process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(IsUnityRunning, MatchesTheEditorsExecutableNameInAnyCase) {
    struct Case {
        std::wstring name;
        bool editor;
    } cases[] = {
        {L"Unity.exe", true},      {L"UNITY.EXE", true},   {L"unity.exe", true},    {L"uNiTy.ExE", true},
        {L"Unity", false},         {L"Unity.exe.bak", false}, {L"MyUnity.exe", false}, {L"Unity Hub", false},
        {L"unity.exe ", false},    {L"", false},
    };
    for (const auto& c : cases) {
        const std::vector<os::ProcessEntry> snapshot = {{1, L"init"}, {4242, c.name}, {9, L"sh"}};
        EXPECT_EQ(brevokepext::IsUnityRunning(snapshot), c.editor) << std::string(c.name.begin(), c.name.end());
    }
    EXPECT_FALSE(brevokepext::IsUnityRunning(std::vector<os::ProcessEntry>{}));
    EXPECT_FALSE(brevokepext::IsUnityRunning(std::nullopt)) << "no process list: counts as not running";
}

TEST(IsUnityRunning, SeesARunningEditor) {
    testsupport::TempDir dir;
    fs::copy_file(fs::canonical("/bin/sleep"), dir / "Unity.exe");
    auto editor = os::ChildProcess::start(dir / "Unity.exe", {"30"});
    ASSERT_TRUE(editor.has_value());
    EXPECT_TRUE(brevokepext::IsUnityRunning());
}

// The time-out path with a short limit; the extension's own 15 seconds are checked by the slow tests.
TEST(RunConfigUnregister, ATimeOutEndsTheToolAndWhatItStarted) {
    testsupport::TempDir dir;
    const fs::path record = dir / "record";
    testsupport::ScopedEnv env("FAKE_CONFIG_RECORD", record.string());
    const fs::path tool = exttest::put_fake_tool(dir / "Product", exttest::kHangingTool);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(brevokepext::RunConfigUnregister(tool, 300ms));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 300ms) << "it waited the limit";
    EXPECT_LT(waited, 30s) << "and not for the tool, which sleeps a minute";

    const auto pids = exttest::record_lines(record, 2);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(testsupport::process_reaped(std::stoi(pids[0]))) << "the tool was killed and waited for";
    EXPECT_TRUE(testsupport::process_ends_within(std::stoi(pids[1]), 10s)) << "what it started is gone too";
}

TEST(RunConfigUnregister, ToolThatEndsInTimeOrCannotStart) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env("FAKE_CONFIG_RECORD", (dir / "record").string());
    EXPECT_TRUE(brevokepext::RunConfigUnregister(exttest::put_fake_tool(dir / "a", exttest::kRecordingTool)));
    EXPECT_FALSE(brevokepext::RunConfigUnregister(dir / "missing" / brevokepext::kConfigToolName));
    fs::create_directories(dir / "b" / brevokepext::kConfigToolName);
    EXPECT_FALSE(brevokepext::RunConfigUnregister(dir / "b" / brevokepext::kConfigToolName)) << "a folder";
}

} // namespace
