/*
 * Tests three startup helpers: reading a window handle from hexadecimal text, deciding elevated
 * mode from the command line, and CallGuarded, which runs an action and reports anything thrown in
 * an error box.
 */
#include "lustravene/entry.h"
#include "os/message_box.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace lustravene;

TEST(Entry, WindowHandleParsing) {
    struct Case {
        const wchar_t* text;
        os::WindowHandle expected;
    } cases[] = {
        {L"12AB", 0x12AB},
        {L"0x12AB", 0x12AB},
        {L"0X12ab", 0x12AB},
        {L"  \t0x00001234", 0x1234},
        {L"zz", 0},
        {L"", 0},
        {L"0x", 0},
        {L"12ABzz34", 0x12AB},
        {L"FFFFFFFF", 0xFFFFFFFF},
        {L"100000000", 0xFFFFFFFF},
        {L"0x123456789ABCDEF0", 0xFFFFFFFF},
        {L"\u30000x10", 0x10},
        {L"-1", 0},
    };
    // Leading whitespace, U+3000 included, is skipped, and 0x or 0X is optional. Reading stops at
    // the first non-hex character, no digits or a minus sign give 0, and anything past 32 bits
    // clamps to 0xFFFFFFFF.
    for (const auto& c : cases)
        EXPECT_EQ(ParseWindowHandle(c.text), c.expected) << testing::PrintToString(std::wstring(c.text));
}

TEST(Entry, ModeFromTheCommandLine) {
    struct Case {
        const wchar_t* text;
        bool elevated;
    } cases[] = {
        {L"-install", true},    {L"/INSTALL", true}, {L"/Uninstall", true},   {L"/Install /Uninstall", true},
        {L"/Install:1", false}, {L"", false},        {L"/Unregister", false}, {L"Install", false},
    };
    // Only a bare Install or Uninstall switch, with either prefix and in any case, selects
    // elevated mode; /Install:1 and the plain argument Install do not.
    for (const auto& c : cases)
        EXPECT_EQ(IsElevatedMode(KCommandLine(c.text)), c.elevated)
            << testing::PrintToString(std::wstring(c.text));
}

// What every window handler runs behind: nothing raised leaves it, and what was raised is shown.
TEST(Entry, CallGuardedShowsWhatLeavesTheAction) {
    struct Case {
        std::function<void()> action;
        bool completed;
        std::vector<std::wstring> shown;
    } cases[] = {
        {[] {}, true, {}},
        {[] { throw std::runtime_error("state check failed: ä"); }, false, {L"state check failed: ä"}},
        {[] { throw 42; }, false, {L""}},
    };
    for (const auto& c : cases) {
        os::MessageBoxRecorder recorder;
        // CallGuarded is true only when the action returns. A runtime_error shows its message and
        // a thrown non-exception value shows empty text, each in one OK box with the error icon.
        EXPECT_EQ(CallGuarded(c.action), c.completed);
        std::vector<std::wstring> shown;
        for (const auto& box : recorder.boxes()) {
            shown.push_back(box.text);
            EXPECT_EQ(box.style, os::MB_OK | os::MB_ICONERROR);
            EXPECT_EQ(box.caption, L"Morvel Lustravene for Unity");
        }
        EXPECT_EQ(shown, c.shown);
    }
}

} // namespace
