// Command lines as single texts, the way the original platform hands them to programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace os {

// Keeps main's argc and argv (not copied: they live as long as the process) for process_arguments. Called
// first thing in main, before anything may change argv.
void keep_process_arguments(int argc, const char* const* argv) noexcept;

// The running process's arguments, the program name first, exactly as it received them: those that
// keep_process_arguments kept. Throws std::logic_error in a process that kept none, rather than answering
// a command line it never had.
std::vector<std::wstring> process_arguments();

// The stand-in for the running process's command line: process_arguments() joined by join_command_line,
// so split_command_line gives every argument back whole, whatever characters it holds.
std::wstring process_command_line();

// Splits a command line into arguments by the original platform's rules: blanks (space, tab) separate
// arguments outside double quotes; 2n backslashes before a double quote give n backslashes and the quote
// opens or closes a quoted part; 2n+1 backslashes before a double quote give n backslashes and a literal
// quote; other backslashes are literal; two double quotes inside a quoted part give one literal quote.
std::vector<std::wstring> split_command_line(std::wstring_view text);

// One argument enclosed in double quotes so that split_command_line gives it back unchanged: a double
// quote inside is escaped with a backslash, and the backslashes before it or before the closing quote
// are doubled. Backslashes elsewhere stay as they are, so a path without double quotes and without a
// trailing backslash is simply enclosed in quotes.
std::wstring quote_argument(std::wstring_view argument);

// The arguments, each quoted by quote_argument, separated by single spaces.
std::wstring join_command_line(const std::vector<std::wstring>& arguments);

} // namespace os
