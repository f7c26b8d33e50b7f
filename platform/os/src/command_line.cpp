/*
 * Keeps main's argv and converts between argument lists and single command lines.
 * join_command_line wraps each argument with quote_argument. split_command_line reads such a line
 * back under the same backslash and quote rules. keep_process_arguments must run before
 * process_arguments or process_command_line, which otherwise throw std::logic_error.
 */
#include "os/command_line.h"

#include "os/text.h"

#include <stdexcept>

namespace os {

namespace {

// main's own argv: it lives as long as the process, so keeping it allocates nothing.
int kept_count = -1;
const char* const* kept_arguments = nullptr;

} // namespace

void keep_process_arguments(int argc, const char* const* argv) noexcept {
    // A null argv counts as no arguments, so process_arguments returns an empty list instead of
    // indexing null; -1 alone means nothing was kept.
    kept_count = argv ? argc : 0;
    kept_arguments = argv;
}

std::vector<std::wstring> process_arguments() {
    if (kept_count < 0)
        throw std::logic_error("the process's arguments were not kept at its start");
    std::vector<std::wstring> args;
    args.reserve(static_cast<std::size_t>(kept_count));
    // Stops at the first null entry even if argc claims more.
    for (int i = 0; i < kept_count && kept_arguments[i]; ++i)
        args.push_back(from_utf8(kept_arguments[i]));
    return args;
}

std::wstring process_command_line() {
    return join_command_line(process_arguments());
}

std::wstring quote_argument(std::wstring_view argument) {
    // Every argument is quoted, even an empty one, which becomes a pair of quotes and so still
    // splits back into one empty argument.
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            // Held back until the next character shows whether they stand before a quote.
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote; there each one is doubled, and the quote gets
        // one.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        // For a\"b the one held backslash before the quote becomes 2*1+1 = 3 backslashes, then the
        // quote.
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\'); // they stand before the closing quote
    quoted += L'"';
    return quoted;
}

std::wstring join_command_line(const std::vector<std::wstring>& arguments) {
    std::wstring line;
    for (const auto& argument : arguments) {
        if (!line.empty())
            line += L' ';
        line += quote_argument(argument);
    }
    return line;
}

std::vector<std::wstring> split_command_line(std::wstring_view text) {
    std::vector<std::wstring> args;
    std::size_t i = 0;
    const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    // Each pass skips blanks (only space and tab) and reads one argument up to the next unquoted
    // blank.
    while (true) {
        while (i < text.size() && blank(text[i]))
            ++i;
        if (i >= text.size())
            break;
        std::wstring arg;
        bool quoted = false;
        while (i < text.size() && (quoted || !blank(text[i]))) {
            if (text[i] == L'\\') {
                std::size_t backslashes = 0;
                while (i < text.size() && text[i] == L'\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < text.size() && text[i] == L'"') {
                    // Three backslashes and a quote give one backslash and a literal quote; two
                    // give one backslash and leave the quote to toggle quoting.
                    arg.append(backslashes / 2, L'\\');
                    if (backslashes % 2 == 1) {
                        arg += L'"';
                        ++i;
                    }
                    // An even count leaves the quote for the next round, where it opens or closes.
                } else {
                    arg.append(backslashes, L'\\');
                }
            } else if (text[i] == L'"') {
                // Inside quotes a doubled quote stands for one literal quote and the argument
                // stays quoted.
                if (quoted && i + 1 < text.size() && text[i + 1] == L'"') {
                    arg += L'"';
                    i += 2;
                } else {
                    // A lone quote only toggles quoting and is not kept, so a"b c"d reads as the
                    // one argument ab cd.
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += text[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

} // namespace os
