// Helpers for building the forms in code from their control tables.
#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QRect>
#include <QString>
#include <QWidget>

namespace lustravene::forms {

// The text size of the original forms, in pixels.
inline constexpr int kFormFontPixels = 12;

inline void set_design_text(QAbstractButton* control, const QString& text) {
    control->setText(text);
}
inline void set_design_text(QLabel* control, const QString& text) {
    control->setText(text);
}
inline void set_design_text(QGroupBox* control, const QString& text) {
    control->setTitle(text);
}
inline void set_design_text(QWidget*, const QString&) {}

// A control named as in the table, at its place and size in its parent, with its design text.
template <typename Widget>
Widget* place(QWidget* parent, const char* name, QRect geometry, const QString& text = QString()) {
    auto* widget = new Widget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(geometry);
    if (!text.isNull())
        set_design_text(widget, text);
    return widget;
}

inline void set_font_pixels(QWidget* widget, int pixels) {
    QFont font = widget->font();
    font.setPixelSize(pixels);
    widget->setFont(font);
}

} // namespace lustravene::forms
