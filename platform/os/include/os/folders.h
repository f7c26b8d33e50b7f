// Well-known folders of the current user and of the running program.
#pragma once

#include <filesystem>
#include <optional>

namespace os {

// The user's Documents folder: $XDG_DOCUMENTS_DIR when set, else $HOME/Documents. Never created here;
// nullopt when neither variable gives a path.
std::optional<std::filesystem::path> documents_folder();

// The system's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_folder();

// A folder private to the current user for lock files and other per-session objects:
// $XDG_RUNTIME_DIR when it is a usable folder, else "brevok-<uid>" in the temporary folder, created with
// mode 0700 and used only when it is a real folder owned by the user. nullopt when neither is usable.
std::optional<std::filesystem::path> private_runtime_folder();

// Full path of the running executable.
std::optional<std::filesystem::path> executable_path();

// Creates `dir` with mode 0700 unless it exists; succeeds only when it then is a real directory (not a
// symbolic link) owned by the current user and not writable by others.
bool ensure_private_directory(const std::filesystem::path& dir);

} // namespace os
