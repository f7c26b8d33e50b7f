/*
 * Shows an os::message_box request as a modal QMessageBox: the style's icon and button bits become
 * Qt icons and standard buttons, and the clicked button is mapped back to its result id. Owner
 * windows are kept by handle in a process-wide map of QPointer, so a registered window that has
 * since been destroyed reads as null and the box opens without an owner.
 */
#include "os/qt_message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <map>

namespace os::qt {

namespace {

std::map<WindowHandle, QPointer<QWidget>>& owners() {
    static std::map<WindowHandle, QPointer<QWidget>> windows;
    return windows;
}

QMessageBox::Icon icon_of(unsigned style) {
    switch (style & MB_ICONMASK) {
    case MB_ICONERROR:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONWARNING:
        return QMessageBox::Warning;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

QMessageBox::StandardButton button_of(int result) {
    switch (result) {
    case IDOK:
        return QMessageBox::Ok;
    case IDCANCEL:
        return QMessageBox::Cancel;
    case IDABORT:
        return QMessageBox::Abort;
    case IDRETRY:
        return QMessageBox::Retry;
    case IDIGNORE:
        return QMessageBox::Ignore;
    case IDYES:
        return QMessageBox::Yes;
    default:
        // Any result id not listed above, IDNO included, becomes the No button.
        return QMessageBox::No;
    }
}

} // namespace

bool QtMessageBox::available() {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

int QtMessageBox::show(const MessageBoxRequest& request) {
    QWidget* owner = nullptr;
    // Handle 0 never takes an owner, even if it was registered.
    if (auto it = owners().find(request.owner); request.owner != 0 && it != owners().end())
        owner = it->second.data();
    QMessageBox box(icon_of(request.style), QString::fromStdWString(request.caption),
                    QString::fromStdWString(request.text), QMessageBox::NoButton, owner);
    const auto results = message_box_buttons(request.style);
    for (int result : results)
        box.addButton(button_of(result));
    box.setDefaultButton(button_of(message_box_default_result(request.style)));
    box.exec();
    // Closing the box by its frame answers as its escape button does (Cancel or No), else OK.
    QAbstractButton* clicked = box.clickedButton();
    for (int result : results) {
        if (clicked && clicked == box.button(button_of(result)))
            return result;
    }
    // No listed button was clicked: a one-button box answers with that button's result (an OK-only
    // box gives IDOK), any other box with IDCANCEL.
    return results.size() == 1 ? results.front() : IDCANCEL;
}

void install_message_box() {
    // Static so the pointer handed to set_gui_message_box_backend stays valid for the rest of the
    // process.
    static QtMessageBox backend;
    set_gui_message_box_backend(&backend);
}

void register_owner_window(WindowHandle handle, QWidget* window) {
    // Registering a handle again replaces the earlier window.
    owners()[handle] = window;
}

void unregister_owner_window(WindowHandle handle) {
    owners().erase(handle);
}

} // namespace os::qt
