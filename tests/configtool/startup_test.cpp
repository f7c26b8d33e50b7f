// The main window's start-up: the splash window over it, the agreement step with the real dialog, errors
// anywhere in it, and the silent removal of "/Unregister".
#include "forms_fixture.h"
#include "lustravene/disp_eula_form.h"
#include "lustravene/eula.h"
#include "os/ini_file.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

namespace {

using namespace formstest;
using lustravene::SplashForm;
using lustravene::TMainForm;

// Hashes the text's bytes exactly as given, line ends included, so the test can predict the value
// the start-up stores under Rev_ja.
std::uint32_t hash_of(const std::string& text) {
    return lustravene::EulaTextHash({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Plays the user of the real agreement dialog: presses `button` once the dialog is up.
class DialogUser {
public:
    // The modal dialog blocks FormCreate inside its own event loop, so the test can only act from
    // a timer started beforehand; polling every 5 ms keeps looking until the dialog is the active
    // modal widget.
    explicit DialogUser(const char* button) : button_(button) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // A tick with no modal widget, or with a modal widget of another type, fails the cast
            // and does nothing.
            auto* dialog = dynamic_cast<lustravene::TDispEulaForm*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // Each tick that finds the dialog counts one showing; the click closes it, so a count
            // of 2 would mean the dialog came up twice.
            ++shown;
            // The null check keeps a dialog with no parent from matching a SplashForm that is also
            // null.
            owner_was_splash = dialog->parentWidget() != nullptr && dialog->parentWidget() == SplashForm;
            title = dialog->windowTitle();
            // The button is looked up by object name, such as "ButtonOK" or "ButtonCancel";
            // clicking it ends the dialog's modal loop and lets FormCreate continue.
            dialog->findChild<QPushButton*>(QString::fromLatin1(button_))->click();
        });
        timer_.start();
    }
    int shown = 0;
    bool owner_was_splash = false;
    QString title;

private:
    // Not owned; callers pass string literals, which outlive the object.
    const char* button_;
    // Owned here, so polling stops when the DialogUser leaves its scope.
    QTimer timer_;
};

TEST_F(FormsTest, SplashBlocksTheMainWindowWithoutGreyingIt) {
    folder.installed();
    write_settings("");
    auto form = std::make_unique<TMainForm>(services());
    // Taken before start-up so the same point is clicked while the splash window is up and again
    // after it is gone.
    const QPoint manual = form->ButtonManual->geometry().center();
    bool looked = false;
    // Runs during the agreement step, while the splash window is showing, so these checks see the
    // window state partway through the start-up; returning 1 lets it go on.
    eula_user = [&] {
        looked = true;
        EXPECT_NE(SplashForm, nullptr);
        if (!SplashForm)
            return 1;
        EXPECT_TRUE(SplashForm->isVisible());
        EXPECT_EQ(SplashForm->parentWidget(), form.get()) << "owned by the main window";
        EXPECT_EQ(SplashForm->size(), QSize(200, 90));
        EXPECT_TRUE(SplashForm->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_LE((SplashForm->geometry().center() - form->geometry().center()).manhattanLength(), 1)
            << "centred on the main window";
        EXPECT_TRUE(form->isVisible());
        EXPECT_TRUE(form->isEnabled()) << "not disabled, so neither window is greyed";
        EXPECT_TRUE(SplashForm->isEnabled());
        EXPECT_TRUE(form->ButtonManual->isEnabled());
        // A click on the manual button and its Alt+M key are sent mid start-up; processEvents
        // delivers them before checking that nothing was opened.
        QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {}, manual);
        QTest::keyClick(form->windowHandle(), Qt::Key_M, Qt::AltModifier);
        QApplication::processEvents();
        EXPECT_TRUE(opened.empty()) << "clicks and keys do not reach the main window";
        return 1;
    };
    // After a successful start-up the splash pointer is cleared and the widget itself is gone, so
    // the same click now opens exactly one thing.
    ASSERT_TRUE(form->FormCreate());
    EXPECT_TRUE(looked);
    EXPECT_EQ(SplashForm, nullptr);
    EXPECT_EQ(form->findChild<QWidget*>(QStringLiteral("SplashForm")), nullptr) << "destroyed";
    QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {}, manual);
    EXPECT_EQ(opened.size(), 1u) << "the main window takes input again";
}

// Cases: built-in Japanese and English labels; a table entry with an empty Value, which shows the
// key itself; and a table without the key, which shows "(null)".
TEST_F(FormsTest, SplashLabelComesFromTheGuiTable) {
    struct Case {
        const wchar_t* language;
        const char* table; // gui.<language>.xml beside the tool, null: none
        const char* expected;
    } cases[] = {
        {L"ja", nullptr, "初期化中..."},
        {L"en", nullptr, "Initializing..."},
        {L"en",
         R"(<ApplicationGUI><StringTable><Item Key="_SplashLabel" Value=""/></StringTable></ApplicationGUI>)",
         "_SplashLabel"},
        {L"en",
         R"(<ApplicationGUI><StringTable><Item Key="Other" Value="x"/></StringTable></ApplicationGUI>)",
         "(null)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Removed first so a table written by an earlier case cannot leak into the next one.
        fs::remove(exe_dir / "gui.en.xml");
        if (c.table)
            testsupport::write_text(exe_dir / "gui.en.xml", c.table);
        // Called after the file is written so this case's table is the one read.
        lustravene::ResetGuiStringsForTests(c.language);
        lustravene::TSplashForm splash(nullptr);
        EXPECT_EQ(splash.Label1->text(), QString::fromUtf8(c.expected));
        EXPECT_EQ(splash.Label1->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
        EXPECT_LE(splash.Label1->sizeHint().width(), splash.Label1->width());
    }
}

// Three runs share one record: accepting writes Agree=1 and the text's hash; the same text then
// skips the dialog; changing only the line ends shows it again, and Cancel leaves the record byte
// for byte as it was.
TEST_F(FormsTest, AgreementIsAskedUntilAcceptedAndAgainWhenTheTextChanges) {
    const fs::path record = data / "AgreementInfo.dat";
    const std::string text = "使用許諾契約書\r\n1. 第一条\r\n";
    testsupport::write_text(exe_dir / "eula_ja.txt", text);
    folder.installed();
    write_settings("");
    // Clears the fixture's dialog hook so FormCreate shows the real TDispEulaForm, which
    // DialogUser then operates.
    const auto real_dialog = [this] {
        auto s = services();
        s.make_eula_dialog = nullptr;
        return s;
    };
    {
        // Each block gets its own poller and window, so counts and the timer never carry over to
        // the next run.
        DialogUser user("ButtonOK");
        TMainForm form(real_dialog());
        EXPECT_TRUE(form.FormCreate());
        EXPECT_EQ(user.shown, 1);
        EXPECT_TRUE(user.owner_was_splash);
        EXPECT_EQ(user.title, QStringLiteral("Morvel Lustravene for Unity 使用許諾契約"));
    }
    EXPECT_EQ(os::ini_read(record, "EULA", "Agree"), std::optional<std::string>("1"));
    EXPECT_EQ(os::ini_read(record, "EULA", "Rev_ja"),
              std::optional<std::string>(std::to_string(hash_of(text))));
    {
        DialogUser user("ButtonOK");
        TMainForm form(real_dialog());
        EXPECT_TRUE(form.FormCreate());
        EXPECT_EQ(user.shown, 0) << "accepted before";
    }
    // Same words with "\n" instead of "\r\n", so the hash no longer matches the stored Rev_ja.
    testsupport::write_text(exe_dir / "eula_ja.txt", "使用許諾契約書\n1. 第一条\n");
    // Snapshot used to show that refusing writes nothing.
    const std::string before = testsupport::read_text(record);
    {
        DialogUser user("ButtonCancel");
        TMainForm form(real_dialog());
        EXPECT_FALSE(form.FormCreate()) << "refused: the tool ends";
        EXPECT_EQ(user.shown, 1) << "other line ends are another text";
    }
    EXPECT_EQ(testsupport::read_text(record), before);
    EXPECT_TRUE(boxes.boxes().empty());
}

// Every case makes FormCreate return false; only a missing text file, or a folder in its place,
// also shows an error box.
TEST_F(FormsTest, AgreementFailuresEndTheTool) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<int()> user;
        std::vector<std::wstring> boxes;
    } cases[] = {
        {"refused", [] {}, [] { return 2; }, {}},
        {"closed", [] {}, [] { return 0; }, {}},
        {"dialog failed", [] {}, []() -> int { throw std::runtime_error("no dialog"); }, {}},
        {"text missing",
         [&] { fs::remove(exe_dir / "eula_ja.txt"); },
         [] { return 1; },
         {L"プログラムの実行に必要なファイルが見つかりません。\neula_ja."
          L"txt\nプログラムを再インストールしてください。\n"}},
        {"text is a folder",
         [&] { fs::create_directory(exe_dir / "eula_ja.txt"); },
         [] { return 1; },
         {L"プログラムの実行に必要なファイルが見つかりません。\neula_ja."
          L"txt\nプログラムを再インストールしてください。\n"}},
    };
    folder.installed();
    write_settings("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Arrangements are not undone: the folder case can create its folder only because the
        // previous case removed the text file.
        c.arrange();
        eula_user = c.user;
        os::MessageBoxRecorder recorder;
        TMainForm form(services());
        EXPECT_FALSE(form.FormCreate());
        std::vector<std::wstring> shown;
        for (const auto& box : recorder.boxes()) {
            shown.push_back(box.text);
            EXPECT_EQ(box.style, os::MB_OK | os::MB_ICONERROR);
        }
        EXPECT_EQ(shown, c.boxes);
        EXPECT_NE(SplashForm, nullptr) << "the tool ends with the splash window still up";
    }
}

// Unlike the original, an error anywhere in the start-up is shown and ends the tool, instead of leaving a
// window blocked under a splash window.
TEST_F(FormsTest, AnErrorAnywhereInTheStartUpIsShownAndEndsTheTool) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const wchar_t* in_text;
    } cases[] = {
        {"state check", [&] { fs::create_symlink(folder.outside, folder.outside); }, L"PVRTexTool_org.exe"},
        {"string table",
         [&] {
             // An Item with no Key attribute makes reading the table fail; the error is expected
             // to mention "Key".
             testsupport::write_text(
                 exe_dir / "gui.ja.xml",
                 R"(<ApplicationGUI><StringTable><Item Value="no key"/></StringTable></ApplicationGUI>)");
         },
         L"Key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case restores the outside tool, drops any custom table and reloads the strings, so
        // the self-referencing link from the first case and the bad table do not affect the other
        // case.
        fs::remove(folder.outside);
        folder.outside_tool_in_place();
        fs::remove(exe_dir / "gui.ja.xml");
        lustravene::ResetGuiStringsForTests(L"ja");
        write_settings("");
        c.arrange();
        os::MessageBoxRecorder recorder;
        TMainForm form(services());
        EXPECT_FALSE(form.FormCreate());
        ASSERT_EQ(recorder.boxes().size(), 1u);
        EXPECT_EQ(recorder.boxes()[0].style, os::MB_OK | os::MB_ICONERROR);
        // Only a fragment of the message is matched, so its surrounding wording can change.
        EXPECT_NE(recorder.boxes()[0].text.find(c.in_text), std::wstring::npos);
        EXPECT_EQ(eula_shown, 0);
        EXPECT_EQ(QGuiApplication::modalWindow(), nullptr) << "nothing blocks the window";
    }
}

TEST_F(FormsTest, UnregisterRemovesBrevokSilentlyAndEndsTheTool) {
    command_line = L"/unregister";
    // Three folder states: installed, outside tool in its place, and the stub copied to the tool
    // path.
    for (const int state : {1, 2, 3}) {
        SCOPED_TRACE(state);
        fs::remove(folder.outside);
        if (state == 1)
            folder.installed();
        else if (state == 2)
            folder.outside_tool_in_place();
        else
            folder.put(folder.tool, configtest::brevok_stub());
        write_settings("");
        // Snapshot so states 2 and 3 can be shown to leave the folder and the tool untouched.
        const auto entries = folder.entries();
        const std::string tool_before = folder.read(folder.tool);
        TMainForm form(services());
        EXPECT_FALSE(form.FormCreate());
        EXPECT_TRUE(boxes.boxes().empty());
        EXPECT_EQ(eula_shown, 0) << "no agreement step";
        ASSERT_NE(SplashForm, nullptr);
        EXPECT_TRUE(SplashForm->isVisible()) << "up until the tool ends";
        // Only the installed state changes files: the tool gets the outside tool's script back and
        // the outside copy is removed.
        if (state == 1) {
            EXPECT_EQ(folder.read(folder.tool), configtest::outside_tool_script());
            EXPECT_FALSE(fs::exists(folder.outside));
        } else {
            EXPECT_EQ(folder.entries(), entries);
            EXPECT_EQ(folder.read(folder.tool), tool_before);
        }
    }
}

} // namespace
