// The built LustraveneConfig killed with SIGKILL just before each of its changes to the editor's tools
// folder in turn (the kill_shim library), as a crash or a power cut would cut it short: whatever the
// moment, PVRTexTool.exe stays in place, the outside tool's bytes stay under one of the two names, the
// state check reads a state the window acts on, and the next install or removal finishes the job.
#include "lustravene/install_state.h"
#include "lustravene/installer.h"
#include "os/message_box.h"
#include "os/text.h"
#include "tool_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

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

    // The folder's file system offers no unnamed files (O_TMPFILE).
    bool no_unnamed_files = false;
    // Every change by this call ("fchmod", ...) fails.
    std::optional<std::string> failing_call;
    // The run is held just after a rename or link gives a file this name, for as long as `gate` exists,
    // and `while_running` gets the running program's id.
    std::optional<fs::path> hold_at_name;
    const fs::path gate = folder.root / "gate";
    std::function<void(int pid)> while_running;

    // Runs "/Install" or "/Uninstall", killed just before its `kill_before`-th change (0: never).
    int run(const std::string& operation, long kill_before, bool silent = true) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The sanitizer runtime would insist on being loaded before any preloaded library.
        ScopedEnv asan_order("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
        ScopedEnv preload("LD_PRELOAD", KILL_SHIM_PATH);
        ScopedEnv dir("KILL_SHIM_DIR", tools.string());
        ScopedEnv before("KILL_SHIM_BEFORE", std::to_string(kill_before));
        ScopedEnv log("KILL_SHIM_LOG", steps_log.string());
        ScopedEnv no_tmpfile("KILL_SHIM_NO_TMPFILE",
                             no_unnamed_files ? std::optional<std::string>("1") : std::nullopt);
        ScopedEnv fail("KILL_SHIM_FAIL", failing_call);
        ScopedEnv hold("KILL_SHIM_NAMED_HOLD",
                       hold_at_name ? std::optional<std::string>(hold_at_name->string()) : std::nullopt);
        ScopedEnv hold_gate("KILL_SHIM_NAMED_GATE",
                            hold_at_name ? std::optional<std::string>(gate.string()) : std::nullopt);
        fs::remove(steps_log);
        std::vector<std::string> args = {operation, "/Hwnd:0", "/Target:" + tool.string(),
                                         "/TargetOrg:" + outside.string()};
        if (silent)
            args.insert(args.begin() + 1, "/Silent");
        testsupport::RunOptions options;
        options.while_running = while_running;
        return testsupport::run_program(program, args, options).exit_code;
    }
    std::string steps() const { return fs::exists(steps_log) ? testsupport::read_text(steps_log) : ""; }

    lustravene::InstallState state() {
        fs::path t, o;
        return lustravene::CheckInstallState(os::from_path(fs::canonical(folder.unity)), t, o);
    }
    std::string content(const fs::path& path) const { return configtest::content_name(path, brevok); }

    // What must hold at every instant.
    void expect_nothing_lost() {
        const std::string at_tool = content(tool);
        EXPECT_TRUE(at_tool == "the outside tool" || at_tool == "Brevok")
            << "PVRTexTool.exe must be the outside tool or the whole of Brevok, not " << at_tool;
        EXPECT_TRUE(at_tool == "the outside tool" || content(outside) == "the outside tool")
            << "the outside tool's bytes were lost";
        // A kill between staging Brevok under its temporary name and the rename leaves that copy (a part of
        // it where the staged file has a name while it is written); the next run takes it away (the final
        // checks).
        for (const auto& name : folder.entries()) {
            const std::string held = content(tools / name);
            if (name.starts_with("PVRTexTool.exe.tmp"))
                EXPECT_TRUE(held == "Brevok" || held == "a beginning of Brevok") << name << ": " << held;
            else
                EXPECT_TRUE(name == "PVRTexTool.exe" || name == "PVRTexTool_org.exe") << "left: " << name;
            // Whatever the moment, no file of Brevok's may run with the rights of its owner or be changed by
            // anybody.
            if (held == "Brevok" || held == "a beginning of Brevok") {
                const auto perms = fs::symlink_status(tools / name).permissions();
                EXPECT_EQ(perms & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit |
                                   fs::perms::others_write),
                          fs::perms::none)
                    << name << " mode " << std::oct << static_cast<unsigned>(perms);
            }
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

// A tool path that is a link to a tool elsewhere: the link becomes the outside tool's second name, and an
// install cut short after that leaves one link under both names, which the next install completes.
TEST_F(Interrupted, InstallOverALinkToAToolElsewhereAtEveryStep) {
    const fs::path real = folder.root / "real tool";
    const std::string steps = kill_at_every_step(
        "/Install",
        [&] {
            folder.put(real, outside_tool_script());
            fs::create_symlink(real, tool);
        },
        [&] {
            EXPECT_EQ(fs::symlink_status(tool).type(), fs::file_type::regular);
            EXPECT_EQ(content(tool), "Brevok");
            ASSERT_EQ(fs::symlink_status(outside).type(), fs::file_type::symlink);
            EXPECT_EQ(fs::read_symlink(outside), real);
            EXPECT_EQ(folder.read(real), outside_tool_script()) << "the tool the link names is never written";
            EXPECT_EQ(folder.entries(), (std::vector<std::string>{"PVRTexTool.exe", "PVRTexTool_org.exe"}));
            EXPECT_EQ(state(), lustravene::STATE_INSTALLED);
        });
    EXPECT_NE(steps, "");
}

// Where the file system has no unnamed files, Brevok is staged under a name of its own while it is
// written: a kill then leaves that file, never with more rights than Brevok's own, whatever the outside
// tool's mode, and the next run that gets through takes it away.
TEST_F(Interrupted, InstallWithoutUnnamedFilesOverASetIdToolAtEveryStep) {
    no_unnamed_files = true;
    const std::string steps = kill_at_every_step(
        "/Install", [&] { folder.put(tool, outside_tool_script(), fs::perms(06777)); },
        [&] {
            EXPECT_EQ(content(tool), "Brevok");
            EXPECT_EQ(content(outside), "the outside tool");
            EXPECT_EQ(folder.entries(), (std::vector<std::string>{"PVRTexTool.exe", "PVRTexTool_org.exe"}));
            EXPECT_EQ(fs::status(tool).permissions(), fs::perms(0775));
            EXPECT_EQ(fs::status(outside).permissions(), fs::perms(06777)) << "the tool keeps its own";
            EXPECT_EQ(state(), lustravene::STATE_INSTALLED);
        });
    EXPECT_NE(steps.find("open " + tools.string() + "/PVRTexTool.exe.tmp"), std::string::npos)
        << "Brevok was staged under a name:\n"
        << steps;
}

// Starts the program at `path` with this process's environment less the kill library's: 0 when it
// started, else the error that kept it from starting (ETXTBSY while a descriptor writes it). `pid` gets
// the started program's id.
int start(const fs::path& path, pid_t& pid) {
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "KILL_SHIM_", 10) != 0)
            env.push_back(*e);
    }
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // What it says is not looked at.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int error = ::posix_spawn(&pid, path.c_str(), &quiet, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&quiet);
    return error;
}

// The editor may call the tool at any moment, and Linux refuses to start a program that any descriptor
// still writes (ETXTBSY): every program an operation puts in place must start from the instant it takes its
// name. Each run is held at that instant while the program is started.
TEST_F(Interrupted, ProgramsStartTheMomentTheyTakeTheirNames) {
    struct Case {
        const char* what;
        std::string operation;
        bool unnamed_files;
        std::optional<std::string> failing_call; // "link": no hard links, the outside tool is copied
        fs::path started;
        std::string content; // what it holds when it is started
    } cases[] = {
        {"install, Brevok staged unnamed", "/Install", true, std::nullopt, tool, "Brevok"},
        {"install, Brevok staged under a name", "/Install", false, std::nullopt, tool, "Brevok"},
        {"install without hard links: the outside tool's copy", "/Install", false, "link", outside,
         "the outside tool"},
        {"install without hard links: Brevok", "/Install", false, "link", tool, "Brevok"},
        {"removal", "/Uninstall", true, std::nullopt, tool, "the outside tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        folder.clear();
        if (c.operation == "/Install") {
            folder.put(tool, outside_tool_script());
        } else {
            folder.put(tool, brevok);
            folder.put(outside, outside_tool_script());
        }
        no_unnamed_files = !c.unnamed_files;
        failing_call = c.failing_call;
        hold_at_name = c.started;
        testsupport::write_text(gate, "");
        bool held = false;
        std::string content_then;
        int start_error = -1;
        pid_t started = -1;
        while_running = [&](int pid) {
            const std::string line = "named " + c.started.string() + "\n";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!(held = steps().find(line) != std::string::npos) && testsupport::process_running(pid) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (held) {
                content_then = content(c.started);
                start_error = start(c.started, started);
            }
            fs::remove(gate);
        };
        EXPECT_EQ(run(c.operation, 0), 0) << steps();
        ASSERT_TRUE(held) << "never took that name:\n" << steps();
        EXPECT_EQ(content_then, c.content);
        EXPECT_EQ(start_error, 0) << std::strerror(start_error);
        if (start_error == 0) {
            int status = -1;
            ASSERT_EQ(::waitpid(started, &status, 0), started);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        EXPECT_EQ(content(tool), c.operation == "/Install" ? "Brevok" : "the outside tool");
    }
}

// Brevok's file is created with no more than its final permissions; when the umask took some of them away
// and they cannot be given back, the install is refused rather than leaving a Brevok that cannot run.
TEST_F(Interrupted, PermissionsThatCannotBeSetRefuseTheInstall) {
    failing_call = "fchmod";
    for (const bool unnamed : {true, false}) {
        no_unnamed_files = !unnamed;
        for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
            SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + " staging, umask 0" +
                         std::to_string(mask == 022 ? 22 : 77));
            folder.clear();
            fs::remove(folder.root / "boxes");
            folder.put(tool, outside_tool_script(), fs::perms(06755));
            testsupport::ScopedUmask umask(mask);
            ASSERT_EQ(run("/Install", 0, false), 0);
            const auto boxes = os::read_message_box_log(folder.root / "boxes");
            ASSERT_EQ(boxes.size(), 1u);
            if (mask == 022) {
                // Created with its final mode: there was nothing to set.
                EXPECT_EQ(boxes[0].text, L"UnityへLustraveneを組み込みました。");
                EXPECT_EQ(content(tool), "Brevok");
                EXPECT_EQ(fs::status(tool).permissions(), fs::perms(0755));
            } else {
                EXPECT_EQ(boxes[0].text, lustravene::InstallReportText(true, lustravene::RESULT_OPEN_FAILED));
                EXPECT_EQ(content(tool), "the outside tool");
                EXPECT_EQ(fs::status(tool).permissions(), fs::perms(06755));
                EXPECT_EQ(folder.entries(), std::vector<std::string>{"PVRTexTool.exe"}) << "nothing touched";
            }
        }
    }
}

} // namespace
