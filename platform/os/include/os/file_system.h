// File operations of the configuration tool behind one seam, so tests can make any single step fail.
//
// The tests run as root, for whom permissions never fail, so failures that users meet (a locked file, a
// full disk, a folder that refuses a new name) are injected by putting a FileSystem of their own in place
// with ScopedFileSystem. Every method of the base class does the real thing; a test overrides only the
// step it wants to fail and calls the base class for the rest.
#pragma once

#include "os/files.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace os {

// A regular file opened for reading.
class ReadableFile {
public:
    virtual ~ReadableFile() = default;
    // Size in bytes now.
    virtual std::uint64_t size() = 0;
    // Reads up to `count` bytes; fewer only at the end of the file or after an error.
    virtual std::size_t read(void* buffer, std::size_t count) = 0;
    // Holds the file's lock (FileLock, shared) until destruction, waiting at most `wait` for a save in place
    // to end; after that the file is read without it. A file with no lock of its own reads as it is.
    virtual void hold_shared_lock(std::chrono::milliseconds /*wait*/) {}
};

// A new file for `target`, written under a temporary name in the target's folder and moved over the target
// by commit(). Until then the target is untouched; an uncommitted temporary file is removed on destruction.
class PendingFile {
public:
    virtual ~PendingFile() = default;
    // False when not every byte could be written.
    virtual bool write(const void* data, std::size_t size) = 0;
    // Flushes to disk and closes; false when that failed (a full disk shows here). Idempotent.
    virtual bool close() = 0;
    // Closes when still open, then renames over the target. False when either step failed.
    virtual bool commit() = 0;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Status of the entry, following symbolic links.
    virtual std::filesystem::file_status status(const std::filesystem::path& path, std::error_code& ec);
    // Status of the entry itself: a symbolic link is reported as one, not followed.
    virtual std::filesystem::file_status symlink_status(const std::filesystem::path& path,
                                                        std::error_code& ec);
    // Removes a file, a symbolic link or an empty folder; false with `ec` set on failure (a missing entry
    // is a failure too).
    virtual bool remove(const std::filesystem::path& path, std::error_code& ec);
    // Renames `from` to `to`, replacing a file at `to`.
    virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to,
                        std::error_code& ec);
    // Gives the entry at `from` the second name `to` (a hard link), failing when `to` exists. A symbolic
    // link at `from` is not followed: `to` becomes the same link.
    virtual void link(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::error_code& ec);
    // Flushes the folder's entries to disk, so that renames and links in it survive a power cut.
    virtual bool sync_folder(const std::filesystem::path& folder, std::error_code& ec);
    // Opens a regular file for reading (os::open_regular_stream); anything else (a folder, a pipe, a
    // device) is refused, and a pipe never blocks the open. nullptr with `ec` set on failure.
    virtual std::unique_ptr<ReadableFile> open_read(const std::filesystem::path& path, std::error_code& ec);
    // Starts a replacement of `target` (os::ReplacementFile; `links` says whether a symbolic link there is
    // written through or replaced itself). The new file gets `permissions` when given, else those of the
    // file it replaces (the usual ones for a new file when there is none). nullptr with `ec` set on failure.
    virtual std::unique_ptr<PendingFile> create_replacement(const std::filesystem::path& target,
                                                            std::optional<std::filesystem::perms> permissions,
                                                            ReplacementFile::Links links,
                                                            std::error_code& ec);
};

// The file system in use: the real one unless a ScopedFileSystem put another in its place.
FileSystem& file_system();

// Puts `fs` in place for the lifetime of the object. Not thread-safe; tests only.
class ScopedFileSystem {
public:
    explicit ScopedFileSystem(FileSystem& fs);
    ~ScopedFileSystem();
    ScopedFileSystem(const ScopedFileSystem&) = delete;
    ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

private:
    FileSystem* previous_;
};

// The whole content of a regular file, read through file_system(); nullopt when nothing opens there as a
// regular file (a pipe never blocks), a read falls short or the content does not fit in memory.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// The whole content of a file that save_file writes, read under its lock (FileLock, shared) so that a save
// in place, which holds it for its commit, is read whole: the old content or the new, never a part. A lock
// still held after `wait` is no save's: the file is then read without it. nullopt as read_regular_file.
std::optional<std::string> read_saved_file(const std::filesystem::path& path,
                                           std::chrono::milliseconds wait = kSavedFileReadLockWait);
// The same, saying why there is no content: `why` is then ENOENT or ENOTDIR when there is no file, EINVAL
// when what is there is no regular file, ENOMEM when memory ran short, EIO when a read fell short, or the
// error of the open; it is cleared when the content was read.
std::optional<std::string> read_saved_file(const std::filesystem::path& path, std::error_code& why,
                                           std::chrono::milliseconds wait = kSavedFileReadLockWait);

// Whether a file at `target` may be replaced by a new one: its folder is a writable folder and the target,
// when present, is a writable regular file (through a link: the file the link names, and its folder). A file
// or folder without any write permission bit counts as read-only even for root (who passes every permission
// check), the way a read-only file stays protected from every account on the original platform. A rename
// would otherwise silently replace such a file.
bool can_replace(const std::filesystem::path& target);

// Makes `bytes` the whole content of the file at `target` (links followed) the way files users care about
// are saved: a new file replaces it (ReplacementFile), or, where its folder takes no new file, an existing
// file that may be written is written in place, keeping its old bytes when that fails, under the file's lock
// so that read_saved_file reads it whole. False, the file as it was, when it may be neither replaced
// (can_replace) nor written in place (may_write; a regular file), or when any step fails.
bool save_file(const std::filesystem::path& target, std::string_view bytes);

} // namespace os
