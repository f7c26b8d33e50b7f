// The converter's optional log: "log.txt" in the data folder, appended to only when the file exists, so
// logging is switched on by creating that file and off by deleting it.
#pragma once

#include <filesystem>
#include <string_view>

// The data folder "Morvel Lustravene for Unity 5" in the user's Documents folder, created (one level) when
// missing. False, with a line on the standard error stream, when it cannot be found or made.
bool get_data_path(std::filesystem::path& path);

// Opens the process-wide log for appending; true when it is open. Lines are written as UTF-8. Anything but
// a regular file (a FIFO, a device, a folder) is not opened, and the log stays off.
bool init_log(const std::filesystem::path& path);

// Formatted write to the log (wide printf format: "%ls" for wide strings); nothing while it is closed.
void logprintf(const wchar_t* format, ...);
// Writes text literally, never as a format.
void logwrite(std::wstring_view text);
void logflush();
