// File-system helpers of the image libraries, and the stream callbacks over C streams that the decoder and
// encoder use for files. Paths are wide strings; path buffers hold ZEL_MAX_PATH characters. No function
// raises: queries answer false, creation and removal fail silently and callers check the outcome.
#pragma once

#include "imagecodec/core/zelimage.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zel {

// Name of the private temporary folder inside the user's temporary folder.
inline constexpr wchar_t kTempFolderName[] = L"{743381CA-CDE2-4573-A133-00889F45ABFC}";

bool is_file_exist(const wchar_t* path);
bool is_dir_exist(const wchar_t* path);
void delete_file(const wchar_t* path);
// Size of a file, 0 for a folder; false (size 0) when the path cannot be examined.
bool get_filesize(const wchar_t* path, uint64_t& size);
void make_directory(const wchar_t* path);
void remove_directory(const wchar_t* path);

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

} // namespace zel
