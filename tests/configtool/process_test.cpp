// The built LustraveneConfig run as a process, in an editor folder whose path holds a space and non-ASCII
// characters, with a window of the test receiving its completion message; and the installed Brevok run as
// the editor would run the tool.
#include "lustravene/entry.h"
#include "lustravene/install_state.h"
#include "lustravene/installer.h"
#include "os/message_box.h"
#include "os/module.h"
#include "os/text.h"
#include "os/window_message.h"
#include "tool_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using configtest::outside_tool_script;

// Formats a window handle as eight upper-case hex digits with leading zeros; for example, 0x1A2B
// gives "00001A2B". The command lines add the 0x prefix themselves.
std::string hex_handle(os::WindowHandle handle) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", handle);
    return text;
}

// The outcome of one tool run. The three vectors run in parallel, with one entry per message in
// the order the messages were received.
struct ToolRun {
    int exit_code = -1;
    std::string err;
    std::vector<os::WindowMessage> messages;
    std::vector<bool> running_at_message;      // the sender still waited for the answer
    std::vector<std::size_t> boxes_at_message; // boxes recorded before the message came
};

// Runs the built tool against a temporary editor folder, with every display variable removed and
// message boxes logged to a file. folder is declared first because box_log is built from its root,
// and members are initialised in declaration order.
class ElevatedMode : public ::testing::Test {
protected:
    configtest::ToolFolder folder;
    fs::path box_log = folder.root / "boxes";
    testsupport::ScopedEnv log_env{"BREVOK_MESSAGE_BOX_LOG", box_log.string()};
    testsupport::ScopedEnv no_display{"DISPLAY", std::nullopt};
    testsupport::ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
    testsupport::ScopedEnv no_qpa{"QT_QPA_PLATFORM", std::nullopt};
    os::WindowMessageChannel window;
    const fs::path program = testsupport::bin_dir() / "LustraveneConfig";

    // Builders for the elevated command line: /Target carries the tool's path, /TargetOrg the kept
    // outside tool's path, and /Hwnd the window to notify.
    std::string target() const { return "/Target:" + folder.tool.string(); }
    std::string target_org() const { return "/TargetOrg:" + folder.outside.string(); }
    std::string hwnd() const { return "/Hwnd:0x" + hex_handle(window.handle()); }
    // Reads the whole log on each call, so counts are cumulative over the fixture's life.
    std::vector<os::RecordedMessageBox> boxes() const { return os::read_message_box_log(box_log); }

    // Installs through RunElevated (the tool's own executable, no launcher) and waits for the completion
    // message; returns how many came.
    int install_elevated(const configtest::ToolFolder& target) {
        // The module path points at the built program, so RunElevated starts that binary.
        os::ScopedModulePath module(program);
        lustravene::RunElevated(false, true, window.handle(), os::from_path(target.tool),
                                os::from_path(target.outside));
        int messages = 0;
        // Serves one message for at most 30 seconds and counts it only when its id is 0x8065; a
        // timeout leaves the count at 0.
        window.dispatch_next(
            [&](const os::WindowMessage& m) { return std::int64_t{messages += m.message == 0x8065}; }, 30s);
        return messages;
    }

    // Runs the tool (its files limited to `file_size_limit` bytes when given) and serves the window until the
    // tool has ended. The window answers each message only after a pause, so a tool that did not wait for
    // the answer would be seen to have ended.
    ToolRun run(const std::vector<std::string>& args, std::optional<std::uintmax_t> file_size_limit = {}) {
        ToolRun result;
        // waitid with WNOHANG and WNOWAIT checks the child without reaping it. si_pid stays 0
        // while the child runs, and an exited child is left for run_program to collect with its
        // exit code. A failed waitid counts as not running.
        const auto running = [](int pid) {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == 0;
        };
        int tool = 0;
        // The box count is taken before the pause, so a box the tool shows before sending its
        // message is counted in boxes_at_message.
        const auto handler = [&](const os::WindowMessage& m) {
            result.boxes_at_message.push_back(boxes().size());
            result.messages.push_back(m);
            // A sender that did not wait for the answer would have ended by now.
            std::this_thread::sleep_for(150ms);
            result.running_at_message.push_back(running(tool));
            return std::int64_t{0};
        };
        testsupport::RunOptions options;
        options.timeout = 60s;
        // run_program calls this with the child's pid. The window is served in 20 ms slices until
        // the child exits, so a sender blocked on an answer always gets one.
        options.while_running = [&](int pid) {
            tool = pid;
            while (running(pid))
                window.dispatch_next(handler, 20ms);
        };
        auto command = std::pair{program, args};
        // Replaces the command with one that runs the tool under the byte limit.
        if (file_size_limit)
            command = testsupport::with_file_size_limit(*file_size_limit, command);
        const auto r = testsupport::run_program(command.first, command.second, options);
        // Handles messages still queued after the tool ended, so none carry over into the next
        // run.
        while (window.dispatch(handler)) {
        }
        result.exit_code = r.exit_code;
        result.err = r.err;
        return result;
    }
};

// With /Silent, the install swaps the two files, sends exactly one state message with both
// parameters zero, and shows no box.
TEST_F(ElevatedMode, SilentInstallSwapsTheFilesAndReportsOnce) {
    folder.outside_tool_in_place();
    const ToolRun r = run({"/Install", "/Silent", hwnd(), target(), target_org()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(testsupport::read_file(folder.tool), testsupport::read_file(testsupport::bin_dir() / "brevok"))
        << "the built-in image is the built converter, byte for byte";
    EXPECT_EQ(folder.read(folder.outside), outside_tool_script());
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].message, lustravene::WM_INSTALL_STATE_CHANGED);
    EXPECT_EQ(r.messages[0].wparam, 0u);
    EXPECT_EQ(r.messages[0].lparam, 0);
    EXPECT_TRUE(r.running_at_message[0]) << "the sender waits for the window's answer";
    EXPECT_TRUE(boxes().empty());
}

// Without /Silent, each operation logs one report box before its message. The log is cumulative,
// hence 1 after the install and 2 after the removal. The removal is spelled -uninstall and /HWND:
// to show that a switch may start with a dash and be in any case.
TEST_F(ElevatedMode, ReportBoxComesBeforeTheMessage) {
    folder.outside_tool_in_place();
    const ToolRun install = run({"/Install", hwnd(), target(), target_org()});
    ASSERT_EQ(install.messages.size(), 1u);
    EXPECT_EQ(install.boxes_at_message[0], 1u);
    const ToolRun removal =
        run({"-uninstall", "/HWND:0x" + hex_handle(window.handle()), target(), target_org()});
    ASSERT_EQ(removal.messages.size(), 1u);
    EXPECT_EQ(removal.boxes_at_message[0], 2u);
    EXPECT_EQ(folder.read(folder.tool), outside_tool_script());
    EXPECT_FALSE(fs::exists(folder.outside));

    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].owner, window.handle()) << "owned by the requesting window";
    EXPECT_EQ(shown[0].caption, L"Morvel Lustravene for Unity");
    EXPECT_EQ(shown[0].text, L"UnityへLustraveneを組み込みました。");
    EXPECT_EQ(shown[0].style, os::MB_OK | os::MB_ICONINFORMATION);
    EXPECT_EQ(shown[1].text, L"UnityからLustraveneを取り外しました。");
}

// Installing over an installed folder fails, yet the tool exits with 0 and still sends the
// message. It shows one error box whose text starts with the failure line and a blank line, and it
// keeps the outside tool.
TEST_F(ElevatedMode, FailureIsReportedAndStillSignalled) {
    folder.installed();
    const ToolRun r = run({"/Install", hwnd(), target(), target_org()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.messages.size(), 1u);
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].style, os::MB_OK | os::MB_ICONERROR);
    EXPECT_EQ(shown[0].text.rfind(L"Lustraveneの組み込みに失敗しました。\n\n", 0), 0u);
    EXPECT_EQ(folder.read(folder.outside), outside_tool_script()) << "the outside tool is never lost";
}

// A file-size limit that Brevok's image does not fit under fails the install like any other write: the tool
// reports it and answers the window instead of ending on SIGXFSZ, and the outside tool stays.
TEST_F(ElevatedMode, FileSizeLimitFailsTheInstallWithAReport) {
    folder.outside_tool_in_place();
    // 64 KiB is below the size of the converter's image, so writing the image exceeds the limit.
    const ToolRun r = run({"/Install", hwnd(), target(), target_org()}, 64 * 1024);
    EXPECT_EQ(r.exit_code, 0) << "153 is SIGXFSZ";
    EXPECT_EQ(r.messages.size(), 1u);
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text.rfind(L"Lustraveneの組み込みに失敗しました。\n\n", 0), 0u);
    EXPECT_EQ(folder.read(folder.tool), outside_tool_script());
    // Only the tool's own name remains: no copy or temporary file is left beside it.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"PVRTexTool.exe"});
}

// /Hwnd, /Target and /TargetOrg are each required: dropping any one leaves the folder, the log and
// the window untouched.
TEST_F(ElevatedMode, MissingValuesDoNothingAtAll) {
    folder.installed();
    const auto before = folder.entries();
    for (const auto& args : std::vector<std::vector<std::string>>{{"/Uninstall", hwnd(), target()},
                                                                  {"/Uninstall", target(), target_org()},
                                                                  {"/Install", hwnd(), target_org()}}) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.messages.empty());
    }
    EXPECT_EQ(folder.entries(), before);
    EXPECT_EQ(folder.read(folder.outside), outside_tool_script());
    EXPECT_TRUE(boxes().empty());
}

TEST_F(ElevatedMode, InstallWinsOverUninstallAndHandleZeroReachesNobody) {
    folder.outside_tool_in_place();
    // With both switches given, the install runs. /Hwnd:zz does not parse as hex, so the handle is
    // zero and no message is sent.
    const ToolRun r = run({"/Uninstall", "/Install", "/Silent", "/Hwnd:zz", target(), target_org()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(folder.read(folder.outside), outside_tool_script()) << "installed all the same";
}

TEST_F(ElevatedMode, EscapingErrorShowsTheErrorBoxWithoutMessage) {
    folder.outside_tool_in_place();
    // A link to itself makes the existence test see nothing, since resolving it loops. The error
    // box names the kept file, no message is sent and the tool is unchanged.
    fs::create_symlink(folder.outside, folder.outside); // the existence test cannot tell
    const ToolRun r = run({"/Install", "/Silent", hwnd(), target(), target_org()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.messages.empty());
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u) << "shown even with /Silent: it is the application's error box";
    EXPECT_EQ(shown[0].style, os::MB_OK | os::MB_ICONERROR);
    EXPECT_NE(shown[0].text.find(L"PVRTexTool_org.exe"), std::wstring::npos);
    EXPECT_EQ(folder.read(folder.tool), outside_tool_script());
}

// Neither an empty command line nor /Install:1 selects an operation, so both open window mode.
// Without a display, window mode writes one line on standard error, exits with 0 and changes
// nothing.
TEST_F(ElevatedMode, OtherCommandLinesAreWindowModeWhichNeedsADisplay) {
    folder.outside_tool_in_place();
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"/Install:1", hwnd(), target(), target_org()}}) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.messages.empty());
        EXPECT_NE(r.err.find("the settings window needs a display"), std::string::npos) << r.err;
    }
    EXPECT_EQ(folder.read(folder.tool), outside_tool_script());
}

// A road through the tool: what it is given, the folder it meets, and what it leaves there, sends and writes
// on standard error.
struct Road {
    const char* what;
    std::vector<std::string> args;
    bool installed_before; // Brevok installed, else the outside tool in place
    bool installed_after;
    // The number of completion messages the window must receive.
    std::size_t messages;
    // The exact expected standard error, empty for none.
    std::string err;
};

// Window mode as the product's removal starts it: "/Unregister", the editor folder from the settings.
class Unregister : public ElevatedMode {
protected:
    // HOME points into the temporary root and XDG_DOCUMENTS_DIR is removed, so the data folder is
    // looked for under HOME/Documents. Base members are built first, so folder is ready here.
    fs::path home = folder.root / "home";
    testsupport::ScopedEnv home_env{"HOME", home.string()};
    testsupport::ScopedEnv no_docs{"XDG_DOCUMENTS_DIR", std::nullopt};
    // Writes a settings file naming the test's editor folder, from which /Unregister finds the
    // tool to restore.
    void SetUp() override {
        const fs::path data = home / "Documents" / "Morvel Lustravene for Unity 5";
        fs::create_directories(data);
        testsupport::write_text(data / "settings.xml", "<BrevokSetting><UnityPath>" + folder.unity.string() +
                                                           "</UnityPath></BrevokSetting>");
    }
    // Reads the state of the editor folder; the two paths the check fills in are not needed.
    lustravene::InstallState state() {
        fs::path tool, outside;
        return lustravene::CheckInstallState(os::from_path(folder.unity), tool, outside);
    }
    // Sets the folder up for the road, runs the tool along it and checks what comes of it.
    void travel(const Road& road) {
        // Read once for all roads: the built converter's bytes, used both to install it and to
        // recognise it.
        static const std::string brevok = testsupport::read_text(testsupport::bin_dir() / "brevok");
        // Each road starts from an emptied folder set up in its before state.
        folder.clear();
        if (road.installed_before)
            folder.installed(brevok);
        else
            folder.outside_tool_in_place();
        const ToolRun r = run(road.args);
        EXPECT_EQ(r.exit_code, 0) << "134 is Qt's abort";
        EXPECT_EQ(r.err, road.err);
        EXPECT_EQ(r.messages.size(), road.messages);
        // content_name classifies each file by its content, so both checks pass only when the
        // files hold exactly what the road's after state needs.
        EXPECT_EQ(configtest::content_name(folder.tool, brevok),
                  road.installed_after ? "Brevok" : "the outside tool");
        EXPECT_EQ(configtest::content_name(folder.outside, brevok),
                  road.installed_after ? "the outside tool" : "nothing");
    }
};

// The product's removal restores the outside tool and deletes the kept copy, both with no display
// and with the offscreen platform. It does so without a box, a message or any output.
TEST_F(Unregister, RemovesBrevokWithoutAWordWithOrWithoutADisplay) {
    for (const auto& platform : {std::optional<std::string>(), std::optional<std::string>("offscreen")}) {
        SCOPED_TRACE(platform.value_or("no display"));
        testsupport::ScopedEnv qpa("QT_QPA_PLATFORM", platform);
        folder.installed();
        const ToolRun r = run({"/Unregister"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(state(), lustravene::STATE_OUTSIDE_TOOL);
        EXPECT_EQ(folder.read(folder.tool), outside_tool_script());
        EXPECT_FALSE(fs::exists(folder.outside));
        EXPECT_TRUE(boxes().empty());
        EXPECT_TRUE(r.messages.empty());
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Unregister, LeavesAnyOtherStateAlone) {
    // In state 2 the outside tool is in place and nothing is kept; in state 3 a converter stub
    // stands at the tool's name with no kept copy. In both, the upper-case -UNREGISTER must leave
    // the names and the tool's content as they were.
    for (const int other : {2, 3}) {
        SCOPED_TRACE(other);
        fs::remove(folder.outside);
        if (other == 2)
            folder.outside_tool_in_place();
        else
            folder.put(folder.tool, configtest::brevok_stub());
        const auto before = folder.entries();
        const std::string tool = folder.read(folder.tool);
        const ToolRun r = run({"-UNREGISTER"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(folder.entries(), before);
        EXPECT_EQ(folder.read(folder.tool), tool);
        EXPECT_TRUE(boxes().empty());
    }
}

// The product's removal waits for "/Unregister" to end, and nobody is there to answer a box: an error of
// the state check ends the tool at once, with one line on standard error and no box, with or without a
// display.
TEST_F(Unregister, AnErrorEndsTheToolAtOnceWithoutABox) {
    struct Case {
        const char* name;
        std::function<void(configtest::ToolFolder&)> arrange;
        bool unprivileged;
    } cases[] = {
        {"the kept name is a link to itself",
         [](configtest::ToolFolder& f) {
             f.put(f.tool, configtest::brevok_stub());
             // The kept name becomes a relative link to its own name, so resolving it loops.
             fs::create_symlink("PVRTexTool_org.exe", f.outside);
         },
         false},
        {"a tools folder the user may not enter",
         [](configtest::ToolFolder& f) {
             f.installed();
             // The whole root goes to the unprivileged account. Root then takes the tools folder
             // back with mode 0700, so that account cannot enter it.
             testsupport::give_to_unprivileged(f.root.path());
             fs::path tools = f.tools;
             ASSERT_EQ(::chown(tools.c_str(), 0, 0), 0);
             fs::permissions(tools, fs::perms::owner_all);
         },
         true},
    };
    for (const auto& c : cases) {
        // A folder under a base the unprivileged account can reach, with a space and ä in its
        // path.
        configtest::ToolFolder reachable("Unity Editor ä", testsupport::reachable_temp_base());
        const fs::path user_home = reachable.root / "home";
        const fs::path data = user_home / "Documents" / "Morvel Lustravene for Unity 5";
        fs::create_directories(data);
        testsupport::write_text(data / "settings.xml", "<BrevokSetting><UnityPath>" +
                                                           reachable.unity.string() +
                                                           "</UnityPath></BrevokSetting>");
        c.arrange(reachable);
        if (c.unprivileged && ::geteuid() != 0)
            continue; // the folder cannot be closed to the account that runs the tests
        testsupport::ScopedEnv home_env("HOME", user_home.string());
        const fs::path reports = reachable.root / "boxes";
        // Each case runs four ways: with and without a display, and with and without a box log.
        for (const auto& platform : {std::optional<std::string>(), std::optional<std::string>("offscreen")}) {
            for (const bool recorded : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (platform ? ", with a display" : ", no display") +
                             (recorded ? ", boxes recorded" : ""));
                testsupport::ScopedEnv qpa("QT_QPA_PLATFORM", platform);
                testsupport::ScopedEnv box_log("BREVOK_MESSAGE_BOX_LOG",
                                               recorded ? std::optional(reports.string()) : std::nullopt);
                const auto [command, args] =
                    c.unprivileged ? testsupport::unprivileged_command(program, {"/Unregister"})
                                   : std::make_pair(program, std::vector<std::string>{"/Unregister"});
                testsupport::RunOptions options;
                options.timeout = 30s;
                const auto r = testsupport::run_program(command, args, options);
                ASSERT_FALSE(r.timed_out) << "the tool waited for an answer nobody gives";
                EXPECT_EQ(r.exit_code, 0);
                // Counts lines that begin with the tool's prefix, meaning an occurrence at the
                // start of the output or right after an LF. Exactly one such line is expected.
                std::size_t lines = 0;
                for (std::size_t at = r.err.find("LustraveneConfig: "); at != std::string::npos;
                     at = r.err.find("LustraveneConfig: ", at + 1))
                    lines += at == 0 || r.err[at - 1] == '\n';
                EXPECT_EQ(lines, 1u) << r.err;
                // A box shown without a display becomes a line led by the caption, so no caption
                // line means no box was shown.
                EXPECT_EQ(r.err.find("Morvel Lustravene for Unity:"), std::string::npos)
                    << "a box: " << r.err;
                EXPECT_TRUE(os::read_message_box_log(reports).empty());
                // The stub stays at the tool's name in both cases.
                EXPECT_EQ(testsupport::read_text(reachable.tool), configtest::brevok_stub())
                    << "nothing touched";
            }
        }
    }
}

// The start-up ends the tool when the agreement text is missing: message 7, then exit code 0, the window
// never waiting for the user.
TEST_F(Unregister, MissingAgreementTextIsReportedAndEndsTheTool) {
    // The program is copied into a fresh bin folder, away from the files beside the built one, so
    // the start-up cannot find its agreement text.
    const fs::path copy = folder.root / "bin" / "LustraveneConfig";
    fs::create_directories(copy.parent_path());
    fs::copy_file(program, copy);
    testsupport::ScopedEnv qpa("QT_QPA_PLATFORM", "offscreen");
    // The language chosen here makes the missing file eula_en.txt, as the box text below expects.
    testsupport::ScopedEnv english("BREVOK_UI_LANGUAGE", "1033");
    folder.installed();
    testsupport::RunOptions options;
    options.timeout = std::chrono::seconds(60);
    const auto r = testsupport::run_program(copy, {}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text,
              L"Could not find file required to run the program.\neula_en.txt\nRe-install the program.\n");
    EXPECT_EQ(shown[0].style, os::MB_OK | os::MB_ICONERROR);
    EXPECT_EQ(state(), lustravene::STATE_INSTALLED) << "nothing else happened";
}

// A display that is named but that nobody serves is no display: Qt would abort the tool when no platform
// starts, before it did anything. Each operation does its work and reports as it does without a display
// (the report box as a line on standard error), and the window says in one line that it cannot open.
TEST_F(Unregister, ADisplayNobodyServesIsNoDisplay) {
    // Each display is named but not served: an X display, a Wayland display, or either of them
    // forced through QT_QPA_PLATFORM.
    struct Display {
        const char* what;
        std::optional<std::string> qpa, wayland, x;
    } displays[] = {
        {"DISPLAY", {}, {}, testsupport::kUnservedXDisplay},
        {"WAYLAND_DISPLAY", {}, testsupport::kUnservedWaylandDisplay, {}},
        {"QT_QPA_PLATFORM=xcb", "xcb", {}, testsupport::kUnservedXDisplay},
        {"QT_QPA_PLATFORM=wayland", "wayland", testsupport::kUnservedWaylandDisplay, {}},
    };
    // Six roads for each display. Removal and install work as they do without a display, and the
    // report goes to standard error. Both window roads, even with Qt's -platform and -display
    // options, leave the folder alone and print one line.
    const Road roads[] = {
        {"the product's removal", {"/Unregister"}, true, false, 0, ""},
        {"silent removal", {"/Uninstall", "/Silent", hwnd(), target(), target_org()}, true, false, 1, ""},
        {"silent install", {"/Install", "/Silent", hwnd(), target(), target_org()}, false, true, 1, ""},
        {"reported install",
         {"/Install", hwnd(), target(), target_org()},
         false,
         true,
         1,
         "Morvel Lustravene for Unity: UnityへLustraveneを組み込みました。\n"},
        {"the window",
         {},
         true,
         true,
         0,
         "LustraveneConfig: the settings window needs a display, and the one named cannot be opened\n"},
        {"the window, Qt's own options on the command line",
         {"-platform", "xcb", "-display", testsupport::kUnservedXDisplay},
         true,
         true,
         0,
         "LustraveneConfig: the settings window needs a display, and the one named cannot be opened\n"},
    };
    // No box log, so a report box must come out on standard error.
    testsupport::ScopedEnv no_log("BREVOK_MESSAGE_BOX_LOG", std::nullopt);
    for (const auto& display : displays) {
        testsupport::ScopedEnv qpa("QT_QPA_PLATFORM", display.qpa),
            wayland("WAYLAND_DISPLAY", display.wayland), x("DISPLAY", display.x);
        for (const auto& road : roads) {
            SCOPED_TRACE(std::string(display.what) + ", " + road.what);
            travel(road);
        }
    }
}

// The tool's command line is the one it was started with, also where /proc/self/cmdline cannot be opened
// (no /proc in a chroot or a small container, no descriptor left, an I/O error): no switch is lost.
TEST_F(Unregister, ArgumentsDoNotDependOnProc) {
    // Appends to any existing sanitizer options instead of replacing them.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The sanitizer runtime would insist on being loaded before any preloaded library.
    testsupport::ScopedEnv asan_order("ASAN_OPTIONS",
                                      std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    // The preloaded shim refuses to open /proc/self/cmdline, failing with the errno set below.
    testsupport::ScopedEnv preload("LD_PRELOAD", KILL_SHIM_PATH);
    testsupport::ScopedEnv refused("KILL_SHIM_REFUSE_OPEN", "/proc/self/cmdline");
    // cat must fail to read the file under the shim, which shows the refusal reaches child
    // programs.
    ASSERT_NE(testsupport::run_program("/bin/cat", {"/proc/self/cmdline"}).exit_code, 0) << "the seam holds";
    const Road roads[] = {
        {"the product's removal", {"/Unregister"}, true, false, 0, ""},
        {"silent install", {"/Install", "/Silent", hwnd(), target(), target_org()}, false, true, 1, ""},
    };
    // Four errnos, two platforms and two roads make sixteen runs, each of which needs the whole
    // command line to act.
    for (const int error : {EACCES, ENOENT, EMFILE, EIO}) {
        testsupport::ScopedEnv error_number("KILL_SHIM_REFUSE_ERRNO", std::to_string(error));
        for (const auto& platform : {std::optional<std::string>(), std::optional<std::string>("offscreen")}) {
            testsupport::ScopedEnv qpa("QT_QPA_PLATFORM", platform);
            for (const auto& road : roads) {
                SCOPED_TRACE(std::string(road.what) + ", errno " + std::to_string(error) +
                             (platform ? ", with a display" : ", no display"));
                travel(road);
            }
        }
    }
}

// With no display and no log, the report box becomes a line on standard error led by the caption.
TEST_F(ElevatedMode, WithoutDisplayOrRecorderTheReportGoesToStandardError) {
    testsupport::ScopedEnv no_log("BREVOK_MESSAGE_BOX_LOG", std::nullopt);
    folder.outside_tool_in_place();
    const ToolRun r = run({"/Install", hwnd(), target(), target_org()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.messages.size(), 1u);
    EXPECT_NE(r.err.find("Morvel Lustravene for Unity: UnityへLustraveneを組み込みました。"),
              std::string::npos)
        << r.err;
}

// An empty launcher variable makes RunElevated start the program directly. The started instance
// installs, shows one report and answers with one completion message.
TEST_F(ElevatedMode, RunElevatedStartsTheRealInstanceWhichAnswersTheWindow) {
    testsupport::ScopedEnv no_launcher("BREVOK_RUNAS_LAUNCHER", "");
    folder.outside_tool_in_place();
    EXPECT_EQ(install_elevated(folder), 1);
    EXPECT_EQ(folder.read(folder.outside), outside_tool_script());
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text, L"UnityへLustraveneを組み込みました。");
}

// What stands in the folder before an install, as the built tool meets it: links between the two names
// and a foreign program beside a kept outside tool are refused with nothing touched; a stale kept copy is
// replaced and a second name by a hard link is kept.
TEST_F(ElevatedMode, InstallOverLinksAndForeignTools) {
    using Files = std::map<std::string, std::string>;
    // Lists the tools folder by name. A link appears as its target, read without following it;
    // anything else appears as its permission bits in four octal digits plus its size, as in "0755
    // 123 bytes".
    const auto files = [&] {
        Files found;
        for (const auto& e : fs::directory_iterator(folder.tools)) {
            const auto st = fs::symlink_status(e.path());
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.permissions()) & 07777);
            found[e.path().filename().string()] =
                st.type() == fs::file_type::symlink
                    ? "link to " + fs::read_symlink(e.path()).string()
                    : std::string(mode) + " " + std::to_string(testsupport::read_text(e.path()).size()) +
                          " bytes";
        }
        return found;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool refused;
    } cases[] = {
        {"tool is a link to the kept name",
         [&] {
             folder.put(folder.outside, outside_tool_script());
             fs::create_symlink("PVRTexTool_org.exe", folder.tool);
         },
         true},
        {"kept name is a link to the tool",
         [&] {
             folder.outside_tool_in_place();
             fs::create_symlink(folder.tool, folder.outside);
         },
         true},
        {"a foreign program beside a kept outside tool",
         [&] {
             folder.put(folder.tool, "#!/bin/sh\necho another program\n");
             folder.put(folder.outside, outside_tool_script());
         },
         true},
        {"a stale kept copy",
         [&] {
             folder.outside_tool_in_place();
             folder.put(folder.outside, "# PVRTexToolCL version %d.%d, an older one\n");
         },
         false},
        {"the kept name is a hard link to the tool",
         [&] {
             folder.outside_tool_in_place();
             fs::create_hard_link(folder.tool, folder.outside);
         },
         false},
    };
    // The box log is not emptied between cases, so each case expects one more box than the one
    // before.
    std::size_t boxes_before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.clear();
        c.arrange();
        const Files before = files();
        const ToolRun r = run({"/Install", hwnd(), target(), target_org()});
        EXPECT_EQ(r.messages.size(), 1u);
        const auto shown = boxes();
        ASSERT_EQ(shown.size(), boxes_before + 1);
        boxes_before = shown.size();
        // A refused install reports the rename failure and must leave names, links, modes and
        // sizes exactly as they were.
        if (c.refused) {
            EXPECT_EQ(shown.back().text,
                      lustravene::InstallReportText(true, lustravene::RESULT_RENAME_FAILED));
            EXPECT_EQ(files(), before) << "nothing touched";
        } else {
            EXPECT_EQ(shown.back().text, L"UnityへLustraveneを組み込みました。");
            EXPECT_EQ(folder.read(folder.outside), outside_tool_script());
            // An accepted install leaves just two regular files, both 0755: the converter at its
            // full size at the tool's name, and the outside tool script at the kept name. Since
            // their contents differ, a former hard link is now two separate files.
            EXPECT_EQ(files(),
                      (Files{{"PVRTexTool.exe",
                              "0755 " + std::to_string(fs::file_size(testsupport::bin_dir() / "brevok")) +
                                  " bytes"},
                             {"PVRTexTool_org.exe",
                              "0755 " + std::to_string(outside_tool_script().size()) + " bytes"}}));
        }
    }
}

// Editor folders whose names hold what command lines quote and escape. Each path reaches the elevated
// instance whole, typed by hand as one argument each or passed on by RunElevated.
TEST_F(ElevatedMode, AnyPathSurvivesBothRoads) {
    testsupport::ScopedEnv no_launcher("BREVOK_RUNAS_LAUNCHER", "");
    // The names hold a double quote, backslashes before and after quotes, a lone quote, a trailing
    // backslash, and non-ASCII text with a tab.
    for (const std::string name :
         {"Unity \"quoted\" ä", "back\\slash \\\"mixed\\", "\"", "trailing\\", "日本 語\t tab"}) {
        SCOPED_TRACE(name);
        configtest::ToolFolder quoted(name);
        const std::string tool = "/Target:" + quoted.tool.string();
        const std::string outside = "/TargetOrg:" + quoted.outside.string();

        quoted.outside_tool_in_place();
        // Typed by hand, each path is one argument. Install followed by uninstall must return the
        // folder to the tool alone.
        const ToolRun by_hand = run({"/Install", "/Silent", hwnd(), tool, outside});
        EXPECT_EQ(by_hand.messages.size(), 1u);
        ASSERT_TRUE(fs::exists(quoted.outside)) << "typed by hand: not installed";
        ASSERT_EQ(run({"/Uninstall", "/Silent", hwnd(), tool, outside}).messages.size(), 1u);
        EXPECT_EQ(quoted.entries(), std::vector<std::string>{"PVRTexTool.exe"});

        // Through RunElevated the paths are passed on by the program itself, and unlike the silent
        // runs this install shows a report.
        EXPECT_EQ(install_elevated(quoted), 1);
        ASSERT_TRUE(fs::exists(quoted.outside)) << "through RunElevated: not installed";
        EXPECT_EQ(quoted.read(quoted.outside), outside_tool_script());
        EXPECT_EQ(testsupport::read_file(quoted.tool),
                  testsupport::read_file(testsupport::bin_dir() / "brevok"));
    }
    const auto shown = boxes();
    // Five names give one box each from RunElevated; the silent hand-typed runs add none.
    ASSERT_EQ(shown.size(), 5u) << "one report per RunElevated";
    for (const auto& box : shown)
        EXPECT_EQ(box.text, L"UnityへLustraveneを組み込みました。");
}

// The installed converter, run directly (its parent is no editor), hands the call to the outside tool.
class ThroughBrevok : public ElevatedMode {
protected:
    // The fake outside tool writes the arguments it receives to this file and exits with 7.
    fs::path record = folder.root / "received";
    testsupport::ScopedEnv record_env{"FAKE_TOOL_RECORD", record.string()};
    testsupport::ScopedEnv exit_env{"FAKE_TOOL_EXIT", "7"};

    // Splits the record at NUL bytes, one of which ends each argument, so an empty argument is
    // kept and bytes after the last NUL are dropped. The file is then removed, so the next call is
    // read on its own.
    std::vector<std::string> received() {
        std::vector<std::string> args;
        const std::string bytes = fs::exists(record) ? testsupport::read_text(record) : "";
        std::size_t start = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\0') {
                args.push_back(bytes.substr(start, i - start));
                start = i + 1;
            }
        }
        fs::remove(record);
        return args;
    }
};

TEST_F(ThroughBrevok, InstalledConverterHandsOverAndRemovalRestoresTheTool) {
    folder.outside_tool_in_place();
    // HOME points at a temporary home with a Documents folder during the direct runs.
    fs::create_directories(folder.root / "home" / "Documents");
    testsupport::ScopedEnv home("HOME", (folder.root / "home").string());
    // The call has a path with a space and ä and ends with an empty argument, so any change made
    // by the hand-over would show.
    const std::vector<std::string> call = {"-f", "ETC1",    "-i", "Assets/with space ä.png",
                                           "-o", "out.pvr", ""};

    ASSERT_EQ(run({"/Install", "/Silent", hwnd(), target(), target_org()}).messages.size(), 1u);
    // Run with the test as its parent rather than an editor, the installed converter hands the
    // call to the kept outside tool and returns that tool's exit code.
    const auto installed = testsupport::run_program(folder.tool, call);
    EXPECT_EQ(installed.exit_code, 7) << "the outside tool's exit code comes back";
    EXPECT_EQ(received(), call) << "the outside tool received the arguments unchanged";

    ASSERT_EQ(run({"/Uninstall", "/Silent", hwnd(), target(), target_org()}).messages.size(), 1u);
    // After removal the outside tool is back at its own name and answers directly with the same
    // code.
    const auto restored = testsupport::run_program(folder.tool, call);
    EXPECT_EQ(restored.exit_code, 7);
    EXPECT_EQ(received(), call) << "the outside tool itself answers again";
    EXPECT_FALSE(fs::exists(folder.outside));
}

} // namespace
