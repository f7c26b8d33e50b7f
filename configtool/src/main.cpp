// LustraveneConfig: the configuration tool's executable.
#include "lustravene/entry.h"
#include "lustravene/main_form.h"
#include "os/command_line.h"
#include "os/process.h"
#include "os/qt_application.h"
#include "os/qt_message_box.h"

#include <QApplication>

#include <memory>

int main(int argc, char** argv) {
    // The tool's command line is the one it was started with, whether or not /proc can be read.
    os::keep_process_arguments(argc, argv);
    // A file the file-size limit cuts short is a failed write, reported as such, not the end of the tool.
    os::ignore_file_size_limit_signal();
    // Windows and boxes use Qt when a display can be reached; without one (an elevated instance started
    // from a console, a test, a display that is named but not served) boxes go to standard error and window
    // mode decides for itself.
    const std::unique_ptr<QApplication> app = os::qt::open_display();
    if (app)
        os::qt::install_message_box();
    return lustravene::RunTool(lustravene::RunWindowMode);
}
