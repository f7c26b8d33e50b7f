// File-system helpers over the platform layer.
#include "imagecodec/core/file_impl.h"

#include "os/files.h"
#include "os/folders.h"
#include "os/text.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <filesystem>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <wchar.h>

namespace zel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTempFolderMaxLength = 200;

bool usable(const wchar_t* path) {
    return path && *path;
}

fs::path to_fs(const wchar_t* path) {
    return os::to_path(path);
}

bool store(wchar_t (&buffer)[ZEL_MAX_PATH], const std::wstring& text) {
    buffer[0] = L'\0';
    return zelstrcpy_s(buffer, ZEL_MAX_PATH, text.c_str()) == 0;
}

// A wide path as the system takes it, made without allocating where it fits (which every path of
// ZEL_MAX_PATH characters does), so that clean-up works where memory is short.
class NarrowPath {
public:
    explicit NarrowPath(const wchar_t* path) {
        if (!usable(path) || os::to_utf8(path, fixed_))
            return;
        try {
            long_ = os::to_utf8(path);
        } catch (const std::bad_alloc&) {
            fixed_[0] = '\0';
        }
    }
    // Null when the path is empty or could not be converted.
    const char* get() const {
        if (!long_.empty())
            return long_.c_str();
        return fixed_[0] != '\0' ? fixed_ : nullptr;
    }

private:
    char fixed_[4 * ZEL_MAX_PATH + 1] = {};
    std::string long_;
};

// The status of the entry at `path`, links followed; false when there is none or it cannot be examined.
bool status_of(const wchar_t* path, struct stat& st) {
    const NarrowPath narrow(path);
    return narrow.get() && ::stat(narrow.get(), &st) == 0;
}

} // namespace

bool is_file_exist(const wchar_t* path) {
    struct stat st {};
    return status_of(path, st) && !S_ISDIR(st.st_mode);
}

bool is_dir_exist(const wchar_t* path) {
    struct stat st {};
    return status_of(path, st) && S_ISDIR(st.st_mode);
}

void delete_file(const wchar_t* path) {
    const NarrowPath narrow(path);
    struct stat st {};
    if (narrow.get() && ::stat(narrow.get(), &st) == 0 && !S_ISDIR(st.st_mode))
        ::unlink(narrow.get());
}

bool get_filesize(const wchar_t* path, uint64_t& size) {
    size = 0;
    struct stat st {};
    if (!status_of(path, st))
        return false;
    if (S_ISREG(st.st_mode))
        size = static_cast<uint64_t>(st.st_size);
    return true;
}

void make_directory(const wchar_t* path) {
    const NarrowPath narrow(path);
    if (narrow.get())
        ::mkdir(narrow.get(), 0777);
}

void remove_directory(const wchar_t* path) {
    // rmdir refuses files, links and folders that are not empty, which is what callers rely on.
    const NarrowPath narrow(path);
    if (narrow.get())
        ::rmdir(narrow.get());
}

void remove_directory_of(const wchar_t* file) {
    if (!usable(file))
        return;
    wchar_t folder[ZEL_MAX_PATH];
    if (zelstrcpy_s(folder, ZEL_MAX_PATH, file) != 0)
        return;
    if (wchar_t* slash = std::wcsrchr(folder, L'/'); slash && slash != folder) {
        *slash = L'\0';
        remove_directory(folder);
    }
}

namespace {

bool make_temp_dir_raising(wchar_t (&buffer)[ZEL_MAX_PATH]) {
    const fs::path temp = os::temp_folder();
    const std::wstring temp_text = os::from_path(temp);
    std::error_code ec;
    if (temp_text.empty() || temp_text.size() > kTempFolderMaxLength || !fs::is_directory(temp, ec))
        return false;
    const fs::path dir = temp / os::to_path(kTempFolderName);
    // Several processes share the folder; in a shared temporary folder another user must not be able to
    // plant it (or a link to a folder of theirs) for us.
    if (!os::ensure_private_directory(dir) || !store(buffer, os::from_path(dir))) {
        buffer[0] = L'\0';
        return false;
    }
    return true;
}

bool make_temp_fname_raising(wchar_t (&buffer)[ZEL_MAX_PATH]) {
    wchar_t dir[ZEL_MAX_PATH];
    if (!make_temp_dir(dir))
        return false;
    const auto file = os::create_unique_file(to_fs(dir), "tmp");
    if (!file)
        return false;
    bool stored = false;
    try {
        stored = store(buffer, os::from_path(*file));
    } catch (const std::bad_alloc&) {
    }
    if (!stored)
        ::unlink(file->c_str());
    return stored;
}

// Runs a step that may raise for want of memory; such a step failed, with an empty buffer and errno ENOMEM.
template <class Step> bool without_raising(wchar_t (&buffer)[ZEL_MAX_PATH], Step step) {
    buffer[0] = L'\0';
    bool done = false;
    try {
        done = step(buffer);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    if (!done)
        buffer[0] = L'\0';
    return done;
}

} // namespace

bool make_temp_dir(wchar_t (&buffer)[ZEL_MAX_PATH]) {
    return without_raising(buffer, make_temp_dir_raising);
}

bool make_temp_fname(wchar_t (&buffer)[ZEL_MAX_PATH]) {
    return without_raising(buffer, make_temp_fname_raising);
}

void path_add_separator(wchar_t* path) {
    if (!path)
        return;
    const size_t n = ::wcsnlen(path, ZEL_MAX_PATH);
    if (n == ZEL_MAX_PATH || (n > 0 && path[n - 1] == L'/') || n + 2 > ZEL_MAX_PATH)
        return;
    path[n] = L'/';
    path[n + 1] = L'\0';
}

std::wstring lower_extension(std::wstring_view name) {
    const size_t dot = name.rfind(L'.');
    if (dot == std::wstring_view::npos)
        return {};
    std::wstring ext(name.substr(dot + 1));
    for (wchar_t& c : ext)
        c = os::ascii_lower(c);
    return ext;
}

bool extension_listed(const wchar_t* extensions, std::wstring_view ext) {
    for (const wchar_t* e = extensions; e && *e; e += std::wcslen(e) + 1) {
        if (ext == e)
            return true;
    }
    return false;
}

namespace {

// A stream mode as narrow text; empty when it holds anything but printable ASCII.
std::string narrow_mode(const wchar_t* mode) {
    std::string narrow;
    for (const wchar_t* m = mode; *m; ++m) {
        if (*m < 0x20 || *m > 0x7E)
            return {};
        narrow += static_cast<char>(*m);
    }
    return narrow;
}

// Opens through `open` (os::open_stream or os::open_regular_stream); null with errno ENOMEM when memory
// ran short on the way.
template <class Open> std::FILE* open_with(const wchar_t* path, const wchar_t* mode, Open open) {
    if (!usable(path) || !mode)
        return nullptr;
    try {
        const std::string narrow = narrow_mode(mode);
        return narrow.empty() ? nullptr : open(to_fs(path), narrow.c_str());
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

} // namespace

std::FILE* zelfopen(const wchar_t* path, const wchar_t* mode) {
    return open_with(path, mode, os::open_stream);
}

std::FILE* zelfopen_regular(const wchar_t* path, const wchar_t* mode) {
    return open_with(path, mode, os::open_regular_stream);
}

int zelfclose(std::FILE* stream) {
    return stream ? std::fclose(stream) : EOF;
}
int zelfflush(std::FILE* stream) {
    return stream ? std::fflush(stream) : EOF;
}
size_t zelfread(void* buffer, size_t size, size_t count, std::FILE* stream) {
    return stream && buffer ? std::fread(buffer, size, count, stream) : 0;
}
size_t zelfwrite(const void* data, size_t size, size_t count, std::FILE* stream) {
    return stream && data ? std::fwrite(data, size, count, stream) : 0;
}
int zelsetvbuf(std::FILE* stream, char* buffer, int mode, size_t size) {
    return stream ? std::setvbuf(stream, buffer, mode, size) : -1;
}

bool zelsrm_read(void* stream, void* buffer, unsigned size, unsigned* got) {
    auto* file = static_cast<std::FILE*>(stream);
    const size_t n = std::fread(buffer, 1, size, file);
    if (got)
        *got = static_cast<unsigned>(n);
    return !std::ferror(file);
}

bool zelsrm_write(void* stream, const void* data, unsigned size, unsigned* written) {
    auto* file = static_cast<std::FILE*>(stream);
    const size_t n = std::fwrite(data, 1, size, file);
    if (written)
        *written = static_cast<unsigned>(n);
    return n == size && std::fflush(file) == 0 && !std::ferror(file);
}

bool zelsrm_setpos(void* stream, unsigned position) {
    return ::fseeko(static_cast<std::FILE*>(stream), static_cast<off_t>(position), SEEK_SET) == 0;
}

void zelsrm_cleanup(void* stream) {
    std::fclose(static_cast<std::FILE*>(stream));
}

std::unique_ptr<ReplacingOutput> ReplacingOutput::open(const wchar_t* path) {
    if (!usable(path))
        return nullptr;
    try {
        // What cannot be replaced is written in place, as an ordinary open would: a device or a pipe (never
        // waiting for a reader), or an existing file in a folder that takes no new one.
        auto file = std::make_unique<os::ReplacementFile>(
            to_fs(path), os::ReplacementFile::Staging::automatic, os::ReplacementFile::Fallback::in_place);
        if (!file->valid())
            return nullptr;
        std::FILE* stream = file->open_stream();
        if (!stream)
            return nullptr;
        return std::unique_ptr<ReplacingOutput>(new ReplacingOutput(std::move(file), stream));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

ReplacingOutput::ReplacingOutput(std::unique_ptr<os::ReplacementFile> file, std::FILE* stream)
    : file_(std::move(file)), stream_(stream) {}

ReplacingOutput::~ReplacingOutput() {
    if (stream_)
        std::fclose(stream_);
}

bool ReplacingOutput::write(const void* data, unsigned size, unsigned* written) {
    if (!stream_) {
        if (written)
            *written = 0;
        return false; // committed: the file is in place and written no more
    }
    unsigned n = 0;
    const bool ok = zelsrm_write(stream_, data, size, &n);
    position_ += n;
    end_ = std::max(end_, position_);
    if (written)
        *written = n;
    return ok;
}

bool ReplacingOutput::set_position(unsigned position) {
    if (!stream_ || !zelsrm_setpos(stream_, position))
        return false;
    position_ = position;
    return true;
}

bool ReplacingOutput::commit() {
    if (committed_)
        return true;
    if (!stream_)
        return false;
    // A file written in place ends where the writing went furthest, wherever a writer moved back to.
    if (position_ != end_) {
        if (::fseeko(stream_, static_cast<off_t>(end_), SEEK_SET) != 0)
            return false;
        position_ = end_;
    }
    if (std::fflush(stream_) != 0 || std::ferror(stream_))
        return false;
    // The stream is a writer of the new file: closed before the file takes its name, so that whatever it is
    // can be started from then on. Closing leaves the position, where an in-place commit reads the end.
    const bool closed = std::fclose(std::exchange(stream_, nullptr)) == 0;
    try {
        committed_ = closed && file_->commit();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM; // the old file is still in place
    }
    return committed_;
}

bool zelsrm_output_write(void* output, const void* data, unsigned size, unsigned* written) {
    return static_cast<ReplacingOutput*>(output)->write(data, size, written);
}

bool zelsrm_output_setpos(void* output, unsigned position) {
    return static_cast<ReplacingOutput*>(output)->set_position(position);
}

void zelsrm_output_cleanup(void* output) {
    delete static_cast<ReplacingOutput*>(output);
}

} // namespace zel
