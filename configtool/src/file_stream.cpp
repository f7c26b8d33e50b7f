/*
 * Wraps one C stdio stream per object for the licence code: it opens files in three modes, reads,
 * reports the size and closes. It also tests whether a path is a regular file. Open closes any
 * stream the object already holds.
 */
#include "lustravene/file_stream.h"

#include "os/files.h"
#include "os/text.h"

#include <cstdio>
#include <sys/stat.h>

namespace lustravene {

bool SimpleFileStream::Open(const std::wstring& path, int mode, int access) {
    Close();
    // Write-only access is granted as read and write: the class has no write of its own.
    const char* fopen_mode = mode == 1   ? "w+b"
                             : mode == 2 ? (access == 0 ? "a+b" : "ab")
                                         : (access == 0 ? "rb" : "r+b");
    stream_ = os::open_regular_stream(os::to_path(path), fopen_mode);
    return stream_ != nullptr;
}

bool SimpleFileStream::Read(void* buffer, int count, int& read) {
    // Negative counts and a null buffer with a nonzero count are refused; on failure read keeps
    // its previous value.
    if (!stream_ || count < 0 || (!buffer && count > 0))
        return false;
    const std::size_t n = std::fread(buffer, 1, static_cast<std::size_t>(count), stream_);
    if (std::ferror(stream_)) {
        // The error flag is cleared so this failure is not reported again by later reads on the
        // same stream.
        std::clearerr(stream_);
        return false;
    }
    read = static_cast<int>(n);
    return true;
}

std::int64_t SimpleFileStream::GetSize() const {
    struct stat st {};
    // Gives 0 both without a stream and when fstat fails, so callers cannot tell an empty file
    // from an error.
    if (!stream_ || ::fstat(::fileno(stream_), &st) != 0)
        return 0;
    return static_cast<std::int64_t>(st.st_size);
}

void SimpleFileStream::Close() {
    if (stream_)
        std::fclose(stream_);
    // The pointer is cleared so that Close can be called again and Open can start fresh.
    stream_ = nullptr;
}

bool SimpleFileStream::Exists(const std::wstring& path, bool follow_links) {
    const std::filesystem::path file = os::to_path(path);
    struct stat st {};
    const int rc = follow_links ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st);
    // Only regular files count: directories, devices, a dangling link, and links themselves when
    // follow_links is false all give false.
    return rc == 0 && S_ISREG(st.st_mode);
}

} // namespace lustravene
