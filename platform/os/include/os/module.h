// The running program's own file: the stand-in for the module file name of the running module.
#pragma once

#include <filesystem>
#include <optional>

namespace os {

// Full path of the running executable, or the path a ScopedModulePath put in its place.
std::optional<std::filesystem::path> module_path();

// The folder that holds module_path(): where a program finds the files that ship beside it.
std::optional<std::filesystem::path> module_folder();

// Makes module_path() answer `path` for the lifetime of the object, so that tests can run code that looks
// for files beside "its" executable in a temporary folder. Not thread-safe; one at a time.
class ScopedModulePath {
public:
    explicit ScopedModulePath(std::filesystem::path path);
    ~ScopedModulePath();
    ScopedModulePath(const ScopedModulePath&) = delete;
    ScopedModulePath& operator=(const ScopedModulePath&) = delete;

private:
    std::optional<std::filesystem::path> previous_;
};

} // namespace os
