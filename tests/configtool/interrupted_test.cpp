// The built LustraveneConfig killed with SIGKILL just before each of its changes to the editor's tools
// folder in turn (the kill_shim library), as a crash or a power cut would cut it short: whatever the
// moment, PVRTexTool.exe stays in place, the outside tool's bytes stay under one of the two names, the
// state check reads a state the window acts on, and the next install or removal finishes the job.
#include "lustravene/install_state.h"
#include "os/text.h"
#include "tool_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using configtest::outside_tool_script;
using testsupport::ScopedEnv;

class Interrupted : public ::testing::Test {
protected:
    configtest::ToolFolder folder;
    // The kill library compares paths as the kernel gives them back: no link on the way.
    const fs::path tools = fs::canonical(folder.tools);
    const fs::path tool = tools / "PVRTexTool.exe";
    const fs::path outside = tools / "PVRTexTool_org.exe";
    const fs::path steps_log = folder.root / "steps";
    const fs::path program = testsupport::bin_dir() / "LustraveneConfig";
    const std::string brevok = testsupport::read_text(testsupport::bin_dir() / "brevok");
    ScopedEnv no_display{"DISPLAY", std::nullopt};
    ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv no_box_log{"BREVOK_MESSAGE_BOX_LOG", (folder.root / "boxes").string()};

    // Runs "/Install" or "/Uninstall", killed just before its `kill_before`-th change (0: never).
    int run(const std::string& operation, long kill_before) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The sanitizer runtime would insist on being loaded before any preloaded library.
        ScopedEnv asan_order("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
        ScopedEnv preload("LD_PRELOAD", KILL_SHIM_PATH);
        ScopedEnv dir("KILL_SHIM_DIR", tools.string());
        ScopedEnv before("KILL_SHIM_BEFORE", std::to_string(kill_before));
        ScopedEnv log("KILL_SHIM_LOG", steps_log.string());
        fs::remove(steps_log);
        return testsupport::run_program(program, {operation, "/Silent", "/Hwnd:0", "/Target:" + tool.string(),
                                                  "/TargetOrg:" + outside.string()})
            .exit_code;
    }
    std::string steps() const { return fs::exists(steps_log) ? testsupport::read_text(steps_log) : ""; }

    lustravene::InstallState state() {
        fs::path t, o;
        return lustravene::CheckInstallState(os::from_path(fs::canonical(folder.unity)), t, o);
    }
    // What a file holds, named: failures print names, not a megabyte of Brevok.
    std::string content(const fs::path& path) const {
        if (!fs::is_regular_file(fs::symlink_status(path)))
            return "nothing";
        const std::string bytes = folder.read(path);
        if (bytes == brevok)
            return "Brevok";
        if (bytes == outside_tool_script())
            return "the outside tool";
        return "other bytes (" + std::to_string(bytes.size()) + ")";
    }

    // What must hold at every instant.
    void expect_nothing_lost() {
        const std::string at_tool = content(tool);
        EXPECT_TRUE(at_tool == "the outside tool" || at_tool == "Brevok")
            << "PVRTexTool.exe must be the outside tool or the whole of Brevok, not " << at_tool;
        EXPECT_TRUE(at_tool == "the outside tool" || content(outside) == "the outside tool")
            << "the outside tool's bytes were lost";
        // A kill between staging Brevok under its temporary name and the rename leaves that complete copy;
        // the next run takes it away (the final checks).
        for (const auto& name : folder.entries()) {
            if (name.starts_with("PVRTexTool.exe.tmp"))
                EXPECT_EQ(content(tools / name), "Brevok") << name;
            else
                EXPECT_TRUE(name == "PVRTexTool.exe" || name == "PVRTexTool_org.exe") << "left: " << name;
        }
        const auto s = state();
        EXPECT_TRUE(s == lustravene::STATE_INSTALLED || s == lustravene::STATE_OUTSIDE_TOOL)
            << "a state the window offers nothing for: " << s;
    }

    // Kills `operation` before each of its changes in turn, starting each time from `arrange`; after
    // each kill checks what must hold, then lets the window's action for the state run to its end and
    // checks `done`. Returns the steps of the uninterrupted run.
    std::string kill_at_every_step(const std::string& operation, const std::function<void()>& arrange,
                                   const std::function<void()>& done) {
        for (long k = 1; k < 50; ++k) {
            SCOPED_TRACE("killed before change " + std::to_string(k));
            folder.clear();
            arrange();
            const int code = run(operation, k);
            if (code == 0) {
                EXPECT_GT(k, 2) << "the operation changed almost nothing: " << steps();
                done();
                return steps();
            }
            EXPECT_EQ(code, 128 + SIGKILL) << steps();
            const std::string cut_short_at = steps();
            SCOPED_TRACE("steps up to the kill:\n" + cut_short_at);
            expect_nothing_lost();
            // The window offers install in state 2 and removal in state 1.
            const auto s = state();
            if ((operation == "/Install") == (s == lustravene::STATE_OUTSIDE_TOOL)) {
                EXPECT_EQ(run(operation, 0), 0);
            }
            done();
        }
        ADD_FAILURE() << "the operation never finished";
        return {};
    }
};

TEST_F(Interrupted, InstallAtEveryStep) {
    const auto installed = [&] {
        EXPECT_EQ(content(tool), "Brevok");
        EXPECT_EQ(content(outside), "the outside tool");
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"PVRTexTool.exe", "PVRTexTool_org.exe"}));
        EXPECT_EQ(fs::status(tool).permissions(), fs::perms(0755));
        EXPECT_EQ(state(), lustravene::STATE_INSTALLED);
    };
    const std::string plain = kill_at_every_step(
        "/Install", [&] { folder.put(tool, outside_tool_script()); }, installed);
    const std::string over_stale = kill_at_every_step(
        "/Install",
        [&] {
            folder.put(tool, outside_tool_script());
            folder.put(outside, "# PVRTexToolCL version %d.%d, an older one\n");
        },
        installed);
    EXPECT_NE(plain, "");
    EXPECT_NE(over_stale, "");
}

TEST_F(Interrupted, RemovalAtEveryStep) {
    const std::string steps = kill_at_every_step(
        "/Uninstall",
        [&] {
            folder.put(tool, brevok);
            folder.put(outside, outside_tool_script(), fs::perms(0751));
        },
        [&] {
            EXPECT_EQ(content(tool), "the outside tool");
            EXPECT_EQ(folder.entries(), std::vector<std::string>{"PVRTexTool.exe"});
            EXPECT_EQ(fs::status(tool).permissions(), fs::perms(0751)) << "the outside tool's own file";
            EXPECT_EQ(state(), lustravene::STATE_OUTSIDE_TOOL);
        });
    EXPECT_NE(steps, "");
}

} // namespace
