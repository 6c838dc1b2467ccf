#pragma once

#include <QMetaObject>

namespace rill {

// Screen readers know a window by its role. Qt gives a top-level window made straight from
// QWidget (where a QMainWindow or a QDialog has roles of their own) the role of a client area,
// which AT-SPI calls a "filler", so its title is not read as a window's. Once a window class is
// installed here, its windows are windows to them (QAccessible::Window, an AT-SPI "frame"),
// named by their title. Only that class is answered for: a popup or any other top-level widget
// keeps the role Qt gives it. Install before the first window of the class is made; installing a
// class again does nothing.
void installWindowAccessibility(const QMetaObject &windowClass);

} // namespace rill
