// The editor runs its texture tool whenever it likes, also while Brevok is installed and removed: every such
// call, made by the editor straight at PVRTexTool.exe, must reach the outside tool, whether it lands on the
// outside tool itself or on Brevok, which hands it over. The real LustraveneConfig installs and removes the
// real Brevok in turn while callers run the tool path in loops, in a folder whose path holds a space and
// non-ASCII characters.
#include "os/process.h"
#include "tool_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;

// A call Brevok always declines (a format it does not make), so every call ends with the outside tool's
// own exit code.
constexpr int kToolExit = 7;

TEST(BusyToolsFolder, CallsDuringInstallsAndRemovalsAllReachTheOutsideTool) {
    configtest::ToolFolder folder;
    const fs::path home = folder.root / "home";
    fs::create_directories(home / "Documents");
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv no_docs("XDG_DOCUMENTS_DIR", std::nullopt);
    ScopedEnv exit_env("FAKE_TOOL_EXIT", std::to_string(kToolExit));
    ScopedEnv no_record("FAKE_TOOL_RECORD", std::nullopt);
    ScopedEnv no_display("DISPLAY", std::nullopt);
    ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv box_log("BREVOK_MESSAGE_BOX_LOG", (folder.root / "reports").string());
    // A program, not a script: a shell reopens its script by name after the kernel started it, and may then
    // read whatever an install or a removal has put under that name meanwhile.
    fs::copy_file(testsupport::bin_dir() / "PVRTexTool_org.exe", folder.tool);
    const std::string outside_tool = testsupport::read_text(folder.tool);

    // Each caller is a shell loop, as a build script would call the tool: one exit code a line, 126 or 127
    // where the shell could not start the tool at all.
    const fs::path stop = folder.root / "stop";
    constexpr int kCallers = 4;
    std::vector<os::ChildProcess> callers;
    std::vector<fs::path> results;
    for (int i = 0; i < kCallers; ++i) {
        results.push_back(folder.root / ("caller " + std::to_string(i)));
        const std::string loop =
            "while [ ! -e \"$1\" ]; do \"$2\" -f ETC1 -i in.png -o out.pvr >/dev/null 2>&1; "
            "echo $? >> \"$3\"; done";
        auto caller = os::ChildProcess::start(
            "/bin/sh", {"-c", loop, "caller", stop.string(), folder.tool.string(), results.back().string()});
        ASSERT_TRUE(caller);
        callers.push_back(std::move(*caller));
    }

    const fs::path program = testsupport::bin_dir() / "LustraveneConfig";
    const auto operate = [&](const char* operation) {
        const auto r = testsupport::run_program(program, {operation, "/Silent", "/Hwnd:0",
                                                          "/Target:" + folder.tool.string(),
                                                          "/TargetOrg:" + folder.outside.string()});
        EXPECT_EQ(r.exit_code, 0) << operation << ": " << r.err;
    };
    constexpr int kCycles = 40;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        operate("/Install");
        operate("/Uninstall");
    }
    testsupport::write_text(stop, "");
    for (auto& caller : callers)
        ASSERT_TRUE(caller.wait_for(60s));

    std::map<int, int> endings;
    int calls = 0;
    for (const auto& file : results) {
        std::istringstream lines(testsupport::read_text(file));
        for (int code; lines >> code; ++calls)
            ++endings[code];
    }
    std::ostringstream lost;
    for (const auto& [code, count] : endings) {
        if (code != kToolExit)
            lost << count << " ended with " << code << "; ";
    }
    EXPECT_EQ(lost.str(), "") << "of " << calls << " calls";
    EXPECT_GT(calls, kCallers) << "the callers barely ran";
    EXPECT_TRUE(testsupport::read_text(folder.tool) == outside_tool) << "the outside tool is back in place";
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"PVRTexTool.exe"});
}

} // namespace
