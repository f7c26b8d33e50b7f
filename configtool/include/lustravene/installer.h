// The installation engine: puts Brevok in place of the editor's PVRTexTool.exe, keeping the outside tool
// beside it as PVRTexTool_org.exe, or puts the outside tool back; and RunElevated, which has either done
// by a second instance of the tool started with administrator rights.
//
// Both operations report their outcome in a message box (unless silent) and return nothing. They run
// under the named lock kInstallMutexName, held for the whole operation, so that two instances never
// interleave, and with file-system redirection off for the calling thread (os/wow64.h), back on every way
// out. They never destroy the outside tool and never leave the folder half done:
//   - install is refused, nothing touched, when PVRTexTool.exe already is Brevok (carries the marker) or is
//     no regular file; Brevok is written under a temporary name and renamed into place, and when that
//     fails (or anything raises) the outside tool is renamed back to PVRTexTool.exe;
//   - removal is refused, nothing touched, when PVRTexTool_org.exe is missing or PVRTexTool.exe is
//     present without the marker; the outside tool is copied under a temporary name and renamed over
//     PVRTexTool.exe before PVRTexTool_org.exe is deleted.
// File operations go through os::file_system(), so tests can make any step fail.
#pragma once

#include "os/window_message.h"

#include <filesystem>
#include <string>

namespace lustravene {

enum InstallResult : int {
    RESULT_DONE = 0,
    RESULT_RENAME_FAILED = 2,     // install: PVRTexTool_org.exe not cleared away, or the tool not moved there
    RESULT_COPY_FAILED = 3,       // removal: the outside tool not copied into place (or not there)
    RESULT_DELETE_FAILED = 4,     // removal: PVRTexTool_org.exe not deleted
    RESULT_NO_MEMORY = 5,         // install: no memory for the built-in converter image
    RESULT_OPEN_FAILED = 6,       // install: the new PVRTexTool.exe not created
    RESULT_WRITE_FAILED = 7,      // install: not every byte written, the close failed or the final rename did
    RESULT_ALREADY_INSTALLED = 8, // install refused: PVRTexTool.exe already is Brevok
    RESULT_NOT_INSTALLED = 9,     // removal refused: PVRTexTool.exe is not Brevok
};

// The resource that holds Brevok's executable.
inline constexpr wchar_t kBrevokResourceName[] = L"IDR_BREVOK_WIN";
// The named lock held by every install and removal.
inline constexpr wchar_t kInstallMutexName[] = L"LustraveneInstallMutex";

// The file work alone, without the report. Raises std::filesystem::filesystem_error when the existence
// test of the outside tool fails otherwise than by absence, and os::ResourceNotFound when the tool has no
// built-in converter; the folder is left as it was.
InstallResult InstallConverterFiles(const std::filesystem::path& tool, const std::filesystem::path& outside);
InstallResult UninstallConverterFiles(const std::filesystem::path& tool,
                                      const std::filesystem::path& outside);

// The report text: the success text for RESULT_DONE, else the operation's failure head, two line feeds and
// the reason.
std::wstring InstallReportText(bool install, InstallResult result);

// The operations with their report: a box owned by `owner` with the report text, the information icon
// on success and the error icon on failure, unless silent. Errors that the file work raises are not
// reported here; they reach the caller.
void InstallConverter(os::WindowHandle owner, bool silent, std::filesystem::path tool,
                      std::filesystem::path outside);
void UninstallConverter(os::WindowHandle owner, bool silent, std::filesystem::path tool,
                        std::filesystem::path outside);

// The command line of the elevated instance: "/Install" or "/Uninstall", a space, "/Silent" or nothing, a
// space, "/Hwnd:0x" with the handle in eight upper-case hexadecimal digits, then "/Target:" with the tool
// path and "/TargetOrg:" with the outside-tool path, each of the two enclosed in double quotes as a whole.
std::wstring ElevatedParameters(bool silent, bool install, os::WindowHandle window, const std::wstring& tool,
                                const std::wstring& outside);

// Starts the tool's own executable with the verb "RunAs" (os/shell.h), those parameters and its own folder
// as the working folder, and returns without waiting. `window` is the requesting window, which receives
// the completion message. Nothing is reported when the start fails.
void RunElevated(bool silent, bool install, os::WindowHandle window, const std::wstring& tool,
                 const std::wstring& outside);

} // namespace lustravene
