// The built LustraveneConfig and Brevok against what a careful user or a hostile tester puts in the
// editor's tools folder: operations started at once by different users in different environments, other
// spellings of the two paths, files that cannot be read, Brevok kept as the outside tool, dangling links,
// and the user's own files under the names the engine stages under. Each case runs the real programs on
// real files in a folder whose path holds a space and non-ASCII characters.
#include "lustravene/install_state.h"
#include "lustravene/installer.h"
#include "os/folder_lock.h"
#include "os/message_box.h"
#include "os/named_mutex.h"
#include "os/process.h"
#include "os/text.h"
#include "tool_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using configtest::outside_tool_script;
using lustravene::InstallReportText;
using testsupport::ScopedEnv;

const std::wstring kInstalled = L"UnityへLustraveneを組み込みました。";
const std::wstring kRemoved = L"UnityからLustraveneを取り外しました。";

class HostileFolder : public ::testing::Test {
protected:
    // Reachable by the unprivileged account once given to it.
    configtest::ToolFolder folder{"Unity Editor ä", testsupport::reachable_temp_base()};
    const fs::path program = testsupport::bin_dir() / "LustraveneConfig";
    const std::string brevok = testsupport::read_text(testsupport::bin_dir() / "brevok");
    ScopedEnv no_display{"DISPLAY", std::nullopt};
    ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv no_qpa{"QT_QPA_PLATFORM", std::nullopt};

    std::vector<std::string> args(const std::string& operation, const fs::path& tool,
                                  const fs::path& outside) const {
        return {operation, "/Hwnd:0", "/Target:" + tool.string(), "/TargetOrg:" + outside.string()};
    }

    // Runs one operation (as the unprivileged account when asked, the editor folder given to it first) and
    // returns its report.
    std::wstring operate(const std::string& operation, const fs::path& tool, const fs::path& outside,
                         bool unprivileged = false) {
        if (unprivileged)
            testsupport::give_to_unprivileged(folder.root.path());
        return report_of(operation, tool, outside, unprivileged);
    }
    // The same with the owners and modes as they are.
    std::wstring report_of(const std::string& operation, const fs::path& tool, const fs::path& outside,
                           bool unprivileged) {
        const fs::path log = folder.root / "report";
        fs::remove(log);
        ScopedEnv box_log("BREVOK_MESSAGE_BOX_LOG", log.string());
        testsupport::RunResult r;
        if (unprivileged) {
            const auto [setpriv, all] =
                testsupport::unprivileged_command(program, args(operation, tool, outside));
            r = testsupport::run_program(setpriv, all);
        } else {
            r = testsupport::run_program(program, args(operation, tool, outside));
        }
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto boxes = os::read_message_box_log(log);
        EXPECT_EQ(boxes.size(), 1u) << r.err;
        return boxes.empty() ? L"" : boxes.back().text;
    }
    std::wstring install(bool unprivileged = false) {
        return operate("/Install", folder.tool, folder.outside, unprivileged);
    }
    std::wstring remove(bool unprivileged = false) {
        return operate("/Uninstall", folder.tool, folder.outside, unprivileged);
    }

    std::string content(const fs::path& path) const { return configtest::content_name(path, brevok); }

    // Every entry of the tools folder: its kind, mode and what it holds.
    std::map<std::string, std::string> snapshot() const { return snapshot(folder.tools); }
    std::map<std::string, std::string> snapshot(const fs::path& tools) const {
        std::map<std::string, std::string> found;
        for (const auto& e : fs::directory_iterator(tools)) {
            const auto st = fs::symlink_status(e.path());
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.permissions()) & 07777);
            found[e.path().filename().string()] = st.type() == fs::file_type::symlink
                                                      ? "link to " + fs::read_symlink(e.path()).string()
                                                      : std::string(mode) + " " + content(e.path());
        }
        return found;
    }

    lustravene::InstallState state() {
        fs::path t, o;
        return lustravene::CheckInstallState(os::from_path(folder.unity), t, o);
    }
};

// Installs and removals started at the same moment by different users, each with a lock folder of its own
// (XDG_RUNTIME_DIR and TMPDIR), as root through a launcher and a user's session would: they take turns on
// the tools folder, so the outside tool is never lost, Brevok never stands under both names, and the
// reports add up to the state they leave.
TEST_F(HostileFolder, OperationsAtOnceTakeTurnsWhoeverStartsThem) {
    struct Operation {
        std::string name;
        bool unprivileged;
    };
    struct Scenario {
        const char* name;
        bool start_installed;
        std::vector<Operation> operations;
        int rounds;
        // The tools folder is root's with mode 0733: the unprivileged account may change it but not read it.
        bool others_may_not_read = false;
    } scenarios[] = {
        {"two installs over a stale kept copy", false, {{"/Install", false}, {"/Install", true}}, 24},
        {"two installs and a removal",
         false,
         {{"/Install", false}, {"/Install", true}, {"/Uninstall", false}},
         12},
        {"two removals and an install",
         true,
         {{"/Uninstall", true}, {"/Uninstall", false}, {"/Install", false}},
         12},
        {"two installs and a removal in a folder others may not read",
         false,
         {{"/Install", true}, {"/Uninstall", false}, {"/Install", true}},
         6,
         true},
        {"two removals and an install in a folder others may not read",
         true,
         {{"/Uninstall", true}, {"/Install", false}, {"/Uninstall", true}},
         6,
         true},
    };
    testsupport::give_to_unprivileged(folder.root.path());
    for (const auto& scenario : scenarios) {
        for (int round = 0; round < scenario.rounds; ++round) {
            SCOPED_TRACE(std::string(scenario.name) + ", round " + std::to_string(round));
            folder.clear();
            if (scenario.start_installed) {
                folder.put(folder.tool, brevok);
                folder.put(folder.outside, outside_tool_script());
            } else {
                folder.outside_tool_in_place();
                folder.put(folder.outside, "# PVRTexToolCL version %d.%d, an older one\n");
            }
            testsupport::give_to_unprivileged(folder.tools);
            if (scenario.others_may_not_read) {
                if (::geteuid() != 0)
                    break; // a folder of the test's own account cannot be closed to that account
                ASSERT_EQ(::chown(folder.tools.c_str(), 0, 0), 0);
                fs::permissions(folder.tools, fs::perms(0733));
            }

            std::vector<os::ChildProcess> running;
            std::vector<fs::path> logs;
            for (std::size_t i = 0; i < scenario.operations.size(); ++i) {
                const auto& op = scenario.operations[i];
                const fs::path own = folder.root / ("instance " + std::to_string(i));
                fs::create_directories(own / "runtime");
                fs::create_directories(own / "tmp");
                logs.push_back(own / "report");
                fs::remove(logs.back());
                testsupport::give_to_unprivileged(own);
                ScopedEnv runtime("XDG_RUNTIME_DIR", (own / "runtime").string());
                ScopedEnv tmp("TMPDIR", (own / "tmp").string());
                ScopedEnv box_log("BREVOK_MESSAGE_BOX_LOG", logs.back().string());
                const auto command =
                    op.unprivileged ? testsupport::unprivileged_command(
                                          program, args(op.name, folder.tool, folder.outside))
                                    : std::make_pair(program, args(op.name, folder.tool, folder.outside));
                auto child = os::ChildProcess::start(command.first, command.second);
                ASSERT_TRUE(child);
                running.push_back(std::move(*child));
            }
            int installed = 0, removed = 0;
            for (std::size_t i = 0; i < running.size(); ++i) {
                ASSERT_TRUE(running[i].wait_for(60s));
                EXPECT_EQ(running[i].exit_code(), 0);
                const auto boxes = os::read_message_box_log(logs[i]);
                ASSERT_EQ(boxes.size(), 1u);
                installed += boxes[0].text == kInstalled;
                removed += boxes[0].text == kRemoved;
            }

            const std::string at_tool = content(folder.tool);
            const std::string kept = content(folder.outside);
            ASSERT_TRUE(at_tool == "the outside tool" || (at_tool == "Brevok" && kept == "the outside tool"))
                << "PVRTexTool.exe: " << at_tool << ", PVRTexTool_org.exe: " << kept;
            const auto now = state();
            const int balance = installed - removed + (scenario.start_installed ? 1 : 0);
            if (now == lustravene::STATE_INSTALLED) {
                EXPECT_EQ(balance, 1) << installed << " installs and " << removed << " removals reported";
                EXPECT_EQ(folder.entries(),
                          (std::vector<std::string>{"PVRTexTool.exe", "PVRTexTool_org.exe"}));
            } else {
                EXPECT_EQ(now, lustravene::STATE_OUTSIDE_TOOL);
                EXPECT_EQ(balance, 0) << installed << " installs and " << removed << " removals reported";
            }
            if (HasFatalFailure() || HasNonfatalFailure())
                return;
        }
    }
}

// The tool path named a second time as PVRTexTool_org.exe, however spelled: keeping "the outside tool"
// there would keep nothing.
TEST_F(HostileFolder, OneEntryUnderTwoSpellingsIsRefusedWithNothingTouched) {
    const fs::path link = folder.root / "link to tools";
    fs::create_directory_symlink(folder.tools, link);
    const fs::path spellings[] = {
        folder.tools / "." / "PVRTexTool.exe",
        folder.tool,
        link / "PVRTexTool.exe",
        folder.tools / ".." / "Tools" / "PVRTexTool.exe",
    };
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling);
        folder.clear();
        folder.outside_tool_in_place();
        auto before = snapshot();
        EXPECT_EQ(operate("/Install", folder.tool, spelling),
                  InstallReportText(true, lustravene::RESULT_RENAME_FAILED));
        EXPECT_EQ(snapshot(), before);
        // And the other way round: the outside tool's name spelled plainly, the tool path through the link.
        EXPECT_EQ(operate("/Install", spelling, folder.tool),
                  InstallReportText(true, lustravene::RESULT_RENAME_FAILED));
        EXPECT_EQ(snapshot(), before);

        folder.clear();
        folder.put(folder.tool, brevok);
        before = snapshot();
        EXPECT_EQ(operate("/Uninstall", folder.tool, spelling),
                  InstallReportText(false, lustravene::RESULT_COPY_FAILED));
        EXPECT_EQ(snapshot(), before);
    }
}

// A tool file the user may run but not read may be Brevok itself; moved aside as "the outside tool" it
// would leave Brevok under both names.
TEST_F(HostileFolder, ToolFilesThatCannotBeReadAreNeverInstalledOver) {
    for (const std::string& bytes : {brevok, outside_tool_script()}) {
        SCOPED_TRACE(bytes == brevok ? "Brevok" : "the outside tool");
        folder.clear();
        folder.put(folder.tool, bytes, fs::perms(0111));
        testsupport::give_to_unprivileged(folder.root.path());
        const auto before = snapshot();
        EXPECT_EQ(install(true), InstallReportText(true, lustravene::RESULT_OPEN_FAILED));
        EXPECT_EQ(snapshot(), before);
    }
}

// Removal puts back only a tool that is not Brevok: Brevok kept as PVRTexTool_org.exe, or a kept file
// that cannot be read, would leave Brevok installed after a removal reported as done.
TEST_F(HostileFolder, RemovalNeverPutsBrevokBack) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool unprivileged;
    } cases[] = {
        {"a copy of Brevok kept", [&] { folder.put(folder.outside, brevok); }, false},
        {"another Brevok kept", [&] { folder.put(folder.outside, configtest::brevok_stub()); }, false},
        {"Brevok kept by a hard link", [&] { fs::create_hard_link(folder.tool, folder.outside); }, false},
        {"a kept file that cannot be read",
         [&] { folder.put(folder.outside, outside_tool_script(), fs::perms(0111)); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.clear();
        folder.put(folder.tool, brevok);
        c.arrange();
        const auto before = snapshot();
        EXPECT_EQ(remove(c.unprivileged), InstallReportText(false, lustravene::RESULT_COPY_FAILED));
        EXPECT_EQ(snapshot(), before);
    }
}

// A tool path that names no file, missing or through a dangling link, counts as deleted: the outside tool
// goes back in its place.
TEST_F(HostileFolder, RemovalOverANameThatNamesNoFilePutsTheToolBack) {
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling link" : "missing");
        folder.clear();
        folder.put(folder.outside, outside_tool_script(), fs::perms(0751));
        if (dangling)
            fs::create_symlink("gone.exe", folder.tool);
        EXPECT_EQ(remove(), kRemoved);
        EXPECT_EQ(snapshot(),
                  (std::map<std::string, std::string>{{"PVRTexTool.exe", "0751 the outside tool"}}));
        EXPECT_EQ(state(), lustravene::STATE_OUTSIDE_TOOL);
    }
}

// What a killed run left under the names the engine stages under goes with the next run that gets through;
// a user's own file under such a name stays, whatever its name says.
TEST_F(HostileFolder, OnlyTheEnginesOwnLeftoversAreCleanedUp) {
    const std::map<std::string, std::string> users = {
        {"PVRTexTool.exe.tmp2147483646-0", "my notes"},
        {"PVRTexTool_org.exe.tmp2147483646-1", "#!/bin/sh\necho a tool of my own\n"},
    };
    const std::map<std::string, std::string> leftovers = {
        {"PVRTexTool.exe.tmp2147483646-2", brevok},
        {"PVRTexTool.exe.tmp2147483646-3", brevok.substr(0, 65536)},
        {"PVRTexTool_org.exe.tmp2147483646-4", outside_tool_script()},
    };
    for (const bool removal : {false, true}) {
        SCOPED_TRACE(removal ? "removal" : "install");
        folder.clear();
        if (removal) {
            folder.put(folder.tool, brevok);
            folder.put(folder.outside, outside_tool_script());
        } else {
            folder.outside_tool_in_place();
        }
        for (const auto& files : {users, leftovers}) {
            for (const auto& [name, bytes] : files)
                folder.put(folder.tools / name, bytes, fs::perms(0644));
        }
        EXPECT_EQ(removal ? remove() : install(), removal ? kRemoved : kInstalled);
        for (const auto& [name, bytes] : users) {
            ASSERT_TRUE(fs::exists(folder.tools / name)) << name;
            EXPECT_EQ(folder.read(folder.tools / name), bytes) << name;
        }
        for (const auto& [name, bytes] : leftovers)
            EXPECT_FALSE(fs::exists(folder.tools / name)) << name;
    }
}

// Brevok kept as the outside tool, whichever way it got there: a call Brevok declines must not start it,
// or each would start the next without end. The call ends at once with -1, the answer for a missing
// outside tool, and says why on standard error and in the log.
TEST_F(HostileFolder, BrevokNeverStartsItself) {
    const fs::path home = folder.root / "home";
    const fs::path data = home / "Documents" / "Morvel Lustravene for Unity 5";
    fs::create_directories(data);
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv no_docs("XDG_DOCUMENTS_DIR", std::nullopt);
    const std::string why = "PVRTexTool_org.exe is Brevok itself, not the original PVRTexTool\n";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"a copy of Brevok", [&] { folder.put(folder.outside, brevok); }},
        {"Brevok by a hard link", [&] { fs::create_hard_link(folder.tool, folder.outside); }},
        {"Brevok through a symbolic link", [&] { fs::create_symlink("PVRTexTool.exe", folder.outside); }},
        {"another program carrying Brevok's marker, which would start Brevok again",
         [&] {
             folder.put(folder.outside, "#!/bin/sh\n# " + std::string(brevok::kInstalledMarker) +
                                            "\nexec \"" + folder.tool.string() + "\" \"$@\"\n");
         }},
        {"the same with the marker across the 128 KiB pieces the file is read in",
         [&] {
             std::string script = "#!/bin/sh\n# ";
             script.append((128 << 10) - 20 - script.size(), 'x');
             folder.put(folder.outside, script + brevok::kInstalledMarker + "\nexec \"" +
                                            folder.tool.string() + "\" \"$@\"\n");
         }},
    };
    for (const bool log : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (log ? ", log on" : ""));
            folder.clear();
            fs::remove(data / "log.txt");
            if (log)
                testsupport::write_text(data / "log.txt", "");
            folder.put(folder.tool, brevok);
            c.arrange();
            testsupport::RunOptions options;
            options.timeout = 20s;
            const auto r = testsupport::run_program(
                folder.tool, {"-f", "ETC1", "-i", "in ä.png", "-o", "out.pvr"}, options);
            ASSERT_FALSE(r.timed_out) << "Brevok started itself over and over";
            EXPECT_EQ(r.exit_code, 255);
            EXPECT_EQ(r.err, why);
            if (log) {
                const std::string written = testsupport::read_text(data / "log.txt");
                EXPECT_NE(written.find("Redirecting to original PVRTexTool\n" + why), std::string::npos)
                    << written;
            }
        }
    }
}

// Starts `flock <folder> sleep 600` as the unprivileged account, as anyone who may read the folder can,
// and returns once it holds the folder.
// What the stand-in outside tool wrote to its record file: each argument it received, NUL-terminated, or
// "nothing" when it never ran.
std::string received_call(const fs::path& record) {
    return fs::exists(record) ? testsupport::read_text(record) : "nothing";
}

std::string as_recorded(const std::vector<std::string>& call) {
    std::string recorded;
    for (const auto& argument : call)
        recorded += argument + '\0';
    return recorded;
}

// Waits until the launcher's child runs Brevok (the program named PVRTexTool.exe): from then on, no change to
// the files can keep it from starting. False when it never did before `deadline`.
bool wait_until_brevok_runs(int launcher, std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
        const auto child = testsupport::child_process(launcher);
        const auto image = child ? os::process_image(static_cast<unsigned>(*child)) : std::nullopt;
        if (image && image->filename() == "PVRTexTool.exe")
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

void hold_with_flock(const fs::path& folder, std::vector<os::ChildProcess>& holders) {
    const auto [flock, flock_args] =
        testsupport::unprivileged_command("/usr/bin/flock", {folder.string(), "sleep", "600"});
    os::ChildProcess::Options own_group;
    own_group.own_process_group = true;
    own_group.input_from_null = true;
    auto holder = os::ChildProcess::start(flock, flock_args, own_group);
    ASSERT_TRUE(holder);
    holders.push_back(std::move(*holder));
    // Held once a try of the test's own fails.
    for (int i = 0; i < 2000; ++i) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (held)
            return;
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the holder never held " << folder;
}

// Anyone who may read the tools folder may hold flock on it for as long as they like. An operation then
// gives up after a bounded wait, well within the 15 s that the product's removal gives "/Unregister", touches
// nothing, reports its usual reason and says on standard error which folder is locked. An account that may
// change the folder but not read it waits for the folder's holder all the same. The cases run at once, each
// in an editor folder of its own, so the test waits for one bound, not for one each.
TEST_F(HostileFolder, AFolderHeldForeverByAnotherUserMakesEveryOperationGiveUp) {
    struct Case {
        const char* name;
        std::string operation;
        bool unprivileged;
        // The tools folder is root's with mode 0733 and held by an instance of root's (this test), not by
        // the unprivileged account's flock, which could not open it.
        bool others_may_not_read = false;
    } const cases[] = {
        {"install", "/Install", false},
        {"removal", "/Uninstall", false},
        {"the product's removal", "/Unregister", false},
        {"install by the holder's own account", "/Install", true},
        {"removal by the holder's own account", "/Uninstall", true},
        {"install by an account that may not read the folder", "/Install", true, true},
        {"removal by an account that may not read the folder", "/Uninstall", true, true},
    };
    ScopedEnv no_docs("XDG_DOCUMENTS_DIR", std::nullopt);
    std::optional<ScopedEnv> home;
    std::vector<std::unique_ptr<configtest::ToolFolder>> folders;
    std::vector<std::map<std::string, std::string>> before;
    std::vector<os::ChildProcess> holders;
    std::vector<std::unique_ptr<os::FolderLock>> held_here;
    std::vector<std::pair<fs::path, std::vector<std::string>>> commands;
    std::vector<const Case*> running;
    for (const auto& c : cases) {
        if (c.others_may_not_read && ::geteuid() != 0)
            continue; // a folder of the test's own account cannot be closed to that account
        running.push_back(&c);
        auto& f = *folders.emplace_back(
            std::make_unique<configtest::ToolFolder>("Unity Editor ä", testsupport::reachable_temp_base()));
        if (c.operation == "/Install") {
            f.outside_tool_in_place();
        } else {
            f.put(f.tool, brevok);
            f.put(f.outside, outside_tool_script());
        }
        if (c.operation == "/Unregister") {
            // The product's removal finds the editor folder in the settings.
            const fs::path user_home = f.root / "home";
            const fs::path data = user_home / "Documents" / "Morvel Lustravene for Unity 5";
            fs::create_directories(data);
            testsupport::write_text(data / "settings.xml", "<BrevokSetting><UnityPath>" + f.unity.string() +
                                                               "</UnityPath></BrevokSetting>");
            home.emplace("HOME", user_home.string());
        }
        testsupport::give_to_unprivileged(f.root.path());
        if (c.others_may_not_read) {
            ASSERT_EQ(::chown(f.tools.c_str(), 0, 0), 0);
            fs::permissions(f.tools, fs::perms(0733));
            before.push_back(snapshot(f.tools));
            held_here.push_back(std::make_unique<os::FolderLock>(std::vector<fs::path>{f.tool}));
            ASSERT_TRUE(held_here.back()->held());
        } else {
            before.push_back(snapshot(f.tools));
            ASSERT_NO_FATAL_FAILURE(hold_with_flock(f.tools, holders));
        }
        const std::vector<std::string> operation = c.operation == "/Unregister"
                                                       ? std::vector<std::string>{"/Unregister"}
                                                       : args(c.operation, f.tool, f.outside);
        commands.push_back(c.unprivileged ? testsupport::unprivileged_command(program, operation)
                                          : std::make_pair(program, operation));
    }
    // No display and no recorder: reports go to standard error too.
    ScopedEnv no_box_log("BREVOK_MESSAGE_BOX_LOG", std::nullopt);
    std::vector<testsupport::RunResult> results(running.size());
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < running.size(); ++i) {
            threads.emplace_back([&, i] {
                testsupport::RunOptions options;
                // Far past the bound, for slow starts under the sanitizers on a loaded machine.
                options.timeout = 60s;
                results[i] = testsupport::run_program(commands[i].first, commands[i].second, options);
            });
        }
        for (auto& t : threads)
            t.join();
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
        const Case& c = *running[i];
        const auto& r = results[i];
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(r.timed_out) << "waited without end for the folder";
        EXPECT_EQ(r.exit_code, 0);
        const std::string locked = "LustraveneConfig: the folder " + folders[i]->tools.string() +
                                   " is locked by another process; nothing was changed\n";
        std::string expected = locked;
        if (c.operation != "/Unregister") {
            const bool install = c.operation == "/Install";
            expected += "Morvel Lustravene for Unity: " +
                        os::to_utf8(InstallReportText(install, install ? lustravene::RESULT_RENAME_FAILED
                                                                       : lustravene::RESULT_COPY_FAILED)) +
                        "\n";
        }
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(snapshot(folders[i]->tools), before[i]) << "nothing touched";
    }
}

// A tools folder of root's that others may write and search but not read (mode 0733): the unprivileged
// account cannot open it, but may change it, and installs and removes there as it always could.
TEST_F(HostileFolder, AFolderOthersMayWriteButNotReadTakesInstallsAndRemovals) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder of the test's own account cannot be closed to that account";
    folder.put(folder.tool, outside_tool_script(), fs::perms(0751));
    testsupport::give_to_unprivileged(folder.root.path());
    ASSERT_EQ(::chown(folder.tools.c_str(), 0, 0), 0);
    fs::permissions(folder.tools, fs::perms(0733));

    EXPECT_EQ(report_of("/Install", folder.tool, folder.outside, true), kInstalled);
    EXPECT_EQ(snapshot(),
              (std::map<std::string, std::string>{{"PVRTexTool.exe", "0751 Brevok"},
                                                  {"PVRTexTool_org.exe", "0751 the outside tool"}}));
    EXPECT_EQ(report_of("/Install", folder.tool, folder.outside, true),
              InstallReportText(true, lustravene::RESULT_ALREADY_INSTALLED))
        << "what stands in the folder is still read";
    EXPECT_EQ(report_of("/Uninstall", folder.tool, folder.outside, true), kRemoved);
    EXPECT_EQ(snapshot(), (std::map<std::string, std::string>{{"PVRTexTool.exe", "0751 the outside tool"}}));
}

// Brevok hands the calls it declines to PVRTexTool_org.exe in the folder it runs from, and to nothing else:
// an install told to keep the outside tool under another name or in another folder would leave each such
// call without an answer, so it is refused with nothing touched. Any spelling of the tool's own folder
// will do.
TEST_F(HostileFolder, TheOutsideToolIsKeptOnlyWhereBrevokLooksForIt) {
    const fs::path elsewhere = folder.unity / "Elsewhere ä";
    const fs::path link_to_tools = folder.root / "link to tools";
    const fs::path link_elsewhere = folder.tools / ".." / "link elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(folder.tools, link_to_tools);
    fs::create_directory_symlink(elsewhere, link_elsewhere);
    struct Case {
        fs::path outside;
        bool kept_where_brevok_looks;
    } const cases[] = {
        {folder.tools / "backup.exe", false},
        {folder.tools / "pvrtextool_org.exe", false},
        {folder.tools / "PVRTexTool_org.EXE", false},
        {folder.tools / "PVRTexTool_org.exe.bak", false},
        {elsewhere / "PVRTexTool_org.exe", false},
        {link_elsewhere / "PVRTexTool_org.exe", false},
        {folder.tools / "." / "PVRTexTool_org.exe", true},
        {folder.tools / ".." / "Tools" / "PVRTexTool_org.exe", true},
        {link_to_tools / "PVRTexTool_org.exe", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outside);
        folder.clear();
        folder.outside_tool_in_place();
        const auto before = snapshot();
        const std::wstring report = operate("/Install", folder.tool, c.outside);
        if (c.kept_where_brevok_looks) {
            EXPECT_EQ(report, kInstalled);
            EXPECT_EQ(snapshot(),
                      (std::map<std::string, std::string>{{"PVRTexTool.exe", "0755 Brevok"},
                                                          {"PVRTexTool_org.exe", "0755 the outside tool"}}));
        } else {
            EXPECT_EQ(report, InstallReportText(true, lustravene::RESULT_RENAME_FAILED));
            EXPECT_EQ(snapshot(), before) << "nothing touched";
        }
        EXPECT_EQ(testsupport::count_entries(elsewhere), 0) << "nothing kept elsewhere";
    }
}

// The tool files changed while a call waits inside Brevok (another conversion holds the decoding lock), as
// the editor may run the tool at any moment. The call goes where the outside tool is when Brevok hands it
// over: PVRTexTool_org.exe while one is kept, else, after a removal, the outside tool back at the tool path
// Brevok was started from. Brevok is never started in its place: without an outside tool the call ends
// with -1, as ever.
TEST_F(HostileFolder, ToolFilesChangedDuringACall) {
    const fs::path home = folder.root / "home";
    fs::create_directories(home / "Documents");
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv no_docs("XDG_DOCUMENTS_DIR", std::nullopt);
    const fs::path record = folder.root / "received";
    const fs::path ran = folder.root / "ran";
    ScopedEnv record_env("FAKE_TOOL_RECORD", record.string());
    ScopedEnv exit_env("FAKE_TOOL_EXIT", "7");
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        bool reaches_the_outside_tool;
    } cases[] = {
        {"a removal", [&] { EXPECT_EQ(remove(), kRemoved); }, true},
        {"a removal and a new install",
         [&] {
             EXPECT_EQ(remove(), kRemoved);
             EXPECT_EQ(install(), kInstalled);
         },
         true},
        {"the kept tool deleted, Brevok left at the tool path", [&] { fs::remove(folder.outside); }, false},
        {"a removal, then a program carrying Brevok's marker at the tool path",
         [&] {
             EXPECT_EQ(remove(), kRemoved);
             folder.put(folder.tool, "#!/bin/sh\n# " + std::string(brevok::kInstalledMarker) +
                                         "\necho ran > '" + ran.string() + "'\nexit 9\n");
         },
         false},
    };
    const std::vector<std::string> call = {"-f", "ETC1", "-i", "in \xc3\xa4.png", "-o", "out.pvr"};
    std::vector<std::string> launched{folder.tool.string()};
    launched.insert(launched.end(), call.begin(), call.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.clear();
        fs::remove(record);
        fs::remove(ran);
        folder.put(folder.tool, brevok);
        folder.put(folder.outside, outside_tool_script());
        os::NamedMutex decoding(L"BrevokInitializeMutex");
        ASSERT_TRUE(decoding.lock());
        bool inside = false;
        testsupport::RunOptions options;
        options.timeout = 60s;
        options.while_running = [&](int launcher) {
            inside = wait_until_brevok_runs(launcher, std::chrono::steady_clock::now() + 30s);
            if (inside)
                c.meanwhile();
            decoding.unlock();
        };
        const auto r = testsupport::run_program(testsupport::bin_dir() / "Unity.exe", launched, options);
        ASSERT_TRUE(inside) << "Brevok never started";
        ASSERT_FALSE(r.timed_out);
        if (c.reaches_the_outside_tool) {
            EXPECT_EQ(r.exit_code, 7) << r.err;
            EXPECT_EQ(received_call(record), as_recorded(call))
                << "the outside tool did not receive the call";
        } else {
            EXPECT_EQ(r.exit_code, 255) << r.err;
            EXPECT_FALSE(fs::exists(record)) << "the outside tool ran";
            EXPECT_FALSE(fs::exists(ran)) << "a program carrying Brevok's marker ran";
        }
    }
}

// The tool files changed at the last moment of a hand-over: after Brevok chose the program to start and
// before it started it, or after it found no kept tool and before it read the file at its own path. The
// shim stops Brevok at those moments (numbered gates) while the folder is changed. Brevok looks at the
// folder again and the call reaches the outside tool wherever it stands then.
TEST_F(HostileFolder, ToolFilesChangedJustBeforeTheHandOver) {
    const fs::path home = folder.root / "home";
    fs::create_directories(home / "Documents");
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv no_docs("XDG_DOCUMENTS_DIR", std::nullopt);
    const fs::path record = folder.root / "received";
    const fs::path holds = folder.root / "hold points";
    const std::string gate = (folder.root / "gate ").string();
    ScopedEnv record_env("FAKE_TOOL_RECORD", record.string());
    ScopedEnv exit_env("FAKE_TOOL_EXIT", "7");
    // A writer of the kept tool: while it is open, the tool cannot be started (ETXTBSY).
    struct Writer {
        int fd = -1;
        ~Writer() { close(); }
        void close() {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    } writer;
    struct Case {
        const char* name;
        // While the call waits for the decoding lock.
        std::function<void()> while_waiting;
        // The first gate is Brevok's read of its own path rather than a start.
        bool gate_own_read;
        // At the n-th gate, before it opens.
        std::vector<std::function<void()>> at_gate;
        // What the shim's log must say of the first gate, to show the case happened as meant.
        std::string shown;
    } const cases[] = {
        {"the kept tool put back at the tool path by a removal just before its start",
         nullptr,
         false,
         {[&] { EXPECT_EQ(remove(), kRemoved); }},
         "spawned 1 " + std::to_string(ENOENT) + "\n"},
        {"a removal while the call waits, and a new install just before Brevok reads its own path",
         [&] { EXPECT_EQ(remove(), kRemoved); },
         true,
         {[&] { EXPECT_EQ(install(), kInstalled); }},
         "gate 1 open " + folder.tool.string() + "\n"},
        {"the kept tool open for writing at its start",
         nullptr,
         false,
         {[&] {
              writer.fd = ::open(folder.outside.c_str(), O_WRONLY | O_CLOEXEC);
              EXPECT_GE(writer.fd, 0);
          },
          [&] { writer.close(); }},
         "spawned 1 " + std::to_string(ETXTBSY) + "\n"},
    };
    const std::vector<std::string> call = {"-f", "ETC1", "-i", "in \xc3\xa4.png", "-o", "out.pvr"};
    const char* asan = std::getenv("ASAN_OPTIONS");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.clear();
        fs::remove(record);
        fs::remove(holds);
        folder.put(folder.tool, brevok);
        folder.put(folder.outside, outside_tool_script());
        for (std::size_t n = 1; n <= c.at_gate.size(); ++n)
            testsupport::write_text(gate + std::to_string(n), "");
        // The shim for Brevok alone: the launcher before it and the operations run meanwhile go unheld.
        std::vector<std::string> launched{"LD_PRELOAD=" KILL_SHIM_PATH, "KILL_SHIM_LOG=" + holds.string(),
                                          "KILL_SHIM_GATE=" + gate,
                                          // The sanitizer runtime would insist on being loaded first.
                                          "ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                                              ":verify_asan_link_order=0"};
        if (c.gate_own_read)
            launched.push_back("KILL_SHIM_GATE_OPEN=" + folder.tool.string());
        launched.push_back(folder.tool.string());
        launched.insert(launched.end(), call.begin(), call.end());

        os::NamedMutex decoding(L"BrevokInitializeMutex");
        ASSERT_TRUE(decoding.lock());
        bool inside = false;
        std::size_t gates_reached = 0;
        testsupport::RunOptions options;
        options.timeout = 60s;
        options.while_running = [&](int launcher) {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            inside = wait_until_brevok_runs(launcher, deadline);
            if (inside && c.while_waiting)
                c.while_waiting();
            decoding.unlock();
            for (std::size_t n = 1; inside && n <= c.at_gate.size(); ++n) {
                const std::string mark = "gate " + std::to_string(n) + " ";
                bool reached = false;
                while (!reached && testsupport::process_running(launcher) &&
                       std::chrono::steady_clock::now() < deadline) {
                    reached = fs::exists(holds) && testsupport::read_text(holds).find(mark) != std::string::npos;
                    if (!reached)
                        std::this_thread::sleep_for(1ms);
                }
                if (!reached)
                    break;
                ++gates_reached;
                c.at_gate[n - 1]();
                fs::remove(gate + std::to_string(n));
            }
            for (std::size_t n = 1; n <= c.at_gate.size(); ++n)
                fs::remove(gate + std::to_string(n));
        };
        launched.insert(launched.begin(), "/usr/bin/env");
        const auto r = testsupport::run_program(testsupport::bin_dir() / "Unity.exe", launched, options);
        writer.close();
        const std::string held = fs::exists(holds) ? testsupport::read_text(holds) : "";
        ASSERT_TRUE(inside) << "Brevok never started";
        ASSERT_FALSE(r.timed_out);
        ASSERT_GE(gates_reached, 1u) << "Brevok never reached the first gate; the shim logged:\n" << held;
        EXPECT_NE(held.find(c.shown), std::string::npos) << "the shim logged:\n" << held;
        EXPECT_EQ(r.exit_code, 7) << r.err << "the shim logged:\n" << held;
        EXPECT_EQ(received_call(record), as_recorded(call)) << "the outside tool did not receive the call";
    }
}

} // namespace
