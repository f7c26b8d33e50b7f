// File-system helpers of the image libraries, and the stream callbacks over C streams that the decoder and
// encoder use for files. Paths are wide strings; path buffers hold ZEL_MAX_PATH characters. No function
// raises but those that answer a string, which may raise std::bad_alloc: queries answer false, creation
// and removal fail silently and callers check the outcome; where memory ran short, errno is ENOMEM.
// Removal allocates nothing, so that clean-up works where memory is short.
#pragma once

#include "imagecodec/core/zelimage.h"

#include "os/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace zel {

// The code of a file step that failed, from errno: a lack of memory is that, anything else `otherwise`.
inline int file_error(int otherwise) {
    return errno == ENOMEM ? ZELERR_MEMORY : otherwise;
}

// Name of the private temporary folder inside the user's temporary folder.
inline constexpr wchar_t kTempFolderName[] = L"{743381CA-CDE2-4573-A133-00889F45ABFC}";

bool is_file_exist(const wchar_t* path);
bool is_dir_exist(const wchar_t* path);
void delete_file(const wchar_t* path);
// Size of a file, 0 for a folder; false (size 0) when the path cannot be examined.
bool get_filesize(const wchar_t* path, uint64_t& size);
void make_directory(const wchar_t* path);
void remove_directory(const wchar_t* path);
// Removes the folder that holds `file` when that folder is empty (removal above).
void remove_directory_of(const wchar_t* file);

// The private temporary folder, created when missing (mode 0700) and used only when it is a real folder
// owned by the user; false with an empty buffer when it cannot be had.
bool make_temp_dir(wchar_t (&buffer)[ZEL_MAX_PATH]);
// A new empty file "tmp..." in the private temporary folder; false with an empty buffer on failure.
bool make_temp_fname(wchar_t (&buffer)[ZEL_MAX_PATH]);
// Appends a separator unless the path (a buffer of ZEL_MAX_PATH characters) already ends in one.
void path_add_separator(wchar_t* path);

// The text after the last "." of a name, lower-cased (ASCII); empty when the name has no ".".
std::wstring lower_extension(std::wstring_view name);
// Whether `extensions` (names each ended by a NUL, the list ended by an empty name) holds `ext`.
bool extension_listed(const wchar_t* extensions, std::wstring_view ext);

// Streams: zelfopen takes a wide path and mode ("rb", "wb", ...) and answers null on any failure.
std::FILE* zelfopen(const wchar_t* path, const wchar_t* mode);
// zelfopen for files that must be regular files: never waits (a FIFO without a writer would block an
// ordinary open for ever) and answers null for a FIFO, device, socket or folder, as for a missing file.
std::FILE* zelfopen_regular(const wchar_t* path, const wchar_t* mode);
int zelfclose(std::FILE* stream);
int zelfflush(std::FILE* stream);
size_t zelfread(void* buffer, size_t size, size_t count, std::FILE* stream);
size_t zelfwrite(const void* data, size_t size, size_t count, std::FILE* stream);
int zelsetvbuf(std::FILE* stream, char* buffer, int mode, size_t size);

// Stream callbacks over a FILE*. zelsrm_write flushes what it wrote, so a full disk shows at once.
bool zelsrm_read(void* stream, void* buffer, unsigned size, unsigned* got);
bool zelsrm_write(void* stream, const void* data, unsigned size, unsigned* written);
bool zelsrm_setpos(void* stream, unsigned position);
void zelsrm_cleanup(void* stream);

// An output file that takes the place of the file at its path only when committed: its stream writes a
// temporary file beside it (the platform's atomic replacement), so that a refused, failed or abandoned
// encode leaves an existing file byte for byte, and no new file where there was none. A link is followed
// (the file it names is replaced, or created when the link dangles). What has no file to replace is written
// in place, as an ordinary open would: a device or pipe (a pipe without a reader is refused, never waited
// for), and an existing file in a folder that takes no new file, which keeps its old bytes until the
// writing reaches them.
class ReplacingOutput {
public:
    // Null when the path names a folder, or nothing can be opened for writing there; errno is then ENOMEM
    // when memory ran short.
    static std::unique_ptr<ReplacingOutput> open(const wchar_t* path);
    // Closes the stream; an uncommitted temporary file is removed.
    ~ReplacingOutput();
    ReplacingOutput(const ReplacingOutput&) = delete;
    ReplacingOutput& operator=(const ReplacingOutput&) = delete;

    std::FILE* stream() const { return stream_; }
    // The stream callbacks' work: zelsrm_write and zelsrm_setpos on the stream, keeping count of how far
    // the output reaches.
    bool write(const void* data, unsigned size, unsigned* written);
    bool set_position(unsigned position);
    // Flushes what was written, closes the stream and moves the file into place (once; later calls answer
    // as the first did when it succeeded, and writes after it fail). False when a step fails: the old file
    // is then untouched, and errno says why (ENOMEM when memory ran short).
    bool commit();

private:
    ReplacingOutput(std::unique_ptr<os::ReplacementFile> file, std::FILE* stream);
    std::unique_ptr<os::ReplacementFile> file_;
    std::FILE* stream_;
    uint64_t position_ = 0;
    uint64_t end_ = 0;
    bool committed_ = false;
};

// Stream callbacks over a ReplacingOutput: write and set-position act on its stream, cleanup destroys it.
bool zelsrm_output_write(void* output, const void* data, unsigned size, unsigned* written);
bool zelsrm_output_setpos(void* output, unsigned position);
void zelsrm_output_cleanup(void* output);

} // namespace zel
