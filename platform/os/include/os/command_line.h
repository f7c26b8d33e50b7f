// Command lines as single texts, the way the original platform hands them to programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace os {

// The stand-in for the running process's command line: every argument of the process (the program name
// first) enclosed in double quotes, separated by single spaces. Quoting every argument keeps each one a
// single token with all its characters for a parser that reads quoted tokens whole; a double quote inside
// an argument cannot be represented and stays as it is.
std::wstring process_command_line();

// Splits a command line into arguments by the original platform's rules: blanks (space, tab) separate
// arguments outside double quotes; 2n backslashes before a double quote give n backslashes and the quote
// opens or closes a quoted part; 2n+1 backslashes before a double quote give n backslashes and a literal
// quote; other backslashes are literal; two double quotes inside a quoted part give one literal quote.
std::vector<std::wstring> split_command_line(std::wstring_view text);

} // namespace os
