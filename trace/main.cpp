#include "closeonsignal.h"
#include "commandline.h"
#include "exitstatus.h"
#include "headlessshell.h"
#include "headlesstrace.h"
#include "icmpechosocket.h"
#include "ipdnslookupform.h"
#include "nameresolver.h"
#include "netrawcapability.h"
#include "programstart.h"
#include "qtdialogs.h"
#include "standarddescriptors.h"
#include "traceoptions.h"

#include <QCoreApplication>
#include <cstdio>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int runHeadless(int argc, char *argv[], const rill::TraceOptions &options,
                rill::TraceSession::EchoServiceFactory echoFactory)
{
    QCoreApplication app(argc, argv);
    rill::HeadlessShell shell(QStringLiteral("trace"), options.json ? rill::OutputFormat::Json
                                                                    : rill::OutputFormat::Text);
    rill::SystemResolver resolver;
    rill::HeadlessTraceSettings settings;
    settings.target = options.host;
    settings.lookup = options.lookup;
    settings.family = options.family;
    settings.names = options.names;
    settings.reportTries = options.reportTries;
    settings.spacingMs = options.spacingMs;
    settings.intervalMs = options.intervalMs;
    settings.json = options.json;
    rill::HeadlessTrace trace(settings, resolver, std::move(echoFactory), shell);
    std::optional<int> status;
    // The run's end, the first signal, a standard output that fails, and the status: the shell's.
    QObject::connect(&shell, &rill::HeadlessShell::outputFailed, &trace, &rill::HeadlessTrace::outputFailed);
    QObject::connect(&shell, &rill::HeadlessShell::interruptRequested, &trace, &rill::HeadlessTrace::interrupt);
    QObject::connect(&trace, &rill::HeadlessTrace::done, &shell, &rill::HeadlessShell::end, Qt::QueuedConnection);
    QObject::connect(&shell, &rill::HeadlessShell::finished, &app, [&status](int exitCode) {
        status = exitCode;
        QCoreApplication::exit(exitCode);
    });
    shell.watchSignals();
    trace.start();
    if (!status)
        QCoreApplication::exec();
    return status.value_or(rill::Failure);
}

} // namespace

int main(int argc, char *argv[])
{
    rill::openStandardDescriptors();
    // Where this process may not open an ICMP datagram socket of a family, a raw one is opened
    // now with the raw-socket capability, if the program was given it, and kept for every trace
    // of that family. Either way the capability is dropped for good before anything else runs; a
    // program that cannot drop it does not run at all.
    rill::RawIcmpSockets reservedRawSockets;
    if (!rill::IcmpEchoSocket::datagramSocketAllowed(AF_INET))
        reservedRawSockets.ipv4 = rill::openRawIcmpSocketWithCapability(AF_INET);
    if (!rill::IcmpEchoSocket::datagramSocketAllowed(AF_INET6))
        reservedRawSockets.ipv6 = rill::openRawIcmpSocketWithCapability(AF_INET6);
    QString failure;
    if (!rill::dropNetRawCapability(&failure)) {
        std::fprintf(stderr, "trace: cannot drop the raw-socket capability (CAP_NET_RAW): %s\n",
                     qPrintable(failure));
        return rill::Failure;
    }
    auto echoFactory = [reservedRawSockets] {
        return std::make_unique<rill::IcmpEchoSocket>(reservedRawSockets);
    };

    rill::CommandLine commandLine(
            QStringLiteral("trace"),
            QStringLiteral("Forward and reverse name lookups, and a trace route with ICMP echo requests."));
    rill::addTraceOptions(commandLine);
    commandLine.read(argc, argv);
    const rill::TraceOptions options = rill::readTraceOptions(commandLine);
    if (options.headless)
        return runHeadless(argc, argv, options, std::move(echoFactory));

    const auto app = rill::startApplication(argc, argv, commandLine);
    rill::QtDialogs dialogs;
    rill::SystemResolver resolver;
    rill::IPDnsLookUpForm window(dialogs, resolver, std::move(echoFactory));
    dialogs.setParent(&window);
    rill::closeOnTerminationSignals(&window);
    window.show();
    // The command line presets the window as the user would: tick, type, press.
    if (options.names)
        window.presetHopNames();
    if (!options.lookup.isEmpty())
        window.presetLookup(options.lookup);
    if (!options.host.isEmpty())
        window.presetTrace(options.host);
    return QApplication::exec();
}
