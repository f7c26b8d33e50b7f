// The hand-over that still works when nothing else can: std::terminate (an exception that could not even be
// allocated, a noexcept function that threw, a throwing destructor) replaces Brevok with the outside tool
// instead of ending it by SIGABRT. Everything here runs on system calls and static storage only.
#pragma once

#include "brevok/marker.h"

#include <cstddef>

namespace brevok {

// Whether `program` is Brevok itself: this very executable under another name, or any file that carries
// the installed-converter marker within as far as a copy of Brevok can carry it. Started, it would decline
// the call and hand it over again, without end. A file that cannot be read cannot be told apart and counts
// as not Brevok. Allocates nothing: the file is read in pieces into `buffer`, which needs more than
// kInstalledMarkerLength bytes (the end of one piece is kept in front of the next, where a marker may
// begin) and serves one caller at a time.
bool is_brevok_file(const char* program, char* buffer, std::size_t size) noexcept;

// Keeps argv (which lives as long as the process) and makes std::terminate hand the call over: it runs the
// outside tool in this process's place, found as call_original finds it, with the arguments as received, so
// that the tool's exit code is the call's. Without a tool to run, the call ends with -1. To be called first
// in main, before anything that may allocate.
void install_emergency_hand_over(int argc, char** argv) noexcept;

// Hands the call over at once, as a terminate before settle_emergency_hand_over would: for when the call
// cannot go the ordinary way because memory is short. Never returns.
[[noreturn]] void emergency_hand_over() noexcept;

// The call has its answer (the outside tool has run, or the conversion is done): a terminate from here on,
// in the destructors that run at exit say, ends the process with `exit_code` instead of running the tool a
// second time.
void settle_emergency_hand_over(int exit_code) noexcept;

} // namespace brevok
