// The pictures of the main window, drawn in code: the elevation shield of the two install buttons and the
// symbols of the two state rows. Each is drawn at its stored size and shown at 16 x 16.
#pragma once

#include <QPixmap>

namespace lustravene::images {

QPixmap Shield();      // 32 x 32
QPixmap OkSymbol();    // 48 x 48, a check mark in the colour of the installed row
QPixmap WarningSign(); // 48 x 48, an exclamation mark in a triangle in the colour of the other row

} // namespace lustravene::images
