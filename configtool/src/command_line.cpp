/*
 * Character and path helpers for command-line handling. They classify whitespace and combining
 * marks by code point, fold case the same way under any locale, test whether a file exists from
 * either string type, and strip the program name from a raw command line or an argument list.
 */
#include "lustravene/command_line.h"

#include "os/command_line.h"
#include "os/text.h"

#include <clocale>
#include <cwctype>
#include <filesystem>
#include <locale.h>
#include <wctype.h>

namespace lustravene::cmdline_detail {

// Below U+0100 only space and tab through carriage return count, so U+00A0 and U+0085 are not
// spaces here.
bool is_space(char32_t c) {
    if (c < 0x100)
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Covers the combining diacritical blocks plus the two kana voicing marks U+3099 and U+309A.
bool is_joined_mark(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x3099 || c == 0x309A;
}

// ASCII is folded inline; other characters go through a C.UTF-8 locale created once and kept for
// the life of the process. If that locale cannot be created, non-ASCII characters pass through
// unchanged.
char32_t fold_case(char32_t c) {
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    // Unicode simple lower-casing, whatever locale the process runs under.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8 || c > 0x10FFFF)
        return c;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

bool path_exists(std::wstring_view path) {
    std::error_code ec;
    // An empty path counts as absent, and a failed check reports false through the error code
    // rather than throwing.
    return !path.empty() && std::filesystem::exists(os::to_path(path), ec);
}

bool path_exists(std::u16string_view path) {
    return path_exists(os::wide_from_utf16(path));
}

// A quoted name runs to its closing quote, and an unclosed quote takes the whole line; an unquoted
// name ends at the first whitespace. For example, "\"C:\\a b\\t.exe\"  /x" gives "/x".
std::wstring strip_program_name(std::wstring_view line) {
    std::size_t pos = 0;
    if (!line.empty() && line[0] == L'"') {
        const std::size_t close = line.find(L'"', 1);
        pos = close == std::wstring::npos ? line.size() : close + 1;
    } else {
        while (pos < line.size() && !is_space(static_cast<char32_t>(line[pos])))
            ++pos;
    }
    while (pos < line.size() && is_space(static_cast<char32_t>(line[pos])))
        ++pos;
    return std::wstring(line.substr(pos));
}

// Drops only the first element; an empty list stays empty.
std::vector<std::wstring> process_arguments_without_program() {
    std::vector<std::wstring> arguments = os::process_arguments();
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    return arguments;
}

} // namespace lustravene::cmdline_detail
