/*
 * Tests starting programs detached: shell_execute with a run-as verb, the launcher taken from an
 * environment variable or from a registry-style ini file, and spawn_detached. The programs started
 * are shell scripts that write what they saw to a record file. The test polls for that file, since
 * the started process runs on its own. Environment variables are set per test through ScopedEnv
 * guards.
 */
#include "os/shell.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A script that writes its working folder and its arguments, one per line, to `record`.
fs::path recording_script(const fs::path& dir, const fs::path& record) {
    // The space in the script name checks that the path reaches the launcher as one argument.
    const fs::path script = dir / "record args.sh";
    // The script writes to a side file and then renames it into place, so the record appears only
    // when complete and wait_for never reads it half written.
    std::string text = "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.part\"\n";
    // The record path goes inside single quotes in the script, so it must hold no single quote
    // itself.
    text += "mv \"$0.part\" '";
    text += record.string();
    text += "'\n";
    testsupport::write_text(script, text);
    chmod(script.c_str(), 0755);
    return script;
}

// The detached program finishes on its own time: wait for its record.
std::string wait_for(const fs::path& record) {
    // Gives up after 500 polls of 10 ms, about five seconds, and returns a marker so that the
    // comparison fails instead of the test hanging.
    for (int i = 0; i < 500 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(10ms);
    return fs::exists(record) ? testsupport::read_text(record) : std::string("(no record)");
}

class Shell : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // A folder name with a space and a non-ASCII letter checks that the working folder reaches the
    // program unaltered.
    fs::path work = dir / "work ä";
    fs::path record = dir / "record";
    void SetUp() override { fs::create_directories(work); }
};

TEST_F(Shell, RunAsStartsTheProgramDetachedWithItsSplitParameters) {
    // With the launcher variable unset and the registry file pointing at a file that is never
    // written, no launcher is configured and the script runs directly.
    testsupport::ScopedEnv no_launcher("BREVOK_RUNAS_LAUNCHER", std::nullopt);
    testsupport::ScopedEnv no_registry("BREVOK_REGISTRY_FILE", (dir / "none.ini").string());
    const fs::path script = recording_script(dir.path(), record);
    ASSERT_TRUE(
        os::shell_execute(0, L"runas", script, L"/Install  /Hwnd:0x0000ABCD \"/Target:/a b/T.exe\"", work));
    EXPECT_EQ(wait_for(record), work.string() + "\n/Install\n/Hwnd:0x0000ABCD\n/Target:/a b/T.exe\n");
}

TEST_F(Shell, RunAsPutsTheConfiguredLauncherInFront) {
    const fs::path launcher = recording_script(dir.path(), record);
    std::string value = "\"";
    value += launcher.string();
    // The quoted launcher path keeps its space, and the rest splits into two words that come
    // before the program.
    value += "\" --user root";
    testsupport::ScopedEnv env("BREVOK_RUNAS_LAUNCHER", value);
    // The program path need not exist: only the launcher runs, and it gets the program and its
    // parameters as arguments after its own.
    ASSERT_TRUE(os::shell_execute(0, L"RunAs", "/opt/Tool Dir/LustraveneConfig", L"/Uninstall", work));
    EXPECT_EQ(wait_for(record),
              work.string() + "\n--user\nroot\n/opt/Tool Dir/LustraveneConfig\n/Uninstall\n");
}

TEST_F(Shell, LauncherFromTheRegistryStandIn) {
    testsupport::ScopedEnv no_env("BREVOK_RUNAS_LAUNCHER", std::nullopt);
    const fs::path registry = dir / "registry.ini";
    testsupport::write_text(
        registry, "[HKEY_CURRENT_USER\\Software\\Brevok\\RunAs]\nLauncher=pkexec --disable-internal-agent\n");
    testsupport::ScopedEnv env("BREVOK_REGISTRY_FILE", registry.string());
    EXPECT_EQ(os::runas_launcher(), (std::vector<std::wstring>{L"pkexec", L"--disable-internal-agent"}));
}

TEST_F(Shell, FailuresToStartAreReported) {
    testsupport::ScopedEnv no_launcher("BREVOK_RUNAS_LAUNCHER", "");
    EXPECT_FALSE(os::shell_execute(0, L"RunAs", dir / "missing program", L"", work));
    EXPECT_FALSE(os::shell_execute(0, L"print", "/bin/true", L"", work)) << "unknown verb";
    EXPECT_FALSE(os::spawn_detached({"/bin/true"}, dir / "missing folder"));
    // An empty folder is accepted, and a bare name is looked up through PATH.
    EXPECT_TRUE(os::spawn_detached({"true"}, {})) << "found through PATH";
}

// A program started detached behaves as if started directly: what this process ignores for itself (a broken
// console, the file-size limit) is at its default there.
TEST_F(Shell, DetachedProgramStartsWithDefaultSignals) {
    struct sigaction ignore {
    }, old_pipe{}, old_xfsz{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Ignoring SIGPIPE and SIGXFSZ here, with the old actions saved, means the child would inherit
    // them ignored unless spawn_detached resets them.
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGXFSZ, &ignore, &old_xfsz);
    const fs::path script = dir / "signals.sh";
    // The script copies its own SigIgn line from /proc, the hex mask of the signals it ignores.
    testsupport::write_text(script, "#!/bin/sh\ngrep SigIgn /proc/$$/status > \"$0.part\"\nmv \"$0.part\" '" +
                                        record.string() + "'\n");
    chmod(script.c_str(), 0755);
    const bool started = os::spawn_detached({script.string()}, work);
    // The old actions come back right after the spawn, before any assertion can leave the test, so
    // later tests see them unchanged.
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGXFSZ, &old_xfsz, nullptr);
    ASSERT_TRUE(started);
    const std::string line = wait_for(record);
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
    // Skips the seven-character prefix and parses the mask; bit n-1 of the mask stands for signal
    // n.
    const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u);
}

} // namespace
