/*
 * Resolves standard folders from environment variables, treating unset and empty values alike and
 * using fixed fallbacks where one exists. private_runtime_folder prefers XDG_RUNTIME_DIR when it
 * is a folder owned by this user, else creates and checks a per-user folder under the temporary
 * folder.
 */
#include "os/folders.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace fs = std::filesystem;

namespace {

// An empty value is treated like an unset one, so callers fall through to their fallback.
std::optional<fs::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return fs::path(value);
}

} // namespace

std::optional<fs::path> documents_folder() {
    if (auto docs = env_path("XDG_DOCUMENTS_DIR"))
        return docs;
    if (auto home = env_path("HOME"))
        return *home / "Documents";
    return std::nullopt;
}

fs::path temp_folder() {
    if (auto tmp = env_path("TMPDIR"))
        return *tmp;
    return fs::path("/tmp");
}

bool ensure_private_directory(const fs::path& dir) {
    // An existing path (EEXIST) is not rejected here; the checks below judge it instead.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return false;
    // Another user could have planted the folder (or a link to one) in a shared temporary folder.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<fs::path> private_runtime_folder() {
    if (auto runtime = env_path("XDG_RUNTIME_DIR")) {
        struct stat st {};
        if (::stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            return runtime;
    }
    // With effective uid 1000 and no TMPDIR, this gives /tmp/brevok-1000.
    fs::path dir = temp_folder() / ("brevok-" + std::to_string(::geteuid()));
    if (ensure_private_directory(dir))
        return dir;
    return std::nullopt;
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return self;
}

} // namespace os
