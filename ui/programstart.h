#pragma once

#include <QApplication>
#include <memory>

namespace rill {

// Creates a program's application object under its installed name ("rillsend"), which is also
// its X11 window class, with the desktop entry and theme icon of that name.
// --help and --version print and end the process with 0 before anything needs a display;
// an option that neither Qt nor the program knows, or any other argument, ends it with 1.
std::unique_ptr<QApplication> startApplication(int &argc, char **argv, const QString &name,
                                               const QString &summary);

} // namespace rill
