// rillsend: reads the command line, then runs without a window (--headless), on Qt Core and
// Network alone, or becomes its window program (windowmain.cpp), which reads it again.
#include "clientoptions.h"
#include "filelimit.h"
#include "headlessclient.h"
#include "headlesspacedclient.h"
#include "standarddescriptors.h"
#include "windowprogram.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    rill::openStandardDescriptors();
    // Options first, so that --help and bad usage are answered without a display.
    rill::ClientOptions options;
    options.read(argc, argv);
    if (!options.headless())
        return rill::execWindowProgram(QStringLiteral("rillsend"), argv);

    // No window, no display, no single-copy lock: several runs may go at once.
    QCoreApplication app(argc, argv);
    if (options.headlessRun().paced) {
        rill::raiseOpenFileLimit(); // --connections: as many as the system lets this process hold
        rill::HeadlessPacedClient client(options.headlessRun(), options.commandLine().program());
        return client.exec();
    }
    rill::HeadlessClient client(options.headlessRun(), options.commandLine().program());
    return client.exec();
}
