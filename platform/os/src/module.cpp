/*
 * Reports the module's path, normally the running executable, unless a ScopedModulePath has set an
 * override; each scope restores the previous override when it ends, so scopes must end in reverse
 * order.
 */
#include "os/module.h"

#include "os/folders.h"

namespace os {

namespace {
std::optional<std::filesystem::path>& module_override() {
    static std::optional<std::filesystem::path> path;
    return path;
}
} // namespace

std::optional<std::filesystem::path> module_path() {
    if (module_override())
        return module_override();
    return executable_path();
}

std::optional<std::filesystem::path> module_folder() {
    auto path = module_path();
    if (!path)
        return std::nullopt;
    return path->parent_path();
}

ScopedModulePath::ScopedModulePath(std::filesystem::path path) : previous_(module_override()) {
    module_override() = std::move(path);
}

ScopedModulePath::~ScopedModulePath() {
    module_override() = previous_;
}

} // namespace os
