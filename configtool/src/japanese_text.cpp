/*
 * Wraps Japanese UTF-16 text at 84 columns and shows or asks catalog messages by id through the
 * application's message box. Any code unit from U+0100 up counts as two columns and the rest as
 * one. BreakJapaneseLines walks the text once and drops carriage returns. A line beginning with
 * "1." to "9." starts an indent: its wrapped lines open with an ideographic space, two columns
 * wide, until a blank line ends it.
 */
#include "lustravene/japanese_text.h"

#include "lustravene/app.h"
#include "lustravene/catalog.h"

namespace lustravene {

namespace {

constexpr int kBreakWidth = 84;
constexpr int kBracketRuleWidth = 83;
constexpr char16_t kIdeographicSpace = u'\u3000';
constexpr std::u16string_view kOpening = u"\uFF08(\u300C";
constexpr std::u16string_view kClosing = u"\u3002\u3001.,\u300D\uFF09)-";

int width(char16_t c) {
    return c >= 0x100 ? 2 : 1;
}
bool in(std::u16string_view set, char16_t c) {
    return set.find(c) != std::u16string_view::npos;
}
bool is_high_surrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low_surrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

} // namespace

std::u16string BreakJapaneseLines(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size() + text.size() / 40);
    int col = 0;
    bool indent = false;
    // Ends the current output line and starts the next one, with the clause indent when inside a clause.
    const auto new_line = [&] {
        out += u'\n';
        col = 0;
        if (indent) {
            out += kIdeographicSpace;
            col = 2;
        }
    };

    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\r')
            continue;
        // From column 83 on, an opening bracket moves to the next line and a closing mark stays on
        // this one before the break, so neither is left stranded; for example, one ASCII letter
        // and 41 wide characters reach column 83.
        if (col >= kBracketRuleWidth) {
            if (in(kOpening, c)) {
                new_line();
                out += c;
                col += width(c);
                continue;
            }
            if (in(kClosing, c)) {
                out += c;
                new_line();
                continue;
            }
        }
        const bool splits_pair = is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1]);
        if (splits_pair && col + width(c) >= kBreakWidth) {
            // The break would fall inside the pair: break before it instead.
            new_line();
            out += c;
            col += width(c);
            continue;
        }
        out += c;
        if (c == u'\n') {
            // col still holds the finished line's width here, so zero means the line was empty,
            // and that ends a numbered item's indent.
            const bool numbered =
                i + 2 < text.size() && text[i + 1] >= u'1' && text[i + 1] <= u'9' && text[i + 2] == u'.';
            if (numbered)
                indent = true;
            else if (col == 0)
                indent = false;
            col = 0;
            continue;
        }
        col += width(c);
        if (col >= kBreakWidth) {
            // A closing mark right after the break column is pulled onto the full line rather than
            // opening the next one.
            if (i + 1 < text.size() && in(kClosing, text[i + 1])) {
                out += text[i + 1];
                ++i;
            }
            new_line();
        }
    }
    return out;
}

void ShowCatalogMessage(int id) {
    if (id == 0)
        return;
    AppMessageBox(GetCatalogMessage(id), static_cast<TMsgDlgType>(GetCatalogMessageKind(id)),
                  MakeButtons({mbOK}), 0, mbOK);
}

int AskCatalogMessage(int id) {
    // Id 0 shows nothing and answers 2.
    if (id == 0)
        return 2;
    return AppMessageBox(GetCatalogMessage(id), static_cast<TMsgDlgType>(GetCatalogMessageKind(id)),
                         MakeButtons({mbOK, mbCancel}), 0, mbOK);
}

} // namespace lustravene
