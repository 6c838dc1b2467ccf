#include "clientoptions.h"
#include "closeonsignal.h"
#include "filelimit.h"
#include "form2.h"
#include "headlessclient.h"
#include "programstart.h"
#include "qtdialogs.h"
#include "singleinstance.h"
#include "standarddescriptors.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    rill::openStandardDescriptors();
    // Options first, so that --help and bad usage are answered without a display.
    rill::ClientOptions options;
    options.read(argc, argv);

    if (options.headless()) {
        // No window, no display, no single-copy lock: several runs may go at once.
        QCoreApplication app(argc, argv);
        rill::HeadlessClient client(options.headlessRun(), options.commandLine().program());
        return client.exec();
    }

    const auto app = rill::startApplication(argc, argv, options.commandLine());
    rill::raiseOpenFileLimit();
    const rill::SingleInstance instance(QStringLiteral("rillsend"));
    if (instance.anotherIsRunning())
        return 0;
    if (!instance.problem().isEmpty())
        std::fprintf(stderr, "rillsend: %s\n", qPrintable(instance.problem()));
    rill::QtDialogs dialogs;
    rill::Form2 window(dialogs);
    dialogs.setParent(&window);
    rill::closeOnTerminationSignals(&window);
    if (!options.presetWindow(window))
        return 1;
    window.show();
    return QApplication::exec();
}
