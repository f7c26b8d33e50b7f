/*
 * Tests `parse_options` by building a C-style argument vector from owned wide strings, running it
 * against a settings store and checking the verdict and the recorded options. The fixture's store
 * has `pvrtcbest` switched off and `pvrtcfast` on, which is what makes some `-q` values refused in
 * the table. The tests cover a case-by-case eligibility table, values that are recorded even when
 * the arguments are refused, quality that is left unchecked without `-q`, and a null vector.
 */
#include "brevok/setting.h"
#include "converter/options.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Carries the verdict together with the options, whose string fields point into `args`.
struct Parsed {
    bool eligible;
    CONVERT_OPTIONS options;
    std::vector<std::wstring> args; // keeps the strings the options point into alive
};

Parsed parse(BrevokSetting& setting, std::vector<std::wstring> args) {
    // The arguments are moved into `p` first, so the `argv` pointers refer to the strings that
    // travel with the returned `Parsed`, not to the parameter.
    Parsed p{false, {}, std::move(args)};
    std::vector<wchar_t*> argv;
    for (auto& a : p.args)
        argv.push_back(a.data());
    // A null entry follows the last argument, as in `main`'s `argv`; the count excludes it, so
    // seven arguments give argc 7 with `argv[7]` null.
    argv.push_back(nullptr);
    p.eligible = parse_options(setting, static_cast<int>(p.args.size()), argv.data(), &p.options);
    return p;
}

// Turns an unset (null) option into a visible marker so string comparisons print something
// readable.
const wchar_t* str(const wchar_t* p) { return p ? p : L"(null)"; }

// Writes the XML as `settings.xml` in `dir` and returns that path in the wide form the store's
// constructor takes.
std::wstring settings_file(const testsupport::TempDir& dir, const char* xml) {
    testsupport::write_text(dir / "settings.xml", xml);
    return (dir / "settings.xml").wstring();
}

class OptionsTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // `dir` is declared above, so it is built before this initializer writes the settings file
    // into it.
    BrevokSetting setting{
        settings_file(dir, "<BrevokSetting><pvrtcbest>0</pvrtcbest><pvrtcfast>1</pvrtcfast></BrevokSetting>")};
};

TEST_F(OptionsTest, EligibilityTable) {
    struct Case {
        std::vector<std::wstring> args;
        bool eligible;
    } cases[] = {
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.png", L"-o", L"a.pvr"}, true},
        {{L"tool", L"-shh", L"-flip", L"y", L"-l", L"-q", L"pvrtcnormal", L"-f", L"PVRTC1_4_RGB", L"-i",
          L"in dir/a.png", L"-o", L"out.pvr"},
         true},
        // Option names, table values and extensions ignore letter case.
        {{L"tool", L"-F", L"pvrtc1_4", L"-I", L"A.PNG", L"-O", L"A.Pvr", L"-FLIP", L"Y", L"-Q", L"PvrtcFast"}, true},
        {{L"tool"}, false},
        {{L"tool", L"-f", L"PVRTC1_2", L"-i", L"a.png", L"-o", L"a.pvr"}, false},
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.jpg", L"-o", L"a.pvr"}, false},
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.png", L"-o", L"a.ktx"}, false},
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"dir.png/file", L"-o", L"a.pvr"}, false},
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"noext", L"-o", L"a.pvr"}, false},
        {{L"tool", L"-f", L"PVRTC1_4", L"-o", L"a.pvr"}, false},                   // no input
        {{L"tool", L"-i", L"a.png", L"-o", L"a.pvr"}, false},                      // no format
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.png"}, false},                   // no output
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.png", L"-o", L"a.pvr", L"-flip", L"n"}, false},
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.png", L"-o", L"a.pvr", L"-flip"}, false},
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.png", L"-o", L"a.pvr", L"-f"}, false},
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.png", L"-o", L"a.pvr", L"-m"}, false}, // unknown option
        {{L"tool", L"stray", L"-f", L"PVRTC1_4", L"-i", L"a.png", L"-o", L"a.pvr"}, false},
        {{L"tool", L"", L"-f", L"PVRTC1_4", L"-i", L"a.png", L"-o", L"a.pvr"}, false},
        // A repeated option must have every value accepted.
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.txt", L"-i", L"a.png", L"-o", L"a.pvr"}, false},
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.png", L"-o", L"a.pvr", L"-q", L"pvrtcultra"}, false},
        // Quality levels switched off in the settings, whatever their letter case.
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.png", L"-o", L"a.pvr", L"-q", L"pvrtcbest"}, false},
        {{L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.png", L"-o", L"a.pvr", L"-q", L"PVRTCBEST"}, false},
    };
    for (auto& c : cases) {
        std::wstring joined;
        for (auto& a : c.args)
            joined += L"[" + a + L"]";
        // Each argument is shown in brackets so empty or spaced arguments are visible on failure;
        // the wide-to-narrow copy takes each character by value, which suits the ASCII arguments
        // used here.
        EXPECT_EQ(parse(setting, c.args).eligible, c.eligible) << std::string(joined.begin(), joined.end());
    }
}

// Refused because of the stray word, the `.txt` input and the disabled `pvrtcbest`, yet each given
// option is stored: the repeated `-i` keeps its last value, and `l` stays 0 because `-l` is
// absent.
TEST_F(OptionsTest, ValuesAreRecordedEvenWhenRefused) {
    auto p = parse(setting, {L"tool", L"stray", L"-shh", L"-flip", L"y", L"-f", L"ETC2_RGB", L"-q", L"pvrtcbest",
                             L"-i", L"first.png", L"-i", L"last.txt", L"-o", L"out.pvr"});
    EXPECT_FALSE(p.eligible);
    EXPECT_EQ(p.options.shh, 1);
    EXPECT_EQ(p.options.flip, 1);
    EXPECT_EQ(p.options.l, 0);
    EXPECT_STREQ(str(p.options.format), L"ETC2_RGB");
    EXPECT_STREQ(str(p.options.quality), L"pvrtcbest");
    EXPECT_STREQ(str(p.options.input), L"last.txt");
    EXPECT_STREQ(str(p.options.output), L"out.pvr");
}

// Every quality level is switched off, yet arguments without `-q` are still eligible.
TEST_F(OptionsTest, QualityIsNotConsultedWithoutQ) {
    testsupport::write_text(dir / "off.xml", "<BrevokSetting><pvrtcfast>0</pvrtcfast><pvrtcnormal>0</pvrtcnormal>"
                                             "<pvrtcbest>0</pvrtcbest></BrevokSetting>");
    BrevokSetting off((dir / "off.xml").wstring());
    EXPECT_TRUE(parse(off, {L"tool", L"-f", L"PVRTC1_4", L"-i", L"a.png", L"-o", L"a.pvr"}).eligible);
}

// A count of 3 with no vector must be refused, not read.
TEST_F(OptionsTest, NullArgumentVectorIsRefused) {
    CONVERT_OPTIONS options{};
    EXPECT_FALSE(parse_options(setting, 3, nullptr, &options));
}

} // namespace
