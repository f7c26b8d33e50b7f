#include "converter/log.h"

#include "os/files.h"
#include "os/folders.h"
#include "os/text.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr char kDataFolderName[] = "Morvel Lustravene for Unity 5";

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Open from init_log until the process ends; the run-time closes it then.
std::unique_ptr<FILE, FileCloser> g_log;

} // namespace

bool get_data_path(fs::path& path) {
    std::error_code ec;
    if (auto docs = os::documents_folder()) {
        fs::path dir = *docs / kDataFolderName;
        if (fs::exists(fs::symlink_status(dir, ec)) || fs::create_directory(dir, ec)) {
            path = dir;
            return true;
        }
    }
    std::fputs("Failed to create data directory\n", stderr);
    return false;
}

bool init_log(const fs::path& path) {
    // Only a regular file is a log: a FIFO would block the open (with the converter's locks held) and a
    // device is no place for it.
    g_log.reset(os::open_regular_stream(path, "a"));
    return g_log != nullptr;
}

void logwrite(std::wstring_view text) {
    if (!g_log)
        return;
    const std::string bytes = os::to_utf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), g_log.get());
}

void logprintf(const wchar_t* format, ...) {
    if (!g_log || !format)
        return;
    std::vector<wchar_t> buffer(256);
    for (;;) {
        va_list args;
        va_start(args, format);
        const int n = std::vswprintf(buffer.data(), buffer.size(), format, args);
        va_end(args);
        if (n >= 0) {
            logwrite(std::wstring_view(buffer.data(), static_cast<size_t>(n)));
            return;
        }
        // vswprintf reports a short buffer only as failure; grow it, within reason.
        if (buffer.size() >= (1u << 20))
            return;
        buffer.resize(buffer.size() * 4);
    }
}

void logflush() {
    if (g_log)
        std::fflush(g_log.get());
}
