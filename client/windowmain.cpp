// rillsend's window: started by rillsend (main.cpp) in its own place, with the same arguments.
#include "clientoptions.h"
#include "clientsession.h"
#include "closeonsignal.h"
#include "filelimit.h"
#include "form2.h"
#include "programstart.h"
#include "qtdialogs.h"
#include "singleinstance.h"
#include "standarddescriptors.h"
#include "windowprogram.h"

#include <cstdio>

namespace {

// The command line's presets, set as the user would set them. The payload file is read here,
// with the application's event loop running; a file that cannot be read is refused as bad usage
// (a line on standard error and false), before the window shows.
bool presetWindow(const rill::HeadlessRun &run, const QString &program, rill::Form2 &window)
{
    if (run.payloadSource == rill::HeadlessRun::PayloadSource::Text) {
        window.presetPayload(run.text);
    } else if (run.payloadSource == rill::HeadlessRun::PayloadSource::File) {
        const rill::FileRead read = window.session().importFile(run.fileName);
        if (!read.ok) {
            std::fprintf(stderr, "%s: --file: '%s' cannot be read: %s\n", qPrintable(program),
                         qPrintable(run.fileName), qPrintable(read.error));
            return false;
        }
    }
    if (run.everyMs > 0)
        window.presetInterval(QString::number(run.everyMs));
    if (run.randomize)
        window.presetRandomize(true);
    if (run.udp)
        window.presetUdp(true);
    if (run.stamp)
        window.presetStamped(true);
    if (!run.host.isEmpty())
        window.presetConnection(run.host, run.port);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    rill::takeProgramName(QStringLiteral("rillsend"));
    rill::openStandardDescriptors();
    rill::ClientOptions options;
    options.read(argc, argv);
    const auto app = rill::startApplication(argc, argv, options.commandLine());
    rill::raiseOpenFileLimit();
    const rill::SingleInstance instance(QStringLiteral("rillsend"));
    if (instance.anotherIsRunning()) {
        const QString notice = rill::SingleInstance::notAppliedNotice(QStringLiteral("rillsend"), argc, argv);
        if (!notice.isEmpty())
            std::fprintf(stderr, "%s\n", qPrintable(notice));
        return 0;
    }
    if (!instance.problem().isEmpty())
        std::fprintf(stderr, "rillsend: %s\n", qPrintable(instance.problem()));
    rill::QtDialogs dialogs;
    rill::Form2 window(dialogs);
    dialogs.setParent(&window);
    rill::closeOnTerminationSignals(&window);
    if (!presetWindow(options.windowPresets(), options.commandLine().program(), window))
        return 1;
    window.show();
    return QApplication::exec();
}
