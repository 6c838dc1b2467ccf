#include "programstart.h"

#include "commandline.h"

#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace rill {
namespace {

// The value of a window-system option in argv (-platform x, --platform x, -platform=x).
QByteArray optionValue(int argc, char **argv, const char *name)
{
    const QByteArray single = QByteArray("-") + name;
    const QByteArray dashes = QByteArray("--") + name;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if ((argument == single || argument == dashes) && i + 1 < argc)
            return QByteArray(argv[i + 1]);
        for (const QByteArray &prefix : {single + '=', dashes + '='}) {
            if (argument.startsWith(prefix))
                return argument.mid(prefix.size());
        }
    }
    return QByteArray();
}

} // namespace

bool displayAvailable(int argc, char **argv)
{
    QByteArray platform = optionValue(argc, argv, "platform");
    if (platform.isEmpty())
        platform = qgetenv("QT_QPA_PLATFORM");
    // Only the X11 platform, Qt's default here, is known to need a display that may be missing.
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return true;
    if (platform.isEmpty() && !qgetenv("WAYLAND_DISPLAY").isEmpty())
        return true;
    QByteArray display = optionValue(argc, argv, "display");
    if (display.isEmpty())
        display = qgetenv("DISPLAY");
    if (display.isEmpty())
        return false;
    // A display that is named but cannot be reached (no server there, a stale DISPLAY over SSH,
    // a server that refuses this user) aborts the toolkit: it is tried first, as the toolkit
    // would connect, and let go at once.
    xcb_connection_t *connection = xcb_connect(display.constData(), nullptr);
    const bool reached = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reached;
}

std::unique_ptr<QApplication> startApplication(int &argc, char **argv,
                                               const CommandLine &commandLine)
{
    const QString name = commandLine.program();
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(QStringLiteral(RILLSTONE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(RILLSTONE_ID_PREFIX) + name);
    if (!displayAvailable(argc, argv)) {
        std::fprintf(stderr, "%s: no display: set DISPLAY, or use --headless\n", qPrintable(name));
        std::exit(EXIT_FAILURE);
    }
    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setWindowIcon(QIcon::fromTheme(QGuiApplication::desktopFileName()));
    return app;
}

std::unique_ptr<QApplication> startApplication(int &argc, char **argv, const QString &name,
                                               const QString &summary)
{
    CommandLine commandLine(name, summary);
    commandLine.read(argc, argv);
    return startApplication(argc, argv, commandLine);
}

} // namespace rill
