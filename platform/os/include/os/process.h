// Processes: the parent's image, starting a program and waiting for its exit code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace os {

// Exit status of a child that was killed by a signal: 128 + signal number, as shells report it, so that a
// crashed program is never taken for success.
constexpr int kSignalExitBase = 128;

// Id of the current and of the parent process (0 when the parent is unknown).
unsigned current_process_id();
unsigned parent_process_id();

// Full path of the parent process's executable, or nullopt when it cannot be determined.
std::optional<std::filesystem::path> parent_process_image();

// Full path of the executable of a running process, or nullopt.
std::optional<std::filesystem::path> process_image(unsigned pid);

// Starts `program` with argv[0] = `program` and then `args` exactly as given (no quoting, no splitting),
// sharing this process's standard streams, environment and current folder, and waits for it.
// Returns its exit code (128 + signal when killed), or nullopt when it could not be started or its exit
// status could not be read: a wait that fails is never taken for success.
//
// The wait works whatever this process inherited: a SIGCHLD that is ignored (which would let the kernel
// reap the child before it can be waited for) is set to its default for the length of the call. The child
// starts with the default dispositions of SIGPIPE and SIGCHLD, whatever this process set for itself.
// Not for use by several threads at once.
std::optional<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args);

// Makes a write into a pipe whose reader has gone fail with EPIPE instead of ending the process (SIGPIPE
// ignored), for programs whose console output is optional and whose work must not be lost with it.
// Programs started by spawn_and_wait still get the default disposition.
void ignore_broken_pipes();

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that no file this
// process opens later takes the number of one and receives what is meant for the console.
void open_missing_standard_streams();

} // namespace os
