#include "os/process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>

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

TEST(Process, ParentImageIsTheTestRunnerParent) {
    const auto parent = os::parent_process_image();
    ASSERT_TRUE(parent.has_value());
    EXPECT_TRUE(parent->is_absolute());
    EXPECT_EQ(os::process_image(0), std::nullopt);
}

} // namespace
