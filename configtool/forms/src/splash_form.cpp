#include "lustravene/splash_form.h"

#include "form_building.h"
#include "lustravene/app.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace lustravene {

TSplashForm* SplashForm = nullptr;

TSplashForm::TSplashForm(QWidget* owner) : QWidget(owner, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("SplashForm"));
    setFixedSize(200, 90);
    // Input to the owner waits until the splash window is gone; the owner is not disabled, which would
    // disable this window with it.
    setWindowModality(Qt::WindowModal);
    forms::set_font_pixels(this, forms::kFormFontPixels);

    // An unfilled rectangle: only its outline shows.
    Rectangle1 = new QFrame(this);
    Rectangle1->setObjectName(QStringLiteral("Rectangle1"));
    Rectangle1->setFrameShape(QFrame::Box);
    Rectangle1->setLineWidth(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Rectangle1);

    Label1 = new QLabel(QStringLiteral("_SplashLabel"), Rectangle1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setAlignment(Qt::AlignCenter);
    auto* inner = new QVBoxLayout(Rectangle1);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(Label1);

    FormCreate();
}

TSplashForm::~TSplashForm() {
    if (SplashForm == this)
        SplashForm = nullptr;
}

void TSplashForm::FormCreate() {
    Label1->setText(QString::fromStdWString(GetGuiTextOrKey(Label1->text().toStdWString())));
}

void TSplashForm::showEvent(QShowEvent* event) {
    // Centred on the owner.
    if (const QWidget* owner = parentWidget())
        move(owner->geometry().center() - rect().center());
    QWidget::showEvent(event);
}

void SetOwnerWindow(QWidget* form, QWidget* owner) {
    if (!form || !owner || form->parentWidget() == owner)
        return;
    const bool visible = form->isVisible();
    form->setParent(owner, form->windowFlags()); // hides the window
    if (visible)
        form->show();
}

} // namespace lustravene
