// The stand-in for the original platform's registry: string values read from an INI-format file.
//
// Each registry key is a section named by its root and path, each value a line of that section:
//
//   [HKEY_CURRENT_USER\Software\Unity Technologies\Installer\Unity]
//   Location x64=/opt/Unity
//
// Names compare without regard to case, as registry names do. The file is BREVOK_REGISTRY_FILE when that
// variable is set (tests), else "registry.ini" in the folder "brevok" of the user's configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config). Values are UTF-8 text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace os {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine, Users };

// The file that holds the registry stand-in; empty when neither variable gives a place.
std::filesystem::path registry_file();

// Whether the key exists (its section is present).
bool registry_key_exists(RegistryRoot root, std::wstring_view subkey);

// The string value of the key, or nullopt when the key or the value is absent.
std::optional<std::wstring> registry_read_string(RegistryRoot root, std::wstring_view subkey,
                                                 std::wstring_view value);

} // namespace os
