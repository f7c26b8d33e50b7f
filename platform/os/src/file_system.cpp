/*
 * Routes file operations through a replaceable FileSystem object. The process-wide real one is
 * used until a ScopedFileSystem installs another for its lifetime and then restores the previous
 * one. Whole-file reads go through open_read, optionally holding a shared lock, with the size
 * taken after locking. Writes go through ReplacementFile. create_replacement hands out a
 * PendingFile that writes a duplicated descriptor, syncs and closes it, and only then commits the
 * replacement. save_file checks can_replace first and otherwise accepts only an existing writable
 * regular file, which it lets be overwritten in place.
 */
#include "os/file_system.h"

#include "os/files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    // Must run right after the failing call, before anything else can change errno.
    return std::error_code(errno, std::generic_category());
}

class StreamReadableFile : public ReadableFile {
public:
    // Owns the stream from here on: the destructor closes it.
    explicit StreamReadableFile(std::FILE* stream) : stream_(stream) {}
    ~StreamReadableFile() override {
        // The lock is dropped first, so its unlock still names the stream's open descriptor rather
        // than a closed or reused number.
        lock_.reset();
        std::fclose(stream_);
    }
    std::uint64_t size() override {
        struct stat st {};
        // A failed fstat reports 0, which read_whole_file turns into an empty string.
        return ::fstat(::fileno(stream_), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    std::size_t read(void* buffer, std::size_t count) override {
        // A short count means end of file or an error; the two are not told apart here.
        return std::fread(buffer, 1, count, stream_);
    }
    void hold_shared_lock(std::chrono::milliseconds wait) override {
        // If the wait runs out the lock is just not held and nothing here checks busy(), so the
        // read goes on unlocked.
        lock_.emplace(::fileno(stream_), FileLock::Mode::shared, wait);
    }

private:
    std::FILE* stream_;
    std::optional<FileLock> lock_;
};

class ReplacementPendingFile : public PendingFile {
public:
    // fd is a duplicate owned by this object; file_ keeps its own descriptor.
    ReplacementPendingFile(std::unique_ptr<ReplacementFile> file, int fd) : file_(std::move(file)), fd_(fd) {}
    ~ReplacementPendingFile() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // After close() every write fails, since fd_ is then -1.
    bool write(const void* data, std::size_t size) override { return fd_ >= 0 && write_all(fd_, data, size); }
    bool close() override {
        // A second close() repeats the first one's result.
        if (fd_ < 0)
            return closed_ok_;
        // A full disk may only show when the data reaches it.
        const bool synced = ::fsync(fd_) == 0;
        // Closed even when the sync failed, so the descriptor is never left open.
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        closed_ok_ = synced && closed;
        return closed_ok_;
    }
    // The replacement is committed only when this descriptor synced and closed without error.
    bool commit() override { return close() && file_->commit(); }

private:
    std::unique_ptr<ReplacementFile> file_;
    int fd_;
    bool closed_ok_ = false;
};

FileSystem& real_file_system() {
    // Function-local statics are built on first use, so no other static's initialisation order
    // matters.
    static FileSystem real;
    return real;
}

FileSystem*& current_file_system() {
    static FileSystem* current = &real_file_system();
    return current;
}

bool has_write_bit(const struct stat& st) {
    // Any one of the three bits counts; whether this process may write is checked separately with
    // faccessat.
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

} // namespace

fs::file_status FileSystem::status(const fs::path& path, std::error_code& ec) {
    return fs::status(path, ec);
}

fs::file_status FileSystem::symlink_status(const fs::path& path, std::error_code& ec) {
    return fs::symlink_status(path, ec);
}

bool FileSystem::remove(const fs::path& path, std::error_code& ec) {
    // Cleared first so a success leaves no earlier error behind.
    ec.clear();
    if (::remove(path.c_str()) != 0) {
        ec = last_error();
        return false;
    }
    return true;
}

void FileSystem::rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (::rename(from.c_str(), to.c_str()) != 0)
        ec = last_error();
}

void FileSystem::link(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (::link(from.c_str(), to.c_str()) != 0)
        ec = last_error();
}

bool FileSystem::sync_folder(const fs::path& folder, std::error_code& ec) {
    ec.clear();
    // An empty path, as from a bare file name's parent, means the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ec = last_error();
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    if (!synced)
        ec = last_error();
    ::close(fd);
    return synced;
}

std::unique_ptr<ReadableFile> FileSystem::open_read(const fs::path& path, std::error_code& ec) {
    // Zeroed so a refusal that sets no errno is told apart, and reported as EINVAL.
    errno = 0;
    std::FILE* stream = open_regular_stream(path, "rb");
    if (!stream) {
        // A folder or a pipe opens and is then refused: no error of its own.
        ec = std::error_code(errno != 0 ? errno : EINVAL, std::generic_category());
        return nullptr;
    }
    ec.clear();
    try {
        return std::make_unique<StreamReadableFile>(stream);
    } catch (...) {
        std::fclose(stream);
        throw;
    }
}

std::unique_ptr<PendingFile> FileSystem::create_replacement(const fs::path& target,
                                                            std::optional<fs::perms> permissions,
                                                            ReplacementFile::Links links,
                                                            std::error_code& ec) {
    ec.clear();
    auto file = std::make_unique<ReplacementFile>(target, ReplacementFile::Staging::automatic,
                                                  ReplacementFile::Fallback::none, links, permissions);
    // Fallback::none never writes in place, and any invalid replacement is reported as EACCES
    // whatever the cause.
    if (!file->valid()) {
        ec = std::error_code(EACCES, std::generic_category());
        return nullptr;
    }
    // Written through a descriptor of its own, never reopened by name; the replacement keeps the first one
    // for commit().
    const int fd = ::fcntl(file->descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        ec = last_error();
        return nullptr;
    }
    return std::make_unique<ReplacementPendingFile>(std::move(file), fd);
}

FileSystem& file_system() {
    return *current_file_system();
}

// Each scope keeps the one it displaced, so nested scopes must end in reverse order.
ScopedFileSystem::ScopedFileSystem(FileSystem& fs) : previous_(current_file_system()) {
    current_file_system() = &fs;
}

ScopedFileSystem::~ScopedFileSystem() {
    current_file_system() = previous_;
}

namespace {

// The whole file, read under its shared lock when a wait for it is given; `why` says why there is none.
std::optional<std::string> read_whole_file(const fs::path& path,
                                           std::optional<std::chrono::milliseconds> lock_wait,
                                           std::error_code& why) {
    // Only bad_alloc is turned into an error code; any other exception propagates.
    try {
        auto file = file_system().open_read(path, why);
        if (!file)
            return std::nullopt;
        if (lock_wait)
            file->hold_shared_lock(*lock_wait);
        // Its length after the lock: a save in place may have changed it since the open.
        std::string bytes(static_cast<std::size_t>(file->size()), '\0');
        // A short read, as when the file shrank after its size was taken, is reported as EIO.
        if (file->read(bytes.data(), bytes.size()) != bytes.size()) {
            why = std::error_code(EIO, std::generic_category());
            return std::nullopt;
        }
        why.clear();
        return bytes;
    } catch (const std::bad_alloc&) {
        why = std::error_code(ENOMEM, std::generic_category());
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> read_regular_file(const fs::path& path) {
    // The reason is discarded; callers see only nullopt.
    std::error_code ignored;
    return read_whole_file(path, std::nullopt, ignored);
}

std::optional<std::string> read_saved_file(const fs::path& path, std::chrono::milliseconds wait) {
    std::error_code ignored;
    return read_whole_file(path, wait, ignored);
}

std::optional<std::string> read_saved_file(const fs::path& path, std::error_code& why,
                                           std::chrono::milliseconds wait) {
    return read_whole_file(path, wait, why);
}

bool can_replace(const fs::path& path) {
    if (path.empty())
        return false;
    // A replacement through a link replaces the file the link names, in that file's folder.
    const auto named = followed_name(path);
    if (!named)
        return false;
    const fs::path& target = *named;
    // A bare file name lives in the current folder.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    struct stat st {};
    // The folder must exist, be a folder, carry a write bit, and grant write and search access by
    // effective IDs.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !has_write_bit(st) ||
        ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    if (::stat(target.c_str(), &st) != 0)
        return errno == ENOENT;
    // An existing target must be a regular file that this process may write.
    return S_ISREG(st.st_mode) && has_write_bit(st) &&
           ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
}

bool save_file(const fs::path& target, std::string_view bytes) {
    if (!can_replace(target)) {
        // A folder that takes no new file still lets an existing file be written where it is.
        const auto named = followed_name(target);
        struct stat st {};
        if (!named || ::stat(named->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !may_write(*named))
            return false;
    }
    // Fallback::in_place is what lets the existing file be overwritten where it is when the folder
    // takes no new file.
    ReplacementFile file(target, ReplacementFile::Staging::automatic, ReplacementFile::Fallback::in_place);
    if (!file.valid())
        return false;
    // Commits only after every byte is written; on a failed write the uncommitted replacement is
    // discarded when it goes out of scope.
    return write_all(file.descriptor(), bytes.data(), bytes.size()) && file.commit();
}

} // namespace os
