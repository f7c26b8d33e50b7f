// Any UTF-16 text: the line breaker keeps every character but CR, in order, and never splits a surrogate
// pair of the text.
#include "lustravene/japanese_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_high_surrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low_surrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), data, text.size() * 2);
    const std::u16string out = lustravene::BreakJapaneseLines(text);
    // Where each character of the text landed in the output; CRs land nowhere.
    std::vector<std::size_t> landed(text.size(), SIZE_MAX);
    std::size_t j = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\r')
            continue;
        // Added breaks and indents may come between the input's characters.
        while (j < out.size() && out[j] != c && (out[j] == u'\n' || out[j] == u'\u3000'))
            ++j;
        if (j == out.size() || out[j] != c)
            std::abort();
        landed[i] = j++;
    }
    // A pair of the text stays a pair: nothing comes between its halves. Halves the text keeps apart (a CR
    // between them, say) are no pair, and a break may well come between them.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (is_high_surrogate(text[i]) && is_low_surrogate(text[i + 1]) && landed[i + 1] != landed[i] + 1)
            std::abort();
    }
    return 0;
}
