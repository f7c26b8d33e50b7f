/*
 * Checks the command-line helpers in three ways: split_command_line against fixed texts that
 * follow the platform's space, quote and backslash rules; quote_argument by its exact output and
 * by splitting that output back to the same argument; and the arguments kept at start, read back
 * both as a list and as one quoted line. Splitting is the reference for the other two, so a change
 * to its rules shows up in every test.
 */
#include "os/command_line.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::wstring>;

TEST(CommandLine, SplitFollowsThePlatformQuotingRules) {
    struct Case {
        const wchar_t* text;
        Args expected;
    } cases[] = {
        {L"", {}},
        {L"  \t ", {}},
        {L"/Install  /Hwnd:0x0000ABCD", {L"/Install", L"/Hwnd:0x0000ABCD"}},
        {L"\"/Target:/tmp/U dir/PVRTexTool.exe\" x", {L"/Target:/tmp/U dir/PVRTexTool.exe", L"x"}},
        {L"a\"b c\"d", {L"ab cd"}},
        {L"\"\"", {L""}},
        {LR"(a\\b c\d)", {LR"(a\\b)", LR"(c\d)"}}, // backslashes not before a quote are literal
        {LR"(a\"b)", {L"a\"b"}},                   // odd: literal quote
        {LR"(a\\"b c")", {LR"(a\b c)"}},           // even: half of them, the quote opens
        {LR"("a""b")", {L"a\"b"}},                 // doubled quote inside quotes
        {L"\"unterminated end", {L"unterminated end"}},
        {L"ä\u3000b", {L"ä\u3000b"}}, // only space and tab separate
    };
    // Each text is split on its own, and a failure prints the text so the case can be found.
    for (const auto& c : cases)
        EXPECT_EQ(os::split_command_line(c.text), c.expected)
            << "text: " << testing::PrintToString(std::wstring(c.text));
}

TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
    struct Case {
        const wchar_t* argument;
        const wchar_t* quoted;
    } cases[] = {
        {L"", L"\"\""},
        {L"/Target:C:\\U\\Editor\\PVRTexTool.exe", L"\"/Target:C:\\U\\Editor\\PVRTexTool.exe\""},
        {L"/Target:/tmp/U dir ä/PVRTexTool.exe", L"\"/Target:/tmp/U dir ä/PVRTexTool.exe\""},
        {L"a\"b", LR"("a\"b")"},
        {LR"(a\"b)", LR"("a\\\"b")"},
        {LR"(trailing\)", LR"("trailing\\")"},
        {LR"(\\server\share\)", LR"("\\server\share\\")"},
        {L"\"", LR"("\"")"},
        {L"tab\tand  spaces", L"\"tab\tand  spaces\""},
    };
    // Collects every argument, the empty one included, to check below that joining them keeps
    // their boundaries.
    Args all;
    for (const auto& c : cases) {
        EXPECT_EQ(os::quote_argument(c.argument), c.quoted);
        EXPECT_EQ(os::split_command_line(os::quote_argument(c.argument)), Args{c.argument})
            << testing::PrintToString(std::wstring(c.argument));
        all.push_back(c.argument);
    }
    // join_command_line must separate the quoted arguments so that splitting yields the same list,
    // with the empty argument kept as "".
    EXPECT_EQ(os::split_command_line(os::join_command_line(all)), all);
}

TEST(CommandLine, ProcessArgumentsAreThoseKeptAtStart) {
    // Kept, not copied: they live as long as the process, as main's do.
    static const char* const argv[] = {"/opt/U dir/LustraveneConfig",
                                       "/Install",
                                       "/Target:/tmp/U dir ä/PVRTexTool.exe",
                                       "",
                                       "a\"b\\",
                                       nullptr};
    // The count 5 leaves out the terminating nullptr; the array is static because it is kept, not
    // copied.
    os::keep_process_arguments(5, argv);
    const Args expected{L"/opt/U dir/LustraveneConfig", L"/Install", L"/Target:/tmp/U dir ä/PVRTexTool.exe",
                        L"", L"a\"b\\"};
    EXPECT_EQ(os::process_arguments(), expected);
    // The line is rebuilt from the kept arguments; since every argument is quoted, its first
    // character is a quote even for the program path.
    const std::wstring line = os::process_command_line();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.front(), L'"');
    // Splitting the rebuilt line must give back all five arguments, including the empty one and
    // the one ending in a backslash after a quote.
    EXPECT_EQ(os::split_command_line(line), expected) << "every argument quoted";
}

} // namespace
