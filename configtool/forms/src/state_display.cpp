// The installation state part of the main window: the state display, the install, remove and check
// buttons, and the completion message of the elevated instance.
#include "lustravene/app.h"
#include "lustravene/entry.h"
#include "lustravene/gui_strings.h"
#include "lustravene/install_state.h"
#include "lustravene/main_form.h"
#include "os/message_box.h"
#include "os/text.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include <exception>
#include <filesystem>

namespace lustravene {

namespace {

enum class StateAction { Install, Uninstall, Check };

// What a button reports for a state in which it does not act; `tool` is the tool path.
std::wstring StateMessage(StateAction action, InstallState state, const std::wstring& tool) {
    switch (state) {
    case STATE_TOOL_MISSING:
        return L"PVRTexToolが見つかりません。Unityが正常にインストールされているか確認してください。\n" +
               tool;
    case STATE_INSTALLED:
        return action == StateAction::Check ? L"組み込まれています。\n"
                                            : L"UnityへLustraveneを組み込みました。";
    case STATE_OUTSIDE_TOOL:
        return action == StateAction::Check ? L"組み込まれていません。\n" + tool
                                            : L"Lustraveneは組み込まれていません。\n";
    case STATE_INSTALLED_NO_OUTSIDE_TOOL:
        return action == StateAction::Check
                   ? L"組み込まれていますが、オリジナルのPVRTexToolが見つかりません。"
                   : L"Lustraveneはすでに組み込まれていますが、オリジナルのPVRTexToolが見つかりません。";
    case STATE_OTHER_TOOL:
        return L"他のPVRTexTool置き換えツールがすでに組み込まれています。";
    default:
        return L"確認中にエラーが発生しました。" + tool;
    }
}

void ShowInformation(const std::wstring& text) {
    AppMessageBox(text, mtInformation, MakeButtons({mbOK}), 0, mbOK);
}

} // namespace

void TMainForm::UpdateStateDisplay() {
    std::filesystem::path tool, outside;
    const bool installed =
        CheckInstallState(EditUnityPath->text().toStdWString(), tool, outside) == STATE_INSTALLED;
    CheckBox1->setEnabled(installed);
    GroupBox1->setEnabled(installed);
    Layout_PVR_NG->setVisible(!installed);
    Layout_PVR_OK->setVisible(installed);
    ButtonReInstall->setEnabled(!installed);
    ButtonUnInstall->setEnabled(installed);
}

void TMainForm::InstallAction(bool install) {
    if (!(install ? ButtonReInstall : ButtonUnInstall)->isEnabled())
        return;
    if (AppMessageBox(GetGuiText(install ? L"ReInstallMsg" : L"UnInstallMsg"), mtWarning,
                      MakeButtons({mbOK, mbCancel}), 0, mbOK) != os::IDOK)
        return;
    std::filesystem::path tool, outside;
    const InstallState state = CheckInstallState(EditUnityPath->text().toStdWString(), tool, outside);
    if (state == (install ? STATE_OUTSIDE_TOOL : STATE_INSTALLED)) {
        // Returns at once; the elevated instance's message refreshes the display again when it is done.
        services_.run_elevated(false, install, Handle(), os::from_path(tool), os::from_path(outside));
        UpdateStateDisplay();
        return;
    }
    ShowInformation(
        StateMessage(install ? StateAction::Install : StateAction::Uninstall, state, os::from_path(tool)));
}

void TMainForm::ButtonReInstallClick() {
    InstallAction(true);
}

void TMainForm::ButtonUnInstallClick() {
    InstallAction(false);
}

void TMainForm::ButtonCheckStateClick() {
    std::filesystem::path tool, outside;
    const InstallState state = CheckInstallState(EditUnityPath->text().toStdWString(), tool, outside);
    ShowInformation(StateMessage(StateAction::Check, state, os::from_path(tool)));
}

std::int64_t TMainForm::MainWindowProc(const os::WindowMessage& message) {
    if (hook_installed_ && message.message == WM_INSTALL_STATE_CHANGED)
        UpdateStateDisplay();
    // What the window's own procedure answers for a message it does not know.
    return 0;
}

void TMainForm::DispatchWindowMessages() noexcept {
    // The sender waits for the answer: it gets one even when the refresh fails, and the error is shown
    // only after it has been answered.
    std::exception_ptr error;
    CallGuarded([&] {
        channel_.dispatch([&](const os::WindowMessage& message) -> std::int64_t {
            try {
                return MainWindowProc(message);
            } catch (...) {
                error = std::current_exception();
                return 0;
            }
        });
    });
    if (error)
        CallGuarded([&] { std::rethrow_exception(error); });
}

} // namespace lustravene
