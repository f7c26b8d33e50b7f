// The splash window: a small frameless window with "Initializing..." (in the interface language, from the
// GUI string table) centred over the main window while the start-up runs.
//
// It blocks input to the main window by being window-modal to it, not by disabling the main window: a
// disabled Qt window disables its child windows as well, the splash window among them, and greys them.
// It owns the licence dialog.
#pragma once

#include <QWidget>

class QFrame;
class QLabel;

namespace lustravene {

class TSplashForm : public QWidget {
public:
    // Builds the window owned by `owner`; not shown yet. Runs FormCreate.
    explicit TSplashForm(QWidget* owner);
    ~TSplashForm() override;

    // The label's text: the GUI text of its design text "_SplashLabel", or the key itself when that text
    // is empty.
    void FormCreate();

    QFrame* Rectangle1;
    QLabel* Label1;

protected:
    void showEvent(QShowEvent* event) override;
};

// The splash window while it exists, else null.
extern TSplashForm* SplashForm;

// Makes `owner` the owner of the window `form` (it stays above its owner and goes with it). Nothing when
// either is missing.
void SetOwnerWindow(QWidget* form, QWidget* owner);

} // namespace lustravene
