#include "lustravene/file_stream.h"

#include "os/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lustravene {

bool SimpleFileStream::Open(const std::wstring& path, int mode, int access) {
    Close();
    const std::filesystem::path file = os::to_path(path);
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (mode == 1) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        flags |= access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
        if (mode == 2)
            flags |= O_CREAT;
    }
    // Truncating must not happen before the file is known to be a regular one.
    const bool truncate = (flags & O_TRUNC) != 0;
    const int fd = ::open(file.c_str(), flags & ~O_TRUNC, 0666);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (truncate && ::ftruncate(fd, 0) != 0) ||
        (mode == 2 && ::lseek(fd, 0, SEEK_END) < 0)) {
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    return true;
}

bool SimpleFileStream::Read(void* buffer, int count, int& read) {
    if (fd_ < 0 || count < 0 || (!buffer && count > 0))
        return false;
    int done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < count) {
        const ssize_t n = ::read(fd_, out + done, static_cast<std::size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<int>(n);
    }
    read = done;
    return true;
}

std::int64_t SimpleFileStream::GetSize() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        return 0;
    return static_cast<std::int64_t>(st.st_size);
}

void SimpleFileStream::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool SimpleFileStream::Exists(const std::wstring& path, bool follow_links) {
    const std::filesystem::path file = os::to_path(path);
    struct stat st {};
    const int rc = follow_links ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st);
    return rc == 0 && S_ISREG(st.st_mode);
}

} // namespace lustravene
