#include "os/folder_lock.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace os {

namespace fs = std::filesystem;

FolderLock::FolderLock(std::span<const fs::path> files) {
    struct Folder {
        dev_t dev;
        ino_t ino;
        int fd;
    };
    std::vector<Folder> folders;
    bool opened = true;
    for (const auto& file : files) {
        const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
        // Read-only is enough for flock, and any account that may look into the folder can open it.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0)
                ::close(fd);
            opened = false;
            break;
        }
        folders.push_back({st.st_dev, st.st_ino, fd});
    }
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
        return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino);
    });
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (i > 0 && folders[i].dev == folders[i - 1].dev && folders[i].ino == folders[i - 1].ino)
            ::close(folders[i].fd);
        else
            fds_.push_back(folders[i].fd);
    }
    if (!opened || fds_.empty()) {
        release();
        return;
    }
    for (const int fd : fds_) {
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            release();
            return;
        }
    }
    held_ = true;
}

FolderLock::~FolderLock() {
    release();
}

void FolderLock::release() {
    // Closing the last descriptor of each folder releases its lock.
    for (const int fd : fds_)
        ::close(fd);
    fds_.clear();
    held_ = false;
}

} // namespace os
