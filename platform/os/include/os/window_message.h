// Window messages between processes: the stand-in for sending a message to a window of another process
// and waiting until its window procedure has handled it.
//
// A window that wants messages opens a WindowMessageChannel, a local socket in the abstract name space
// named after the window's id ("brevok-window-" and eight hexadecimal digits). The id is the window's
// handle as other processes see it: it travels on command lines and is never 0. The abstract name space
// is shared by every user of the machine, so an instance running with other rights reaches the window
// too, as on the original platform; the socket vanishes with its process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace os {

// A window as other processes name it; 0 is no window.
using WindowHandle = std::uint32_t;

struct WindowMessage {
    std::uint32_t message = 0;
    std::uint64_t wparam = 0;
    std::int64_t lparam = 0;
};

// Sends the message to the window and blocks until the window has handled it and answered; returns the
// answer. nullopt when no such window listens (always for handle 0) or the window went away before
// answering. Like its original, it waits without limit for a window that does not answer.
std::optional<std::int64_t> send_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                         std::int64_t lparam);

// The receiving end of one window.
class WindowMessageChannel {
public:
    using Handler = std::function<std::int64_t(const WindowMessage&)>;

    // Opens the channel under a fresh id; valid() is false when no id could be taken.
    WindowMessageChannel();
    // Opens the channel under that id; valid() is false when it is taken (or 0).
    explicit WindowMessageChannel(WindowHandle id);
    ~WindowMessageChannel();
    WindowMessageChannel(const WindowMessageChannel&) = delete;
    WindowMessageChannel& operator=(const WindowMessageChannel&) = delete;

    bool valid() const { return fd_ >= 0; }
    WindowHandle handle() const { return id_; }
    // Becomes readable when a sender is waiting; for event loops (a QSocketNotifier, poll).
    int fd() const { return fd_; }

    // Takes one waiting sender, if any: reads its message, calls `handler` and sends back its result.
    // Returns true when a message was handled. Does not block when no sender waits; a sender that
    // connects but sends nothing is dropped after a second. When the handler raises, the connection is
    // closed unanswered (the sender's send_message returns nullopt, it never hangs) and the error reaches
    // the caller.
    bool dispatch(const Handler& handler);
    // Waits up to `timeout` for a sender, then dispatches it. True when a message was handled.
    bool dispatch_next(const Handler& handler, std::chrono::milliseconds timeout);

private:
    bool bind_to(WindowHandle id);
    int fd_ = -1;
    WindowHandle id_ = 0;
};

} // namespace os
