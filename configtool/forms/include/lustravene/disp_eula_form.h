// The licence dialog: the agreement text from eula_ja.txt beside the tool, laid out by BreakJapaneseLines,
// with an accepting and a refusing button. Its captions come from the message catalogue, so they follow
// the interface language while the text stays the Japanese one.
#pragma once

#include "lustravene/eula.h"

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace lustravene {

class TDispEulaForm : public QDialog {
public:
    // Modal results.
    static constexpr int kAccepted = 1;
    static constexpr int kRefused = 2;

    // Builds the dialog owned by `owner` and fills it (FormCreate). Show it with exec(): kAccepted for the
    // accepting button (or Enter where the focused control does not use it), kRefused for the refusing
    // button, Esc and closing.
    explicit TDispEulaForm(QWidget* owner);

    // Fills Memo1 with the laid-out text (empty when the file is missing, unreadable or larger than
    // kMaxEulaTextSize) and puts the dialog under the splash window. Never raises.
    void FormCreate();
    void ButtonOKClick() { done(kAccepted); }
    void ButtonCancelClick() { done(kRefused); }

    QPlainTextEdit* Memo1;
    QLabel* Label1;
    QPushButton* ButtonOK;
    QPushButton* ButtonCancel;

    // Esc and closing refuse.
    void reject() override { done(kRefused); }

protected:
    void showEvent(QShowEvent* event) override;
};

// The acceptance step's dialog: a TDispEulaForm owned by the splash window, made for one modal showing.
class DispEulaDialog : public EulaDialog {
public:
    int ShowModal() override;
};

} // namespace lustravene
