// SimpleFileStream: the tool's small file class, through which it reads the agreement text and creates
// its acceptance record. No file error leaves it: failures show in the results.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace lustravene {

class SimpleFileStream {
public:
    SimpleFileStream() = default;
    virtual ~SimpleFileStream() { Close(); }
    SimpleFileStream(const SimpleFileStream&) = delete;
    SimpleFileStream& operator=(const SimpleFileStream&) = delete;

    // mode 0: open an existing file; 1: create or truncate to empty (read and write whatever `access`
    // says); 2: open at its end, created when missing. access 0: read only, 1: write only, else both.
    // Only regular files open (a folder, a pipe or a device does not, and a pipe never blocks the open).
    // True when the file is open; on false none is.
    bool Open(const std::wstring& path, int mode, int access);
    // Reads up to `count` bytes at the current position into `buffer` and stores the number read in
    // `read`. False, `read` untouched, when no file is open or the read failed.
    bool Read(void* buffer, int count, int& read);
    // The file's size in bytes; 0 when no file is open.
    std::int64_t GetSize() const;
    // Closes the file; harmless when none is open.
    void Close();
    // Whether a regular file (not a folder) exists at the path; with `follow_links` a link counts when it
    // leads to a file, without it a link never counts.
    static bool Exists(const std::wstring& path, bool follow_links);

private:
    std::FILE* stream_ = nullptr;
};

} // namespace lustravene
