// LustraveneConfig: the configuration tool's executable.
#include "lustravene/entry.h"
#include "lustravene/main_form.h"
#include "os/qt_message_box.h"

#include <QApplication>

#include <memory>

int main(int argc, char** argv) {
    // Windows and boxes use Qt when a display can be reached; without one (an elevated instance started
    // from a console, a test) boxes go to standard error and window mode decides for itself.
    std::unique_ptr<QApplication> app;
    if (os::qt::display_available()) {
        app = std::make_unique<QApplication>(argc, argv);
        os::qt::install_message_box();
    }
    return lustravene::RunTool(lustravene::RunWindowMode);
}
