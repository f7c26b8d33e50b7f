// Files: unique temporary files, files replaced atomically, and streams that child processes do not inherit.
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
//
// Where the file system allows it, the new file has no name at all until commit() (Linux O_TMPFILE), so a
// process killed before it commits leaves nothing behind; elsewhere it is a named file beside the target
// ("<target>.tmp<pid>-<n>") that only a kill can leave behind.
class ReplacementFile {
public:
    // How the new file is kept until commit().
    enum class Staging {
        automatic,  // unnamed where the file system offers it, else a named file
        named_file, // always a named file beside the target
    };

    explicit ReplacementFile(std::filesystem::path target, Staging staging = Staging::automatic);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // False when the temporary file could not be created.
    bool valid() const { return !temp_.empty(); }
    // The path under which this process opens the new file to write it (fopen, open_stream, an encoder's
    // output path). For an unnamed file it names the open file through /proc/self, so it is good in this
    // process only and not a path in the target's folder.
    const std::filesystem::path& temp_path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }
    // True when the new file has no name in the file system until commit().
    bool unnamed() const { return unnamed_fd_ >= 0; }
    // Flushes the temporary file to disk and renames it over the target.
    bool commit();

private:
    bool create_unnamed(unsigned mode);
    bool create_named(unsigned mode);
    bool commit_unnamed();

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int unnamed_fd_ = -1;
    bool committed_ = false;
};

// Removes the named temporary files "<target>.tmp<pid>-<n>" that a ReplacementFile of `target` staged
// and a kill left behind, those of processes that no longer run. Returns how many were removed.
std::size_t remove_abandoned_replacements(const std::filesystem::path& target);

// fopen with close-on-exec, so that programs this process starts do not inherit the stream.
std::FILE* open_stream(const std::filesystem::path& path, const char* mode);

// open_stream for files that must be plain files: the file is opened without waiting (a FIFO without a
// writer would block the open forever) and the stream is returned only when it is a regular file, so a
// FIFO, device, socket or folder in its place gives nullptr, as a missing file does. Modes as for fopen.
std::FILE* open_regular_stream(const std::filesystem::path& path, const char* mode);

} // namespace os
