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
// Returns its exit code (128 + signal when killed), or nullopt when it could not be started.
std::optional<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args);

} // namespace os
