// rillhost: reads the command line, then runs without a window (--headless), on Qt Core and
// Network alone, or becomes its window program (windowmain.cpp), which reads it again.
#include "commandline.h"
#include "filelimit.h"
#include "headlessserver.h"
#include "serveroptions.h"
#include "standarddescriptors.h"
#include "windowprogram.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    rill::openStandardDescriptors();
    rill::CommandLine commandLine(QStringLiteral("rillhost"), rill::serverSummary());
    rill::addServerOptions(commandLine);
    commandLine.read(argc, argv);
    const rill::ServerOptions options = rill::readServerOptions(commandLine);
    if (!options.headless)
        return rill::execWindowProgram(QStringLiteral("rillhost"), argv);

    // No display, no widgets, no lock: several copies may run at once.
    QCoreApplication app(argc, argv);
    rill::raiseOpenFileLimit();
    rill::HeadlessServer server(options);
    return server.run();
}
