// Starting a program for a window, the way the original platform's shell does: detached, without waiting.
#pragma once

#include "os/window_message.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Starts `file` in `directory` with the arguments that split_command_line (os/command_line.h) makes of
// `parameters`, detached: in a session of its own, reparented to the system, never waited for.
//
// The verb "RunAs" (any case) asks for administrator rights. Linux has no such prompt of its own, so the
// program is started behind the launcher of runas_launcher(), such as "pkexec"; with none configured it
// runs with the caller's rights. The verb "open" starts the program as it is. `owner` would own the
// prompt; there is none here. Returns true when the program (or its launcher) started; other verbs
// start nothing.
bool shell_execute(WindowHandle owner, std::wstring_view verb, const std::filesystem::path& file,
                   std::wstring_view parameters, const std::filesystem::path& directory);

// The launcher that "RunAs" puts in front of the program, as arguments: BREVOK_RUNAS_LAUNCHER when set,
// else the value "Launcher" of HKEY_CURRENT_USER\Software\Brevok\RunAs in the registry stand-in, each
// split by split_command_line. Empty (the default): no launcher.
std::vector<std::wstring> runas_launcher();

// Starts argv[0] (searched in PATH when it holds no "/") detached in `directory` (the current folder
// when empty) with this process's environment. True when it started.
bool spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& directory);

} // namespace os
