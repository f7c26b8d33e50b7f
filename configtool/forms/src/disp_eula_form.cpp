#include "lustravene/disp_eula_form.h"

#include "form_building.h"
#include "lustravene/app.h"
#include "lustravene/catalog.h"
#include "lustravene/file_stream.h"
#include "lustravene/japanese_text.h"
#include "lustravene/splash_form.h"
#include "os/text.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>

#include <cmath>

#include <vector>

namespace lustravene {

using forms::place;

namespace {

// The text is laid out in lines of kEulaColumns half-width columns. Size 13 is the memo's text size where
// such a line fits its width; where the fonts at hand are wider, the largest size at which it fits, so that
// the memo does not wrap the lines again.
constexpr int kEulaColumns = 84;
constexpr int kMemoFontPixels = 13;
constexpr int kSmallestMemoFontPixels = 9;

int MemoFontPixels(const QPlainTextEdit& memo) {
    const int width = memo.contentsRect().width() -
                      memo.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &memo) -
                      2 * static_cast<int>(std::ceil(memo.document()->documentMargin())) - 2;
    const QString line(kEulaColumns / 2, QChar(0x5168)); // full-width characters, two columns each
    int pixels = kMemoFontPixels;
    for (; pixels > kSmallestMemoFontPixels; --pixels) {
        QFont font = memo.font();
        font.setPixelSize(pixels);
        if (QFontMetrics(font).horizontalAdvance(line) <= width)
            break;
    }
    return pixels;
}

} // namespace

TDispEulaForm::TDispEulaForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    // Fixed size, a title bar without any box.
    setObjectName(QStringLiteral("DispEulaForm"));
    setFixedSize(600, 492);
    forms::set_font_pixels(this, forms::kFormFontPixels);

    Memo1 = place<QPlainTextEdit>(this, "Memo1", {24, 40, 553, 401});
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setTabChangesFocus(true);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    forms::set_font_pixels(Memo1, MemoFontPixels(*Memo1));
    Label1 = place<QLabel>(this, "Label1", {24, 16, 553, 17});
    ButtonOK = place<QPushButton>(this, "ButtonOK", {184, 456, 121, 22});
    ButtonOK->setDefault(true);
    ButtonCancel = place<QPushButton>(this, "ButtonCancel", {320, 456, 121, 22});
    setTabOrder(Memo1, ButtonOK);
    setTabOrder(ButtonOK, ButtonCancel);
    connect(ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, [this] { ButtonCancelClick(); });

    FormCreate();
    setWindowTitle(QString::fromStdWString(GetCatalogMessage(18)));
    Label1->setText(QString::fromStdWString(GetCatalogMessage(19)));
    ButtonOK->setText(QString::fromStdWString(GetCatalogMessage(20)));
    ButtonCancel->setText(QString::fromStdWString(GetCatalogMessage(21)));
}

void TDispEulaForm::FormCreate() {
    try {
        SimpleFileStream stream;
        if (stream.Open(os::from_path(GetPathBesideExe(kEulaTextName)), 0, 0)) {
            const std::int64_t size = stream.GetSize();
            if (size >= 0 && static_cast<std::uint64_t>(size) <= kMaxEulaTextSize) {
                std::vector<char> bytes(static_cast<std::size_t>(size) + 1);
                int read = 0;
                stream.Read(bytes.data(), static_cast<int>(size), read);
                bytes[static_cast<std::size_t>(read)] = '\0';
                // Up to the first zero byte.
                const QString text = QString::fromUtf8(bytes.data()) + QLatin1Char('\n');
                Memo1->setPlainText(QString::fromStdU16String(BreakJapaneseLines(text.toStdU16String())));
                Memo1->setPlainText(Memo1->toPlainText() + QLatin1Char('\n'));
            }
            stream.Close();
        }
    } catch (...) {
        // The dialog is shown all the same, with what the memo holds.
    }
    SetOwnerWindow(this, SplashForm);
}

void TDispEulaForm::showEvent(QShowEvent* event) {
    // Centred on the screen.
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
    QDialog::showEvent(event);
}

int DispEulaDialog::ShowModal() {
    TDispEulaForm form(SplashForm);
    return form.exec();
}

} // namespace lustravene
