// Files: unique temporary files, files replaced atomically, and streams that child processes do not inherit.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace os {

// Creates a new empty file named `prefix` followed by a unique suffix in `dir`, readable and writable by the
// owner only, and returns its path; nullopt when it cannot be created. The name is unique because the file
// exists as soon as it is named.
std::optional<std::filesystem::path> create_unique_file(const std::filesystem::path& dir,
                                                        std::string_view prefix);

// The name that a file opened at `path` is written under: `path` itself, or, when `path` is a symbolic link,
// the name its chain of links ends at, as opening the path would follow it (relative links are taken from
// the folder of the link). The name need not exist: a dangling link names the file an open would create.
// nullopt when a link cannot be read or the links go round in a loop.
std::optional<std::filesystem::path> followed_name(const std::filesystem::path& path);

// A file that replaces `target` atomically: it is written under a temporary name in the same folder and
// renamed over the target by commit(), so a reader sees the old file or the new one, never a part of it.
// Until commit() succeeds the target is untouched; an uncommitted temporary file is removed on destruction.
// A target that is a symbolic link is written through it: the file the link names is replaced (created
// when the link dangles), and the link stays (unless Links::replace is asked for).
//
// The new file is written through descriptor() (or a stream from open_stream()), never opened again by
// name: under a umask without owner write a new file is read-only, and only the descriptor that created it
// can write it. It gets the permissions asked for, else those of the file it replaces, else those of an
// ordinary new file (0666 less the umask). It is created with no permission beyond those, so a kill at any
// moment never leaves it with more; when the umask took some away and they cannot be set again, the
// replacement is not valid.
//
// commit() flushes and closes that descriptor before the new file takes the target's name, and the object
// holds none of the file's descriptors once committed: Linux refuses to start a program that any descriptor
// still writes (ETXTBSY), so a program put in place can be started from the moment it is there. Streams
// from open_stream() must be closed by then too.
//
// Where the file system allows it, the new file has no name at all until commit() (Linux O_TMPFILE), so a
// process killed before it commits leaves nothing behind; elsewhere it is a named file beside the target
// ("<target>.tmp<pid>-<n>") that only a kill can leave behind.
//
// An existing file written in place (Fallback::in_place) is kept as it is until commit() too: the new bytes
// wait in memory, and commit() first reserves the space they need in the file, so that a full disk or the
// file-size limit refuses them before the first old byte changes; when writing them fails all the same, the
// old bytes are put back (when this process may read them). Only the old bytes the new content overwrites
// are kept aside for that, never more than its length: what the old file holds beyond stays in it until the
// last step cuts it. The whole commit holds the file's lock (FileLock, exclusive), so two in-place writes of
// one file never interleave and a reader of saved files (read_saved_file) never meets a part; a lock someone
// else holds longer than kInPlaceWriteLockWait fails the commit with the file untouched. Only a kill during
// commit() can leave a part.
class ReplacementFile {
public:
    // How the new file is kept until commit().
    enum class Staging {
        automatic,  // unnamed where the file system offers it, else a named file
        named_file, // always a named file beside the target
    };
    // What becomes of a target that cannot be replaced by a new file.
    enum class Fallback {
        none,     // nothing: the replacement is not valid (a device or pipe is replaced like a file)
        in_place, // written in place, as an ordinary open for writing would: a device or a pipe (opened
                  // without waiting; a pipe without a reader is refused), a file without a name of its
                  // own, and an existing writable file in a folder that takes no new file (a folder
                  // without any write permission bit takes none, even from root). As such an open, it
                  // never replaces an existing file that this process may not write (see may_write).
    };

    // What a target that is a symbolic link stands for.
    enum class Links {
        follow,  // the file it names, replaced (created when the link dangles); the link stays
        replace, // the link itself, replaced by the new file; what it names is never touched
    };

    explicit ReplacementFile(std::filesystem::path target, Staging staging = Staging::automatic,
                             Fallback fallback = Fallback::none, Links links = Links::follow,
                             std::optional<std::filesystem::perms> permissions = std::nullopt);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // False when no file could be made or opened for writing. Stays true through commit().
    bool valid() const { return opened_; }
    // The open descriptor of the new file, for writing from position 0. Owned by this object. -1 once
    // commit() has closed it (which it does before the rename, so also after a commit that failed there).
    int descriptor() const { return fd_; }
    // A stream over a duplicate of the descriptor ("wb", close-on-exec) for the caller to write and close;
    // nullptr when it cannot be made. It must be closed before commit(): while it is open the new file has
    // a writer, and a program with a writer cannot be started.
    std::FILE* open_stream() const;
    // Where the new file is: its name beside the target, or, for an unnamed file and for the new content of
    // a file written in place, the descriptor's name in /proc (good in this process only); the device or
    // pipe itself when one is written in place.
    const std::filesystem::path& temp_path() const { return temp_; }
    // The file that is replaced: the target given, or the file its links name.
    const std::filesystem::path& target() const { return target_; }
    // True when the new file has no name in the file system until commit().
    bool unnamed() const { return unnamed_; }
    // True when the target itself is written (Fallback::in_place): there is nothing to replace atomically.
    bool in_place() const { return in_place_; }
    // Flushes the new file to disk, closes it and renames it over the target; a content that failed to
    // reach the disk is never renamed, even by a later call. Written in place, a file takes the new
    // content up to where writing stopped (the descriptor's position) and is cut there; false, with the old
    // bytes kept, when that fails (once the old bytes beyond the new content are cut, the last step, only
    // flushing that can still fail: the file then holds the whole new content). A device or a pipe needs
    // nothing.
    bool commit();

private:
    void prepare(Staging staging, Fallback fallback, Links links,
                 std::optional<std::filesystem::perms> permissions);
    bool create_unnamed(const std::filesystem::path& dir, unsigned mode);
    bool create_named(unsigned mode);
    bool set_mode(unsigned mode);
    bool open_in_place(const std::filesystem::path& path);
    bool close_writer();
    bool link_unnamed();
    bool commit_in_place();
    void release();

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    // An unnamed file whose writer commit() closed: a handle (O_PATH) that only names it, for the link.
    int path_fd_ = -1;
    // A file written in place: the file itself (fd_ then holds its new content), and a descriptor that reads
    // it when this process may, to put the old bytes back.
    int in_place_fd_ = -1;
    int old_reader_fd_ = -1;
    bool unnamed_ = false;
    bool in_place_ = false;
    bool opened_ = false;
    bool lost_ = false; // flushing or closing the new file failed: its content is not put in place
    bool committed_ = false;
};

// An advisory lock (flock) on an open file, held until destruction. An in-place write of a file
// (ReplacementFile) holds it exclusively for its whole commit and a reader of a saved file (read_saved_file)
// holds it shared while it reads, so neither meets a part of the other's work. Any account that can open the
// file can take it, so a wait always has a bound: after it the lock is not taken.
class FileLock {
public:
    enum class Mode { shared, exclusive };
    FileLock(int fd, Mode mode, std::chrono::milliseconds wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return held_; }
    // Someone else held a conflicting lock for the whole wait. (Neither held nor busy: the file system
    // offers no such lock.)
    bool busy() const { return busy_; }

private:
    int fd_;
    bool held_ = false;
    bool busy_ = false;
};

// How long an in-place commit waits for its file's lock: far longer than any other commit holds it.
inline constexpr std::chrono::milliseconds kInPlaceWriteLockWait = std::chrono::seconds(10);
// How long a reader of a saved file waits for the lock of an in-place save in progress before it reads
// without it, as readers did before there was one.
inline constexpr std::chrono::milliseconds kSavedFileReadLockWait = std::chrono::seconds(5);

// Whether this process may write the existing file at `path` (links followed) through an ordinary open: it
// is there, has a write permission bit and passes the write check. A file without any write permission bit
// counts as read-only even for root (who passes every permission check), the way a read-only file stays
// protected from every account on the original platform.
bool may_write(const std::filesystem::path& path);

// Removes the named temporary files "<target>.tmp<pid>-<n>" that a ReplacementFile of `target` staged
// and a kill left behind: regular files of processes that no longer run for which `is_leftover` answers
// true. A user's own file may carry such a name, so the caller says what only its own leftovers can hold.
// Returns how many were removed.
std::size_t
remove_abandoned_replacements(const std::filesystem::path& target,
                              const std::function<bool(const std::filesystem::path&)>& is_leftover);

// Writes every byte to the descriptor, again after an interruption; false when a write fails or writes
// nothing (a full disk, the file-size limit).
bool write_all(int fd, const void* data, std::size_t size);

// fopen with close-on-exec, so that programs this process starts do not inherit the stream.
std::FILE* open_stream(const std::filesystem::path& path, const char* mode);

// open_stream for files that must be plain files: the file is opened without waiting (a FIFO without a
// writer would block the open forever) and the stream is returned only when it is a regular file, so a
// FIFO, device, socket or folder in its place gives nullptr, as a missing file does. Modes as for fopen.
std::FILE* open_regular_stream(const std::filesystem::path& path, const char* mode);

} // namespace os
