#include "lustravene/installer.h"

#include "lustravene/app.h"
#include "lustravene/install_state.h"
#include "os/command_line.h"
#include "os/file_system.h"
#include "os/files.h"
#include "os/folder_lock.h"
#include "os/message_box.h"
#include "os/module.h"
#include "os/resources.h"
#include "os/shell.h"
#include "os/text.h"
#include "os/wow64.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace lustravene {

namespace fs = std::filesystem;

namespace {

// Takes back the second name the install gave the outside tool, unless the install went through. The
// tool path still holds the same file, so nothing is lost.
class DropSecondName {
public:
    explicit DropSecondName(const fs::path& outside) : outside_(outside) {}
    ~DropSecondName() {
        if (armed_) {
            std::error_code ec;
            os::file_system().remove(outside_, ec);
        }
    }
    DropSecondName(const DropSecondName&) = delete;
    DropSecondName& operator=(const DropSecondName&) = delete;
    void dismiss() { armed_ = false; }

private:
    const fs::path& outside_;
    bool armed_ = true;
};

enum class Presence { Absent, Present, Unknown };

// Whether anything stands at the path itself: a dangling or looping symbolic link is present too.
Presence entry_presence(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = os::file_system().symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found)
        return Presence::Absent;
    return ec ? Presence::Unknown : Presence::Present;
}

// Whether the path names a file, links followed: a dangling link names none.
bool names_a_file(const fs::path& path) {
    std::error_code ec;
    return os::file_system().status(path, ec).type() != fs::file_type::not_found;
}

// Whether both paths lead to one file (links followed); an answer that cannot be had counts as yes.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return same || ec;
}

// Whether the two entries themselves are one file (links not followed): a file and its hard link, or one
// symbolic link under two names.
bool same_inode(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

enum class Entries { Different, Same, Unknown };

fs::path folder_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Whether the two paths name one entry of one folder, however they are spelled ("./", "..", the folder
// through a link, the same path twice), the entry need not exist. A name that says no entry of its own
// ("", ".", "..") or a folder that cannot be looked at gives Unknown.
Entries entries_of(const fs::path& a, const fs::path& b) {
    const fs::path name_a = a.filename(), name_b = b.filename();
    for (const auto& name : {name_a, name_b}) {
        if (name.empty() || name == "." || name == "..")
            return Entries::Unknown;
    }
    struct stat fa {};
    struct stat fb {};
    if (::stat(folder_of(a).c_str(), &fa) != 0 || ::stat(folder_of(b).c_str(), &fb) != 0)
        return Entries::Unknown;
    if (fa.st_dev == fb.st_dev && fa.st_ino == fb.st_ino && name_a == name_b)
        return Entries::Same;
    // A folder that ignores the case of names holds one entry under two spellings: one file with a
    // single name.
    struct stat sa {};
    struct stat sb {};
    if (::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
        sa.st_ino == sb.st_ino && sa.st_nlink == 1)
        return Entries::Same;
    return Entries::Different;
}

// Brevok hands every call it declines to PVRTexTool_org.exe, spelled exactly so, in the folder it was started
// from, and to no other file: an outside tool kept under another name or in another folder would never be
// reached. The folders are compared by what they are, so any spelling of the tool's own folder will do.
bool kept_where_brevok_looks(const fs::path& tool, const fs::path& outside) {
    std::error_code ec;
    return outside.filename() == "PVRTexTool_org.exe" &&
           fs::equivalent(folder_of(tool), folder_of(outside), ec);
}

// The line that tells why nothing was done when another process kept the tools folder for the whole wait:
// the report alone would give only the operation's usual reason.
void say_folder_locked(const os::FolderLock& lock) {
    if (!lock.busy())
        return;
    std::string line = "LustraveneConfig: the folder " + lock.busy()->string() +
                       " is locked by another process; nothing was changed";
    // One line, whatever the folder's name holds.
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Brevok runs where the outside tool ran, so it takes the tool's permissions, but never set-user-id,
// set-group-id, sticky or writable by others, whatever the tool had. None when they cannot be known.
std::optional<fs::perms> converter_permissions(const fs::file_status& st, const std::error_code& ec) {
    if (ec || st.type() != fs::file_type::regular || st.permissions() == fs::perms::unknown)
        return std::nullopt;
    constexpr fs::perms kAllowed =
        fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;
    return st.permissions() & kAllowed;
}

// Copies `from` into a new file `to` (which must not exist yet), flushed to disk; false when any step
// failed (nothing is then left at `to`).
bool copy_to_new_file(const fs::path& from, const fs::path& to, fs::perms permissions) {
    std::error_code ec;
    auto in = os::file_system().open_read(from, ec);
    if (!in)
        return false;
    auto out = os::file_system().create_replacement(to, permissions, os::ReplacementFile::Links::replace, ec);
    if (!out)
        return false;
    std::vector<char> buffer(1 << 16);
    std::uint64_t left = in->size();
    while (left > 0) {
        const std::size_t chunk = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        if (in->read(buffer.data(), chunk) != chunk || !out->write(buffer.data(), chunk))
            return false;
        left -= chunk;
    }
    return out->commit();
}

// Gives the outside tool its second name: a hard link, or a copy where the file system has no hard links.
bool keep_second_name(const fs::path& tool, const fs::path& outside, fs::perms permissions) {
    std::error_code ec;
    os::file_system().link(tool, outside, ec);
    if (!ec)
        return true;
    if (ec != std::errc::operation_not_permitted && ec != std::errc::operation_not_supported)
        return false;
    return copy_to_new_file(tool, outside, permissions);
}

// What stands at the outside tool's name before an install, and what the install does with it.
enum class OutsideName {
    Free,       // nothing: the outside tool gets it
    Stale,      // an older outside tool: replaced by the one in place
    SecondName, // the tool path's own file or link under a second name (an install cut short): kept
    Refused,    // anything else: it may be the only copy of a tool, or the tool itself through a link
};

OutsideName outside_name(const fs::path& tool, const fs::path& outside, ToolFileContent content) {
    switch (entry_presence(outside)) {
    case Presence::Absent:
        return OutsideName::Free;
    case Presence::Unknown:
        return OutsideName::Refused;
    case Presence::Present:
        break;
    }
    // Only a tool file known to be the outside tool may take the place of what is kept there.
    if (content != ToolFileContent::VersionText)
        return OutsideName::Refused;
    if (!OutsideToolExists(outside)) // a dangling link: nothing behind it to lose
        return OutsideName::Stale;
    // A hard link of the tool path's entry, be it the tool file or a link that names the tool, is what an
    // install cut short after giving the tool its second name leaves.
    if (same_inode(tool, outside))
        return OutsideName::SecondName;
    // Through a symbolic link the outside tool has one name only: moving it would lose it.
    if (same_file(tool, outside))
        return OutsideName::Refused;
    return OutsideName::Stale;
}

// Whether `bytes` begin the file at `path` (a regular file, links followed).
bool begins(const fs::path& path, const std::string& bytes) {
    const std::optional<std::string> whole = os::read_regular_file(path);
    return whole && whole->starts_with(bytes);
}

// A run killed in the instant between staging a new file under its temporary name and renaming it into
// place, or, without unnamed files, while writing it, leaves that file behind: a beginning of Brevok's
// image, or of the outside tool where it was copied for want of hard links. The next run that gets through
// takes such files away, and only such: anything else under those names is the user's own.
void remove_leftovers(const fs::path& tool, const fs::path& outside, std::span<const std::byte> image) {
    const auto size_of = [](const fs::path& file) {
        std::error_code ec;
        const std::uint64_t size = fs::file_size(file, ec);
        return ec ? 0 : size;
    };
    const std::uint64_t largest = std::max({std::uint64_t{image.size()}, size_of(tool), size_of(outside)});
    const auto is_leftover = [&](const fs::path& file) {
        std::error_code ec;
        const std::uint64_t size = fs::file_size(file, ec);
        if (ec || size > largest)
            return false;
        const std::optional<std::string> bytes = os::read_regular_file(file);
        if (!bytes)
            return false;
        const bool begins_image =
            bytes->size() <= image.size() &&
            (bytes->empty() || std::memcmp(bytes->data(), image.data(), bytes->size()) == 0);
        return begins_image || begins(tool, *bytes) || begins(outside, *bytes);
    };
    os::remove_abandoned_replacements(tool, is_leftover);
    os::remove_abandoned_replacements(outside, is_leftover);
}

void report(os::WindowHandle owner, bool silent, bool install, InstallResult result) {
    if (silent)
        return;
    const unsigned icon = result == RESULT_DONE ? os::MB_ICONINFORMATION : os::MB_ICONERROR;
    os::message_box(owner, InstallReportText(install, result), kProductTitle, os::MB_OK | icon);
}

} // namespace

// Every decision is taken under the tools folder's lock, and the steps are ordered so that a kill or a
// power cut at any point leaves PVRTexTool.exe in place, either the outside tool or a complete Brevok, and
// the outside tool's bytes under one of the two names: Brevok is written and flushed under a temporary
// name first, the outside tool then gets its second name by a hard link, and only then does Brevok replace
// the tool path in one rename. A run cut short after the link leaves both names on the outside tool, which
// the check reads as the outside tool in place and the next install completes.
InstallResult InstallConverterFiles(const fs::path& tool, const fs::path& outside) {
    os::Wow64RedirectionOff redirection_off;
    // Held on the folders of both names for the whole operation: no other instance, whoever started it and
    // in whatever environment, changes them in between.
    const os::FolderLock lock(std::array{tool, outside});
    auto& files = os::file_system();

    // Raises when the outside tool's name can be neither read nor ruled out, before anything is touched.
    OutsideToolExists(outside);
    // Without the lock another operation may change the folder under every decision below.
    if (!lock.held()) {
        say_folder_locked(lock);
        return RESULT_RENAME_FAILED;
    }
    // One entry under two spellings: keeping "the outside tool" there would keep nothing, and Brevok would
    // take the tool's place.
    if (entries_of(tool, outside) != Entries::Different)
        return RESULT_RENAME_FAILED;
    // Kept where Brevok does not look, the outside tool would answer no call Brevok declines.
    if (!kept_where_brevok_looks(tool, outside))
        return RESULT_RENAME_FAILED;
    const ToolFileContent content = InspectToolFile(tool);
    // A second install would move Brevok over the outside tool and lose it for good.
    if (content == ToolFileContent::Marker)
        return RESULT_ALREADY_INSTALLED;
    // Without a regular tool file to keep there is nothing to install over, and without its permissions
    // Brevok would have to guess them.
    std::error_code ec;
    const fs::file_status tool_status = files.status(tool, ec);
    const std::optional<fs::perms> permissions = converter_permissions(tool_status, ec);
    if (!permissions)
        return RESULT_RENAME_FAILED;
    // A tool file that cannot be read may be Brevok itself: kept as "the outside tool", it would stand
    // under both names.
    if (content == ToolFileContent::NoMemory)
        return RESULT_NO_MEMORY;
    if (content == ToolFileContent::NotOpened || content == ToolFileContent::ReadError)
        return RESULT_OPEN_FAILED;
    const OutsideName name = outside_name(tool, outside, content);
    if (name == OutsideName::Refused)
        return RESULT_RENAME_FAILED;

    std::span<const std::byte> image;
    try {
        image = os::find_resource(kBrevokResourceName, os::kResourceTypeRcdata);
    } catch (const std::bad_alloc&) {
        return RESULT_NO_MEMORY;
    }
    // A link at the tool path is the outside tool's name, kept as PVRTexTool_org.exe below: Brevok replaces
    // the link, never the tool it names. The new file has Brevok's permissions from its creation on.
    auto file = files.create_replacement(tool, *permissions, os::ReplacementFile::Links::replace, ec);
    if (!file)
        return RESULT_OPEN_FAILED;
    if (!file->write(image.data(), image.size()) || !file->close())
        return RESULT_WRITE_FAILED;

    if (name == OutsideName::Stale && !files.remove(outside, ec))
        return RESULT_RENAME_FAILED;
    std::optional<DropSecondName> drop;
    if (name != OutsideName::SecondName) {
        if (!keep_second_name(tool, outside, tool_status.permissions() & fs::perms::all))
            return RESULT_RENAME_FAILED;
        drop.emplace(outside);
    }
    if (!file->commit())
        return RESULT_WRITE_FAILED;
    if (drop)
        drop->dismiss();
    // Both names are in place; a folder that cannot be flushed still holds them.
    files.sync_folder(tool.parent_path(), ec);
    remove_leftovers(tool, outside, image);
    return RESULT_DONE;
}

// One rename puts the outside tool back: PVRTexTool.exe is Brevok up to that instant and the outside tool
// from then on. Every decision is taken under the tools folder's lock.
InstallResult UninstallConverterFiles(const fs::path& tool, const fs::path& outside) {
    os::Wow64RedirectionOff redirection_off;
    const os::FolderLock lock(std::array{tool, outside});
    auto& files = os::file_system();

    if (!lock.held()) {
        say_folder_locked(lock);
        return RESULT_COPY_FAILED;
    }
    // One entry under two spellings: there is nothing to put back.
    if (entries_of(tool, outside) != Entries::Different)
        return RESULT_COPY_FAILED;
    // Only a regular file that is not Brevok goes back: Brevok kept as the outside tool would stay installed,
    // and what cannot be read may be Brevok.
    const ToolFileContent kept = InspectToolFile(outside);
    if (kept != ToolFileContent::VersionText && kept != ToolFileContent::Other)
        return RESULT_COPY_FAILED;
    // A tool path that names no file (missing, or a dangling link) counts as deleted already.
    if (names_a_file(tool)) {
        // Only Brevok may be replaced: anything else at the tool path may be the only copy of a tool.
        if (InspectToolFile(tool) != ToolFileContent::Marker)
            return RESULT_NOT_INSTALLED;
    }
    std::error_code ec;
    files.rename(outside, tool, ec);
    if (ec)
        return RESULT_COPY_FAILED;
    files.sync_folder(tool.parent_path(), ec);
    std::span<const std::byte> image;
    try {
        image = os::find_resource(kBrevokResourceName, os::kResourceTypeRcdata);
    } catch (...) {
        // Without the image only what the outside tool's own bytes begin is known to be a leftover.
    }
    remove_leftovers(tool, outside, image);
    return RESULT_DONE;
}

std::wstring InstallReportText(bool install, InstallResult result) {
    if (result == RESULT_DONE)
        return install ? L"UnityへLustraveneを組み込みました。" : L"UnityからLustraveneを取り外しました。";
    std::wstring text =
        install ? L"Lustraveneの組み込みに失敗しました。" : L"Lustraveneの取り外しに失敗しました。";
    const wchar_t* reason = nullptr;
    switch (result) {
    case RESULT_RENAME_FAILED:
        reason = L"ファイルのリネームができませんでした。";
        break;
    case RESULT_COPY_FAILED:
        reason = L"ファイルのコピーができませんでした。";
        break;
    case RESULT_DELETE_FAILED:
        reason = L"不要となるファイルの削除ができませんでした。";
        break;
    case RESULT_NO_MEMORY:
        reason = L"処理に必要なメモリが不足しています。";
        break;
    case RESULT_OPEN_FAILED:
        reason = L"ファイルを開くことができませんでした。";
        break;
    case RESULT_WRITE_FAILED:
        reason = L"ファイルの書き込みができませんでした。";
        break;
    case RESULT_ALREADY_INSTALLED:
        reason = L"Lustraveneはすでに組み込まれています。";
        break;
    case RESULT_NOT_INSTALLED:
        reason = L"Lustraveneは組み込まれていません。";
        break;
    default:
        break;
    }
    if (reason)
        text += std::wstring(L"\n\n") + reason;
    return text;
}

void InstallConverter(os::WindowHandle owner, bool silent, fs::path tool, fs::path outside) {
    report(owner, silent, true, InstallConverterFiles(tool, outside));
}

void UninstallConverter(os::WindowHandle owner, bool silent, fs::path tool, fs::path outside) {
    report(owner, silent, false, UninstallConverterFiles(tool, outside));
}

std::wstring ElevatedParameters(bool silent, bool install, os::WindowHandle window, const std::wstring& tool,
                                const std::wstring& outside) {
    wchar_t handle[16];
    std::swprintf(handle, std::size(handle), L"%08X", static_cast<unsigned>(window));
    std::wstring text = install ? L"/Install" : L"/Uninstall";
    text += L' ';
    text += silent ? L"/Silent" : L"";
    text += L" /Hwnd:0x";
    text += handle;
    // Quoted so that the split on the other side gives each path back whole, double quotes included.
    text += L' ' + os::quote_argument(L"/Target:" + tool);
    text += L' ' + os::quote_argument(L"/TargetOrg:" + outside);
    return text;
}

void RunElevated(bool silent, bool install, os::WindowHandle window, const std::wstring& tool,
                 const std::wstring& outside) {
    const auto module = os::module_path();
    if (!module)
        return;
    os::shell_execute(window, L"RunAs", *module, ElevatedParameters(silent, install, window, tool, outside),
                      module->parent_path());
}

} // namespace lustravene
