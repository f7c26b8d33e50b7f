// Any UTF-16 text: the line breaker keeps every character but CR, in order, and never splits a surrogate
// pair.
#include "lustravene/japanese_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), data, text.size() * 2);
    const std::u16string out = lustravene::BreakJapaneseLines(text);
    std::size_t j = 0;
    for (char16_t c : text) {
        if (c == u'\r')
            continue;
        // Added breaks and indents may come between the input's characters.
        while (j < out.size() && out[j] != c && (out[j] == u'\n' || out[j] == u'\u3000'))
            ++j;
        if (j == out.size() || out[j] != c)
            std::abort();
        ++j;
    }
    // Every surrogate pair of the text (its CRs dropped) stays a pair: breaks and indents only add.
    const auto pairs = [](const std::u16string& s) {
        std::size_t n = 0;
        for (std::size_t i = 0; i + 1 < s.size(); ++i)
            n += s[i] >= 0xD800 && s[i] <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
        return n;
    };
    std::u16string without_cr;
    for (char16_t c : text) {
        if (c != u'\r')
            without_cr += c;
    }
    if (pairs(out) != pairs(without_cr))
        std::abort();
    return 0;
}
