// rillhost's window: started by rillhost (main.cpp) in its own place, with the same arguments.
#include "closeonsignal.h"
#include "commandline.h"
#include "filelimit.h"
#include "frmmain1.h"
#include "programstart.h"
#include "qtdialogs.h"
#include "serveroptions.h"
#include "singleinstance.h"
#include "standarddescriptors.h"
#include "windowprogram.h"

#include <cstdio>

namespace {

// Copies the listener's protocol and port only when a protocol was given, so without one
// listenPort stays 0; host and port likewise only with a connect option, while localPort and echo
// pass over unchanged.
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
    presets.echo = options.echo;
    return presets;
}

} // namespace

// The options are read before the application object is made, and the open-file limit is raised
// before the window makes any socket.
int main(int argc, char *argv[])
{
    rill::takeProgramName(QStringLiteral("rillhost"));
    rill::openStandardDescriptors();
    rill::CommandLine commandLine(QStringLiteral("rillhost"), rill::serverSummary());
    rill::addServerOptions(commandLine);
    commandLine.read(argc, argv);
    const rill::ServerOptions options = rill::readServerOptions(commandLine);

    const auto app = rill::startApplication(argc, argv, commandLine);
    rill::raiseOpenFileLimit();
    const rill::SingleInstance instance(QStringLiteral("rillhost"));
    // A second copy opens no window: it prints the notice when it is not empty and exits with 0.
    if (instance.anotherIsRunning()) {
        const QString notice = rill::SingleInstance::notAppliedNotice(QStringLiteral("rillhost"), argc, argv);
        if (!notice.isEmpty())
            std::fprintf(stderr, "%s\n", qPrintable(notice));
        return 0;
    }
    // A problem with the instance check is only reported; the window still opens.
    if (!instance.problem().isEmpty())
        std::fprintf(stderr, "rillhost: %s\n", qPrintable(instance.problem()));
    rill::QtDialogs dialogs;
    rill::frmMain1 window(dialogs);
    dialogs.setParent(&window);
    rill::closeOnTerminationSignals(&window);
    // Presets go in before show, so a preset listener starts once the event loop runs.
    window.applyPresets(windowPresets(options));
    window.show();
    return QApplication::exec();
}
