#include "os/process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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
    for (const auto& c : cases)
        EXPECT_EQ(os::spawn_and_wait("/bin/sh", {"-c", c.script}), c.expected) << c.script;
}

TEST(Process, MissingProgramIsNotStarted) {
    EXPECT_FALSE(os::spawn_and_wait("/nonexistent/program", {}).has_value());
}

TEST(Process, ArgumentsArriveUnchanged) {
    testsupport::TempDir dir;
    const std::vector<std::string> args = {"with space", "\"quoted\"", "trailing\\", "", "*", "$HOME"};
    std::vector<std::string> sh_args = {"-c", "for a in \"$@\"; do printf '%s|' \"$a\"; done > \"$0\"",
                                        (dir / "out").string()};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    ASSERT_EQ(os::spawn_and_wait("/bin/sh", sh_args), 0);
    EXPECT_EQ(testsupport::read_text(dir / "out"), "with space|\"quoted\"|trailing\\||*|$HOME|");
}

// Sets a signal's disposition for the length of a scope.
class ScopedSignal {
public:
    ScopedSignal(int number, void (*handler)(int), int flags = 0) : number_(number) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        sigaction(number_, &action, &old_);
    }
    ~ScopedSignal() { sigaction(number_, &old_, nullptr); }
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
        ScopedSignal inherited(SIGCHLD, c.handler, c.flags);
        EXPECT_EQ(os::spawn_and_wait("/bin/sh", {"-c", "exit 7"}), 7);
        EXPECT_EQ(os::spawn_and_wait("/bin/sh", {"-c", "kill -TERM $$"}), os::kSignalExitBase + SIGTERM);
        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ(now.sa_handler, c.handler) << "the caller's disposition is restored";
        EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, c.flags);
    }
}

TEST(Process, ChildStartsWithTheDefaultSigpipe) {
    // A program that ignores SIGPIPE for itself must not hand that on: the child dies of it as usual.
    ScopedSignal ignored(SIGPIPE, SIG_IGN);
    EXPECT_EQ(os::spawn_and_wait("/bin/sh", {"-c", "kill -PIPE $$; exit 0"}), os::kSignalExitBase + SIGPIPE);
}

TEST(Process, ClosedStandardStreamsAreOpenedOnDevNull) {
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
    const auto parent = os::parent_process_image();
    ASSERT_TRUE(parent.has_value());
    EXPECT_TRUE(parent->is_absolute());
    EXPECT_EQ(os::process_image(0), std::nullopt);
}

} // namespace
