#include "os/files.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

std::optional<fs::path> create_unique_file(const fs::path& dir, std::string_view prefix) {
    std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
    // mkstemp creates the file with mode 0600 and O_EXCL, so no other process can own the name.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return std::nullopt;
    ::close(fd);
    return fs::path(pattern);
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
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    in_place_ = true;
    temp_ = path;
    return true;
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0)
        ::close(fd_); // an uncommitted unnamed file goes with its last descriptor
    if (!unnamed_ && !in_place_ && !temp_.empty() && !committed_)
        ::unlink(temp_.c_str());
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
    if (fd_ < 0 || committed_)
        return false;
    if (in_place_) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0)
            return false;
        if (S_ISREG(st.st_mode)) {
            // What the old file held beyond the new content goes.
            const off_t end = ::lseek(fd_, 0, SEEK_CUR);
            if (end < 0 || ::ftruncate(fd_, end) != 0 || ::fsync(fd_) != 0)
                return false;
        }
        committed_ = true;
        return true;
    }
    if (::fsync(fd_) != 0)
        return false;
    if (unnamed_)
        return commit_unnamed();
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        return false;
    committed_ = true;
    return true;
}

bool ReplacementFile::commit_unnamed() {
    // Linking through the /proc name needs no privilege (linkat with AT_EMPTY_PATH would).
    if (::linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        committed_ = true; // there was no target: the link alone puts the complete file in place
        return true;
    }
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
            committed_ = true;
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
