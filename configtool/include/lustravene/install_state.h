// Which of seven states the editor's tools folder is in, told by the bytes of its PVRTexTool.exe.
//
// The tool path T is PVRTexTool.exe in the editor folder's Editor/Data/Tools, the outside-tool path O is
// PVRTexTool_org.exe beside it. Brevok's executable carries the 49-byte marker of brevok/marker.h; the
// outside tool carries the 26-byte version text "PVRTexToolCL version %d.%d".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace lustravene {

enum InstallState : int {
    STATE_TOOL_MISSING = 0,              // T cannot be opened (or is no regular file)
    STATE_INSTALLED = 1,                 // the marker is in T and O exists
    STATE_OUTSIDE_TOOL = 2,              // no marker; the version text is in T
    STATE_INSTALLED_NO_OUTSIDE_TOOL = 3, // the marker is in T; O does not exist
    STATE_OTHER_TOOL = 4,                // neither is in T
    STATE_NO_MEMORY = 5,                 // T is too large to be buffered
    STATE_READ_ERROR = 6,                // fewer bytes read from T than its size
};

inline constexpr char kOutsideToolVersionText[] = "PVRTexToolCL version %d.%d";
inline constexpr std::size_t kOutsideToolVersionTextLength = sizeof(kOutsideToolVersionText) - 1;
static_assert(kOutsideToolVersionTextLength == 26);

// The largest tool file the check buffers: the original ran as a 32-bit program, which could never hold
// more. A larger file is STATE_NO_MEMORY.
inline constexpr std::uint64_t kMaxToolFileSize = 0x7FFFFFFF;

// T and O for the editor folder: Editor, Data, Tools, then the file name, appended in turn. An empty
// folder gives relative paths; a trailing separator makes no difference.
void GetToolPaths(const std::wstring& unity_folder, std::filesystem::path& tool,
                  std::filesystem::path& outside);

// The state of the folder; the two paths are set first and are valid whatever the state. Raises
// std::filesystem::filesystem_error when the existence test of O fails otherwise than by absence (a loop
// of symbolic links, no access to a folder on the way).
InstallState CheckInstallState(const std::wstring& unity_folder, std::filesystem::path& tool,
                               std::filesystem::path& outside);

// The existence test of O: anything there (a file, a folder, any other kind, links followed) exists. A
// path that names nothing (missing, a file used as a folder, a name too long) does not; any other error is
// raised as std::filesystem::filesystem_error.
bool OutsideToolExists(const std::filesystem::path& outside);

// What a tool file holds, read through os::file_system() with redirection off for the open.
enum class ToolFileContent { NotOpened, NoMemory, ReadError, Marker, VersionText, Other };
ToolFileContent InspectToolFile(const std::filesystem::path& tool);

// Whether the bytes hold the installed-converter marker / the outside tool's version text.
bool ContainsInstalledMarker(std::span<const std::uint8_t> bytes);
bool ContainsOutsideToolVersion(std::span<const std::uint8_t> bytes);

} // namespace lustravene
