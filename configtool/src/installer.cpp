#include "lustravene/installer.h"

#include "lustravene/app.h"
#include "lustravene/install_state.h"
#include "os/command_line.h"
#include "os/file_system.h"
#include "os/files.h"
#include "os/message_box.h"
#include "os/module.h"
#include "os/named_mutex.h"
#include "os/resources.h"
#include "os/shell.h"
#include "os/text.h"
#include "os/wow64.h"

#include <cstdio>
#include <cwchar>
#include <new>
#include <optional>
#include <vector>

namespace lustravene {

namespace fs = std::filesystem;

namespace {

// Holds the engine's named lock for the whole operation. A lock that cannot be had is no reason to refuse
// the user's request; the operation then runs unserialised, like the converter's own locks.
class InstallLock {
public:
    InstallLock() : mutex_(kInstallMutexName) { mutex_.lock(); }
    ~InstallLock() { mutex_.unlock(); }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    os::NamedMutex mutex_;
};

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

bool is_link(const fs::path& path) {
    std::error_code ec;
    return os::file_system().symlink_status(path, ec).type() == fs::file_type::symlink;
}

bool is_regular_tool_file(const fs::path& path) {
    std::error_code ec;
    return os::file_system().status(path, ec).type() == fs::file_type::regular && !ec;
}

// Whether both paths lead to one file (links followed); an answer that cannot be had counts as yes.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return same || ec;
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
    SecondName, // the tool file itself, by a hard link (an install cut short): kept as it is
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
    if (same_file(tool, outside)) {
        // Through a symbolic link the outside tool has one name only: moving it would lose it.
        if (is_link(tool) || is_link(outside))
            return OutsideName::Refused;
        return OutsideName::SecondName;
    }
    return OutsideName::Stale;
}

// A run killed in the instant between staging a new file under its temporary name and renaming it into
// place leaves that complete copy behind; the next run that gets through takes it away.
void remove_leftovers(const fs::path& tool, const fs::path& outside) {
    os::remove_abandoned_replacements(tool);
    os::remove_abandoned_replacements(outside);
}

void report(os::WindowHandle owner, bool silent, bool install, InstallResult result) {
    if (silent)
        return;
    const unsigned icon = result == RESULT_DONE ? os::MB_ICONINFORMATION : os::MB_ICONERROR;
    os::message_box(owner, InstallReportText(install, result), kProductTitle, os::MB_OK | icon);
}

} // namespace

// The steps are ordered so that a kill or a power cut at any point leaves PVRTexTool.exe in place, either
// the outside tool or a complete Brevok, and the outside tool's bytes under one of the two names:
// Brevok is written and flushed under a temporary name first, the outside tool then gets its second name
// by a hard link, and only then does Brevok replace the tool path in one rename. A run cut short after the
// link leaves both names on the outside tool, which the check reads as the outside tool in place and the
// next install completes.
InstallResult InstallConverterFiles(const fs::path& tool, const fs::path& outside) {
    InstallLock lock;
    os::Wow64RedirectionOff redirection_off;
    auto& files = os::file_system();

    // Raises when the outside tool's name can be neither read nor ruled out, before anything is touched.
    OutsideToolExists(outside);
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
    // the link, never the tool it names.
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
    remove_leftovers(tool, outside);
    return RESULT_DONE;
}

// One rename puts the outside tool back: PVRTexTool.exe is Brevok up to that instant and the outside tool
// from then on.
InstallResult UninstallConverterFiles(const fs::path& tool, const fs::path& outside) {
    InstallLock lock;
    os::Wow64RedirectionOff redirection_off;
    auto& files = os::file_system();

    if (!is_regular_tool_file(outside))
        return RESULT_COPY_FAILED;
    if (entry_presence(tool) != Presence::Absent) {
        // Only Brevok may be replaced: anything else at the tool path may be the only copy of a tool.
        if (InspectToolFile(tool) != ToolFileContent::Marker)
            return RESULT_NOT_INSTALLED;
        // Brevok under both names: there is no outside tool to put back.
        if (same_file(tool, outside))
            return RESULT_COPY_FAILED;
    }
    std::error_code ec;
    files.rename(outside, tool, ec);
    if (ec)
        return RESULT_COPY_FAILED;
    files.sync_folder(tool.parent_path(), ec);
    remove_leftovers(tool, outside);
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
