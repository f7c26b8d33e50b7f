#include "os/folder_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace os {

namespace fs = std::filesystem;

namespace {

struct Folder {
    dev_t dev;
    ino_t ino;
    fs::path path;
    int fd; // -1: the folder cannot be opened for reading
};

enum class Try { taken, busy, failed };

// Binds the folder's name in the abstract socket namespace to `socket_fd`.
Try bind_name(int socket_fd, const Folder& folder) {
    char id[64];
    std::snprintf(id, sizeof id, "%llx/%llx", static_cast<unsigned long long>(folder.dev),
                  static_cast<unsigned long long>(folder.ino));
    // The leading NUL puts the name in the abstract namespace; the address length says where it ends.
    const std::string name = std::string(1, '\0') + "brevok-folder-lock/" + id;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof address.sun_path >= 1 + 19 + sizeof id);
    std::memcpy(address.sun_path, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return Try::taken;
    return errno == EADDRINUSE ? Try::busy : Try::failed;
}

Try lock_descriptor(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return Try::taken;
    return errno == EWOULDBLOCK || errno == EINTR ? Try::busy : Try::failed;
}

// Tries `attempt` until it is taken, it fails, or the deadline has passed (busy then).
template <class Attempt> Try keep_trying(Attempt attempt, std::chrono::steady_clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const Try result = attempt();
        if (result != Try::busy)
            return result;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return Try::busy;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(32));
    }
}

} // namespace

FolderLock::FolderLock(std::span<const fs::path> files, std::chrono::milliseconds wait) {
    std::vector<Folder> folders;
    bool found = true;
    for (const auto& file : files) {
        const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
        // Read-only is enough for flock. A folder that may be searched but not read is still identified, and
        // is held by its name alone.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        const bool known = fd >= 0
                               ? ::fstat(fd, &st) == 0
                               : errno == EACCES && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (!known) {
            if (fd >= 0)
                ::close(fd);
            found = false;
            break;
        }
        folders.push_back({st.st_dev, st.st_ino, folder, fd});
    }
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
        return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino);
    });
    std::vector<Folder> distinct;
    for (auto& folder : folders) {
        if (!distinct.empty() && distinct.back().dev == folder.dev && distinct.back().ino == folder.ino) {
            if (distinct.back().fd < 0)
                std::swap(distinct.back().fd, folder.fd);
            if (folder.fd >= 0)
                ::close(folder.fd);
        } else {
            distinct.push_back(std::move(folder));
        }
    }
    for (const auto& folder : distinct) {
        if (folder.fd >= 0)
            fds_.push_back(folder.fd);
    }
    if (!found || distinct.empty()) {
        release();
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (const auto& folder : distinct) {
        const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket_fd < 0) {
            release();
            return;
        }
        fds_.push_back(socket_fd);
        Try result = keep_trying([&] { return bind_name(socket_fd, folder); }, deadline);
        if (result == Try::taken && folder.fd >= 0)
            result = keep_trying([&] { return lock_descriptor(folder.fd); }, deadline);
        if (result != Try::taken) {
            release();
            if (result == Try::busy)
                busy_ = folder.path;
            return;
        }
    }
    held_ = true;
}

FolderLock::~FolderLock() {
    release();
}

void FolderLock::release() {
    // Closing the last descriptor of each folder releases its flock; closing the socket frees its name.
    for (const int fd : fds_)
        ::close(fd);
    fds_.clear();
    held_ = false;
}

} // namespace os
