/*
 * Checks BreakJapaneseLines against fixed inputs. Lines hold 84 columns, where an ASCII letter
 * takes one column and the wide characters used here take two. Closing marks stay on the line they
 * end and opening brackets move to the next line. Single-digit numbered clauses indent their
 * continuation lines, CR LF folds to LF, and a surrogate pair is never cut by a break.
 */
#include "lustravene/japanese_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using lustravene::BreakJapaneseLines;
using std::u16string;

const char16_t kWide = u'\u3042'; // あ, two columns
const char16_t kIndent = u'\u3000';

// Splits on each LF and keeps empty pieces, so a text with n LFs gives n + 1 lines. An empty text
// gives one empty line, and a leading LF gives an empty first line.
std::vector<u16string> lines_of(const u16string& text) {
    std::vector<u16string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u'\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

// Worked numbers: 90 letters fill one 84-column line and leave 6. 41 wide characters plus b reach
// 83 columns, so an opening bracket moves down while a closing mark is kept. 83 letters plus one
// wide character reach 85 columns before the break.
TEST(BreakJapaneseLines, Table) {
    const u16string a90(90, u'a');
    const u16string w42(42, kWide);
    struct Case {
        const char* name;
        u16string input;
        u16string expected;
    } cases[] = {
        {"empty", u"", u""},
        {"90 letters", a90, u16string(84, u'a') + u"\n" + u16string(6, u'a')},
        {"closing mark stays on the full line", w42 + u"\u3002x", w42 + u"\u3002\nx"},
        {"opening bracket starts the next line", u16string(41, kWide) + u"b\u300Cc",
         u16string(41, kWide) + u"b\n\u300Cc"},
        {"closing mark met at 83 columns ends the line", u16string(41, kWide) + u"b)c",
         u16string(41, kWide) + u"b)\nc"},
        {"line full at its end: an extra empty line", u16string(84, u'a') + u"\nz",
         u16string(84, u'a') + u"\n\nz"},
        {"CR LF becomes LF", u"a\r\nb\r\n", u"a\nb\n"},
        {"wide character across column 83 gives 85", u16string(83, u'a') + u"\u3042b",
         u16string(83, u'a') + u"\u3042\nb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BreakJapaneseLines(c.input), c.expected) << c.name;
}

// With the indent counting two columns, the lines are 3 + 81 = 84, then 2 + 82 = 84, then 2 + 37,
// which uses all 200 letters.
TEST(BreakJapaneseLines, NumberedClausesIndentTheirContinuationLines) {
    const auto out = lines_of(BreakJapaneseLines(u"\n1. " + u16string(200, u'x')));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], u"");
    EXPECT_EQ(out[1], u"1. " + u16string(81, u'x'));
    EXPECT_EQ(out[2], kIndent + u16string(82, u'x'));
    EXPECT_EQ(out[3], kIndent + u16string(37, u'x'));

    // An unnumbered line right after a clause keeps the indent; an empty line ends the clause.
    const u16string long_line(100, u'y');
    // The line after the clause breaks as 84 + 16 letters with the indent before the 16. After the
    // empty line, the same 100 letters give 84 + 16 without an indent.
    const auto kept = lines_of(BreakJapaneseLines(u"\n2. a\n" + long_line + u"\n\n" + long_line));
    ASSERT_EQ(kept.size(), 7u);
    EXPECT_EQ(kept[3], kIndent + u16string(16, u'y'));
    EXPECT_EQ(kept[6], u16string(16, u'y'));

    // Four columns of number plus 80 letters fill the first line, and the other 20 stand without
    // an indent.
    const auto ten = lines_of(BreakJapaneseLines(u"\n10. " + u16string(100, u'z')));
    EXPECT_EQ(ten.back(), u16string(20, u'z')) << "10. starts no clause";
}

TEST(BreakJapaneseLines, NeverSplitsASurrogatePair) {
    // 41 wide characters (82 columns), then U+20BB7 as a pair: its high half would end the line.
    const u16string pair = u"\U00020BB7";
    ASSERT_EQ(pair.size(), 2u);
    const u16string out = BreakJapaneseLines(u16string(41, kWide) + pair + u"z");
    EXPECT_EQ(out, u16string(41, kWide) + u"\n" + pair + u"z");
    // Scans every adjacent pair of units: a high surrogate (U+D800 to U+DBFF) directly before LF
    // would mean a pair cut by a break.
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        EXPECT_FALSE(out[i] >= 0xD800 && out[i] <= 0xDBFF && out[i + 1] == u'\n') << "split at " << i;
}

} // namespace
