#pragma once

#include <QApplication>
#include <memory>

namespace rill {

class CommandLine;

// Creates a window's application object, once the command line has been read (so --help,
// --version and bad usage were answered without a display), under the program's installed name
// ("rillsend"), which is also its X11 window class, with the desktop entry and theme icon of that
// name. Where there is no display to show a window on, or the one named cannot be reached, it
// says so in one line ("rillhost: no display: set DISPLAY, or use --headless") and exits 1,
// rather than letting the toolkit abort.
std::unique_ptr<QApplication> startApplication(int &argc, char **argv,
                                               const CommandLine &commandLine);

// The same for a program whose command line has only --help and --version.
std::unique_ptr<QApplication> startApplication(int &argc, char **argv, const QString &name,
                                               const QString &summary);

// Whether a window could be shown with these arguments and this environment: false when the
// window system would be X11 (the default, or -platform xcb) and no X display is named
// (DISPLAY, -display) and no Wayland display either, or the X display named cannot be reached
// (no server there, or one that refuses this user).
bool displayAvailable(int argc, char **argv);

} // namespace rill
