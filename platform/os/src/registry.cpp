/*
 * Emulates a key/value registry over an INI file. A root and subkey become a section name, and
 * value names become keys in that section. The file's location is looked up from the environment
 * on every call. When no location variable is set, every key reads as absent. Strings go to the
 * INI layer as UTF-8 and come back as wide strings.
 */
#include "os/registry.h"

#include "os/ini_file.h"
#include "os/text.h"

#include <cstdlib>

namespace os {

namespace fs = std::filesystem;

namespace {

const char* root_name(RegistryRoot root) {
    switch (root) {
    case RegistryRoot::ClassesRoot:
        return "HKEY_CLASSES_ROOT";
    case RegistryRoot::CurrentUser:
        return "HKEY_CURRENT_USER";
    case RegistryRoot::LocalMachine:
        return "HKEY_LOCAL_MACHINE";
    case RegistryRoot::Users:
        return "HKEY_USERS";
    }
    // An enum value outside the listed roots gives an empty root name.
    return "";
}

// CurrentUser with L"Software\\App" gives "HKEY_CURRENT_USER\\Software\\App"; an empty subkey
// names the root's own section.
std::string section_name(RegistryRoot root, std::wstring_view subkey) {
    std::string name = root_name(root);
    if (!subkey.empty()) {
        name += '\\';
        name += to_utf8(subkey);
    }
    return name;
}

// Treats an empty variable like an unset one, so it falls through to the next choice.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace

// The explicit file variable wins, then XDG_CONFIG_HOME, then HOME; for example HOME=/home/u gives
// /home/u/.config/<dir>/registry.ini, and with none set the path is empty.
fs::path registry_file() {
    if (const char* file = env("BREVOK_REGISTRY_FILE"))
        return fs::path(file);
    if (const char* config = env("XDG_CONFIG_HOME"))
        return fs::path(config) / "brevok" / "registry.ini";
    if (const char* home = env("HOME"))
        return fs::path(home) / ".config" / "brevok" / "registry.ini";
    return {};
}

bool registry_key_exists(RegistryRoot root, std::wstring_view subkey) {
    const fs::path file = registry_file();
    return !file.empty() && ini_file_has_section(file, section_name(root, subkey));
}

std::optional<std::wstring> registry_read_string(RegistryRoot root, std::wstring_view subkey,
                                                 std::wstring_view value) {
    const fs::path file = registry_file();
    if (file.empty())
        return std::nullopt;
    auto text = ini_read(file, section_name(root, subkey), to_utf8(value));
    if (!text)
        return std::nullopt;
    return from_utf8(*text);
}

} // namespace os
