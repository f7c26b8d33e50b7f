#include "os/files.h"

#include <cstdlib>
#include <string>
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

std::FILE* open_stream(const std::filesystem::path& path, const char* mode) {
    if (!mode)
        return nullptr;
    std::string with_cloexec(mode);
    with_cloexec += 'e';
    return std::fopen(path.c_str(), with_cloexec.c_str());
}

} // namespace os
