#include "serveroptions.h"

#include "commandline.h"

#include <QCommandLineOption>
#include <cmath>
#include <limits>

namespace rill {
namespace {

QCommandLineOption option(const char *name, const char *description, const char *value = nullptr)
{
    return value ? QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description),
                                      QString::fromLatin1(value))
                 : QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description));
}

const char *const HeadlessOnly[] = {"raw", "json", "send-to", "hello-every", "hello-burst",
                                    "interval", "duration"};

} // namespace

QString serverSummary()
{
    return QStringLiteral("TCP and UDP traffic server: listens on a port (UDP 1025 from start-up), shows\n"
                          "every arrival, and sends text and Hello lines to its clients. With\n"
                          "--headless it runs without a window and writes every arrival to standard\n"
                          "output; without it, the options preset the window.");
}

void addServerOptions(CommandLine &commandLine)
{
    commandLine.addOption(option("headless", "Run without a window, driven by the options below; "
                                             "arrivals are written to standard output."));
    commandLine.addOption(option("tcp", "Listen for TCP clients on PORT (with --headless, 0 "
                                        "chooses a free port and names it on standard error).",
                                 "PORT"));
    commandLine.addOption(option("udp", "Listen for UDP datagrams on PORT (0 as for --tcp).", "PORT"));
    commandLine.addOption(option("connect", "Open the outbound TCP connection to HOST:PORT "
                                            "([v6address]:PORT for IPv6).",
                                 "HOST:PORT"));
    commandLine.addOption(option("connect-udp", "Open the outbound UDP socket to HOST:PORT.",
                                 "HOST:PORT"));
    commandLine.addOption(option("local-port", "The outbound connection's local port.", "PORT"));
    commandLine.addOption(option("raw", "Write the bytes of each arrival alone, exactly as they "
                                        "came; connects, closes and resets go to standard error."));
    commandLine.addOption(option("json", "Write one JSON object per line, and the statistics as "
                                         "JSON too."));
    commandLine.addOption(option("send-to", "Where lines read from standard input (CR LF appended) "
                                            "and Hello lines go: client number N, all (every "
                                            "connected client; with --udp, the sender of the "
                                            "latest datagram) or outbound. Default: outbound with "
                                            "--connect, else all.",
                                 "N|all|outbound"));
    commandLine.addOption(option("hello-every", "Send a Hello line with the date and time every "
                                                "SECONDS.",
                                 "SECONDS"));
    commandLine.addOption(option("hello-burst", "Send N numbered Hello lines as fast as the target "
                                                "takes them.",
                                 "N"));
    commandLine.addOption(option("interval", "Write a statistics line to standard error every "
                                             "SECONDS (a summary is written at the end).",
                                 "SECONDS"));
    commandLine.addOption(option("duration", "End after SECONDS, as on SIGTERM.", "SECONDS"));
}

ServerOptions readServerOptions(const CommandLine &commandLine)
{
    ServerOptions options;
    options.headless = commandLine.isSet(QStringLiteral("headless"));
    auto given = [&](const char *name) { return commandLine.isSet(QString::fromLatin1(name)); };
    auto both = [&](const char *a, const char *b) {
        if (given(a) && given(b))
            commandLine.refuse(QStringLiteral("--%1 and --%2: give one of them")
                                       .arg(QLatin1String(a), QLatin1String(b)));
    };
    both("tcp", "udp");
    both("connect", "connect-udp");
    both("raw", "json");
    both("hello-every", "hello-burst");

    if (!options.headless) {
        for (const char *name : HeadlessOnly) {
            if (given(name))
                commandLine.refuse(QStringLiteral("--%1: only with --headless").arg(QLatin1String(name)));
        }
    }

    // A free port (0) can be named back on standard error only without a window.
    const qint64 lowestPort = options.headless ? 0 : 1;
    const QString portWhat = options.headless ? QStringLiteral("a port number (0: a free port)")
                                              : QStringLiteral("a port number");
    for (const char *name : {"tcp", "udp"}) {
        if (!given(name))
            continue;
        options.listenProtocol = qstrcmp(name, "tcp") == 0 ? ServerSession::Protocol::Tcp
                                                           : ServerSession::Protocol::Udp;
        options.listenPort = quint16(commandLine.integer(QString::fromLatin1(name), lowestPort, 65535, portWhat));
    }
    for (const char *name : {"connect", "connect-udp"}) {
        if (!given(name))
            continue;
        options.connect = commandLine.hostPort(QString::fromLatin1(name));
        options.connectProtocol = qstrcmp(name, "connect") == 0 ? ServerSession::Protocol::Tcp
                                                                : ServerSession::Protocol::Udp;
    }
    if (given("local-port")) {
        if (!options.connect)
            commandLine.refuse(QStringLiteral("--local-port: only with --connect or --connect-udp"));
        options.localPort = commandLine.port(QStringLiteral("local-port"));
    }
    if (!options.headless)
        return options;

    if (!options.listenProtocol && !options.connect)
        commandLine.refuse(QStringLiteral("--headless: nothing to do: give --tcp PORT, --udp PORT "
                                          "or --connect HOST:PORT"));
    if (given("raw"))
        options.format = OutputFormat::Raw;
    if (given("json"))
        options.format = OutputFormat::Json;

    options.sendTo.kind = options.connect ? SendTarget::Kind::Outbound : SendTarget::Kind::AllClients;
    if (given("send-to")) {
        const QString value = commandLine.value(QStringLiteral("send-to")).trimmed();
        if (value == QLatin1String("all")) {
            if (!options.listenProtocol)
                commandLine.refuseValue(QStringLiteral("send-to"), value, QStringLiteral("needs --tcp or --udp"));
            options.sendTo.kind = SendTarget::Kind::AllClients;
        } else if (value == QLatin1String("outbound")) {
            if (!options.connect)
                commandLine.refuseValue(QStringLiteral("send-to"), value,
                                        QStringLiteral("needs --connect or --connect-udp"));
            options.sendTo.kind = SendTarget::Kind::Outbound;
        } else {
            const qint64 client = commandLine.integer(QStringLiteral("send-to"), 1,
                                                      ServerSession::MaxConnections,
                                                      QStringLiteral("a client number, all or outbound"));
            if (options.listenProtocol != ServerSession::Protocol::Tcp)
                commandLine.refuseValue(QStringLiteral("send-to"), value,
                                        QStringLiteral("is a client number, which needs --tcp"));
            options.sendTo = {SendTarget::Kind::Client, int(client)};
        }
    }
    // Up to a week: the Hello timer's period is whole milliseconds in 32 bits (24.8 days).
    if (given("hello-every"))
        options.helloEverySeconds = commandLine.number(QStringLiteral("hello-every"), 0.001, 604800,
                                                       QStringLiteral("a number of seconds"));
    if (given("hello-burst"))
        options.helloBurst = double(commandLine.integer(QStringLiteral("hello-burst"), 1,
                                                        std::numeric_limits<qint64>::max(),
                                                        QStringLiteral("a number of lines")));
    if (given("interval"))
        options.intervalMs = int(std::lround(1000 * commandLine.number(QStringLiteral("interval"), 0.001,
                                                                       86400, QStringLiteral("a number of seconds"))));
    if (given("duration"))
        options.durationMs = std::llround(1000 * commandLine.number(QStringLiteral("duration"), 0.001,
                                                                   1e9, QStringLiteral("a number of seconds")));
    return options;
}

} // namespace rill
