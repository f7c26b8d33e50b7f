// The configuration tool's main window: the converter's settings, the editor folder, Brevok's installation
// state with the buttons that install and remove it, and the start-up that shows the splash window and
// asks for the licence agreement.
//
// The window is a Qt widget built in code at the places and sizes of the original form (form units are
// pixels). Its handle, the id under which other processes reach it, is the id of its window-message
// channel: the elevated instance that installs or removes Brevok sends WM_INSTALL_STATE_CHANGED there,
// and the window refreshes its state display. Every handler runs behind CallGuarded (entry.h): an error
// never reaches Qt's event loop, it is shown as the application's error box.
#pragma once

#include "lustravene/eula.h"
#include "os/window_message.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSocketNotifier;
class QUrl;

namespace lustravene {

// The folder searched when neither the settings nor the registry name the editor's folder.
inline constexpr wchar_t kDefaultUnityFolder[] = L"/opt/Unity";
// The registry key and values that hold the editor's folder, the first present and non-empty one wins.
inline constexpr wchar_t kUnityRegistryKey[] = L"Software\\Unity Technologies\\Installer\\Unity";
inline constexpr wchar_t kUnityLocationX64[] = L"Location x64";
inline constexpr wchar_t kUnityLocation[] = L"Location";
// The product manual on the maker's support site.
inline constexpr char kManualUrl[] = "http://support.morvel.example/cs/lsv_hc_ja/";
// Shown when the data folder in the Documents folder can neither be found nor created.
inline constexpr wchar_t kDataFolderFailedMessage[] = L"Failed to create data directory\n";

// What the window calls outside itself; tests put recorders in place.
struct FormServices {
    // Starts the elevated instance that installs or removes Brevok (RunElevated, installer.h).
    std::function<void(bool silent, bool install, os::WindowHandle window, const std::wstring& tool,
                       const std::wstring& outside)>
        run_elevated;
    // Opens a web page with the desktop's URL opener (QDesktopServices).
    std::function<void(const QUrl& url)> open_url;
    // The licence dialog for the acceptance step; by default TDispEulaForm, owned by the splash window.
    std::function<std::unique_ptr<EulaDialog>()> make_eula_dialog;
    // The tool's command line without the program name; by default the process's own.
    std::optional<std::wstring> command_line;
};

class BrevokSetting;

class TMainForm : public QWidget {
public:
    explicit TMainForm(FormServices services = {});
    ~TMainForm() override;
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    // The start-up: reads the settings, finds the editor folder, shows the state, the window and the
    // splash window over it, then removes Brevok silently ("/Unregister") or asks for the licence
    // agreement. True when the window is to run; false when the tool is to end now (ExitApplicationNow):
    // after "/Unregister", when the agreement was not given, or when an error was shown (with
    // "/Unregister" written to standard error instead: nobody is there to answer a box).
    bool FormCreate();

    // Settings.
    void CheckBox1Change(); // the ten controls that depend on CheckBox1 follow it
    void ButtonOKClick();   // writes the seven keys, then closes
    void ButtonCancelClick();
    void ButtonManualClick();
    void FormClose(); // removes the completion-message hook

    // Installation state.
    void UpdateStateDisplay();
    void ButtonReInstallClick();
    void ButtonUnInstallClick();
    void ButtonCheckStateClick();
    // Every message to the window's handle passes here; WM_INSTALL_STATE_CHANGED refreshes the display
    // while the hook is installed. Returns the answer for the sender.
    std::int64_t MainWindowProc(const os::WindowMessage& message);

    // Ends the tool at once with exit code 0: closes the window (FormClose) and ends the process, whatever
    // is still open (the splash window included).
    [[noreturn]] void ExitApplicationNow();

    // The handle that other processes reach the window by (0 when no channel could be opened).
    os::WindowHandle Handle() const { return channel_.handle(); }
    const std::wstring& SettingsFilePath() const { return settings_file_path_; }
    const std::wstring& UnityFolder() const { return unity_folder_; }
    // 1 after OK, 2 after Cancel, 0 otherwise.
    int ModalResult() const { return modal_result_; }
    bool HookInstalled() const { return hook_installed_; }

    // The controls, named as in the original form.
    QCheckBox* CheckBox1;
    QGroupBox* GroupBox1;
    QGroupBox* Group_Quality;
    QCheckBox* Check_Fast;
    QCheckBox* Check_Normal;
    QCheckBox* Check_Best;
    QLabel* Label1;
    QComboBox* ComboBox1;
    QLabel* Label5;
    QCheckBox* Check_32bitOnly;
    QCheckBox* Check_DebugConvert;
    QLabel* Label6;
    QWidget* Layout_PVR_OK;
    QLabel* Image3;
    QLabel* Label7;
    QWidget* Layout_PVR_NG;
    QLabel* Image4;
    QLabel* Label8;
    QPushButton* ButtonReInstall;
    QWidget* FlowLayout1;
    QLabel* Image1;
    QLabel* Label3;
    QPushButton* ButtonUnInstall;
    QWidget* FlowLayout2;
    QLabel* Image2;
    QLabel* Label4;
    QPushButton* ButtonManual;
    QPushButton* ButtonOK;
    QPushButton* ButtonCancel;
    QGroupBox* GroupHiddenCtrls;
    QPushButton* ButtonCheckState;
    QLabel* Label2;
    QLineEdit* EditUnityPath;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildControls();
    bool StartUp();
    void ReadSettings(BrevokSetting& settings);
    void FindUnityFolder();
    void AppendAccelerators();
    void ShowSplash();
    void CloseSplash();
    bool RunEulaStep();
    void InstallAction(bool install);
    void DispatchWindowMessages() noexcept;

    FormServices services_;
    std::wstring settings_file_path_;
    std::wstring unity_folder_;
    int modal_result_ = 0;
    bool hook_installed_ = false;
    os::WindowMessageChannel channel_;
    QSocketNotifier* notifier_ = nullptr;
};

// Window mode of the tool: creates the main window, runs its start-up and Qt's event loop until the window
// closes. Without a display (none named, or the one named cannot be opened: the program made no
// application) the window cannot be shown: with "/Unregister" (the removal of the product, which shows
// nothing) it runs on Qt's off-screen platform, otherwise it says so in one line on standard error and
// returns.
void RunWindowMode();

} // namespace lustravene
