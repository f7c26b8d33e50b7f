// The per-thread file-system redirection switch of 32-bit programs on the original platform.
//
// Linux has no such redirection, so switching it changes nothing on disk. The switch is kept as a real
// per-thread flag so that the code keeps the original's discipline (redirection off only around the file
// work in the editor's tools folder, back on every way out) and tests can check that discipline.
#pragma once

namespace os {

// What wow64_disable_redirection saved and wow64_revert_redirection puts back.
struct Wow64RedirectionState {
    bool enabled = true;
};

// Switches redirection off for the calling thread; `previous` receives the state before. Always succeeds.
bool wow64_disable_redirection(Wow64RedirectionState& previous);
// Puts back a state saved by wow64_disable_redirection.
bool wow64_revert_redirection(const Wow64RedirectionState& previous);
// True while redirection is on for the calling thread (the state every thread starts in).
bool wow64_redirection_enabled();

// Redirection off from construction to destruction, on every way out of the scope.
class Wow64RedirectionOff {
public:
    Wow64RedirectionOff() { wow64_disable_redirection(previous_); }
    ~Wow64RedirectionOff() { wow64_revert_redirection(previous_); }
    Wow64RedirectionOff(const Wow64RedirectionOff&) = delete;
    Wow64RedirectionOff& operator=(const Wow64RedirectionOff&) = delete;

private:
    Wow64RedirectionState previous_;
};

} // namespace os
