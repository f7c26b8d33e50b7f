// Message boxes: the stand-in for the original platform's modal message box, with its style flags and
// results.
//
// Where a box goes is decided at each call, first match wins:
//   1. a back end put in place by ScopedMessageBoxBackend (MessageBoxRecorder does this: in-process tests);
//   2. the environment recorder when BREVOK_MESSAGE_BOX_LOG names a file (process-level tests): each box
//      is appended to that file and answered from BREVOK_MESSAGE_BOX_ANSWERS, a comma-separated list of
//      results taken in order, then the default button;
//   3. the window system's back end registered with set_gui_message_box_backend (the Qt one), when it
//      says that a display is available;
//   4. standard error: the caption and the text are written there and the box answers with its default
//      button, as if the user had pressed Enter.
#pragma once

#include "os/window_message.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Button sets.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
inline constexpr unsigned MB_YESNOCANCEL = 0x3;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_RETRYCANCEL = 0x5;
inline constexpr unsigned MB_TYPEMASK = 0xF;
// Icons.
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr unsigned MB_ICONMASK = 0xF0;
// Default button (the first when none is given).
inline constexpr unsigned MB_DEFBUTTON2 = 0x100;
inline constexpr unsigned MB_DEFBUTTON3 = 0x200;
inline constexpr unsigned MB_DEFMASK = 0xF00;
inline constexpr unsigned MB_HELP = 0x4000;

// Results: the button that closed the box; 0 when no box could be shown.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

struct MessageBoxRequest {
    WindowHandle owner = 0;
    std::wstring text;
    std::wstring caption;
    unsigned style = 0;
};

class MessageBoxBackend {
public:
    virtual ~MessageBoxBackend() = default;
    // False when this back end cannot show a box now (no display); the next one in line is used.
    virtual bool available() { return true; }
    // Shows the box modally and returns the result.
    virtual int show(const MessageBoxRequest& request) = 0;
};

// Shows a modal message box owned by `owner` (0: no owner) and returns the result.
int message_box(WindowHandle owner, std::wstring_view text, std::wstring_view caption, unsigned style);

// The buttons of a style, in order, as results (MB_YESNO gives IDYES, IDNO).
std::vector<int> message_box_buttons(unsigned style);
// The result of the style's default button: what Enter would answer.
int message_box_default_result(unsigned style);

// Registers the window system's back end (nullptr removes it). The caller keeps it alive.
void set_gui_message_box_backend(MessageBoxBackend* backend);

// Puts `backend` first in line for the lifetime of the object. Not thread-safe.
class ScopedMessageBoxBackend {
public:
    explicit ScopedMessageBoxBackend(MessageBoxBackend& backend);
    ~ScopedMessageBoxBackend();
    ScopedMessageBoxBackend(const ScopedMessageBoxBackend&) = delete;
    ScopedMessageBoxBackend& operator=(const ScopedMessageBoxBackend&) = delete;

private:
    MessageBoxBackend* previous_;
};

// One box as a recorder saw it.
struct RecordedMessageBox {
    WindowHandle owner = 0;
    unsigned style = 0;
    std::wstring caption;
    std::wstring text;
    int result = 0;
};

// In-process recorder: records every box and answers from a script (then with the default button).
// Puts itself first in line while it lives.
class MessageBoxRecorder : public MessageBoxBackend {
public:
    explicit MessageBoxRecorder(std::deque<int> answers = {});
    int show(const MessageBoxRequest& request) override;
    const std::vector<RecordedMessageBox>& boxes() const { return boxes_; }
    void answer_next(int result) { answers_.push_back(result); }

private:
    std::deque<int> answers_;
    std::vector<RecordedMessageBox> boxes_;
    ScopedMessageBoxBackend scope_{*this};
};

// The boxes in a file written by the environment recorder (BREVOK_MESSAGE_BOX_LOG), in order; empty when
// the file is missing.
std::vector<RecordedMessageBox> read_message_box_log(const std::filesystem::path& file);

} // namespace os
