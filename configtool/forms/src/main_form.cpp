/*
 * Builds and runs the tool's main settings window. The constructor fills in any missing services
 * and lays out every control in code. When the window has a native handle, it registers the window
 * as the owner of message boxes and listens on channel_ for window messages. FormCreate runs
 * StartUp under a guard, and StartUp runs these steps in order: read settings.xml from the data
 * folder into the controls, find the Unity folder, show the window and the splash, then either
 * remove the converter (for Unregister) or run the licence step. OK writes the controls back to a
 * new settings store, while Cancel only closes. RunWindowMode creates the form, ends the process
 * if start-up fails, and otherwise enters the event loop.
 */
#include "lustravene/main_form.h"

#include "form_building.h"
#include "form_images.h"
#include "lustravene/app.h"
#include "lustravene/command_line.h"
#include "lustravene/disp_eula_form.h"
#include "lustravene/entry.h"
#include "lustravene/install_state.h"
#include "lustravene/installer.h"
#include "lustravene/japanese_text.h"
#include "lustravene/splash_form.h"
#include "lustravene/tool_setting.h"
#include "os/qt_application.h"
#include "os/qt_message_box.h"
#include "os/text.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace lustravene {

namespace fs = std::filesystem;

using forms::place;

namespace {

// The property that carries a window's handle, for the owner of the tool's message boxes.
constexpr char kHandleProperty[] = "lustraveneWindowHandle";
// The registry value is read into a buffer of this many characters.
constexpr std::size_t kRegistryBufferLength = 260;

// A picture at the start of a state row, shown at 16 x 16.
QLabel* place_image(QWidget* row, const char* name, const QPixmap& pixmap) {
    QLabel* image = place<QLabel>(row, name, {0, 0, 16, 16});
    image->setPixmap(pixmap);
    // Scaled contents shrink the 48 x 48 or 32 x 32 pixmap into the 16 x 16 label instead of
    // cropping it.
    image->setScaledContents(true);
    return image;
}

// The text starts at x = 20, which leaves a 4-pixel gap after the 16-pixel picture. Its colour
// goes into the WindowText role, the role QLabel draws its text with.
QLabel* place_state_label(QWidget* row, const char* name, const QString& text, QColor colour) {
    QLabel* label = place<QLabel>(row, name, {20, 0, 257, 16}, text);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

// The contents of an install button: the shield and a label centred in a row that lets clicks through to
// the button. The label's accelerator acts on the button.
QWidget* place_button_row(QPushButton* button, const char* row_name, const char* image_name,
                          const char* label_name, const QString& text, QLabel*& image, QLabel*& label) {
    // The 16-pixel row is centred vertically in the button; for the 25-pixel buttons that is (25 -
    // 16) / 2 = 4. Because the row is transparent to the mouse, clicks on the picture or the label
    // reach the button beneath.
    auto* row = place<QWidget>(button, row_name, {0, (button->height() - 16) / 2, button->width(), 16});
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignCenter);
    image = new QLabel(row);
    image->setObjectName(QString::fromLatin1(image_name));
    image->setFixedSize(16, 16);
    image->setPixmap(images::Shield());
    image->setScaledContents(true);
    label = new QLabel(text, row);
    label->setObjectName(QString::fromLatin1(label_name));
    label->setBuddy(button);
    layout->addWidget(image);
    layout->addSpacing(4);
    layout->addWidget(label);
    return row;
}

void append_text(QAbstractButton* control, const QString& suffix) {
    control->setText(control->text() + suffix);
}
void append_text(QLabel* control, const QString& suffix) {
    control->setText(control->text() + suffix);
}

// The combo box item of a stored size limit, and the limit that an item stands for.
int size_item_of(int limit) {
    // Any limit not listed falls to item 1. A stored 1000, for example, shows as 1024 x 1024 and
    // is saved back as 1024.
    switch (limit) {
    case 512:
        return 0;
    case 2048:
        return 2;
    case 4096:
        return 3;
    default:
        return 1;
    }
}
// Item 1 and any other index, such as -1 for no selection, give 1024. For the four listed sizes,
// this function and size_item_of undo each other.
int size_limit_of(int item) {
    switch (item) {
    case 0:
        return 512;
    case 2:
        return 2048;
    case 3:
        return 4096;
    default:
        return 1024;
    }
}

// The owner of the tool's boxes: the window of the active window's chain that has a handle.
os::WindowHandle active_form_handle() {
    // A window without the property, such as the splash window or the licence dialog, passes the
    // search to its parent. If no window is active, or none in the chain carries the property, the
    // result is 0.
    for (QWidget* w = QApplication::activeWindow(); w; w = w->parentWidget()) {
        const QVariant handle = w->property(kHandleProperty);
        if (handle.isValid())
            return handle.value<os::WindowHandle>();
    }
    return 0;
}

} // namespace

TMainForm::TMainForm(FormServices services) : services_(std::move(services)) {
    // Each service the caller leaves empty gets a default here, so the rest of the form calls
    // services_ members without checking them.
    if (!services_.run_elevated)
        services_.run_elevated = RunElevated;
    if (!services_.open_url)
        services_.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    if (!services_.make_eula_dialog)
        services_.make_eula_dialog = [] { return std::make_unique<DispEulaDialog>(); };

    setObjectName(QStringLiteral("MainForm"));
    // A window with a system menu and a minimise box, not resizable.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(393, 393);
    forms::set_font_pixels(this, forms::kFormFontPixels);
    BuildControls();

    // Only a window that has a handle is registered as a box owner and gets the notifier. The
    // notifier calls DispatchWindowMessages each time channel_'s descriptor becomes readable,
    // which is how the elevated instance's state-change message arrives.
    if (const os::WindowHandle handle = Handle()) {
        setProperty(kHandleProperty, QVariant::fromValue(handle));
        os::qt::register_owner_window(handle, this);
        notifier_ = new QSocketNotifier(channel_.fd(), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { DispatchWindowMessages(); });
    }
    // Message boxes find their owner through active_form_handle. The destructor resets the
    // provider to null before the form goes.
    SetActiveWindowProvider(active_form_handle);
}

TMainForm::~TMainForm() {
    SetActiveWindowProvider(nullptr);
    if (Handle())
        os::qt::unregister_owner_window(Handle());
}

void TMainForm::BuildControls() {
    CheckBox1 =
        place<QCheckBox>(this, "CheckBox1", {8, 8, 217, 19}, QStringLiteral("Lustraveneを有効にする"));
    CheckBox1->setChecked(true);

    GroupBox1 = place<QGroupBox>(this, "GroupBox1", {8, 32, 377, 225}, QStringLiteral("処理対象の設定"));
    Group_Quality =
        place<QGroupBox>(GroupBox1, "Group_Quality", {16, 24, 345, 57}, QStringLiteral("対象クオリティ"));
    Check_Fast = place<QCheckBox>(Group_Quality, "Check_Fast", {16, 24, 105, 19}, QStringLiteral("Fast"));
    Check_Normal =
        place<QCheckBox>(Group_Quality, "Check_Normal", {120, 24, 105, 19}, QStringLiteral("Normal"));
    Check_Best = place<QCheckBox>(Group_Quality, "Check_Best", {224, 24, 105, 19}, QStringLiteral("Best"));
    Label1 = place<QLabel>(GroupBox1, "Label1", {16, 88, 120, 17}, QStringLiteral("対象サイズ"));
    ComboBox1 = place<QComboBox>(GroupBox1, "ComboBox1", {15, 110, 130, 22});
    ComboBox1->addItems({QStringLiteral("512 x 512"), QStringLiteral("1024 x 1024"),
                         QStringLiteral("2048 x 2048"), QStringLiteral("4096 x 4096")});
    ComboBox1->setCurrentIndex(0);
    Label1->setBuddy(ComboBox1);
    Label5 = place<QLabel>(GroupBox1, "Label5", {151, 110, 41, 22}, QStringLiteral("以下"));
    Check_32bitOnly = place<QCheckBox>(GroupBox1, "Check_32bitOnly", {16, 142, 297, 19},
                                       QStringLiteral("アルファ付き画像のみを処理"));
    Check_DebugConvert = place<QCheckBox>(GroupBox1, "Check_DebugConvert", {16, 166, 337, 19},
                                          QStringLiteral("（動作確認用）出力結果画像を青くする"));
    Label6 = place<QLabel>(GroupBox1, "Label6", {17, 192, 352, 17},
                           QStringLiteral("※設定の変更を反映させるにはReimportが必要です"));

    // Both state rows take the same rectangle; UpdateStateDisplay shows one and hides the other.
    Layout_PVR_OK = place<QWidget>(this, "Layout_PVR_OK", {8, 264, 329, 16});
    Image3 = place_image(Layout_PVR_OK, "Image3", images::OkSymbol());
    Label7 = place_state_label(Layout_PVR_OK, "Label7", QStringLiteral("Lustraveneが組み込まれています"),
                               QColor(0x00, 0x9E, 0xFF));
    Layout_PVR_NG = place<QWidget>(this, "Layout_PVR_NG", {8, 264, 329, 16});
    Image4 = place_image(Layout_PVR_NG, "Image4", images::WarningSign());
    Label8 = place_state_label(Layout_PVR_NG, "Label8", QStringLiteral("Lustraveneが組み込まれていません"),
                               QColor(0xFF, 0x6A, 0x3B));

    ButtonReInstall = place<QPushButton>(this, "ButtonReInstall", {8, 288, 153, 25});
    FlowLayout1 = place_button_row(ButtonReInstall, "FlowLayout1", "Image1", "Label3",
                                   QStringLiteral("Unityへ組み込む"), Image1, Label3);
    ButtonUnInstall = place<QPushButton>(this, "ButtonUnInstall", {176, 288, 153, 25});
    FlowLayout2 = place_button_row(ButtonUnInstall, "FlowLayout2", "Image2", "Label4",
                                   QStringLiteral("Unityから外す"), Image2, Label4);

    ButtonManual =
        place<QPushButton>(this, "ButtonManual", {8, 360, 129, 25}, QStringLiteral("マニュアルを開く"));
    ButtonOK = place<QPushButton>(this, "ButtonOK", {208, 360, 81, 25}, QStringLiteral("OK"));
    ButtonCancel = place<QPushButton>(this, "ButtonCancel", {304, 360, 81, 25}, QStringLiteral("キャンセル"));

    // Right of the client area: never seen.
    GroupHiddenCtrls =
        place<QGroupBox>(this, "GroupHiddenCtrls", {416, 16, 313, 153}, QStringLiteral("GroupHiddenCtrls"));
    // Disabling the group disables its children too, so Tab passes over them even though they are
    // in the tab order below.
    GroupHiddenCtrls->setEnabled(false);
    ButtonCheckState = place<QPushButton>(GroupHiddenCtrls, "ButtonCheckState", {16, 24, 129, 25},
                                          QStringLiteral("Brevok状態チェック"));
    Label2 = place<QLabel>(GroupHiddenCtrls, "Label2", {16, 56, 209, 17},
                           QStringLiteral("検出されたUnityインストール先"));
    EditUnityPath = place<QLineEdit>(GroupHiddenCtrls, "EditUnityPath", {16, 72, 225, 22});
    EditUnityPath->setReadOnly(true);
    Label2->setBuddy(EditUnityPath);

    // Enter presses the focused button, else OK (keyPressEvent); Esc presses Cancel.
    for (QPushButton* button :
         {ButtonReInstall, ButtonUnInstall, ButtonManual, ButtonOK, ButtonCancel, ButtonCheckState})
        button->setAutoDefault(true);
    ButtonOK->setDefault(true);

    QWidget* const tab_order[] = {CheckBox1,       Check_Fast,      Check_Normal,       Check_Best,
                                  ComboBox1,       Check_32bitOnly, Check_DebugConvert, ButtonReInstall,
                                  ButtonUnInstall, ButtonManual,    ButtonCheckState,   EditUnityPath,
                                  ButtonOK,        ButtonCancel};
    // Each step links a control to the one after it in the array, so Tab runs from CheckBox1 to
    // ButtonCancel in array order.
    for (std::size_t i = 1; i < std::size(tab_order); ++i)
        setTabOrder(tab_order[i - 1], tab_order[i]);

    // Turns a member handler into a slot that runs it through CallGuarded instead of calling it
    // straight from the signal.
    const auto guarded = [this](void (TMainForm::*handler)()) {
        return [this, handler] { CallGuarded([&] { (this->*handler)(); }); };
    };
    connect(CheckBox1, &QCheckBox::toggled, this, guarded(&TMainForm::CheckBox1Change));
    connect(ButtonOK, &QPushButton::clicked, this, guarded(&TMainForm::ButtonOKClick));
    connect(ButtonCancel, &QPushButton::clicked, this, guarded(&TMainForm::ButtonCancelClick));
    connect(ButtonManual, &QPushButton::clicked, this, guarded(&TMainForm::ButtonManualClick));
    connect(ButtonReInstall, &QPushButton::clicked, this, guarded(&TMainForm::ButtonReInstallClick));
    connect(ButtonUnInstall, &QPushButton::clicked, this, guarded(&TMainForm::ButtonUnInstallClick));
    connect(ButtonCheckState, &QPushButton::clicked, this, guarded(&TMainForm::ButtonCheckStateClick));
}

// running stays false if StartUp throws before assigning. The result is therefore true only when
// the guard reports success and StartUp itself returned true.
bool TMainForm::FormCreate() {
    bool running = false;
    const auto start_up = [&] { running = StartUp(); };
    // The product's removal starts "/Unregister" and waits for the tool to end: an error box there would
    // wait for an answer nobody gives.
    const KCommandLine command_line(services_.command_line ? services_.command_line->c_str() : nullptr);
    if (command_line.HasSwitch(L"Unregister"))
        return CallGuardedUnattended(start_up) && running;
    return CallGuarded(start_up) && running;
}

bool TMainForm::StartUp() {
    setWindowTitle(QString::fromWCharArray(kProductTitle));
    // The command line is parsed again here, because FormCreate keeps its parse to itself.
    const KCommandLine command_line(services_.command_line ? services_.command_line->c_str() : nullptr);
    const bool unregister = command_line.HasSwitch(L"Unregister");

    // Read at start-up only; destroyed at its end without writing (nothing is set).
    std::optional<BrevokSetting> settings;
    // With no data folder, nothing is read and settings_file_path_ keeps its value. EditUnityPath
    // then stays empty, and FindUnityFolder is not run.
    if (const auto data_folder = GetDataFolder()) {
        std::error_code ec;
        // The folder is usable if something already exists at the path (symlink_status does not
        // follow a link), or if create_directories leaves something there. Errors go into ec
        // instead of throwing.
        if (fs::exists(fs::symlink_status(*data_folder, ec)) ||
            (fs::create_directories(*data_folder, ec), fs::exists(fs::symlink_status(*data_folder, ec)))) {
            settings_file_path_ = os::from_path(*data_folder / "settings.xml");
            settings.emplace(settings_file_path_);
            ReadSettings(*settings);
        } else {
            AppMessageBox(kDataFolderFailedMessage, mtInformation, MakeButtons({mbOK}), 0, mbOK);
        }
    }

    // UpdateStateDisplay checks the path in EditUnityPath, so it must come after ReadSettings has
    // filled that field in.
    AppendAccelerators();
    UpdateStateDisplay();
    show();
    // MainWindowProc acts on state-change messages only while this flag is set, and FormClose
    // clears it.
    hook_installed_ = true;
    // The splash comes after show(): it centres itself on the owner's geometry and blocks input to
    // that owner while it exists.
    ShowSplash();

    // With Unregister, the converter is removed only when CheckInstallState reports it installed.
    // Returning false then makes FormCreate fail, so RunWindowMode ends the process without
    // entering the event loop.
    if (unregister) {
        std::filesystem::path tool, outside;
        if (CheckInstallState(EditUnityPath->text().toStdWString(), tool, outside) == STATE_INSTALLED)
            UninstallConverter(Handle(), true, tool, outside);
        return false;
    }
    // A refused or failed licence step also returns false. The splash is deleted only once the
    // step passes, which frees the main window for input.
    if (!RunEulaStep())
        return false;
    CloseSplash();
    return true;
}

void TMainForm::ReadSettings(BrevokSetting& settings) {
    // Each flag counts as on when its stored integer is non-zero.
    CheckBox1->setChecked(settings.GetInteger(kKeyEnabled, kDefaultEnabled) != 0);
    // setChecked emits toggled only on a change. A stored non-zero value leaves the box checked
    // with no signal, so this direct call sets the linked controls in every case.
    CheckBox1Change();
    Check_Normal->setChecked(settings.GetInteger(kKeyPvrtcNormal, kDefaultPvrtcNormal) != 0);
    Check_Fast->setChecked(settings.GetInteger(kKeyPvrtcFast, kDefaultPvrtcFast) != 0);
    Check_Best->setChecked(settings.GetInteger(kKeyPvrtcBest, kDefaultPvrtcBest) != 0);
    ComboBox1->setCurrentIndex(size_item_of(settings.GetInteger(kKeyLimitImageSize, kDefaultLimitImageSize)));
    Check_32bitOnly->setChecked(settings.GetInteger(kKeyOnly32bit, kDefaultOnly32bit) != 0);
    Check_DebugConvert->setChecked(settings.GetInteger(kKeyUseDebugConvert, kDefaultUseDebugConvert) != 0);
    unity_folder_ = settings.GetString(kKeyUnityPath, L"");
    if (unity_folder_.empty())
        FindUnityFolder();
    EditUnityPath->setText(QString::fromStdWString(unity_folder_));
}

void TMainForm::FindUnityFolder() {
    wchar_t buffer[kRegistryBufferLength];
    // The first value that reads successfully and is non-empty wins, with the 64-bit location
    // tried first. If neither gives a path, the default folder is used.
    for (const wchar_t* value : {kUnityLocationX64, kUnityLocation}) {
        if (ReadRegistryString(os::RegistryRoot::CurrentUser, kUnityRegistryKey, value, buffer,
                               kRegistryBufferLength) &&
            buffer[0] != L'\0') {
            unity_folder_ = buffer;
            return;
        }
    }
    unity_folder_ = kDefaultUnityFolder;
}

void TMainForm::AppendAccelerators() {
    // A "(&E)" suffix makes Alt+E the accelerator. The quality boxes instead get "&" in front, so
    // "Fast" becomes "&Fast" with Alt+F.
    append_text(CheckBox1, QStringLiteral("(&E)"));
    append_text(Label1, QStringLiteral("(&S)"));
    append_text(Check_32bitOnly, QStringLiteral("(&A)"));
    append_text(Label2, QStringLiteral("(&U)"));
    for (QCheckBox* quality : {Check_Normal, Check_Fast, Check_Best})
        quality->setText(QLatin1Char('&') + quality->text());
    append_text(ButtonCheckState, QStringLiteral("(&C)"));
    append_text(Label3, QStringLiteral("(&R)"));
    append_text(Label4, QStringLiteral("(&T)"));
    // The longer texts of Label3 and Label4 would leave the rows laid out for the old widths, so
    // the layouts are redone to centre them again in their buttons.
    FlowLayout1->layout()->activate();
    FlowLayout2->layout()->activate();
    append_text(Check_DebugConvert, QStringLiteral("(&D)"));
    append_text(ButtonManual, QStringLiteral("(&M)"));
}

void TMainForm::ShowSplash() {
    SplashForm = new TSplashForm(this);
    SplashForm->show();
    SetOwnerWindow(SplashForm, this);
}

void TMainForm::CloseSplash() {
    // Deleting a null pointer does nothing, so calling this without a splash has no effect.
    delete SplashForm; // clears SplashForm
}

bool TMainForm::RunEulaStep() {
    try {
        // The default factory gives a DispEulaDialog, whose dialog is owned by the splash window.
        const std::unique_ptr<EulaDialog> dialog = services_.make_eula_dialog();
        CheckEulaAcceptance(*dialog);
        return true;
    } catch (const StartupAbort& abort) {
        ShowCatalogMessage(abort.MessageNumber());
        return false;
    } catch (...) {
        // Any other error of the step ends the tool too, without a message.
        return false;
    }
}

void TMainForm::CheckBox1Change() {
    const bool enabled = CheckBox1->isChecked();
    // Unchecking disables every setting control listed here, together with its label.
    for (QWidget* linked :
         std::initializer_list<QWidget*>{Group_Quality, Check_Normal, Check_Best, Check_Fast, ComboBox1,
                                         Check_32bitOnly, Check_DebugConvert, Label5, Label6, Label1})
        linked->setEnabled(enabled);
}

void TMainForm::ButtonOKClick() {
    // 1 records OK and 2 records Cancel for whoever reads modal_result_ after the window closes.
    modal_result_ = 1;
    {
        // Saved when the store goes, which reports a failed save itself.
        BrevokSetting settings(settings_file_path_);
        const auto flag = [](const QCheckBox* box) { return box->isChecked() ? 1 : 0; };
        settings.SetInteger(kKeyEnabled, flag(CheckBox1));
        settings.SetInteger(kKeyPvrtcNormal, flag(Check_Normal));
        settings.SetInteger(kKeyPvrtcFast, flag(Check_Fast));
        settings.SetInteger(kKeyPvrtcBest, flag(Check_Best));
        settings.SetInteger(kKeyLimitImageSize, size_limit_of(ComboBox1->currentIndex()));
        settings.SetInteger(kKeyOnly32bit, flag(Check_32bitOnly));
        settings.SetInteger(kKeyUseDebugConvert, flag(Check_DebugConvert));
    }
    close();
}

void TMainForm::ButtonCancelClick() {
    modal_result_ = 2;
    close();
}

void TMainForm::ButtonManualClick() {
    services_.open_url(QUrl(QString::fromLatin1(kManualUrl)));
}

void TMainForm::FormClose() {
    // After this, state-change messages that still arrive no longer refresh the closing window.
    hook_installed_ = false;
}

void TMainForm::keyPressEvent(QKeyEvent* event) {
    // Reached only when the focused control does not use the key.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        ButtonOK->click();
        return;
    }
    if (plain && event->key() == Qt::Key_Escape) {
        ButtonCancel->click();
        return;
    }
    // All other keys go to the base handler.
    QWidget::keyPressEvent(event);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // FormClose runs before the base handler accepts the close.
    CallGuarded([this] { FormClose(); });
    QWidget::closeEvent(event);
}

void TMainForm::ExitApplicationNow() {
    QCoreApplication::quit();
    CallGuarded([this] { close(); });
    std::this_thread::yield();
    // std::_Exit runs neither atexit handlers nor static destructors, so the C streams are flushed
    // first to keep buffered output.
    std::fflush(nullptr);
    std::_Exit(0);
}

void RunWindowMode() {
    std::unique_ptr<QApplication> hidden_app;
    // Without a QApplication the window cannot be shown. Only the Unregister run goes on, on an
    // offscreen application.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        if (!KCommandLine(nullptr).HasSwitch(L"Unregister")) {
            std::fputs(
                os::qt::display_available()
                    ? "LustraveneConfig: the settings window needs a display, and the one named cannot be "
                      "opened\n"
                    : "LustraveneConfig: the settings window needs a display\n",
                stderr);
            return;
        }
        // The removal of the product runs the window unseen, as its installer starts it hidden; its boxes,
        // if any, go to standard error.
        hidden_app = os::qt::open_offscreen();
    }
    // The task bar's name of the tool.
    QCoreApplication::setApplicationName(QString::fromWCharArray(kProductTitle));
    // The form lives on this stack frame, so it is destroyed when exec returns.
    TMainForm form;
    if (!form.FormCreate())
        form.ExitApplicationNow();
    QApplication::exec();
}

} // namespace lustravene
