// Text conversions between the wide strings of the product's interfaces and the UTF-8 the system takes.
//
// wchar_t is UTF-32 here. Bytes that are not valid UTF-8 (file names are arbitrary bytes on Linux) map to
// the code points U+DC80..U+DCFF and back, so a name survives the round trip byte for byte.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace os {

std::wstring from_utf8(std::string_view bytes);
std::string to_utf8(std::wstring_view text);
// to_utf8 into `out`, ended by a NUL, without allocating: for clean-up that must work where memory is
// short. False when the text and its NUL do not fit (`out` then holds an empty string when it has room).
bool to_utf8(std::wstring_view text, std::span<char> out) noexcept;

std::u16string utf16_from_wide(std::wstring_view text);
std::wstring wide_from_utf16(std::u16string_view text);

// A wide path as the file system sees it.
std::filesystem::path to_path(std::wstring_view text);
std::wstring from_path(const std::filesystem::path& path);

// ASCII-only case folding, as the product compares option names, extensions and table values.
wchar_t ascii_lower(wchar_t c);
bool iequals_ascii(std::wstring_view a, std::wstring_view b);

} // namespace os
