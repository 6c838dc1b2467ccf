#include "closeonsignal.h"
#include "commandline.h"
#include "filelimit.h"
#include "frmmain1.h"
#include "headlessserver.h"
#include "programstart.h"
#include "qtdialogs.h"
#include "serveroptions.h"
#include "singleinstance.h"
#include "standarddescriptors.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

rill::ServerWindowPresets windowPresets(const rill::ServerOptions &options)
{
    rill::ServerWindowPresets presets;
    if (options.listenProtocol) {
        presets.listenProtocol = options.listenProtocol;
        presets.listenPort = options.listenPort;
    }
    if (options.connect) {
        presets.outboundHost = options.connect->host;
        presets.outboundPort = options.connect->port;
    }
    presets.localPort = options.localPort;
    return presets;
}

} // namespace

int main(int argc, char *argv[])
{
    rill::openStandardDescriptors();
    rill::CommandLine commandLine(
            QStringLiteral("rillhost"),
            QStringLiteral("TCP and UDP traffic server: listens on a port (UDP 1025 from start-up), shows\n"
                           "every arrival, and sends text and Hello lines to its clients. With\n"
                           "--headless it runs without a window and writes every arrival to standard\n"
                           "output; without it, the options preset the window."));
    rill::addServerOptions(commandLine);
    commandLine.read(argc, argv);
    const rill::ServerOptions options = rill::readServerOptions(commandLine);

    if (options.headless) {
        // No display, no widgets, no lock: several copies may run at once.
        QCoreApplication app(argc, argv);
        rill::raiseOpenFileLimit();
        rill::HeadlessServer server(options);
        return server.run();
    }

    const auto app = rill::startApplication(argc, argv, commandLine);
    rill::raiseOpenFileLimit();
    const rill::SingleInstance instance(QStringLiteral("rillhost"));
    if (instance.anotherIsRunning())
        return 0;
    if (!instance.problem().isEmpty())
        std::fprintf(stderr, "rillhost: %s\n", qPrintable(instance.problem()));
    rill::QtDialogs dialogs;
    rill::frmMain1 window(dialogs);
    dialogs.setParent(&window);
    rill::closeOnTerminationSignals(&window);
    window.applyPresets(windowPresets(options));
    window.show();
    return QApplication::exec();
}
