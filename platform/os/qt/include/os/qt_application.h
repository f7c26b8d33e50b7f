// The Qt application object of a program whose windows are optional. Qt ends the process when no platform
// it tries can start, so a display that is named but not served (a stale DISPLAY, a WAYLAND_DISPLAY naming
// no compositor) would end such a program before it did anything; here it only means "no display".
#pragma once

#include <QApplication>

#include <memory>

namespace os::qt {

// Whether a display is named: QT_QPA_PLATFORM, WAYLAND_DISPLAY or DISPLAY is set.
bool display_available();

// The application on a display that can be reached: on the platforms QT_QPA_PLATFORM names when it is set,
// else on Wayland for WAYLAND_DISPLAY, then on X for DISPLAY. Null when no display is named or none of those
// platforms starts; what Qt said about the failed start is dropped then, so the program reports as it does
// without a display. The process's arguments are not handed to Qt (none of them picks a platform or a
// display), and QT_QPA_PLATFORM is as before when it returns.
std::unique_ptr<QApplication> open_display();

// An application on Qt's off-screen platform, whatever the display: windows that nobody sees.
std::unique_ptr<QApplication> open_offscreen();

} // namespace os::qt
