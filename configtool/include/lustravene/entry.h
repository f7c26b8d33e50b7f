// The tool's process entry: window mode or elevated mode, chosen by the command line.
//
// Elevated mode ("/Install" or "/Uninstall" with "/Hwnd:", "/Target:" and "/TargetOrg:", optionally
// "/Silent") installs or removes Brevok, reports in a box unless silent, then sends
// WM_INSTALL_STATE_CHANGED to the window named by "/Hwnd:" and waits until that window has handled it.
// Any other command line is window mode, which the window layer runs. Errors that escape either mode are
// shown as the application's error box; the exit code is 0 on every path.
#pragma once

#include "lustravene/command_line.h"
#include "os/window_message.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>

namespace lustravene {

// Sent by the elevated instance to the requesting window when its operation has returned; wParam and
// lParam 0.
inline constexpr std::uint32_t WM_INSTALL_STATE_CHANGED = 0x8065;

// The "/Hwnd:" value as a window handle: leading white space skipped, an optional "0x" or "0X" skipped,
// hexadecimal digits read up to the first other character, no digits giving 0 and a number beyond 32 bits
// giving 0xFFFFFFFF.
os::WindowHandle ParseWindowHandle(std::wstring_view text);

// Whether the command line asks for elevated mode ("/Install" or "/Uninstall").
bool IsElevatedMode(const KCommandLine& command_line);

// Elevated mode on a parsed command line. Does nothing at all when any of the three values is absent.
void RunElevatedMode(const KCommandLine& command_line);

// Shows an error that escaped a mode as the application's error box (its message, the error icon).
void ShowException(const std::exception* error);

// Runs `action` behind the guard that every window handler needs: an error that leaves it is shown with
// ShowException (an object that is no std::exception as an empty message) and goes no further, so none
// ever crosses the window system's event loop. False when an error was shown; never raises.
bool CallGuarded(const std::function<void()>& action) noexcept;

// The guard for a run nobody watches (the product's removal, "/Unregister"): an error that leaves `action`
// is written as one line to standard error, "LustraveneConfig: " and its message, and shown in no box,
// which would wait for an answer that never comes. False when an error was written; never raises.
bool CallGuardedUnattended(const std::function<void()>& action) noexcept;

// The entry: sets up the process, parses its command line and runs elevated mode or `window_mode`, inside
// a guard that shows any escaping error. Returns the exit code, 0.
int RunTool(const std::function<void()>& window_mode);

} // namespace lustravene
