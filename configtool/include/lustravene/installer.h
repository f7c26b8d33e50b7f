// The installation engine: puts Brevok in place of the editor's PVRTexTool.exe, keeping the outside tool
// beside it as PVRTexTool_org.exe, or puts the outside tool back; and RunElevated, which has either done
// by a second instance of the tool started with administrator rights.
//
// Both operations report their outcome in a message box (unless silent) and return nothing. They hold a
// lock on the tools folder itself (os/folder_lock.h) for the whole operation and take every decision under
// it, so that no two operations on one folder interleave, whoever started them and in whatever environment;
// a folder that another process keeps locked for longer than os::kFolderLockWait refuses the operation with
// nothing touched (the rename reason for install, the copy reason for removal) and one line on standard
// error that names the folder. File-system redirection is off for the calling thread (os/wow64.h), back on
// every way out. They never destroy the outside tool, and a kill or a power cut at any instant leaves
// PVRTexTool.exe in place (the outside tool or a complete Brevok) with the outside tool's bytes under one of
// the two names:
//   - both are refused, nothing touched, when the two paths name one entry however they are spelled (the
//     same path twice, "./", the folder through a link);
//   - install is refused, nothing touched, when the outside tool's path is not PVRTexTool_org.exe in the
//     tool's own folder (the only file Brevok hands calls to), when PVRTexTool.exe already is Brevok (carries
//     the marker), is no regular file, its permissions or its bytes cannot be read (it may be Brevok), or
//     when something stands at PVRTexTool_org.exe that may be the only copy of a tool: beside a
//     PVRTexTool.exe that is not the outside tool, or the tool file itself through a symbolic link. Brevok is
//     written and flushed under a temporary name, the outside tool gets its second name PVRTexTool_org.exe
//     by a hard link (a copy where the file system has none), and Brevok is renamed over PVRTexTool.exe.
//     Brevok has the outside tool's permissions less the set-id, sticky and others-write bits from the
//     moment its file is created. A stale PVRTexTool_org.exe beside the outside tool is replaced; one that
//     already is the tool path's entry by a hard link (an install cut short, over a tool file or a link to
//     one) is kept;
//   - removal is refused, nothing touched, when PVRTexTool_org.exe is missing, no regular file, Brevok or
//     unreadable, or PVRTexTool.exe names a file without the marker; otherwise PVRTexTool_org.exe is renamed
//     over PVRTexTool.exe in one step (a missing PVRTexTool.exe or a dangling link there counts as deleted).
//   - the staging files a killed run left behind go with the next operation that gets through, when they
//     hold nothing but a beginning of Brevok's image or of the file under one of the two names.
// File operations go through os::file_system(), so tests can make any step fail.
#pragma once

#include "os/window_message.h"

#include <filesystem>
#include <string>

namespace lustravene {

enum InstallResult : int {
    RESULT_DONE = 0,
    RESULT_RENAME_FAILED = 2,     // install: PVRTexTool_org.exe not cleared away, or the tool not moved there
    RESULT_COPY_FAILED = 3,       // removal: the outside tool not put back in place (or not there)
    RESULT_DELETE_FAILED = 4,     // removal: a file not deleted (the single rename leaves none to delete)
    RESULT_NO_MEMORY = 5,         // install: no memory for the built-in converter image
    RESULT_OPEN_FAILED = 6,       // install: the new PVRTexTool.exe not created
    RESULT_WRITE_FAILED = 7,      // install: not every byte written, the close failed or the final rename did
    RESULT_ALREADY_INSTALLED = 8, // install refused: PVRTexTool.exe already is Brevok
    RESULT_NOT_INSTALLED = 9,     // removal refused: PVRTexTool.exe is not Brevok
};

// The resource that holds Brevok's executable.
inline constexpr wchar_t kBrevokResourceName[] = L"IDR_BREVOK_WIN";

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
// path and "/TargetOrg:" with the outside-tool path, each of the two enclosed in double quotes as a whole
// (os::quote_argument: a double quote in a path is escaped, so the elevated instance gets the path back).
std::wstring ElevatedParameters(bool silent, bool install, os::WindowHandle window, const std::wstring& tool,
                                const std::wstring& outside);

// Starts the tool's own executable with the verb "RunAs" (os/shell.h), those parameters and its own folder
// as the working folder, and returns without waiting. `window` is the requesting window, which receives
// the completion message. Nothing is reported when the start fails.
void RunElevated(bool silent, bool install, os::WindowHandle window, const std::wstring& tool,
                 const std::wstring& outside);

} // namespace lustravene
