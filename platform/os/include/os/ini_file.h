// Files in the Windows profile (INI) format, read and written the way the original platform's profile
// functions do it:
//
//   [Section]
//   Key=Value
//
// Section and key names compare without regard to ASCII case and with surrounding blanks trimmed; values
// are trimmed too. The first section of a name and, inside it, the first key of a name count. Lines that
// are neither (comments, blank lines, text before the first section) are kept as they are by a write.
// Texts are bytes (the callers use ASCII names and UTF-8 values); CR LF and LF line ends are both read,
// and lines that a write adds take the line end of the file's first line (LF in a new file).
#pragma once

#include "os/folder_lock.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// The value of the key in the text of an INI file, or nullopt when the section or the key is absent.
std::optional<std::string> ini_lookup(std::string_view text, std::string_view section, std::string_view key);
// Whether the text holds the section.
bool ini_has_section(std::string_view text, std::string_view section);
// The text with the key set to `value`: an existing key line is rewritten in place, a new key goes after
// the last key of its section, a missing section is appended at the end with the key.
std::string ini_update(std::string_view text, std::string_view section, std::string_view key,
                       std::string_view value);

// The same on a file. A missing or unreadable file reads as empty.
std::optional<std::string> ini_read(const std::filesystem::path& file, std::string_view section,
                                    std::string_view key);
bool ini_file_has_section(const std::filesystem::path& file, std::string_view section);
// Writes the key, creating the file when it is missing. The file is saved with save_file: replaced
// atomically, or written in place where its folder takes no new file; a read-only file, or a missing one in a
// read-only folder (see can_replace), is left alone and the write fails.
//
// From its read to its save a write holds the folder of the file (its links followed) with a FolderLock, so
// that no other write of the file, from any process or account, saves in between: its save would be
// undone by one made from the text read before it. The lock is on the folder because a replaced file is a
// new file, which a lock on the old one would not reach. When the folder cannot be held within `wait`
// (another process keeps it, or it cannot be locked at all), the file is left alone and the write fails.
// A caller must not hold a FolderLock on that folder itself: the write would wait for it.
bool ini_write(const std::filesystem::path& file, std::string_view section, std::string_view key,
               std::string_view value, std::chrono::milliseconds wait = kFolderLockWait);

} // namespace os
