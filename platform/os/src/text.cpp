/*
 * Converts between UTF-8, wide strings, UTF-16 and filesystem paths. Decoding UTF-8 never fails:
 * each byte that doesn't start a valid sequence becomes the lone low surrogate U+DC00 plus that
 * byte. Encoding turns those back into the same byte, so arbitrary byte strings such as file names
 * round-trip. Other values UTF-8 cannot carry become U+FFFD. Case-insensitive comparison folds
 * only ASCII letters.
 */
#include "os/text.h"

namespace os {

namespace {

constexpr char32_t kEscapeBase = 0xDC00; // lone low surrogates U+DC80..U+DCFF carry undecodable bytes

// The UTF-8 bytes of one wide character into `out`; answers their count. Lone low surrogates that carry an
// undecodable byte give that byte back; other values no UTF-8 can hold give U+FFFD.
size_t utf8_of(wchar_t wc, char (&out)[4]) {
    auto c = static_cast<char32_t>(wc);
    // U+DCE9 gives back the single byte 0xE9.
    if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
        out[0] = static_cast<char>(c - kEscapeBase);
        return 1;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        // U+20AC gives E2 82 AC.
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

} // namespace

std::wstring from_utf8(std::string_view s) {
    std::wstring out;
    // Every output unit consumes at least one input byte, so the output never outgrows the input
    // size.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        char32_t c = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            out += static_cast<wchar_t>(b0);
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, c = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, c = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, c = b0 & 0x07, min = 0x10000;
        }
        // Continuation bytes 0x80–0xBF and 0xF8–0xFF as lead bytes leave len at zero, and a
        // sequence cut off by the end fails too.
        bool ok = len != 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                ok = false;
            else
                c = (c << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
        if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            ok = false;
        // "C0 AF" decodes to 0x2F, below min 0x80, so it is rejected: C0 becomes U+DCC0, and AF,
        // tried next, becomes U+DCAF.
        if (ok) {
            out += static_cast<wchar_t>(c);
            i += len;
        } else {
            // Only the lead byte is escaped, so a valid sequence right after a stray byte still
            // decodes.
            out += static_cast<wchar_t>(kEscapeBase + b0);
            ++i;
        }
    }
    return out;
}

std::string to_utf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    char bytes[4];
    for (wchar_t wc : text)
        out.append(bytes, utf8_of(wc, bytes));
    return out;
}

// Writes a NUL-terminated string; false when the text plus the terminator doesn't fit, leaving an
// empty string if out has room for one.
bool to_utf8(std::wstring_view text, std::span<char> out) noexcept {
    size_t used = 0;
    char bytes[4];
    for (wchar_t wc : text) {
        const size_t n = utf8_of(wc, bytes);
        // Using <= keeps a byte for the terminator: with 4 bytes, "abc" fits, but "abcd" fails at
        // 'd'.
        if (out.size() - used <= n) {
            if (!out.empty())
                out[0] = '\0';
            return false;
        }
        for (size_t k = 0; k < n; ++k)
            out[used++] = bytes[k];
    }
    // Reached only with an empty out, where not even the terminator fits.
    if (used == out.size())
        return false;
    out[used] = '\0';
    return true;
}

std::u16string utf16_from_wide(std::wstring_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto c = static_cast<char32_t>(wc);
        // Surrogate values, including escaped bytes, pass through as single units.
        if (c > 0x10FFFF)
            c = 0xFFFD;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::wstring wide_from_utf16(std::u16string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // An unpaired surrogate is kept as its own unit.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::filesystem::path to_path(std::wstring_view text) { return std::filesystem::path(to_utf8(text)); }

std::wstring from_path(const std::filesystem::path& path) { return from_utf8(path.native()); }

wchar_t ascii_lower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool iequals_ascii(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

} // namespace os
