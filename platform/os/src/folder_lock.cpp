#include "os/folder_lock.h"

#include "bounded_wait.h"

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
#include <tuple>
#include <unistd.h>
#include <utility>

namespace os {

namespace fs = std::filesystem;
using detail::Attempt;

namespace {

struct Folder {
    dev_t dev;
    ino_t ino;
    fs::path path;
    int fd; // -1: the folder cannot be opened for reading
};

// Binds the folder's name in the abstract socket namespace to `socket_fd`.
Attempt bind_name(int socket_fd, const Folder& folder) {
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
        return Attempt::taken;
    return errno == EADDRINUSE ? Attempt::busy : Attempt::failed;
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
        Attempt result = detail::try_until([&] { return bind_name(socket_fd, folder); }, deadline);
        if (result == Attempt::taken && folder.fd >= 0)
            result = detail::try_until([&] { return detail::try_flock(folder.fd, LOCK_EX); }, deadline);
        if (result != Attempt::taken) {
            release();
            if (result == Attempt::busy)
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
