/*
 * Declares trace's command-line options and its optional HOST positional, then reads them back
 * into a TraceOptions once the command line has been parsed, so addTraceOptions must run before
 * parsing and readTraceOptions after. Reading checks the texts first (HOST, --lookup), then the
 * options that need --headless, then, for headless runs only, the family, the target and the
 * report's values. Every rejected combination or value is reported through CommandLine's refuse,
 * refuseValue, refuseNeeds, onlyWith and notWith helpers.
 */
#include "traceoptions.h"

#include "commandline.h"
#include "remotehost.h"
#include "traceengine.h"

#include <QCommandLineOption>

namespace rill {
namespace {

// The number of tries per hop for --report when --count is not given; --count's help text also
// shows it.
constexpr int DefaultReportTries = 10;

} // namespace

void addTraceOptions(CommandLine &commandLine)
{
    commandLine.addOption(QCommandLineOption(
            QStringLiteral("headless"),
            QStringLiteral("Run without a window: print the trace route to HOST (or the report, "
                           "or the lookup) on standard output, then end: 0 when the destination "
                           "answered (or the lookup found its answer), 1 bad usage, 2 when not "
                           "(or an output failed), 130 ended at once by a second signal.")));
    commandLine.addOption(QCommandLineOption(
            QStringLiteral("names"),
            QStringLiteral("Look up the host name of every hop (the window's \"Resolve Host IP "
                           "Addresses\").")));
    commandLine.addOption(QCommandLineOption(
            QStringLiteral("lookup"),
            QStringLiteral("Look up the address of a host name (its IPv4 address, or its IPv6 "
                           "address when it has none), or the name of an IPv4 or IPv6 address "
                           "(the window fills its lookup box and searches)."),
            QStringLiteral("NAME|ADDRESS")));
    commandLine.addOption(QCommandLineOption(
            QStringLiteral("4"),
            QStringLiteral("With --headless: trace to (or look up) the IPv4 address of HOST only.")));
    commandLine.addOption(QCommandLineOption(
            QStringLiteral("6"),
            QStringLiteral("With --headless: trace to (or look up) the IPv6 address of HOST only, with "
                           "ICMPv6 echo requests. Without -4 or -6, a host with both is traced over "
                           "IPv4.")));
    commandLine.addOption(QCommandLineOption(
            QStringLiteral("report"),
            QStringLiteral("With --headless: probe every hop --count times, all hops at once, and "
                           "print one row per hop: address, name, tries sent, loss %, last, "
                           "average, best and worst round trip and its standard deviation.")));
    // The default is filled into the help from the same constant readTraceOptions falls back to,
    // so the two cannot differ.
    commandLine.addOption(QCommandLineOption(
            QStringLiteral("count"),
            QStringLiteral("Tries per hop for --report (default %1).").arg(DefaultReportTries),
            QStringLiteral("N")));
    // Likewise, the help's default is the engine's own spacing, which is also used when --every is
    // absent.
    commandLine.addOption(QCommandLineOption(
            QStringLiteral("every"),
            QStringLiteral("Milliseconds between the tries of one hop for --report (default %1; "
                           "routers answer about one try a second after a short burst).")
                    .arg(TraceEngine::DefaultReportSpacingMs),
            QStringLiteral("MS")));
    commandLine.addOption(QCommandLineOption(
            QStringLiteral("interval"),
            QStringLiteral("With --headless: a statistics line on standard error every SECONDS "
                           "(requests sent and answers received, bytes each way), and a summary "
                           "at the end (0: none)."),
            QStringLiteral("SECONDS")));
    commandLine.addOption(QCommandLineOption(
            QStringLiteral("json"),
            QStringLiteral("With --headless: every line of both outputs (statistics, notices and "
                           "errors too) is one JSON object.")));
    // The third text is the syntax shown in the usage line; the brackets mark HOST as optional.
    commandLine.addPositional(QStringLiteral("HOST"),
                              QStringLiteral("Host name, or IPv4 or IPv6 address, to trace the route "
                                             "to (the window fills its target and starts the "
                                             "trace)."),
                              QStringLiteral("[HOST]"));
}

TraceOptions readTraceOptions(const CommandLine &commandLine)
{
    TraceOptions options;
    const QStringList positional = commandLine.positional();
    // Only one positional is accepted; the refusal quotes the second one, e.g. "trace a b" names
    // b.
    if (positional.size() > 1)
        commandLine.refuse(QStringLiteral("unexpected argument ") + quotedHostText(positional.at(1)));
    const bool hostGiven = !positional.isEmpty();
    // value(0) gives an empty text when no positional was given, so host stays empty without a
    // HOST.
    options.host = positional.value(0);
    // Texts that are no hosts are bad usage, in the words every program uses for them.
    QString why;
    // A HOST of only spaces gets its own refusal before the general readRemoteHost check below.
    if (hostGiven && options.host.trimmed().isEmpty())
        commandLine.refuse(QStringLiteral("HOST: ") + quotedHostText(options.host) + QStringLiteral(" names no host"));
    // When readRemoteHost rejects the text it leaves the reason in why, which follows the quoted
    // host.
    if (hostGiven && !readRemoteHost(options.host, PortWithHost::Refused, &why))
        commandLine.refuse(QStringLiteral("HOST: ") + quotedHostText(options.host) + u' ' + why);
    options.headless = commandLine.isSet(QStringLiteral("headless"));
    options.names = commandLine.isSet(QStringLiteral("names"));
    const bool lookupGiven = commandLine.isSet(QStringLiteral("lookup"));
    options.lookup = commandLine.value(QStringLiteral("lookup"));
    // isSet tells an empty --lookup value apart from an absent option, so only a given but blank
    // value is refused.
    if (lookupGiven && options.lookup.trimmed().isEmpty())
        commandLine.refuseValue(QStringLiteral("lookup"), options.lookup, QStringLiteral("names nothing to look up"));
    // The name of a link-local address needs no interface: nothing is sent to it.
    if (lookupGiven && !readRemoteHost(options.lookup, PortWithHost::Refused, &why, LinkZone::Optional))
        commandLine.refuseValue(QStringLiteral("lookup"), options.lookup, why);

    // The window traces a host with both families over IPv4, and asks for no family.
    for (const char *name : {"report", "count", "every", "interval", "json", "4", "6"})
        commandLine.onlyWith(QLatin1String(name), {QStringLiteral("headless")});
    // A windowed run keeps the defaults for everything below: family Any, reportTries 0, no
    // interval, no JSON.
    if (!options.headless)
        return options;
    commandLine.notWith(QStringLiteral("6"), QStringLiteral("4"));
    const bool v4 = commandLine.isSet(QStringLiteral("4"));
    const bool v6 = commandLine.isSet(QStringLiteral("6"));
    // For example, -4 gives IPv4, -6 gives IPv6 and neither gives Any; both together were refused
    // just above.
    options.family = v4 ? AddressFamily::IPv4 : v6 ? AddressFamily::IPv6 : AddressFamily::Any;
    // A headless run needs something to do: a HOST, or a --lookup text.
    if (!hostGiven && !lookupGiven)
        commandLine.refuseNeeds(QStringLiteral("headless"), QStringLiteral("a HOST to trace to, or --lookup NAME|ADDRESS"));
    // Together with the check above, a headless run has exactly one of HOST and --lookup.
    commandLine.notWith(QStringLiteral("lookup"), QStringLiteral("HOST"));
    const bool report = commandLine.isSet(QStringLiteral("report"));
    for (const char *name : {"count", "every"})
        commandLine.onlyWith(QLatin1String(name), {QStringLiteral("report")});
    // --report with only --lookup is refused, as a report probes the hops to a HOST.
    if (report && !hostGiven)
        commandLine.refuseNeeds(QStringLiteral("report"), QStringLiteral("a HOST to report on"));
    if (report) {
        // reportTries stays 0 without --report, which selects a trace route; --report alone gives
        // 10 tries.
        options.reportTries = commandLine.isSet(QStringLiteral("count")) ? commandLine.count(QStringLiteral("count"))
                                                                        : DefaultReportTries;
        options.spacingMs = commandLine.isSet(QStringLiteral("every"))
                ? commandLine.milliseconds(QStringLiteral("every"))
                : TraceEngine::DefaultReportSpacingMs;
    }
    // Without --interval, intervalMs stays 0: no statistics lines and no summary.
    if (commandLine.isSet(QStringLiteral("interval")))
        options.intervalMs = int(commandLine.seconds(QStringLiteral("interval")));
    options.json = commandLine.isSet(QStringLiteral("json"));
    return options;
}

} // namespace rill
