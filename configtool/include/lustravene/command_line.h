// KCommandLine: splits a command line into switches and plain arguments, the way the tool reads its own.
//
// A switch begins with "/" or "-" and runs to the next white space; "/Name:value" carries a value. A token
// in double quotes is taken whole (spaces and all) and is a switch when its first character is "/" or
// "-". Switch names compare without regard to case. White space is tab, line feed, vertical tab, form
// feed, carriage return, space and, from U+0100 on, the Unicode spaces (U+3000 ideographic space among
// them). Outside quotes the scan steps from character to character as the original platform does,
// joining combining marks to the character before them, and a joined mark is not taken into the token;
// a quoted token keeps every character.
//
// The process's own command line is not split again: each argument the process received is one token, as
// if it stood in double quotes (an empty one is dropped, one that begins with "/" or "-" is a switch), so a
// path keeps every character, double quotes and backslashes included, however it was typed or started.
//
// Generic over its string type; the tool uses std::wstring.
#pragma once

#include "os/command_line.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lustravene {

namespace cmdline_detail {
bool is_space(char32_t c);
// The character after the one at `pos`, skipping the combining marks joined to it.
template <typename CharT> std::size_t next_char(const CharT* text, std::size_t pos);
bool is_joined_mark(char32_t c);
char32_t fold_case(char32_t c);
// Whether something exists at the path (a file or a folder), relative paths against the current folder.
bool path_exists(std::wstring_view path);
bool path_exists(std::u16string_view path);
// The command line after the program name: a program name in double quotes ends at the next double quote,
// any other at the first white space; the white space after it is skipped too.
std::wstring strip_program_name(std::wstring_view line);
// The process's own arguments (os::process_arguments) without the program name.
std::vector<std::wstring> process_arguments_without_program();
} // namespace cmdline_detail

template <typename String> class KCommandLineT {
public:
    using Char = typename String::value_type;

    // Null: the process's own arguments without the program name, each one token. Otherwise that text,
    // whole.
    explicit KCommandLineT(const Char* text = nullptr);
    ~KCommandLineT() = default; // not virtual, like the original
    KCommandLineT(const KCommandLineT&) = delete;
    KCommandLineT& operator=(const KCommandLineT&) = delete;

    // With null nothing happens; otherwise the lists are emptied and the text is split anew.
    void Parse(const Char* text);
    // A switch entry that is exactly `name` (case-insensitive); "Install:1" is not "Install".
    bool HasSwitch(const Char* name) const;
    // The value after the colon of the first entry that begins with `name` and a colon. False, `value`
    // untouched, when there is none.
    bool GetSwitchValue(const Char* name, String& value) const;

    const String& CommandLine() const { return CommandLine_; }
    const std::vector<String>& Switches() const { return Switches_; }
    const std::vector<String>& Arguments() const { return Arguments_; }

protected:
    // Called with each token just before it is added; they may change it.
    virtual void OnArgument(String& /*argument*/) {}
    virtual void OnSwitch(String& /*name*/) {}

private:
    void AddSwitch(String token);
    void AddArgument(String token);
    // A token as a quoted one is taken: dropped when empty, a switch after a leading "/" or "-".
    void AddWholeToken(String token);
    static bool EqualNoCase(const Char* a, std::size_t a_len, const Char* b, std::size_t b_len);

    String CommandLine_;
    std::vector<String> Switches_;
    std::vector<String> Arguments_;
};

using KCommandLine = KCommandLineT<std::wstring>;

// ---- implementation ----

template <typename CharT> std::size_t cmdline_detail::next_char(const CharT* text, std::size_t pos) {
    if (text[pos] == 0)
        return pos;
    ++pos;
    while (text[pos] != 0 && is_joined_mark(static_cast<char32_t>(text[pos])))
        ++pos;
    return pos;
}

template <typename String> KCommandLineT<String>::KCommandLineT(const Char* text) {
    if (text) {
        Parse(text);
        return;
    }
    const std::vector<std::wstring> arguments = cmdline_detail::process_arguments_without_program();
    const std::wstring line = os::join_command_line(arguments);
    CommandLine_.assign(line.begin(), line.end());
    for (const auto& argument : arguments)
        AddWholeToken(String(argument.begin(), argument.end()));
}

template <typename String> void KCommandLineT<String>::AddSwitch(String token) {
    OnSwitch(token);
    Switches_.push_back(std::move(token));
}

template <typename String> void KCommandLineT<String>::AddArgument(String token) {
    OnArgument(token);
    Arguments_.push_back(std::move(token));
}

template <typename String> void KCommandLineT<String>::AddWholeToken(String token) {
    if (token.empty())
        return;
    if (token[0] == '/' || token[0] == '-')
        AddSwitch(token.substr(1));
    else
        AddArgument(std::move(token));
}

template <typename String> void KCommandLineT<String>::Parse(const Char* text) {
    using namespace cmdline_detail;
    if (!text)
        return;
    CommandLine_ = text;
    Switches_.clear();
    Arguments_.clear();
    constexpr std::size_t kMaxPlainToken = 260;
    const auto space_at = [&](std::size_t i) {
        return text[i] != 0 && is_space(static_cast<char32_t>(text[i]));
    };
    const auto skip_space = [&](std::size_t i) {
        while (space_at(i))
            i = next_char(text, i);
        return i;
    };

    std::size_t pos = 0;
    while (text[pos] != 0) {
        const Char c = text[pos];
        if (c == '/' || c == '-') {
            String token;
            pos = next_char(text, pos);
            // The first character after the prefix is taken even when it is white space.
            bool first = true;
            while (text[pos] != 0 && (first || !space_at(pos))) {
                token += text[pos];
                pos = next_char(text, pos);
                first = false;
            }
            pos = skip_space(pos);
            AddSwitch(std::move(token));
        } else if (c == '"') {
            const std::size_t start = pos + 1; // every code unit up to the closing quote
            std::size_t end = start;
            while (text[end] != 0 && text[end] != '"')
                end = next_char(text, end);
            AddWholeToken(String(text + start, text + end));
            if (text[end] == 0)
                break;
            pos = skip_space(next_char(text, end));
        } else if (path_exists(std::basic_string_view<Char>(text + pos))) {
            AddArgument(String(text + pos));
            break;
        } else {
            String token;
            std::size_t taken = 0;
            while (text[pos] != 0 && !space_at(pos) && taken < kMaxPlainToken) {
                token += text[pos];
                pos = next_char(text, pos);
                ++taken;
            }
            pos = skip_space(pos);
            AddArgument(std::move(token));
        }
    }
}

template <typename String>
bool KCommandLineT<String>::EqualNoCase(const Char* a, std::size_t a_len, const Char* b, std::size_t b_len) {
    if (a_len != b_len)
        return false;
    for (std::size_t i = 0; i < a_len; ++i) {
        if (cmdline_detail::fold_case(static_cast<char32_t>(a[i])) !=
            cmdline_detail::fold_case(static_cast<char32_t>(b[i])))
            return false;
    }
    return true;
}

template <typename String> bool KCommandLineT<String>::HasSwitch(const Char* name) const {
    static constexpr Char kEmpty[1] = {};
    const std::basic_string_view<Char> wanted(name ? name : kEmpty);
    for (const auto& entry : Switches_) {
        if (EqualNoCase(entry.data(), entry.size(), wanted.data(), wanted.size()))
            return true;
    }
    return false;
}

template <typename String> bool KCommandLineT<String>::GetSwitchValue(const Char* name, String& value) const {
    static constexpr Char kEmpty[1] = {};
    const std::basic_string_view<Char> wanted(name ? name : kEmpty);
    for (const auto& entry : Switches_) {
        if (entry.size() > wanted.size() && entry[wanted.size()] == ':' &&
            EqualNoCase(entry.data(), wanted.size(), wanted.data(), wanted.size())) {
            value = entry.substr(wanted.size() + 1);
            return true;
        }
    }
    return false;
}

} // namespace lustravene
