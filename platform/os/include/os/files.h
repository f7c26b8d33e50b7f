// Files: unique temporary files and streams that child processes do not inherit.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

namespace os {

// Creates a new empty file named `prefix` followed by a unique suffix in `dir`, readable and writable by the
// owner only, and returns its path; nullopt when it cannot be created. The name is unique because the file
// exists as soon as it is named.
std::optional<std::filesystem::path> create_unique_file(const std::filesystem::path& dir,
                                                        std::string_view prefix);

// fopen with close-on-exec, so that programs this process starts do not inherit the stream.
std::FILE* open_stream(const std::filesystem::path& path, const char* mode);

} // namespace os
