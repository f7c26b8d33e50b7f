// Helpers for building the forms in code from their control tables.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

namespace lustravene::forms {

// The text size of the original forms, in pixels.
inline constexpr int kFormFontPixels = 12;

// A control named as in the table, at its place and size in its parent.
template <typename Widget> Widget* place(QWidget* parent, const char* name, int x, int y, int width, int height) {
    auto* widget = new Widget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, width, height);
    return widget;
}

inline void set_font_pixels(QWidget* widget, int pixels) {
    QFont font = widget->font();
    font.setPixelSize(pixels);
    widget->setFont(font);
}

} // namespace lustravene::forms
