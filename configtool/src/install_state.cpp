/*
 * Works out how the Unity editor's PVRTexTool is set up by reading the tool file and checking for
 * PVRTexTool_org.exe beside it. CheckInstallState builds both paths and tests whether the outside
 * tool exists. It then reads the tool file whole and maps what it finds (the installed marker, the
 * outside tool's version text, or neither), together with read failures, onto an InstallState. The
 * marker wins when both texts are present.
 */
#include "lustravene/install_state.h"

#include "brevok/marker.h"
#include "os/file_system.h"
#include "os/text.h"
#include "os/wow64.h"

#include <cerrno>
#include <memory>
#include <new>
#include <string_view>

namespace lustravene {

namespace fs = std::filesystem;

namespace {

// Finds the pattern with a pre-test on its first two bytes, so the full comparison stays rare.
bool contains(std::span<const std::uint8_t> bytes, std::string_view pattern) {
    // The pattern must have at least two bytes, since the pre-test reads pattern[1]; with that,
    // bytes[i + 1] stays in range.
    if (bytes.size() < pattern.size())
        return false;
    const auto first = static_cast<std::uint8_t>(pattern[0]);
    const auto second = static_cast<std::uint8_t>(pattern[1]);
    const std::size_t last = bytes.size() - pattern.size();
    // last is the final start at which the pattern still fits: 10 bytes and a 4-byte pattern give
    // starts 0 to 6.
    for (std::size_t i = 0; i <= last; ++i) {
        if (bytes[i] == first && bytes[i + 1] == second &&
            std::equal(pattern.begin(), pattern.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                       [](char p, std::uint8_t b) { return static_cast<std::uint8_t>(p) == b; }))
            return true;
    }
    return false;
}

// These errors mean the path cannot be there (missing file, a component that is not a directory, a
// name too long or invalid); others, such as a denied permission, are not taken as absence.
bool is_absence(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

} // namespace

// Both paths share Editor/Data/Tools under the Unity folder; outside is copied before tool gets
// its file name.
void GetToolPaths(const std::wstring& unity_folder, fs::path& tool, fs::path& outside) {
    tool = os::to_path(unity_folder) / "Editor" / "Data" / "Tools";
    outside = tool;
    tool /= "PVRTexTool.exe";
    outside /= "PVRTexTool_org.exe";
}

bool OutsideToolExists(const fs::path& outside) {
    std::error_code ec;
    const fs::file_status st = os::file_system().status(outside, ec);
    // Any existing type, a directory included, counts as present.
    if (!ec)
        return st.type() != fs::file_type::not_found;
    if (is_absence(ec))
        return false;
    // Errors that do not mean absence throw, so CheckInstallState fails rather than guess.
    throw fs::filesystem_error("existence test", outside, ec);
}

bool ContainsInstalledMarker(std::span<const std::uint8_t> bytes) {
    return contains(bytes, std::string_view(brevok::kInstalledMarker, brevok::kInstalledMarkerLength));
}

bool ContainsOutsideToolVersion(std::span<const std::uint8_t> bytes) {
    return contains(bytes, std::string_view(kOutsideToolVersionText, kOutsideToolVersionTextLength));
}

ToolFileContent InspectToolFile(const fs::path& tool) {
    std::unique_ptr<os::ReadableFile> file;
    {
        // Only the open runs with redirection off; the read goes through the open file.
        os::Wow64RedirectionOff redirection_off;
        std::error_code ec;
        file = os::file_system().open_read(tool, ec);
    }
    // Every open failure is reported as NotOpened, which the caller maps to a missing tool.
    if (!file)
        return ToolFileContent::NotOpened;
    const std::uint64_t size = file->size();
    // The size is capped before allocating, and the nothrow new turns a failed allocation into
    // NoMemory instead of an exception.
    if (size > kMaxToolFileSize)
        return ToolFileContent::NoMemory;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]);
    if (!buffer)
        return ToolFileContent::NoMemory;
    const std::size_t read = file->read(buffer.get(), static_cast<std::size_t>(size));
    // Closed before the search so the file is not held open during the scan.
    file.reset();
    // A short read, for example from a file that shrank, counts as a read error.
    if (read < size)
        return ToolFileContent::ReadError;
    const std::span<const std::uint8_t> bytes(buffer.get(), read);
    if (ContainsInstalledMarker(bytes))
        return ToolFileContent::Marker;
    if (ContainsOutsideToolVersion(bytes))
        return ToolFileContent::VersionText;
    return ToolFileContent::Other;
}

InstallState CheckInstallState(const std::wstring& unity_folder, fs::path& tool, fs::path& outside) {
    GetToolPaths(unity_folder, tool, outside);
    // Tested before the tool is read, so an error here throws before the tool file is opened.
    const bool outside_exists = OutsideToolExists(outside);
    switch (InspectToolFile(tool)) {
    case ToolFileContent::NotOpened:
        return STATE_TOOL_MISSING;
    case ToolFileContent::NoMemory:
        return STATE_NO_MEMORY;
    case ToolFileContent::ReadError:
        return STATE_READ_ERROR;
    case ToolFileContent::Marker:
        // A marker without the outside tool has a state of its own.
        return outside_exists ? STATE_INSTALLED : STATE_INSTALLED_NO_OUTSIDE_TOOL;
    case ToolFileContent::VersionText:
        return STATE_OUTSIDE_TOOL;
    case ToolFileContent::Other:
        break;
    }
    // Only the Other result reaches this line.
    return STATE_OTHER_TOOL;
}

} // namespace lustravene
