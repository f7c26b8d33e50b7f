// The licence dialog: its texts in both interface languages, the laid-out agreement text, and its keys.
#include "forms_fixture.h"
#include "lustravene/disp_eula_form.h"
#include "lustravene/japanese_text.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

namespace {

using namespace formstest;
using lustravene::TDispEulaForm;

TEST_F(FormsTest, EulaDialogCaptionsFollowTheLanguageWhileTheTextStaysJapanese) {
    struct Case {
        const char* language_id;
        const char* title;
        const char* label;
        const char* agree;
        const char* disagree;
    } cases[] = {
        {"1041", "Morvel Lustravene for Unity 使用許諾契約", "以下の使用許諾契約書をお読みください。",
         "同意する", "同意しない"},
        {"1033", "Morvel Lustravene for Unity License Agreement", "Read the following License Agreement.",
         "Agree", "Disagree"},
        {"1031", "Morvel Lustravene for Unity License Agreement", "Read the following License Agreement.",
         "Agree", "Disagree"},
    };
    // 1031 gets the English captions like 1033; only the captions change with the language, and
    // the agreement text opens with the same Japanese heading in every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language_id);
        testsupport::ScopedEnv language("BREVOK_UI_LANGUAGE", c.language_id);
        TDispEulaForm dialog(nullptr);
        EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(dialog.Label1->text(), QString::fromUtf8(c.label));
        EXPECT_EQ(dialog.ButtonOK->text(), QString::fromUtf8(c.agree));
        EXPECT_EQ(dialog.ButtonCancel->text(), QString::fromUtf8(c.disagree));
        EXPECT_TRUE(dialog.Memo1->toPlainText().startsWith(QStringLiteral("使用許諾契約書")));
        // No caption may ask for more width than its widget has, so the longer of the two
        // translations still fits.
        for (const QWidget* w :
             {static_cast<const QWidget*>(dialog.Label1), static_cast<const QWidget*>(dialog.ButtonOK),
              static_cast<const QWidget*>(dialog.ButtonCancel)})
            EXPECT_LE(w->sizeHint().width(), w->width())
                << w->objectName().toStdString() << " is not clipped";
        // The layout is fixed in pixels and is the same for every language.
        EXPECT_EQ(dialog.size(), QSize(600, 492));
        EXPECT_EQ(dialog.Memo1->geometry(), QRect(24, 40, 553, 401));
        EXPECT_EQ(dialog.Label1->geometry(), QRect(24, 16, 553, 17));
        EXPECT_EQ(dialog.ButtonOK->geometry(), QRect(184, 456, 121, 22));
        EXPECT_EQ(dialog.ButtonCancel->geometry(), QRect(320, 456, 121, 22));
        EXPECT_TRUE(dialog.Memo1->isReadOnly());
        EXPECT_EQ(dialog.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        EXPECT_LE(dialog.Memo1->font().pixelSize(), 13);
        EXPECT_TRUE(dialog.ButtonOK->isDefault());
        EXPECT_FALSE(dialog.windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
    }
}

TEST_F(FormsTest, EulaDialogShowsTheLaidOutText) {
    // Each expected text is the file's content up to any zero byte, with one newline added, passed
    // through BreakJapaneseLines and given one more newline. Invalid UTF-8 becomes U+FFFD, and a
    // missing file or one larger than 0xFFFFF bytes leaves the memo empty.
    const std::string long_line(100, 'a');
    struct Case {
        const char* what;
        std::optional<std::string> bytes; // nullopt: no file
        QString expected;
    } cases[] = {
        {"CR LF lines", "第一行\r\n" + long_line + "\r\n1. 条項\r\n",
         QString::fromStdU16String(lustravene::BreakJapaneseLines(
             u"第一行\r\n" + std::u16string(long_line.begin(), long_line.end()) + u"\r\n1. 条項\r\n\n")) +
             QLatin1Char('\n')},
        {"a zero byte ends it", std::string("前半\0後半", std::strlen("前半") + 1 + std::strlen("後半")),
         QStringLiteral("前半\n\n")},
        {"invalid UTF-8 still shown",
         std::string("ab\xff"
                     "cd"),
         QStringLiteral("ab\uFFFDcd\n\n")},
        {"empty", std::string(), QStringLiteral("\n\n")},
        {"missing", std::nullopt, QString()},
        {"larger than 0xFFFFF bytes", std::string(0x100000, 'x'), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the file first makes the "missing" row see no file left over from the row
        // before it.
        fs::remove(exe_dir / "eula_ja.txt");
        if (c.bytes)
            testsupport::write_text(exe_dir / "eula_ja.txt", *c.bytes);
        TDispEulaForm dialog(nullptr);
        EXPECT_EQ(dialog.Memo1->toPlainText(), c.expected);
        EXPECT_FALSE(dialog.Memo1->toPlainText().contains(QLatin1Char('\r')));
    }
}

// The memo does not wrap the laid-out lines again: each of the shipped text's lines is one line on screen.
TEST_F(FormsTest, EulaDialogLinesFitTheMemo) {
    // The agreement text that ships with the tool is copied next to the test executable, so the
    // dialog reads it.
    fs::copy_file(testsupport::source_dir() / "configtool" / "resources" / "eula_ja.txt",
                  exe_dir / "eula_ja.txt", fs::copy_options::overwrite_existing);
    TDispEulaForm dialog(nullptr);
    // Shown so the document is laid out at the memo's real width before any lines are counted.
    dialog.show();
    const QTextDocument* document = dialog.Memo1->document();
    // More than 30 blocks shows that the shipped text was loaded rather than an empty memo.
    ASSERT_GT(document->blockCount(), 30);
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        ASSERT_NE(block.layout(), nullptr);
        // One line per block means the memo's own wrapping never split a laid-out line.
        EXPECT_LE(block.layout()->lineCount(), 1) << block.text().toStdString();
    }
}

// 1 means agreement: Esc from the memo and closing the window both answer 2, while Enter in the
// memo gives 1, like the default agree button.
TEST_F(FormsTest, EulaDialogAnswersOneOnlyForAgreement) {
    struct Case {
        const char* what;
        std::function<void(TDispEulaForm&)> user;
        int result;
    } cases[] = {
        {"agree", [](TDispEulaForm& d) { QTest::mouseClick(d.ButtonOK, Qt::LeftButton); }, 1},
        {"disagree", [](TDispEulaForm& d) { QTest::mouseClick(d.ButtonCancel, Qt::LeftButton); }, 2},
        {"Esc", [](TDispEulaForm& d) { QTest::keyClick(d.Memo1, Qt::Key_Escape); }, 2},
        {"Enter in the text", [](TDispEulaForm& d) { QTest::keyClick(d.Memo1, Qt::Key_Return); }, 1},
        {"closed", [](TDispEulaForm& d) { d.close(); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TDispEulaForm dialog(nullptr);
        // exec blocks in its own event loop, so the user's action is queued with a zero timer and
        // runs once that loop is running.
        QTimer::singleShot(0, &dialog, [&] {
            dialog.Memo1->setFocus();
            c.user(dialog);
        });
        EXPECT_EQ(dialog.exec(), c.result);
    }
}

TEST_F(FormsTest, EulaDialogBelongsToTheSplashWindow) {
    QWidget main;
    // The splash form global becomes the owner of a dialog created without a parent, yet the
    // dialog stays its own window.
    lustravene::SplashForm = new lustravene::TSplashForm(&main);
    {
        TDispEulaForm dialog(nullptr);
        EXPECT_EQ(dialog.parentWidget(), lustravene::SplashForm);
        EXPECT_TRUE(dialog.isWindow());
    }
    delete lustravene::SplashForm;
    // Deleting the splash form resets the global to null, so a later dialog has no parent.
    EXPECT_EQ(lustravene::SplashForm, nullptr);
    TDispEulaForm alone(nullptr);
    EXPECT_EQ(alone.parentWidget(), nullptr);
}

} // namespace
