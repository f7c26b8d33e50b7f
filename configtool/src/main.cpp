// LustraveneConfig: the configuration tool's executable.
#include "lustravene/entry.h"
#include "os/qt_message_box.h"

#include <QApplication>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    // Boxes use Qt when a display can be reached; without one (an elevated instance started from a
    // console, a test) they go to standard error.
    std::unique_ptr<QApplication> app;
    if (os::qt::display_available()) {
        app = std::make_unique<QApplication>(argc, argv);
        os::qt::install_message_box();
    }
    return lustravene::RunTool([] {
        // The settings window is built on this core separately; until it is, window mode only says so.
        std::fputs("LustraveneConfig: the settings window is not part of this build\n", stderr);
    });
}
