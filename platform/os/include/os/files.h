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

// A file that replaces `target` atomically: it is written under a temporary name in the same folder and
// renamed over the target by commit(), so a reader sees the old file or the new one, never a part of it.
// Until commit() succeeds the target is untouched; an uncommitted temporary file is removed on destruction.
// The new file takes the permissions of the file it replaces (else the usual ones for new files).
class ReplacementFile {
public:
    explicit ReplacementFile(std::filesystem::path target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // False when the temporary file could not be created.
    bool valid() const { return !temp_.empty(); }
    const std::filesystem::path& temp_path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }
    // Flushes the temporary file to disk and renames it over the target.
    bool commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    bool committed_ = false;
};

// fopen with close-on-exec, so that programs this process starts do not inherit the stream.
std::FILE* open_stream(const std::filesystem::path& path, const char* mode);

} // namespace os
