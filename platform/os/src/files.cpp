#include "os/files.h"

#include "bounded_wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace os {

namespace fs = std::filesystem;

namespace {

// "<target>.tmp<pid>-<n>": unique within the process by the counter, across processes by the pid.
fs::path numbered_sibling(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    fs::path candidate = target;
    candidate += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    return candidate;
}

constexpr int kNameAttempts = 100;

bool has_write_bit(const struct stat& st) {
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

// A folder without any write permission bit takes no new file, even from root (see may_write).
bool folder_has_write_bit(const fs::path& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && has_write_bit(st);
}

bool write_all_at(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool read_all_at(int fd, char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Copies the first `size` bytes of one file to the same places in another, a piece at a time.
bool copy_head(int from, int to, off_t size) {
    constexpr off_t kPiece = 1 << 16;
    std::vector<char> buffer;
    try {
        buffer.resize(static_cast<std::size_t>(std::min(size, kPiece)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (off_t at = 0; at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min(size - at, kPiece));
        if (!read_all_at(from, buffer.data(), n, at) || !write_all_at(to, buffer.data(), n, at))
            return false;
        at += off_t(n);
    }
    return true;
}

// Makes the file hold room for `size` bytes before any of its old bytes change, so that a full disk or the
// file-size limit refuses the new content here. Where the file system cannot reserve, the part beyond the old
// end is written with zeros instead; the old bytes already have their room.
bool reserve(int fd, off_t old_size, off_t size) {
    if (size <= 0 || ::fallocate(fd, 0, 0, size) == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
    static const char zeros[4096] = {};
    for (off_t at = old_size; at < size; at += off_t(sizeof zeros)) {
        const std::size_t n = static_cast<std::size_t>(std::min<off_t>(size - at, off_t(sizeof zeros)));
        if (!write_all_at(fd, zeros, n, at))
            return false;
    }
    return true;
}

} // namespace

FileLock::FileLock(int fd, Mode mode, std::chrono::milliseconds wait) : fd_(fd) {
    // flock cannot wait with a bound; holders keep the lock for a commit or a read, moments.
    const auto attempt =
        detail::try_until([&] { return detail::try_flock(fd_, mode == Mode::exclusive ? LOCK_EX : LOCK_SH); },
                          std::chrono::steady_clock::now() + wait);
    held_ = attempt == detail::Attempt::taken;
    // Failed: a file system without such locks, which goes on without one.
    busy_ = attempt == detail::Attempt::busy;
}

FileLock::~FileLock() {
    if (held_)
        ::flock(fd_, LOCK_UN);
}

bool may_write(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && has_write_bit(st) &&
           ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<fs::path> create_unique_file(const fs::path& dir, std::string_view prefix) {
    std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
    // mkostemp creates the file with mode 0600 and O_EXCL, so no other process can own the name;
    // close-on-exec like every descriptor we open: a program started meanwhile (the outside tool, run in
    // Brevok's place by its terminate handler) inherits none.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    ::close(fd);
    try {
        return fs::path(pattern);
    } catch (...) {
        ::unlink(pattern.c_str()); // no one would know the file that is left
        throw;
    }
}

std::optional<fs::path> followed_name(const fs::path& path) {
    // The kernel's own limit on links followed in one lookup.
    constexpr int kMaxLinks = 40;
    fs::path name = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return name;
        std::error_code ec;
        fs::path link = fs::read_symlink(name, ec);
        if (ec)
            return std::nullopt;
        name = link.is_absolute() ? std::move(link) : name.parent_path() / link;
    }
    return std::nullopt;
}

ReplacementFile::ReplacementFile(fs::path target, Staging staging, Fallback fallback, Links links,
                                 std::optional<fs::perms> permissions)
    : target_(std::move(target)) {
    prepare(staging, fallback, links, permissions);
    opened_ = fd_ >= 0;
}

void ReplacementFile::prepare(Staging staging, Fallback fallback, Links links,
                              std::optional<fs::perms> permissions) {
    const bool follow = links == Links::follow;
    const bool in_place_allowed = fallback == Fallback::in_place;
    struct stat st {};
    const bool exists = (follow ? ::stat(target_.c_str(), &st) : ::lstat(target_.c_str(), &st)) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return; // no file replaces a folder
    if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && in_place_allowed) {
        open_in_place(target_); // a device or a pipe has no file to replace
        return;
    }
    auto named = follow ? followed_name(target_) : std::optional<fs::path>(target_);
    if (!named)
        return;
    if (exists && follow) {
        // A link into /proc names an open file that may have no name of its own to replace.
        struct stat at {};
        if (::stat(named->c_str(), &at) != 0 || at.st_dev != st.st_dev || at.st_ino != st.st_ino) {
            if (in_place_allowed) {
                open_in_place(target_);
                return;
            }
            named = target_;
        }
    }
    target_ = std::move(*named);

    // A new file gets the mode asked for, else the replaced file's own whatever the umask, else the mode an
    // ordinary create gives.
    std::optional<mode_t> mode;
    if (permissions)
        mode = static_cast<mode_t>(*permissions) & 07777;
    else if (exists && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;
    fs::path dir = target_.parent_path();
    if (dir.empty())
        dir = ".";
    if (in_place_allowed && exists && S_ISREG(st.st_mode)) {
        // As an ordinary open for writing: a file this process may not write is refused, not replaced.
        if (!may_write(target_))
            return;
        if (!folder_has_write_bit(dir)) {
            open_in_place(target_);
            return;
        }
    }
    const mode_t create_mode = mode.value_or(0666);
    if (staging != Staging::automatic || !create_unnamed(dir, create_mode))
        create_named(create_mode);
    if (fd_ >= 0) {
        if (mode && !set_mode(*mode)) {
            ::close(fd_);
            fd_ = -1;
            if (!unnamed_)
                ::unlink(temp_.c_str());
            temp_.clear();
            unnamed_ = false;
        }
        return;
    }
    // A folder that takes no new file: the existing file is overwritten, as the outside tool would.
    if (in_place_allowed && exists && S_ISREG(st.st_mode) && (errno == EACCES || errno == EPERM))
        open_in_place(target_);
}

bool ReplacementFile::create_unnamed(const fs::path& dir, unsigned mode) {
    // O_TMPFILE makes a file that exists only as this descriptor: whatever becomes of the process, nothing
    // is left in the folder until commit() links it in. File systems without it refuse the flag.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return false;
    // commit() links the file in through this name; without /proc it could not.
    fs::path name = fs::path("/proc/self/fd") / std::to_string(fd);
    if (::access(name.c_str(), F_OK) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    unnamed_ = true;
    temp_ = std::move(name);
    return true;
}

bool ReplacementFile::create_named(unsigned mode) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        fs::path candidate = numbered_sibling(target_);
        const int fd =
            ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) {
            fd_ = fd;
            temp_ = std::move(candidate);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool ReplacementFile::set_mode(unsigned mode) {
    // The file was created with this mode less the umask: setting it can only give back what the umask took,
    // never add to what the file may do. Untouched when nothing was taken.
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        return false;
    return (st.st_mode & 07777) == mode || ::fchmod(fd_, static_cast<mode_t>(mode)) == 0;
}

bool ReplacementFile::open_in_place(const fs::path& path) {
    // Without waiting: a pipe that nobody reads refuses at once (ENXIO) instead of blocking the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    // Writes then wait as usual for a slow reader.
    struct stat st {};
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || ::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        // A device or a pipe has no old content to keep: it is written as it comes.
        fd_ = fd;
        in_place_ = true;
        temp_ = path;
        return true;
    }
    if (!has_write_bit(st)) {
        ::close(fd);
        errno = EACCES;
        return false;
    }
    // The new content waits in memory until commit(), so the file keeps its bytes whatever happens before.
    const int staged = ::memfd_create("in-place content", MFD_CLOEXEC);
    if (staged < 0) {
        ::close(fd);
        return false;
    }
    // The same file for reading, to put the old bytes back should commit() fail; a file this process may
    // only write is written without that.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat rt {};
    if (reader >= 0 && ::fstat(reader, &rt) == 0 && rt.st_dev == st.st_dev && rt.st_ino == st.st_ino)
        old_reader_fd_ = reader;
    else if (reader >= 0)
        ::close(reader);
    in_place_fd_ = fd;
    fd_ = staged;
    in_place_ = true;
    temp_ = fs::path("/proc/self/fd") / std::to_string(staged);
    return true;
}

ReplacementFile::~ReplacementFile() {
    release(); // an uncommitted unnamed file goes with its last descriptor
    if (!unnamed_ && !in_place_ && !temp_.empty() && !committed_)
        ::unlink(temp_.c_str());
}

void ReplacementFile::release() {
    for (int* fd : {&fd_, &path_fd_, &in_place_fd_, &old_reader_fd_}) {
        if (*fd >= 0)
            ::close(std::exchange(*fd, -1));
    }
}

bool ReplacementFile::close_writer() {
    // The data reaches the disk through the writer, before it goes. A content whose flush failed may not be
    // on disk whatever a later flush says: it is never put in place.
    if (::fsync(fd_) != 0) {
        lost_ = true;
        return false;
    }
    if (unnamed_) {
        // A handle that only names the file keeps the unnamed file alive and linkable without writing it.
        const int handle = ::open(temp_.c_str(), O_PATH | O_CLOEXEC);
        if (handle < 0)
            return false;
        path_fd_ = handle;
        temp_ = fs::path("/proc/self/fd") / std::to_string(handle);
    }
    // Linux closes the descriptor whatever close() answers; an error other than an interruption may mean
    // written data did not make it, so that content is never put in place.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
        lost_ = true;
        return false;
    }
    return true;
}

std::FILE* ReplacementFile::open_stream() const {
    if (fd_ < 0)
        return nullptr;
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = ::fdopen(fd, "wb");
    if (!stream)
        ::close(fd);
    return stream;
}

bool ReplacementFile::commit() {
    if (!opened_ || lost_ || committed_)
        return false;
    if (in_place_) {
        // A device or a pipe needs nothing; a file written in place is closed as soon as it holds its new
        // content, so that nothing of this process writes it from then on.
        if (in_place_fd_ >= 0 && !commit_in_place())
            return false;
        committed_ = true;
        release();
        return true;
    }
    // Linux refuses to start a program that some descriptor still writes (ETXTBSY): the new file has no
    // writer left when it takes the target's name, and none after.
    if (fd_ >= 0 && !close_writer())
        return false;
    if (!(unnamed_ ? link_unnamed() : ::rename(temp_.c_str(), target_.c_str()) == 0))
        return false;
    committed_ = true;
    release();
    return true;
}

bool ReplacementFile::commit_in_place() {
    // The new content ends where writing stopped; what lies beyond the staged bytes reads as zeros.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    struct stat staged {};
    if (end < 0 || ::fstat(fd_, &staged) != 0 || (staged.st_size < end && ::ftruncate(fd_, end) != 0))
        return false;
    // From here to the end, no other in-place write of the file and no reader of a saved file meets a part
    // of this one. A lock held past the wait is no commit's: the file is left as it is.
    const FileLock lock(in_place_fd_, FileLock::Mode::exclusive, kInPlaceWriteLockWait);
    if (lock.busy()) {
        errno = EWOULDBLOCK;
        return false;
    }
    struct stat old {};
    if (::fstat(in_place_fd_, &old) != 0)
        return false;
    const off_t old_size = old.st_size;

    // The old bytes the new content overwrites, kept to be put back should it not make it. Those beyond
    // its end stay in the file until the last step cuts them, so what is kept is bounded by the new content,
    // not by the old file (which may be huge, and sparse).
    std::vector<char> kept;
    const bool keeping = old_reader_fd_ >= 0;
    if (keeping) {
        try {
            kept.resize(static_cast<std::size_t>(std::min(old_size, end)));
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!read_all_at(old_reader_fd_, kept.data(), kept.size(), 0))
            return false;
    }
    // Undoes what a failed step changed: the old length, and once writing began, the old bytes.
    bool written = false;
    const auto put_back = [&] {
        const int error = errno;
        if (written && keeping)
            write_all_at(in_place_fd_, kept.data(), kept.size(), 0);
        struct stat now {};
        if (::fstat(in_place_fd_, &now) == 0 && now.st_size != old_size)
            (void)!::ftruncate(in_place_fd_, old_size);
        if (written)
            ::fsync(in_place_fd_);
        errno = error;
        return false;
    };
    if (!reserve(in_place_fd_, old_size, end))
        return put_back();
    written = true;
    if (!copy_head(fd_, in_place_fd_, end) || ::fsync(in_place_fd_) != 0)
        return put_back();
    // The new content is on disk, the old bytes beyond it still there: cutting them is the last step.
    if (old_size > end) {
        if (::ftruncate(in_place_fd_, end) != 0)
            return put_back();
        if (::fsync(in_place_fd_) != 0)
            return false; // nothing to put back: the file holds the whole new content
    }
    return true;
}

bool ReplacementFile::link_unnamed() {
    // Linking through the /proc name needs no privilege (linkat with AT_EMPTY_PATH would).
    if (::linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true; // there was no target: the link alone puts the complete file in place
    if (errno != EEXIST)
        return false;
    // A link cannot replace a file, so the new file gets a name beside the target for the moment of the
    // rename; only a kill between these two calls can leave that name behind.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const fs::path staged = numbered_sibling(target_);
        if (::linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, staged.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (::rename(staged.c_str(), target_.c_str()) != 0) {
                ::unlink(staged.c_str());
                return false;
            }
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

std::size_t remove_abandoned_replacements(const fs::path& target,
                                          const std::function<bool(const fs::path&)>& is_leftover) {
    const std::string prefix = target.filename().string() + ".tmp";
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        // "<pid>-<n>", digits only
        const std::string_view suffix = std::string_view(name).substr(prefix.size());
        const std::size_t dash = suffix.find('-');
        const auto digits = [](std::string_view s) {
            return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
        };
        pid_t pid = 0;
        if (dash == std::string_view::npos || !digits(suffix.substr(0, dash)) ||
            !digits(suffix.substr(dash + 1)) ||
            std::from_chars(suffix.data(), suffix.data() + dash, pid).ec != std::errc())
            continue;
        std::error_code type_ec;
        if (pid <= 0 || !it->is_regular_file(type_ec) || it->is_symlink(type_ec))
            continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue; // its maker may still be writing it
        if (!is_leftover(it->path()))
            continue;
        if (::unlink(it->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

std::FILE* open_stream(const fs::path& path, const char* mode) {
    if (!mode)
        return nullptr;
    std::string with_cloexec(mode);
    with_cloexec += 'e';
    return std::fopen(path.c_str(), with_cloexec.c_str());
}

std::FILE* open_regular_stream(const fs::path& path, const char* mode) {
    if (!mode)
        return nullptr;
    int flags = 0;
    switch (mode[0]) {
    case 'r':
        flags = O_RDONLY;
        break;
    case 'w':
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    default:
        return nullptr;
    }
    if (std::strchr(mode, '+'))
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // Reads and writes of the regular file block as usual.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* stream = ::fdopen(fd, mode);
    if (!stream)
        ::close(fd);
    return stream;
}

} // namespace os
