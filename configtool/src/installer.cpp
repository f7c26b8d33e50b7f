#include "lustravene/installer.h"

#include "lustravene/app.h"
#include "lustravene/install_state.h"
#include "os/file_system.h"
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

// Renames the outside tool back to the tool path unless the install went through.
class RestoreOutsideTool {
public:
    RestoreOutsideTool(const fs::path& tool, const fs::path& outside) : tool_(tool), outside_(outside) {}
    ~RestoreOutsideTool() {
        if (armed_) {
            std::error_code ec;
            os::file_system().rename(outside_, tool_, ec);
        }
    }
    RestoreOutsideTool(const RestoreOutsideTool&) = delete;
    RestoreOutsideTool& operator=(const RestoreOutsideTool&) = delete;
    void dismiss() { armed_ = false; }

private:
    const fs::path& tool_;
    const fs::path& outside_;
    bool armed_ = true;
};

enum class Presence { Absent, Present, Unknown };

Presence presence_of(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = os::file_system().status(path, ec);
    if (!ec)
        return st.type() == fs::file_type::not_found ? Presence::Absent : Presence::Present;
    return st.type() == fs::file_type::not_found ? Presence::Absent : Presence::Unknown;
}

bool is_regular_tool_file(const fs::path& path, fs::perms* permissions = nullptr) {
    std::error_code ec;
    const fs::file_status st = os::file_system().status(path, ec);
    if (permissions)
        *permissions = st.permissions();
    return !ec && st.type() == fs::file_type::regular;
}

// Copies `from` into a replacement of `to`; false when any step failed (the replacement is then dropped).
bool copy_into_place(const fs::path& from, const fs::path& to, fs::perms permissions) {
    std::error_code ec;
    auto in = os::file_system().open_read(from, ec);
    if (!in)
        return false;
    auto out = os::file_system().create_replacement(to, permissions, ec);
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

void report(os::WindowHandle owner, bool silent, bool install, InstallResult result) {
    if (silent)
        return;
    const unsigned icon = result == RESULT_DONE ? os::MB_ICONINFORMATION : os::MB_ICONERROR;
    os::message_box(owner, InstallReportText(install, result), kProductTitle, os::MB_OK | icon);
}

} // namespace

InstallResult InstallConverterFiles(const fs::path& tool, const fs::path& outside) {
    InstallLock lock;
    os::Wow64RedirectionOff redirection_off;
    auto& files = os::file_system();

    // A second install would move Brevok over the outside tool and lose it for good.
    if (InspectToolFile(tool) == ToolFileContent::Marker)
        return RESULT_ALREADY_INSTALLED;
    // Without a tool to move aside there is nothing to install over; the outside tool kept from an
    // earlier install, if any, must not be deleted for nothing.
    if (!is_regular_tool_file(tool))
        return RESULT_RENAME_FAILED;

    if (OutsideToolExists(outside)) {
        std::error_code ignored;
        files.remove(outside, ignored);
    }
    if (OutsideToolExists(outside))
        return RESULT_RENAME_FAILED;

    std::error_code ec;
    files.rename(tool, outside, ec);
    if (ec)
        return RESULT_RENAME_FAILED;
    RestoreOutsideTool restore(tool, outside);

    std::span<const std::byte> image;
    try {
        image = os::find_resource(kBrevokResourceName, os::kResourceTypeRcdata);
    } catch (const std::bad_alloc&) {
        return RESULT_NO_MEMORY;
    }
    // Brevok runs where the outside tool ran, so it takes the outside tool's permissions (executable).
    fs::perms permissions = fs::perms::none;
    is_regular_tool_file(outside, &permissions);
    auto file = files.create_replacement(tool, permissions, ec);
    if (!file)
        return RESULT_OPEN_FAILED;
    if (!file->write(image.data(), image.size()) || !file->close() || !file->commit())
        return RESULT_WRITE_FAILED;
    restore.dismiss();
    return RESULT_DONE;
}

InstallResult UninstallConverterFiles(const fs::path& tool, const fs::path& outside) {
    InstallLock lock;
    os::Wow64RedirectionOff redirection_off;

    fs::perms permissions = fs::perms::none;
    if (!is_regular_tool_file(outside, &permissions))
        return RESULT_COPY_FAILED;
    // Only Brevok may be replaced: anything else at the tool path may be the only copy of a tool.
    if (presence_of(tool) != Presence::Absent && InspectToolFile(tool) != ToolFileContent::Marker)
        return RESULT_NOT_INSTALLED;
    if (!copy_into_place(outside, tool, permissions))
        return RESULT_COPY_FAILED;
    std::error_code ec;
    if (!os::file_system().remove(outside, ec))
        return RESULT_DELETE_FAILED;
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
    text += L" \"/Target:" + tool + L"\" \"/TargetOrg:" + outside + L"\"";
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
