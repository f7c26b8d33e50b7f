// The main window: its controls, the settings it reads and writes, the editor folder, keys and the manual.
#include "forms_fixture.h"
#include "lustravene/tool_setting.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

using namespace formstest;
using lustravene::TMainForm;

// Checks the window as started with the converter installed: every named control by its parent,
// geometry and shown text, then the details the table cannot hold.
TEST_F(FormsTest, ControlsStandAtTheirPlacesWithTheirTexts) {
    const auto form = start_installed();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Morvel Lustravene for Unity"));
    EXPECT_EQ(form->size(), QSize(393, 393));
    // Equal minimum and maximum sizes pin the window at 393 by 393.
    EXPECT_EQ(form->minimumSize(), form->maximumSize()) << "not resizable";

    struct Control {
        const char* name;
        const char* parent;
        QRect geometry;
        const char* text; // after the start-up's accelerators; null: no text
    } controls[] = {
        {"CheckBox1", "MainForm", {8, 8, 217, 19}, "Lustraveneを有効にする(&E)"},
        {"GroupBox1", "MainForm", {8, 32, 377, 225}, "処理対象の設定"},
        {"Group_Quality", "GroupBox1", {16, 24, 345, 57}, "対象クオリティ"},
        {"Check_Fast", "Group_Quality", {16, 24, 105, 19}, "&Fast"},
        {"Check_Normal", "Group_Quality", {120, 24, 105, 19}, "&Normal"},
        {"Check_Best", "Group_Quality", {224, 24, 105, 19}, "&Best"},
        {"Label1", "GroupBox1", {16, 88, 120, 17}, "対象サイズ(&S)"},
        {"ComboBox1", "GroupBox1", {15, 110, 130, 22}, nullptr},
        {"Label5", "GroupBox1", {151, 110, 41, 22}, "以下"},
        {"Check_32bitOnly", "GroupBox1", {16, 142, 297, 19}, "アルファ付き画像のみを処理(&A)"},
        {"Check_DebugConvert", "GroupBox1", {16, 166, 337, 19}, "（動作確認用）出力結果画像を青くする(&D)"},
        {"Label6", "GroupBox1", {17, 192, 352, 17}, "※設定の変更を反映させるにはReimportが必要です"},
        {"Layout_PVR_OK", "MainForm", {8, 264, 329, 16}, nullptr},
        {"Image3", "Layout_PVR_OK", {0, 0, 16, 16}, nullptr},
        {"Label7", "Layout_PVR_OK", {20, 0, 257, 16}, "Lustraveneが組み込まれています"},
        {"Layout_PVR_NG", "MainForm", {8, 264, 329, 16}, nullptr},
        {"Image4", "Layout_PVR_NG", {0, 0, 16, 16}, nullptr},
        {"Label8", "Layout_PVR_NG", {20, 0, 257, 16}, "Lustraveneが組み込まれていません"},
        {"ButtonReInstall", "MainForm", {8, 288, 153, 25}, ""},
        {"FlowLayout1", "ButtonReInstall", {0, 4, 153, 16}, nullptr},
        {"ButtonUnInstall", "MainForm", {176, 288, 153, 25}, ""},
        {"FlowLayout2", "ButtonUnInstall", {0, 4, 153, 16}, nullptr},
        {"ButtonManual", "MainForm", {8, 360, 129, 25}, "マニュアルを開く(&M)"},
        {"ButtonOK", "MainForm", {208, 360, 81, 25}, "OK"},
        {"ButtonCancel", "MainForm", {304, 360, 81, 25}, "キャンセル"},
        {"GroupHiddenCtrls", "MainForm", {416, 16, 313, 153}, "GroupHiddenCtrls"},
        {"ButtonCheckState", "GroupHiddenCtrls", {16, 24, 129, 25}, "Brevok状態チェック(&C)"},
        {"Label2", "GroupHiddenCtrls", {16, 56, 209, 17}, "検出されたUnityインストール先(&U)"},
        {"EditUnityPath", "GroupHiddenCtrls", {16, 72, 225, 22}, nullptr},
    };
    // Looks each control up by object name anywhere under the form, so a renamed or re-parented
    // control fails here. Entries with a null text are checked only for parent and place.
    for (const auto& c : controls) {
        SCOPED_TRACE(c.name);
        const auto* w = form->findChild<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(c.parent));
        EXPECT_EQ(w->geometry(), c.geometry);
        if (!c.text)
            continue;
        // Takes the text by widget type: a button's text, a label's text or a group box's title.
        // The two install buttons expect an empty text because their captions are Label3 and
        // Label4, whose buddies they are.
        QString shown;
        if (const auto* button = qobject_cast<const QAbstractButton*>(w))
            shown = button->text();
        else if (const auto* label = qobject_cast<const QLabel*>(w))
            shown = label->text();
        else if (const auto* group = qobject_cast<const QGroupBox*>(w))
            shown = group->title();
        EXPECT_EQ(shown, QString::fromUtf8(c.text));
    }

    // The ampersands stay in the texts: they mark the accelerators R and T, which reach the two
    // install buttons through the buddies below.
    EXPECT_EQ(form->Label3->text(), QStringLiteral("Unityへ組み込む(&R)"));
    EXPECT_EQ(form->Label4->text(), QStringLiteral("Unityから外す(&T)"));
    EXPECT_EQ(form->Label1->buddy(), form->ComboBox1);
    EXPECT_EQ(form->Label2->buddy(), form->EditUnityPath);
    EXPECT_EQ(form->Label3->buddy(), form->ButtonReInstall);
    EXPECT_EQ(form->Label4->buddy(), form->ButtonUnInstall);
    // Mouse events pass through FlowLayout1 to the button it sits in, so a click on the caption
    // still presses ButtonReInstall.
    EXPECT_TRUE(form->FlowLayout1->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_FALSE(form->Image1->pixmap().isNull());
    EXPECT_FALSE(form->Image3->pixmap().isNull());
    EXPECT_FALSE(form->Image4->pixmap().isNull());
    EXPECT_EQ(form->Label7->palette().color(QPalette::WindowText), QColor(0x00, 0x9E, 0xFF));
    EXPECT_EQ(form->Label8->palette().color(QPalette::WindowText), QColor(0xFF, 0x6A, 0x3B));
    // The four entries match the stored LimitImageSize in this order: the start-up and OK tests
    // use index 0 for 512 and index 3 for 4096.
    const QStringList sizes = {"512 x 512", "1024 x 1024", "2048 x 2048", "4096 x 4096"};
    ASSERT_EQ(form->ComboBox1->count(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(form->ComboBox1->itemText(i), sizes[i]);
    // As the default button, ButtonOK is what the keypad Enter on a checkbox presses in the Enter
    // test below.
    EXPECT_TRUE(form->ButtonOK->isDefault());
    EXPECT_TRUE(form->EditUnityPath->isReadOnly());
    // The hidden group is disabled and placed at or past the window's right edge, so it is neither
    // seen nor reached by keys.
    EXPECT_FALSE(form->GroupHiddenCtrls->isEnabled());
    EXPECT_GE(form->GroupHiddenCtrls->x(), form->width()) << "never seen";
}

// Every text of the window fits its control in the fonts this machine has.
TEST_F(FormsTest, NoTextIsClipped) {
    const auto form = start_installed();
    for (const QWidget* w : form->findChildren<QWidget*>()) {
        if (w->parentWidget() == form->GroupHiddenCtrls || w == form->GroupHiddenCtrls)
            continue; // lies outside the window on purpose
        SCOPED_TRACE(w->objectName().toStdString());
        const auto* label = qobject_cast<const QLabel*>(w);
        // Checkboxes and text labels must be as wide as their size hint and as tall as one line of
        // their font. A label holding a pixmap is an image and is skipped.
        if (qobject_cast<const QCheckBox*>(w) || (label && label->pixmap().isNull())) {
            EXPECT_LE(w->sizeHint().width(), w->width());
            EXPECT_LE(w->fontMetrics().height(), w->height());
        }
        // Push-button text is measured with the ampersands removed, since they draw as underlines
        // rather than characters, plus 8 pixels of frame.
        if (const auto* button = qobject_cast<const QPushButton*>(w); button && !button->text().isEmpty()) {
            EXPECT_LE(w->fontMetrics().horizontalAdvance(button->text().remove('&')) + 8, w->width());
        }
        // A group title needs 16 pixels beyond its text for the frame on both sides.
        if (const auto* group = qobject_cast<const QGroupBox*>(w)) {
            EXPECT_LE(w->fontMetrics().horizontalAdvance(group->title()) + 16, w->width());
        }
    }
    // The two captions must fit their size hint and start past the 16-pixel shield image plus a
    // 4-pixel gap. They must also end at least 4 pixels before their parent's right edge.
    for (const QLabel* label : {form->Label3, form->Label4}) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_GE(label->width(), label->sizeHint().width());
        EXPECT_GE(label->x(), 16 + 4) << "after the shield";
        EXPECT_LE(label->geometry().right(), label->parentWidget()->width() - 4);
    }
}

// Each case stores some elements and starts a window. An empty file gives the defaults: enabled,
// Best only, item 1, alpha only. Sizes other than 512, 2048 and 4096 fall back to item 1, "-0"
// reads as off, 7 reads as on, and "yes" leaves the box checked.
TEST_F(FormsTest, StartUpShowsTheStoredSettings) {
    struct Case {
        const char* elements;
        bool enabled, fast, normal, best;
        int size_item;
        bool only_alpha, debug;
    } cases[] = {
        {"", true, false, false, true, 1, true, false},
        {"<Enabled>0</Enabled><pvrtcfast>1</pvrtcfast><pvrtcnormal>1</pvrtcnormal><pvrtcbest>0</pvrtcbest>"
         "<LimitImageSize>512</LimitImageSize><Only32bit>0</Only32bit><UseDebugConvert>1</UseDebugConvert>",
         false, true, true, false, 0, false, true},
        {"<LimitImageSize>2048</LimitImageSize>", true, false, false, true, 2, true, false},
        {"<LimitImageSize>4096</LimitImageSize>", true, false, false, true, 3, true, false},
        {"<LimitImageSize>0</LimitImageSize>", true, false, false, true, 1, true, false},
        {"<LimitImageSize>-1</LimitImageSize>", true, false, false, true, 1, true, false},
        {"<LimitImageSize>3000</LimitImageSize>", true, false, false, true, 1, true, false},
        {"<Enabled>yes</Enabled><pvrtcbest>-0</pvrtcbest><pvrtcfast>7</pvrtcfast>", true, true, false, false,
         1, true, false},
    };
    // The converter is installed once; only the settings file changes between cases.
    folder.installed();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elements);
        write_settings(c.elements);
        const auto before = read_settings();
        // A fresh window for each case, started after write_settings so it reads exactly that
        // case's file.
        const auto form = start();
        EXPECT_EQ(form->CheckBox1->isChecked(), c.enabled);
        EXPECT_EQ(form->Check_Fast->isChecked(), c.fast);
        EXPECT_EQ(form->Check_Normal->isChecked(), c.normal);
        EXPECT_EQ(form->Check_Best->isChecked(), c.best);
        EXPECT_EQ(form->ComboBox1->currentIndex(), c.size_item);
        EXPECT_EQ(form->Check_32bitOnly->isChecked(), c.only_alpha);
        EXPECT_EQ(form->Check_DebugConvert->isChecked(), c.debug);
        // The linked controls take their enabled state from the loaded value, not only from
        // clicks.
        EXPECT_EQ(form->Group_Quality->isEnabled(), c.enabled) << "the links follow the stored value";
        EXPECT_EQ(read_settings(), before) << "the start-up writes nothing";
    }
    // No message box appears for any of these values, the odd ones included.
    EXPECT_TRUE(boxes.boxes().empty());
}

// The editor folder comes from the UnityPath setting first, then the registry file's 64-bit
// location, then its plain location, and otherwise kDefaultUnityFolder.
TEST_F(FormsTest, EditorFolderFromSettingsRegistryOrDefault) {
    // The registry is emulated as a text file under this key header; each case rewrites it before
    // the window starts.
    const std::string key = "[HKEY_CURRENT_USER\\Software\\Unity Technologies\\Installer\\Unity]\n";
    struct Case {
        std::string registry;
        std::string unity_path; // the setting, empty: none
        std::wstring expected;
    } cases[] = {
        {key + "Location x64=/opt/U64\nLocation=/opt/U32\n", "", L"/opt/U64"},
        {key + "Location=/opt/U32\n", "", L"/opt/U32"},
        {key + "Location x64=\nLocation=/opt/U32\n", "", L"/opt/U32"},
        {key + "Location x64=/opt/U64\n", "/srv/Unity ä", L"/srv/Unity ä"},
        {"", "", lustravene::kDefaultUnityFolder},
        {key + "Location x64=/opt/" + std::string(300, 'x') + "\n", "", lustravene::kDefaultUnityFolder},
    };
    // An empty 64-bit value falls through to the plain one. A 64-bit path of more than 300
    // characters is not taken and gives the default.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registry + " / " + c.unity_path);
        testsupport::write_text(registry_file, c.registry);
        write_settings(c.unity_path.empty() ? "" : "<UnityPath>" + c.unity_path + "</UnityPath>", false);
        const auto form = start();
        EXPECT_EQ(form->UnityFolder(), c.expected);
        EXPECT_EQ(form->EditUnityPath->text().toStdWString(), c.expected);
        // The settings file holds UnityPath only when the case put it there. A folder found in the
        // registry, or the default, is shown but never saved by the start-up.
        EXPECT_EQ(read_settings().find("<UnityPath>") != std::string::npos, !c.unity_path.empty())
            << "never written";
    }
}

// The installed start has CheckBox1 checked, so three clicks give off, on, off. Each state must
// reach all ten linked controls, while OK and the surrounding group stay usable.
TEST_F(FormsTest, CheckBox1EnablesTheTenLinkedControls) {
    const auto form = start_installed();
    const QWidget* linked[] = {
        form->Group_Quality,   form->Check_Normal,       form->Check_Best, form->Check_Fast, form->ComboBox1,
        form->Check_32bitOnly, form->Check_DebugConvert, form->Label5,     form->Label6,     form->Label1};
    for (bool checked : {false, true, false}) {
        click_check(form->CheckBox1);
        ASSERT_EQ(form->CheckBox1->isChecked(), checked);
        for (const QWidget* w : linked)
            EXPECT_EQ(w->isEnabled(), checked) << w->objectName().toStdString();
        EXPECT_TRUE(form->ButtonOK->isEnabled());
        EXPECT_TRUE(form->GroupBox1->isEnabled());
    }
    // Saving with the box off still writes every key, including the values of the disabled
    // controls.
    QTest::mouseClick(form->ButtonOK, Qt::LeftButton);
    EXPECT_NE(read_settings().find("<Enabled>0</Enabled>"), std::string::npos);
    EXPECT_NE(read_settings().find("<UseDebugConvert>"), std::string::npos)
        << "all seven keys, also disabled ones";
}

// Starts from a file with a foreign element and an out-of-range size. After Fast and the debug box
// are turned on and item 3 is chosen, OK must write 4096 and drop 3000.
TEST_F(FormsTest, OkWritesTheSevenKeysAfterTheOthersAndCloses) {
    const auto form = start_installed(
        "\t<LustraveneFilter>5</LustraveneFilter>\n\t<LimitImageSize>3000</LimitImageSize>\n");
    click_check(form->Check_Fast);
    click_check(form->Check_DebugConvert);
    form->ComboBox1->setCurrentIndex(3);
    QTest::mouseClick(form->ButtonOK, Qt::LeftButton);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->ModalResult(), 1);
    EXPECT_FALSE(form->HookInstalled()) << "closing removes the hook";
    const std::string saved = read_settings();
    // Expected order in the file: UnityPath, then the untouched foreign element, then the seven
    // keys in the form's own order.
    const std::string order[] = {"<UnityPath>",
                                 "<LustraveneFilter>5</LustraveneFilter>",
                                 "<Enabled>1</Enabled>",
                                 "<pvrtcnormal>0</pvrtcnormal>",
                                 "<pvrtcfast>1</pvrtcfast>",
                                 "<pvrtcbest>1</pvrtcbest>",
                                 "<LimitImageSize>4096</LimitImageSize>",
                                 "<Only32bit>1</Only32bit>",
                                 "<UseDebugConvert>1</UseDebugConvert>"};
    // Each search starts where the previous element was found, so an element written earlier than
    // listed fails the ASSERT.
    std::size_t at = 0;
    for (const auto& element : order) {
        const std::size_t found = saved.find(element, at);
        ASSERT_NE(found, std::string::npos) << element << " in order in\n" << saved;
        at = found;
    }
    EXPECT_EQ(saved.find("3000"), std::string::npos);
    EXPECT_TRUE(boxes.boxes().empty());
}

// Three ways of closing without OK. After two controls are changed, each must leave the file byte
// for byte as before and remove the hook.
TEST_F(FormsTest, CancelEscAndTheCloseBoxWriteNothing) {
    const std::function<void(TMainForm&)> closers[] = {
        [](TMainForm& f) { QTest::mouseClick(f.ButtonCancel, Qt::LeftButton); },
        [](TMainForm& f) { QTest::keyClick(f.Check_Fast, Qt::Key_Escape); },
        [](TMainForm& f) { f.close(); },
    };
    folder.installed();
    for (const auto& close : closers) {
        // The file is rewritten before each closer, so every window starts from the same stored
        // Fast value.
        write_settings("<pvrtcfast>0</pvrtcfast>");
        const auto before = read_settings();
        const auto form = start();
        click_check(form->Check_Fast);
        form->ComboBox1->setCurrentIndex(2);
        close(*form);
        EXPECT_FALSE(form->isVisible());
        EXPECT_FALSE(form->HookInstalled());
        EXPECT_EQ(read_settings(), before);
    }
}

// Enter on a focused push button presses that button. The uninstall question is answered with
// Cancel, so the window stays open and its result is still 0.
TEST_F(FormsTest, EnterPressesTheFocusedButtonElseOk) {
    {
        const auto form = start_installed();
        form->ButtonUnInstall->setFocus();
        boxes.answer_next(os::IDCANCEL);
        QTest::keyClick(form->ButtonUnInstall, Qt::Key_Return);
        EXPECT_TRUE(form->isVisible()) << "the focused button took Enter";
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_EQ(form->ModalResult(), 0);
        // The checkbox does not take Enter, so the keypad Enter falls to the default OK button,
        // which closes with result 1 and saves Best as checked.
        form->Check_Best->setFocus();
        QTest::keyClick(form->Check_Best, Qt::Key_Enter, Qt::KeypadModifier);
        EXPECT_EQ(form->ModalResult(), 1);
        EXPECT_FALSE(form->isVisible());
    }
    // The settings are read only after the window's scope has ended.
    EXPECT_NE(read_settings().find("<pvrtcbest>1</pvrtcbest>"), std::string::npos);
}

// Tab visits eleven stops and then wraps to CheckBox1. The labels, the hidden group and, in this
// installed start, ButtonReInstall are not stops.
TEST_F(FormsTest, TabOrderFollowsTheForm) {
    const auto form = start_installed();
    const QWidget* expected[] = {form->CheckBox1,          form->Check_Fast,      form->Check_Normal,
                                 form->Check_Best,         form->ComboBox1,       form->Check_32bitOnly,
                                 form->Check_DebugConvert, form->ButtonUnInstall, form->ButtonManual,
                                 form->ButtonOK,           form->ButtonCancel,    form->CheckBox1};
    form->CheckBox1->setFocus();
    // Each step presses Tab on whatever has focus at that moment, so one misplaced stop shifts
    // every later step.
    for (std::size_t i = 1; i < std::size(expected); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected[i]) << "step " << i;
    }
}

// Alt with each letter must act as a click. E toggles the enable box off and on, F sets Fast, A
// clears alpha only, M opens the manual, S focuses the size list, and T, through Label4, asks
// about removal.
TEST_F(FormsTest, MnemonicsActOnTheirControls) {
    const auto form = start_installed();
    // A mnemonic presses its button the way a click does, after a short animation.
    const auto press = [&](Qt::Key key, const std::function<bool()>& done) {
        QTest::keyClick(form.get(), key, Qt::AltModifier);
        // Polls the condition for up to five seconds rather than checking once, because the press
        // completes only after a delay.
        return QTest::qWaitFor(done, 5000);
    };
    EXPECT_TRUE(press(Qt::Key_E, [&] { return !form->CheckBox1->isChecked(); }));
    EXPECT_TRUE(press(Qt::Key_E, [&] { return form->CheckBox1->isChecked(); }));
    EXPECT_TRUE(press(Qt::Key_F, [&] { return form->Check_Fast->isChecked(); }));
    EXPECT_TRUE(press(Qt::Key_A, [&] { return !form->Check_32bitOnly->isChecked(); }));
    EXPECT_TRUE(press(Qt::Key_M, [&] { return opened.size() == 1; }));
    QTest::keyClick(form.get(), Qt::Key_S, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), form->ComboBox1) << "the label's accelerator focuses the list";
    // Cancel is queued as the answer, so the removal question returns at once and nothing is
    // removed.
    boxes.answer_next(os::IDCANCEL);
    ASSERT_TRUE(press(Qt::Key_T, [&] { return boxes.boxes().size() == 1; }));
    EXPECT_EQ(boxes.boxes()[0].text.rfind(L"UnityからLustraveneを取り外します。", 0), 0u)
        << "the label's accelerator presses the remove button";
}

// Only the scheme and path of the opened address are checked, and the window stays open after the
// click.
TEST_F(FormsTest, ManualOpensTheProductPage) {
    const auto form = start_installed();
    QTest::mouseClick(form->ButtonManual, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].scheme(), QStringLiteral("http"));
    EXPECT_EQ(opened[0].path(), QStringLiteral("/cs/lsv_hc_ja/"));
    EXPECT_TRUE(form->isVisible());
}

// Two ways the data folder can be missing. Documents as a plain file shows
// kDataFolderFailedMessage at start-up. No Documents folder, with neither HOME nor
// XDG_DOCUMENTS_DIR set, shows nothing.
TEST_F(FormsTest, WithoutDataFolderTheWindowKeepsItsDesignValuesAndOkReportsTheFailedSave) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::wstring> startup_boxes;
    } cases[] = {
        {"Documents is a file",
         [&] { testsupport::write_text(docs, "not a folder"); },
         {lustravene::kDataFolderFailedMessage}},
        {"no Documents folder at all", [] {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(docs);
        c.arrange();
        // The environment is cleared only for the second case and is restored when each iteration
        // ends.
        std::optional<testsupport::ScopedEnv> no_docs, no_home;
        if (c.startup_boxes.empty()) {
            no_docs.emplace("XDG_DOCUMENTS_DIR", std::nullopt);
            no_home.emplace("HOME", std::nullopt);
        }
        // A new recorder for each iteration, so box counts start from zero in every case.
        os::MessageBoxRecorder recorder;
        const auto form = start();
        std::vector<std::wstring> shown;
        for (const auto& box : recorder.boxes())
            shown.push_back(box.text);
        EXPECT_EQ(shown, c.startup_boxes);
        for (const auto& box : recorder.boxes())
            EXPECT_EQ(box.style, os::MB_OK | os::MB_ICONINFORMATION);
        EXPECT_TRUE(form->SettingsFilePath().empty());
        EXPECT_TRUE(form->EditUnityPath->text().isEmpty()) << "no search without settings";
        // With no settings file the controls keep the form's design values, which differ from the
        // stored-settings defaults: Best off, item 0 and alpha off.
        EXPECT_TRUE(form->CheckBox1->isChecked());
        EXPECT_FALSE(form->Check_Best->isChecked());
        EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
        EXPECT_FALSE(form->Check_32bitOnly->isChecked());
        // OK then adds exactly one kSaveFailedMessage box after any start-up box, and the window
        // closes anyway.
        QTest::mouseClick(form->ButtonOK, Qt::LeftButton);
        ASSERT_EQ(recorder.boxes().size(), c.startup_boxes.size() + 1);
        EXPECT_EQ(recorder.boxes().back().text, lustravene::kSaveFailedMessage);
        EXPECT_FALSE(form->isVisible()) << "the window closes all the same";
    }
}

} // namespace
