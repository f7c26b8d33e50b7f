/*
 * Tests the portable message box layer: which button a style answers with when nobody presses one,
 * and how a recorder takes the place of the real box. A recorder keeps each box shown and answers
 * from its script of results, then with the style's default button once the script is used up.
 * Recorders nest: while an inner one lives it takes every box, and when it goes out of scope the
 * outer one takes them again.
 */
#include "os/message_box.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageBox, DefaultResultIsTheDefaultButtonOfTheSet) {
    // Each case pairs a button set plus default-button bits, and at times icon bits, with the
    // result expected; the icon must not change the answer.
    struct Case {
        unsigned style;
        int expected;
    } cases[] = {
        {os::MB_OK, os::IDOK},
        {os::MB_OKCANCEL, os::IDOK},
        {os::MB_OKCANCEL | os::MB_DEFBUTTON2, os::IDCANCEL},
        {os::MB_YESNOCANCEL | os::MB_DEFBUTTON3, os::IDCANCEL},
        {os::MB_YESNO | os::MB_DEFBUTTON2 | os::MB_ICONWARNING, os::IDNO},
        {os::MB_ABORTRETRYIGNORE | os::MB_DEFBUTTON2, os::IDRETRY},
        {os::MB_RETRYCANCEL | os::MB_DEFBUTTON3, os::IDRETRY}, // no third button: the first
        {os::MB_OK | os::MB_DEFBUTTON2, os::IDOK},
    };
    // The style is printed in hex with a failure, so the failing case shows as its bit pattern.
    for (const auto& c : cases)
        EXPECT_EQ(os::message_box_default_result(c.style), c.expected) << std::hex << c.style;
}

TEST(MessageBox, RecorderTakesEveryBoxAndAnswersFromItsScript) {
    os::MessageBoxRecorder outer;
    {
        os::MessageBoxRecorder recorder({os::IDCANCEL});
        // The owner handle, a text with a line break and the icon bits must all reach the record
        // exactly as given.
        EXPECT_EQ(os::message_box(0x12AB, L"first\ntext", L"Caption", os::MB_OKCANCEL | os::MB_ICONWARNING),
                  os::IDCANCEL);
        EXPECT_EQ(os::message_box(0, L"second", L"Caption", os::MB_YESNO | os::MB_DEFBUTTON2), os::IDNO)
            << "script used up: the default button";
        ASSERT_EQ(recorder.boxes().size(), 2u);
        EXPECT_EQ(recorder.boxes()[0].owner, 0x12ABu);
        EXPECT_EQ(recorder.boxes()[0].text, L"first\ntext");
        EXPECT_EQ(recorder.boxes()[0].caption, L"Caption");
        EXPECT_EQ(recorder.boxes()[0].style, os::MB_OKCANCEL | os::MB_ICONWARNING);
    }
    os::message_box(0, L"third", L"Caption", os::MB_OK);
    // Only the third box reaches outer: the inner recorder took the first two while it lived.
    EXPECT_EQ(outer.boxes().size(), 1u) << "the inner recorder gave its place back";
}

} // namespace
