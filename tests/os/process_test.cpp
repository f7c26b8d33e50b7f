/*
 * Tests starting programs. spawn_and_wait returns the exit code, or kSignalExitBase plus the
 * signal that ended the child, or no value when nothing started. ChildProcess starts a program,
 * waits with or without a time limit, terminates, and ends a running child when destroyed; its
 * options set the working folder, a null stdin, which descriptors pass on, and the process group.
 * Other tests cover reopening closed standard streams, finding the parent's image, and start
 * errors that must be the same whether posix_spawn or fork and exec started the program.
 */
#include "os/process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Process, ExitCodesAndSignalsComeBack) {
    struct Case {
        const char* script;
        int expected;
    } cases[] = {
        {"exit 0", 0},
        {"exit 7", 7},
        {"exit 255", 255},
        {"kill -SEGV $$", os::kSignalExitBase + SIGSEGV}, // a crash is never success
    };
    // 255 shows that the largest exit code comes back whole; the script is printed with a failure.
    for (const auto& c : cases)
        EXPECT_EQ(os::spawn_and_wait("/bin/sh", {"-c", c.script}), c.expected) << c.script;
}

TEST(Process, MissingProgramIsNotStarted) {
    // No value rather than a code, so a caller can tell "not started" from any exit status.
    EXPECT_FALSE(os::spawn_and_wait("/nonexistent/program", {}).has_value());
}

TEST(Process, ArgumentsArriveUnchanged) {
    testsupport::TempDir dir;
    // Space, quotes, a trailing backslash, an empty string and shell-looking words must each reach
    // the child as one argv entry, untouched by any shell.
    const std::vector<std::string> args = {"with space", "\"quoted\"", "trailing\\", "", "*", "$HOME"};
    // sh -c takes the next argument as $0, the output path, and the rest as $@; each is printed
    // followed by '|', so the empty argument shows as "||".
    std::vector<std::string> sh_args = {"-c", "for a in \"$@\"; do printf '%s|' \"$a\"; done > \"$0\"",
                                        (dir / "out").string()};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    ASSERT_EQ(os::spawn_and_wait("/bin/sh", sh_args), 0);
    EXPECT_EQ(testsupport::read_text(dir / "out"), "with space|\"quoted\"|trailing\\||*|$HOME|");
}

// Sets a signal's disposition for the length of a scope.
class ScopedSignal {
public:
    // Keeps the old disposition in old_ for the destructor; the emptied mask blocks no other
    // signal while the handler runs.
    ScopedSignal(int number, void (*handler)(int), int flags = 0) : number_(number) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        sigaction(number_, &action, &old_);
    }
    // Puts back the disposition found at construction.
    ~ScopedSignal() { sigaction(number_, &old_, nullptr); }
    // Copies are deleted, since two of them would both restore the same disposition.
    ScopedSignal(const ScopedSignal&) = delete;
    ScopedSignal& operator=(const ScopedSignal&) = delete;

private:
    int number_;
    struct sigaction old_ {};
};

TEST(Process, ExitCodeIsReadWhateverTheInheritedChildSignal) {
    // Both let the kernel reap children unwaited, which would lose every exit code.
    struct Case {
        const char* what;
        void (*handler)(int);
        int flags;
    } cases[] = {{"SIGCHLD ignored", SIG_IGN, 0}, {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for this case only and restored at the end of the loop body, so the second case
        // starts from the runner's own disposition.
        ScopedSignal inherited(SIGCHLD, c.handler, c.flags);
        EXPECT_EQ(os::spawn_and_wait("/bin/sh", {"-c", "exit 7"}), 7);
        EXPECT_EQ(os::spawn_and_wait("/bin/sh", {"-c", "kill -TERM $$"}), os::kSignalExitBase + SIGTERM);
        // Read back after both spawns: spawn_and_wait must leave SIGCHLD exactly as the test set
        // it.
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ(now.sa_handler, c.handler) << "the caller's disposition is restored";
        // Only the SA_NOCLDWAIT bit is compared, because c.flags holds that bit or nothing.
        EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, c.flags);
    }
}

TEST(Process, ChildStartsWithTheDefaultSignals) {
    // A program that ignores these for itself must not hand that on: the child dies of them as usual.
    struct Case {
        int number;
        const char* script;
    } cases[] = {{SIGPIPE, "kill -PIPE $$; exit 0"}, {SIGXFSZ, "kill -XFSZ $$; exit 0"}};
    for (const auto& c : cases) {
        // The parent ignores the signal; the script reaches "exit 0" only if the child ignored it
        // too, giving 0 instead of the signal's code.
        ScopedSignal ignored(c.number, SIG_IGN);
        EXPECT_EQ(os::spawn_and_wait("/bin/sh", {"-c", c.script}), os::kSignalExitBase + c.number)
            << c.script;
    }
}

TEST(Process, ClosedStandardStreamsAreOpenedOnDevNull) {
    // Forked so that closing descriptors 0 and 1 does not touch the test runner.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(0);
        close(1);
        os::open_missing_standard_streams();
        // The next file opened must not take a standard number.
        const int next = open("/dev/null", O_RDONLY);
        struct stat out {
        }, null{};
        // 0 must be open again, 1 must be the null device by device number, and the new descriptor
        // must be above 2, so both freed numbers were filled (2 was never closed).
        const bool ok = fcntl(0, F_GETFD) >= 0 && fstat(1, &out) == 0 && stat("/dev/null", &null) == 0 &&
                        out.st_rdev == null.st_rdev && next > 2;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, ParentImageIsTheTestRunnerParent) {
    // The test runner has a parent, so its image must resolve to an absolute path; pid 0 is no
    // process and gives no value.
    const auto parent = os::parent_process_image();
    ASSERT_TRUE(parent.has_value());
    EXPECT_TRUE(parent->is_absolute());
    EXPECT_EQ(os::process_image(0), std::nullopt);
}

// The first line of a file that a child writes, once it is there.
std::string line_written(const fs::path& file) {
    // Polls every 5 ms up to 2000 times, about 10 s, until the file holds a whole first line; a
    // line still being written is not returned, and a timeout gives an empty string.
    for (int i = 0; i < 2000; ++i) {
        std::error_code ec;
        if (fs::file_size(file, ec) > 0 && !ec) {
            const std::string text = testsupport::read_text(file);
            if (text.find('\n') != std::string::npos)
                return text.substr(0, text.find('\n'));
        }
        std::this_thread::sleep_for(5ms);
    }
    return {};
}

TEST(ChildProcess, WaitForEndsWithTheChild) {
    auto child = os::ChildProcess::start("/bin/sh", {"-c", "exit 3"});
    ASSERT_TRUE(child.has_value());
    // 60 s is only an upper bound; a child running "exit 3" ends at once.
    EXPECT_TRUE(child->wait_for(60s));
    EXPECT_EQ(child->exit_code(), 3);
    // After wait_for the pid must be reaped, not left as a zombie.
    EXPECT_TRUE(testsupport::process_reaped(static_cast<int>(child->pid())));
}

// A child that outlives the time limit is terminated; with a group of its own, what it started goes too.
TEST(ChildProcess, TerminateAfterTheTimeLimit) {
    for (const bool own_group : {true, false}) {
        SCOPED_TRACE(own_group ? "own group" : "caller's group");
        testsupport::TempDir dir;
        os::ChildProcess::Options options;
        options.own_process_group = own_group;
        auto child = os::ChildProcess::start(
            "/bin/sh", {"-c", "sleep 30 & echo $! > \"$0\"; wait", (dir / "grandchild").string()}, options);
        ASSERT_TRUE(child.has_value());
        // atoi of an empty string gives 0, which the next assertion catches when the pid never
        // appeared.
        const int grandchild = std::atoi(line_written(dir / "grandchild").c_str());
        ASSERT_GT(grandchild, 0);
        // 50 ms is far shorter than sleep 30, so the wait must time out and leave no exit code.
        EXPECT_FALSE(child->wait_for(50ms));
        EXPECT_FALSE(child->exit_code().has_value());
        child->terminate();
        // The code is known right after terminate: the child was killed with SIGKILL and already
        // waited for.
        EXPECT_EQ(child->exit_code(), os::kSignalExitBase + SIGKILL);
        EXPECT_TRUE(testsupport::process_reaped(static_cast<int>(child->pid()))) << "waited for, no zombie";
        if (own_group) {
            EXPECT_TRUE(testsupport::process_ends_within(grandchild, 10s));
        } else {
            // In the caller's group the grandchild survives; it is killed here so it does not
            // linger for 30 s.
            EXPECT_TRUE(testsupport::process_running(grandchild)) << "only the child was meant";
            kill(grandchild, SIGKILL);
        }
    }
}

TEST(ChildProcess, DestructionTerminatesARunningChildButNotAMovedOne) {
    int pid = 0;
    {
        auto started = os::ChildProcess::start("/bin/sleep", {"30"});
        ASSERT_TRUE(started.has_value());
        // The child moves into a new object and the optional holding the moved-from one is reset;
        // that reset must not end the process, but leaving the scope must.
        os::ChildProcess child = std::move(*started);
        started.reset();
        pid = static_cast<int>(child.pid());
        EXPECT_TRUE(testsupport::process_running(pid)) << "the moved-from object let go of nothing";
    }
    EXPECT_TRUE(testsupport::process_reaped(pid));
}

// Working folder, input, descriptors and group as the options ask, against a child started plainly.
TEST(ChildProcess, OptionsShapeTheChild) {
    testsupport::TempDir dir;
    const fs::path folder = dir / "work folder ä";
    fs::create_directories(folder);
    // A descriptor that a careless host left open across exec.
    const fs::path marker = dir / "leaked-descriptor-marker";
    // Opened without O_CLOEXEC, so a plain start passes it on to the child.
    const int leaked = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(leaked, 0);
    // Given the temporary folder as $0, the script records its working folder, where stdin points,
    // its open descriptors, its process group (field 5 of /proc stat) and its pid.
    const std::string script = "out=\"$0\"; pwd > \"$out/pwd\"; readlink /proc/$$/fd/0 > \"$out/stdin\"; "
                               "ls -l /proc/$$/fd > \"$out/fds\"; cut -d' ' -f5 /proc/$$/stat > \"$out/pgid\"; "
                               "echo $$ > \"$out/pid\"";
    // The same script runs with and without options, and each observation must follow which run it
    // is.
    for (const bool shaped : {true, false}) {
        SCOPED_TRACE(shaped ? "with options" : "plain");
        os::ChildProcess::Options options;
        if (shaped) {
            options.directory = folder;
            options.input_from_null = true;
            options.standard_streams_only = true;
            options.own_process_group = true;
        }
        auto child = os::ChildProcess::start("/bin/sh", {"-c", script, dir.path().string()}, options);
        ASSERT_TRUE(child.has_value());
        ASSERT_EQ(child->wait(), 0);
        const bool in_folder = line_written(dir / "pwd") == folder.string();
        // The marker's path appears in the ls -l listing only if the leaked descriptor reached the
        // child.
        const bool leaked_through = testsupport::read_text(dir / "fds").find(marker.string()) != std::string::npos;
        // A process leads a group of its own when the group id equals its pid.
        const bool own_group = line_written(dir / "pgid") == line_written(dir / "pid");
        EXPECT_EQ(in_folder, shaped);
        EXPECT_EQ(leaked_through, !shaped);
        EXPECT_EQ(own_group, shaped);
        if (shaped) {
            EXPECT_EQ(line_written(dir / "stdin"), "/dev/null");
        }
    }
    close(leaked);
}

TEST(ChildProcess, NotStarted) {
    testsupport::TempDir dir;
    os::ChildProcess::Options missing_folder;
    missing_folder.directory = dir / "missing";
    // A missing working folder, a missing program and a file without execute permission each give
    // no ChildProcess.
    EXPECT_FALSE(os::ChildProcess::start("/bin/true", {}, missing_folder).has_value());
    EXPECT_FALSE(os::ChildProcess::start(dir / "missing-program", {}).has_value());
    // Written but never made executable, unlike busy below.
    testsupport::write_text(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_FALSE(os::ChildProcess::start(dir / "not-executable", {}).has_value());
}

// Why a program did not start, for a caller that tries again only when another try may succeed: the same
// answer whether posix_spawn started it or fork and exec did, where an address-space limit leaves no room
// for the stack that posix_spawn maps for the child.
TEST(ChildProcess, NotStartedSaysWhy) {
    testsupport::TempDir dir;
    testsupport::write_text(dir / "not-executable", "#!/bin/sh\n");
    testsupport::write_text(dir / "busy", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "busy", fs::perms(0755));
    // A program that is open for writing cannot be started.
    const int writer = open((dir / "busy").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    struct Case {
        const char* name;
        fs::path program;
        fs::path directory;
        int expected;
    } const cases[] = {
        {"started", "/bin/true", {}, 0},
        {"no file at the path", dir / "missing-program", {}, ENOENT},
        {"not executable", dir / "not-executable", {}, EACCES},
        {"open for writing", dir / "busy", {}, ETXTBSY},
        {"no such working folder", "/bin/true", dir / "missing", ENOENT},
    };
    // Per case: 0 when it started and ran, the start error when it did not start, negative when the two
    // disagree (not started without a reason, or started with one).
    std::vector<int> outcomes;
    // Each case is tried with start, and when it names no working folder also with spawn_and_wait,
    // so there are at most two outcomes per case.
    outcomes.reserve(2 * std::size(cases));
    const auto try_cases = [&] {
        for (const auto& c : cases) {
            os::ChildProcess::Options options;
            options.directory = c.directory;
            // -1 is no error number, so a value the call never set cannot pass for 0 or for an
            // expected error.
            int error = -1;
            auto child = os::ChildProcess::start(c.program, {}, options, error);
            // For example, a missing program gives no child and ENOENT, pushed as ENOENT;
            // /bin/true started with error 0 and exiting 0 pushes 0.
            outcomes.push_back(child ? (error == 0 && child->wait() == 0 ? 0 : -1) : (error != 0 ? error : -2));
            if (c.directory.empty()) {
                error = -1;
                const auto code = os::spawn_and_wait(c.program, {}, error);
                outcomes.push_back(code ? (error == 0 && code == 0 ? 0 : -1) : (error != 0 ? error : -2));
            }
        }
    };
    // Walks the cases in the order try_cases did, one or two entries each, so found[i] lines up
    // with its case; ASSERT_LT stops at a short report.
    const auto check = [&](const std::vector<int>& found) {
        std::size_t i = 0;
        for (const auto& c : cases) {
            for (int way = 0; way < (c.directory.empty() ? 2 : 1); ++way) {
                ASSERT_LT(i, found.size());
                EXPECT_EQ(found[i++], c.expected) << c.name << (way ? ", spawn_and_wait" : ", start");
            }
        }
    };
    {
        SCOPED_TRACE("posix_spawn");
        try_cases();
        check(outcomes);
    }
#if defined(__SANITIZE_ADDRESS__)
    // Closed here because the skip ends the test before the branch that closes it.
    close(writer);
    GTEST_SKIP() << "the address sanitizer's runtime reserves far more address space than any limit here";
#else
    SCOPED_TRACE("fork and exec");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    outcomes.clear();
    // The limit is set in a forked tester: it is lowered together with the hard limit, so it could
    // not be raised again and would hamper the test runner.
    const pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        close(report[0]);
        // The address space as it is now and 16 KiB more: less than the stack posix_spawn maps (32 KiB
        // and more), so that only fork and exec can start a program.
        char statm[64] = {};
        // The first field of statm is the program's total size in pages.
        const int fd = open("/proc/self/statm", O_RDONLY);
        const bool read_size = fd >= 0 && read(fd, statm, sizeof statm - 1) > 0;
        // strtoull stops at the first space, so it takes that first field; a failed read gives 0,
        // and the tester exits 2.
        const rlim_t pages = read_size ? std::strtoull(statm, nullptr, 10) : 0;
        // For example, 5000 pages of 4096 bytes give 20480000 + 16384 = 20496384 bytes.
        const rlim_t bytes = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16 << 10);
        const struct rlimit limit = {bytes, bytes};
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(2);
        // A 32 KiB map must fail under the limit; if it succeeds, there would be room for
        // posix_spawn's stack and the tester exits 3.
        void* stack = mmap(nullptr, 32 << 10, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack != MAP_FAILED)
            _exit(3);
        // Fills this process's copy of outcomes, which was cleared before the fork.
        try_cases();
        const auto size = static_cast<ssize_t>(outcomes.size() * sizeof(int));
        // The outcomes go back through the pipe as raw ints; a short write exits 4.
        _exit(write(report[1], outcomes.data(), static_cast<std::size_t>(size)) == size ? 0 : 4);
    }
    // With its write end closed, the parent's read ends at end of file if the tester dies without
    // writing.
    close(report[1]);
    close(writer);
    std::vector<int> found(2 * std::size(cases));
    ssize_t n;
    do {
        // Retried when a signal interrupts it; the report is a few ints in one write, read in one
        // go.
        n = read(report[0], found.data(), found.size() * sizeof(int));
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status)) << "the tester died of signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "2: no limit could be set; 3: the limit left room for posix_spawn";
    // A failed or empty read leaves found empty, and check then fails at its first ASSERT_LT.
    found.resize(n > 0 ? static_cast<std::size_t>(n) / sizeof(int) : 0);
    check(found);
#endif
}

} // namespace
