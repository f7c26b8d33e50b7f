#include "os/files.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

std::optional<std::filesystem::path> create_unique_file(const std::filesystem::path& dir,
                                                        std::string_view prefix) {
    std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
    // mkstemp creates the file with mode 0600 and O_EXCL, so no other process can own the name.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return std::nullopt;
    ::close(fd);
    return std::filesystem::path(pattern);
}

ReplacementFile::ReplacementFile(std::filesystem::path target) : target_(std::move(target)) {
    static std::atomic<unsigned> counter{0};
    mode_t mode = 0666; // narrowed by the umask, as for any new file
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate = target_;
        candidate += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (mode != 0666)
                ::fchmod(fd, mode); // an existing file's own permissions, whatever the umask says
            ::close(fd);
            temp_ = std::move(candidate);
            return;
        }
        if (errno != EEXIST)
            return;
    }
}

ReplacementFile::~ReplacementFile() {
    if (!temp_.empty() && !committed_)
        ::unlink(temp_.c_str());
}

bool ReplacementFile::commit() {
    if (temp_.empty() || committed_)
        return false;
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(temp_.c_str(), target_.c_str()) != 0)
        return false;
    committed_ = true;
    return true;
}

std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
    if (!mode)
        return nullptr;
    std::string with_cloexec(mode);
    with_cloexec += 'e';
    return std::fopen(path.c_str(), with_cloexec.c_str());
}

} // namespace os
