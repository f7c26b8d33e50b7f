/*
 * Tests how a command line splits into switches and plain arguments. Switches are tokens led by /
 * or - and are stored without that prefix. Also covered are case-insensitive lookup with values
 * after a colon, re-parsing, an unquoted existing path with spaces staying one argument, removal
 * of the program name, the process's own arguments, and hooks that change each token.
 */
#include "lustravene/command_line.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using lustravene::KCommandLine;
using List = std::vector<std::wstring>;

struct Split {
    List switches;
    List arguments;
};

Split split(const wchar_t* text) {
    KCommandLine line(text);
    return {line.Switches(), line.Arguments()};
}

TEST(KCommandLine, TokensTable) {
    // 300 characters with no separator come back as one 260-character argument and one of the
    // remaining 40.
    const std::wstring long_word(300, L'x');
    // The rows show that an empty quoted token is dropped, quotes keep spaces inside a switch, a
    // lone prefix yields an empty switch, and an unclosed quote runs to the end. Ideographic
    // space, tab and CR LF all separate, and combining marks are dropped outside quotes but kept
    // inside them.
    struct Case {
        std::wstring text;
        List switches;
        List arguments;
    } cases[] = {
        {L"/Install  /Hwnd:0x12AB \"/Target:C:\\Program Files\\U\\Editor\\Data\\Tools\\PVRTexTool.exe\" "
         L"\"/TargetOrg:C:\\Program Files\\U\\Editor\\Data\\Tools\\PVRTexTool_org.exe\"",
         {L"Install", L"Hwnd:0x12AB", L"Target:C:\\Program Files\\U\\Editor\\Data\\Tools\\PVRTexTool.exe",
          L"TargetOrg:C:\\Program Files\\U\\Editor\\Data\\Tools\\PVRTexTool_org.exe"},
         {}},
        {L"-x /x", {L"x", L"x"}, {}},
        {L"\"\" \"-a b\"", {L"a b"}, {}},
        {L"a /", {L""}, {L"a"}},
        {L"/ x", {L" x"}, {}}, // the first character after the prefix is always taken
        {long_word, {}, {std::wstring(260, L'x'), std::wstring(40, L'x')}},
        {L"C:\\Program Files\\U\\readme.txt", {}, {L"C:\\Program", L"Files\\U\\readme.txt"}},
        {L"\"open quote to the end", {}, {L"open quote to the end"}},
        {L"a\u3000b\tc\r\nd", {}, {L"a", L"b", L"c", L"d"}}, // ideographic space separates
        {L"e\u0301x /f\u0301y \"q\u0301\"",
         {L"fy"},
         {L"ex", L"q\u0301"}}, // joined marks dropped outside quotes
        {L"", {}, {}},
    };
    for (const auto& c : cases) {
        const Split s = split(c.text.c_str());
        EXPECT_EQ(s.switches, c.switches) << testing::PrintToString(c.text);
        EXPECT_EQ(s.arguments, c.arguments) << testing::PrintToString(c.text);
    }
}

TEST(KCommandLine, SwitchLookup) {
    KCommandLine line(L"/Install  /Hwnd:0x12AB \"/Target:C:\\P F\\T.exe\" \"/TargetOrg:C:\\P F\\O.exe\" "
                      L"/Hwnd:0x99 /Empty: /Install:1");
    EXPECT_TRUE(line.HasSwitch(L"install"));
    EXPECT_TRUE(line.HasSwitch(L"INSTALL"));
    EXPECT_FALSE(line.HasSwitch(L"Hwnd")) << "an entry with a value is not the bare switch";
    std::wstring value = L"untouched";
    // The value is the text after the colon of the first matching entry, so the later /Hwnd:0x99
    // is never seen.
    EXPECT_TRUE(line.GetSwitchValue(L"hwnd", value));
    EXPECT_EQ(value, L"0x12AB") << "the first of two";
    EXPECT_TRUE(line.GetSwitchValue(L"Target", value));
    EXPECT_EQ(value, L"C:\\P F\\T.exe") << "TargetOrg does not begin with Target and a colon";
    EXPECT_TRUE(line.GetSwitchValue(L"Empty", value));
    EXPECT_EQ(value, L"");
    value = L"untouched";
    EXPECT_FALSE(line.GetSwitchValue(L"Silent", value));
    EXPECT_EQ(value, L"untouched");

    KCommandLine only_value(L"/Install:1");
    // The earlier HasSwitch success came from the separate bare /Install; a value entry on its own
    // never counts.
    EXPECT_FALSE(only_value.HasSwitch(L"Install"));
}

TEST(KCommandLine, ParseReplacesAndNullKeeps) {
    KCommandLine line(L"/a b");
    // Parse(nullptr) keeps the previous text and tokens, while Parse with text replaces both lists
    // completely.
    line.Parse(nullptr);
    EXPECT_EQ(line.CommandLine(), L"/a b");
    EXPECT_EQ(line.Switches(), List{L"a"});
    line.Parse(L"c");
    EXPECT_EQ(line.CommandLine(), L"c");
    EXPECT_TRUE(line.Switches().empty());
    EXPECT_EQ(line.Arguments(), List{L"c"});
}

TEST(KCommandLine, ExistingPathTakesTheRestOfTheLine) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "U dir ä");
    testsupport::write_text(dir / "U dir ä" / "read me.txt", "x");
    // Relative paths count against the current folder (an absolute Linux path starts like a switch).
    const auto previous = std::filesystem::current_path();
    // The current folder is changed only around the two parses, so the rest of the run keeps the
    // original one.
    std::filesystem::current_path(dir.path());
    const Split exact = split(L"first U dir ä/read me.txt");
    const Split more = split(L"first U dir ä/read me.txt extra");
    std::filesystem::current_path(previous);
    EXPECT_EQ(exact.arguments, (List{L"first", L"U dir ä/read me.txt"}));
    // The text after "first" joins into one argument only when all of it names an existing file;
    // with "extra" appended it no longer does, and every space splits.
    EXPECT_EQ(more.arguments, (List{L"first", L"U", L"dir", L"ä/read", L"me.txt", L"extra"}));
}

TEST(KCommandLine, ProgramNameIsSkipped) {
    using lustravene::cmdline_detail::strip_program_name;
    // A quoted program name ends at its closing quote and an unquoted one at whitespace,
    // ideographic space included, and the separators after it go too; an unclosed quote takes the
    // whole line.
    EXPECT_EQ(strip_program_name(L"\"C:\\Tool Dir\\LustraveneConfig.exe\" /Unregister"), L"/Unregister");
    EXPECT_EQ(strip_program_name(L"C:\\Tools\\LustraveneConfig.exe"), L"");
    EXPECT_EQ(strip_program_name(L"\"unterminated program"), L"");
    EXPECT_EQ(strip_program_name(L"prog\u3000\u3000x"), L"x");

    // The process's own arguments (kept as main keeps them) after the program name, each one token.
    static const char* const argv[] = {"/opt/U dir/LustraveneConfig",
                                       "/Unregister",
                                       "-Target:/tmp/U dir ä/x.exe",
                                       "plain \"arg\"",
                                       "",
                                       nullptr};
    // The count 5 leaves out the trailing null; the empty fifth argument yields no token, and
    // spaces or quotes inside one argument stay in it.
    os::keep_process_arguments(5, argv);
    KCommandLine own(nullptr);
    EXPECT_EQ(own.Switches(), (List{L"Unregister", L"Target:/tmp/U dir ä/x.exe"}));
    EXPECT_EQ(own.Arguments(), (List{L"plain \"arg\""}));
}

// Hooks see each token before it is stored.
class Upper : public KCommandLine {
public:
    // The base is built with empty text and the parse is redone here, because virtual calls made
    // during the base constructor would not reach these overrides.
    explicit Upper(const wchar_t* text) : KCommandLine(L"") { Parse(text); }

protected:
    void OnSwitch(std::wstring& name) override { name = L"S-" + name; }
    void OnArgument(std::wstring& argument) override { argument = L"A-" + argument; }
};

TEST(KCommandLine, HooksMayChangeTokens) {
    Upper line(L"/x y");
    EXPECT_EQ(line.Switches(), List{L"S-x"});
    EXPECT_EQ(line.Arguments(), List{L"A-y"});
}

} // namespace
