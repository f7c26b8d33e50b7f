// Japanese text helpers: line breaking for the agreement text, and catalogue messages in message boxes.
#pragma once

#include <string>
#include <string_view>

namespace lustravene {

// Lays the text out in lines of 84 half-width columns, counted in UTF-16 code units (2 columns from
// U+0100 on, else 1). Every CR is dropped and every LF kept. At the break point closing punctuation
// ("。、.,」）)-") stays at the end of the line and an opening bracket ("（(「") met at 83 columns or more
// starts the next line. Lines that this function begins inside a numbered clause (an input line starting
// with "1." to "9.", until an empty line) start with an ideographic space. A break never falls between
// the two halves of a surrogate pair: it moves one code unit earlier.
std::u16string BreakJapaneseLines(std::u16string_view text);

// Shows the catalogue message in the tool's message box with the catalogue's kind and an OK button.
// Nothing for 0.
void ShowCatalogMessage(int id);
// The same with OK and Cancel (OK the default); returns the box's result, 2 (Cancel) for 0.
int AskCatalogMessage(int id);

} // namespace lustravene
