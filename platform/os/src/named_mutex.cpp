#include "os/named_mutex.h"

#include "os/folders.h"
#include "os/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace os {

namespace {

// Mutex names may hold characters that are not allowed in file names.
std::string lock_file_name(const std::wstring& name) {
    std::string safe;
    for (char c : to_utf8(name)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
        safe += (plain && c != '/') ? c : '_';
    }
    // A leading "_" keeps names such as "." or ".." from meaning folders.
    return (safe.empty() || safe[0] == '.' ? "_" : "") + safe + ".lock";
}

} // namespace

NamedMutex::NamedMutex(const std::wstring& name) {
    auto dir = private_runtime_folder();
    if (!dir)
        return;
    const auto path = *dir / lock_file_name(name);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

NamedMutex::~NamedMutex() {
    if (fd_ >= 0)
        ::close(fd_); // closing the last descriptor releases a held lock
}

bool NamedMutex::lock() {
    if (fd_ < 0)
        return false;
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool NamedMutex::try_lock() {
    if (fd_ < 0)
        return false;
    return ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

void NamedMutex::unlock() {
    if (fd_ >= 0)
        ::flock(fd_, LOCK_UN);
}

} // namespace os
