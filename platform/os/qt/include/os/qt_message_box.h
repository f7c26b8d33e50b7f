// The Qt Widgets back end of os::message_box.
#pragma once

#include "os/message_box.h"

class QWidget;

namespace os::qt {

// The back end: a QMessageBox with the caption, text, icon, buttons and default button of the style.
// Available while a QApplication exists (os/qt_application.h); without one the boxes go to the next back
// end (standard error).
class QtMessageBox : public MessageBoxBackend {
public:
    bool available() override;
    int show(const MessageBoxRequest& request) override;
};

// Registers the back end for the rest of the process (os::set_gui_message_box_backend).
void install_message_box();

// The window of this process that stands for a handle, so a box owned by that handle is modal to it.
// Windows register themselves when they open their message channel and unregister when they close.
// Handles of other processes have no window here, and their boxes have no owner.
void register_owner_window(WindowHandle handle, QWidget* window);
void unregister_owner_window(WindowHandle handle);

} // namespace os::qt
