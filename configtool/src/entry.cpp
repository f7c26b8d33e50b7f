/*
 * Runs the process. RunTool sets the locale and the library search path, then reads the command
 * line and either performs an elevated install or uninstall (when /Install or /Uninstall is given)
 * or runs the window mode. Exceptions are caught by CallGuarded and shown in an error box; the
 * unattended variant writes them as one line to stderr. RunTool returns 0 either way.
 */
#include "lustravene/entry.h"

#include "lustravene/app.h"
#include "lustravene/installer.h"
#include "os/message_box.h"
#include "os/runtime.h"
#include "os/text.h"

#include <cstdio>
#include <string>

namespace lustravene {

// Reads a hexadecimal handle after optional whitespace and an optional 0x, stopping at the first
// non-hex character; no digits give 0. Values beyond 32 bits clamp, so "0x123456789" gives
// 0xFFFFFFFF.
os::WindowHandle ParseWindowHandle(std::wstring_view text) {
    std::size_t i = 0;
    while (i < text.size() && cmdline_detail::is_space(static_cast<char32_t>(text[i])))
        ++i;
    if (i + 1 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X'))
        i += 2;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const wchar_t c = text[i];
        unsigned digit;
        if (c >= L'0' && c <= L'9')
            digit = static_cast<unsigned>(c - L'0');
        else if (c >= L'a' && c <= L'f')
            digit = static_cast<unsigned>(c - L'a' + 10);
        else if (c >= L'A' && c <= L'F')
            digit = static_cast<unsigned>(c - L'A' + 10);
        else
            break;
        value = value * 16 + digit;
        // Clamping at each digit keeps value * 16 + digit within the 64-bit accumulator:
        // 0x100000000 * 16 + 15 still fits.
        if (value > 0xFFFFFFFFu)
            value = 0x100000000u; // saturated; the remaining digits cannot bring it back
    }
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<os::WindowHandle>(value);
}

bool IsElevatedMode(const KCommandLine& command_line) {
    return command_line.HasSwitch(L"Install") || command_line.HasSwitch(L"Uninstall");
}

void RunElevatedMode(const KCommandLine& command_line) {
    std::wstring hwnd, target, target_org;
    // All three switches are required; if any is missing, nothing is done and no message is sent.
    if (!command_line.GetSwitchValue(L"Hwnd", hwnd) || !command_line.GetSwitchValue(L"Target", target) ||
        !command_line.GetSwitchValue(L"TargetOrg", target_org))
        return;
    // Install wins when both /Install and /Uninstall are given.
    const bool install = command_line.HasSwitch(L"Install");
    const bool silent = command_line.HasSwitch(L"Silent");
    const os::WindowHandle owner = ParseWindowHandle(hwnd);
    if (install)
        InstallConverter(owner, silent, os::to_path(target), os::to_path(target_org));
    else
        UninstallConverter(owner, silent, os::to_path(target), os::to_path(target_org));
    // Reached only when the operation returns without throwing; it tells the owner window that the
    // install state may have changed.
    os::send_message(owner, WM_INSTALL_STATE_CHANGED, 0, 0);
}

void ShowException(const std::exception* error) {
    // The message is converted from UTF-8; a null error gives an empty box with the error icon and
    // no owner.
    const std::wstring text = error ? os::from_utf8(error->what()) : std::wstring();
    os::message_box(0, text, kProductTitle, os::MB_OK | os::MB_ICONERROR);
}

namespace {
// Swallows any failure of the box so that CallGuarded can stay noexcept.
void show_escaped(const std::exception* error) noexcept {
    try {
        ShowException(error);
    } catch (...) {
        // The error box itself failed; the tool still ends normally.
    }
}
} // namespace

// True only when the action returns normally.
bool CallGuarded(const std::function<void()>& action) noexcept {
    try {
        action();
        return true;
    } catch (const std::exception& error) {
        show_escaped(&error);
    } catch (...) {
        // Not an exception class: shown as an error without a message, like the original.
        show_escaped(nullptr);
    }
    return false;
}

bool CallGuardedUnattended(const std::function<void()>& action) noexcept {
    // Declared outside the try so the text taken in the catch is still there for printing; an
    // exception of another type leaves it empty, and only the prefix is printed.
    std::string text;
    try {
        action();
        return true;
    } catch (const std::exception& error) {
        text = error.what();
    } catch (...) {
    }
    // Printing has its own try so that nothing escapes this noexcept function.
    try {
        // One line, whatever the message holds.
        for (char& c : text) {
            if (c == '\n' || c == '\r')
                c = ' ';
        }
        std::fprintf(stderr, "LustraveneConfig: %s\n", text.c_str());
        std::fflush(stderr);
    } catch (...) {
    }
    return false;
}

int RunTool(const std::function<void()>& window_mode) {
    os::init_utf8_locale();
    os::remove_current_dir_from_library_search();
    CallGuarded([&] {
        const KCommandLine command_line(nullptr);
        if (IsElevatedMode(command_line))
            RunElevatedMode(command_line);
        else if (window_mode)
            window_mode();
    });
    // Always 0, even when the guarded action failed.
    return 0;
}

} // namespace lustravene
