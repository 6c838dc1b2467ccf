/*
 * Registers the server's command-line options and turns a parsed command line into a ServerOptions
 * value. addServerOptions adds each option with its help text. readServerOptions, called after
 * parsing, first applies the rules that span options: pairs that exclude each other, options that
 * need --headless, and --local-port needing a connect. It then fills the listening, outbound and
 * echo fields that both modes use. Only for --headless does it go on to the output format, send
 * target, Hello lines, statistics and duration, and it refuses a headless run that neither listens
 * nor connects.
 */
#include "serveroptions.h"

#include "commandline.h"

#include <QCommandLineOption>

namespace rill {
namespace {

// The value name picks the QCommandLineOption constructor: with one (for example "PORT" for tcp)
// the option takes an argument, and without one it is a plain flag such as headless.
QCommandLineOption option(const char *name, const char *description, const char *value = nullptr)
{
    return value ? QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description),
                                      QString::fromLatin1(value))
                 : QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(description));
}

// These seven are tied to --headless by the onlyWith loop in readServerOptions, so a windowed run
// that gives any of them is refused.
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
                                             "arrivals are written to standard output (exit 0 done, "
                                             "1 bad usage, 2 network or output failure, 130 ended "
                                             "at once by a second signal)."));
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
    commandLine.addOption(option("echo", "Send every arrival back to its sender as it came: a "
                                         "client's bytes to that client, a datagram to its "
                                         "sender's address and port (the window: the lists' "
                                         "Echo arrivals entry)."));
    commandLine.addOption(option("raw", "Write the bytes of each arrival alone, exactly as they "
                                        "came; connects, closes and resets go to standard error."));
    commandLine.addOption(option("json", "Write one JSON object per line, on both outputs (the "
                                         "statistics, notices and errors too)."));
    commandLine.addOption(option("send-to", "Where lines read from standard input (CR LF appended) "
                                            "and Hello lines go: client number N, all (every "
                                            "connected client; with --udp, the sender of the "
                                            "latest datagram) or outbound. Default: outbound with "
                                            "--connect, else all.",
                                 "N|all|outbound"));
    commandLine.addOption(option("hello-every", "Send a Hello line with the date and time every "
                                                "SECONDS (0: none).",
                                 "SECONDS"));
    commandLine.addOption(option("hello-burst", "Send N numbered Hello lines as fast as the target "
                                                "takes them (to every client still there when one "
                                                "leaves).",
                                 "N"));
    commandLine.addOption(option("interval", "Write a statistics line to standard error every "
                                             "SECONDS (0: none; a summary is written at the end).",
                                 "SECONDS"));
    commandLine.addOption(option("duration", "End after SECONDS, as on SIGTERM (0: no limit).",
                                 "SECONDS"));
}

ServerOptions readServerOptions(const CommandLine &commandLine)
{
    ServerOptions options;
    options.headless = commandLine.isSet(QStringLiteral("headless"));
    auto given = [&](const char *name) { return commandLine.isSet(QString::fromLatin1(name)); };
    // Each pair may not be given together, and bad usage ends the program, so the tcp/udp and
    // connect/connect-udp loops below each see at most one given name and never overwrite each
    // other's fields.
    commandLine.notWith(QStringLiteral("udp"), QStringLiteral("tcp"));
    commandLine.notWith(QStringLiteral("connect-udp"), QStringLiteral("connect"));
    commandLine.notWith(QStringLiteral("json"), QStringLiteral("raw"));
    commandLine.notWith(QStringLiteral("hello-burst"), QStringLiteral("hello-every"));
    for (const char *name : HeadlessOnly)
        commandLine.onlyWith(QString::fromLatin1(name), {QStringLiteral("headless")});
    // --local-port is accepted with either outbound form, TCP or UDP.
    commandLine.onlyWith(QStringLiteral("local-port"), {QStringLiteral("connect"), QStringLiteral("connect-udp")});

    // A free port (0) can be named back on standard error only without a window.
    const auto zero = options.headless ? CommandLine::PortZero::FreePort : CommandLine::PortZero::Refused;
    // The protocol follows from which name was given: with --headless --udp 0, listenProtocol
    // becomes Udp and the port is read with FreePort.
    for (const char *name : {"tcp", "udp"}) {
        if (!given(name))
            continue;
        options.listenProtocol = qstrcmp(name, "tcp") == 0 ? ServerSession::Protocol::Tcp
                                                           : ServerSession::Protocol::Udp;
        options.listenPort = commandLine.port(QString::fromLatin1(name), zero);
    }
    for (const char *name : {"connect", "connect-udp"}) {
        if (!given(name))
            continue;
        options.connect = commandLine.hostPort(QString::fromLatin1(name));
        options.connectProtocol = qstrcmp(name, "connect") == 0 ? ServerSession::Protocol::Tcp
                                                                : ServerSession::Protocol::Udp;
    }
    // Without --local-port, localPort stays empty.
    if (given("local-port"))
        options.localPort = commandLine.port(QStringLiteral("local-port"));
    options.echo = given("echo");
    // A windowed run stops here, so format, sendTo and the Hello, interval and duration fields
    // keep their defaults (Text, AllClients, zeros).
    if (!options.headless)
        return options;

    // A headless run needs something to do: with neither a listening port nor an outbound target
    // it is refused.
    if (!options.listenProtocol && !options.connect)
        commandLine.refuseNeeds(QStringLiteral("headless"),
                                QStringLiteral("--tcp PORT, --udp PORT, --connect HOST:PORT or --connect-udp HOST:PORT"));
    // raw and json exclude each other, so at most one of these two assignments happens; with
    // neither, the format stays Text.
    if (given("raw"))
        options.format = OutputFormat::Raw;
    if (given("json"))
        options.format = OutputFormat::Json;

    // The default target depends on the outbound side: with --tcp 5000 --connect host:80 and no
    // --send-to, lines go to the outbound connection.
    options.sendTo.kind = options.connect ? SendTarget::Kind::Outbound : SendTarget::Kind::AllClients;
    if (given("send-to")) {
        const QString name = QStringLiteral("send-to");
        // The value is trimmed for matching, but the refusal below quotes the value as it was
        // given.
        const QString value = commandLine.value(name).trimmed();
        if (value == QLatin1String("all")) {
            if (!options.listenProtocol)
                commandLine.refuseNeeds(name, QStringLiteral("--tcp or --udp"), value);
            options.sendTo.kind = SendTarget::Kind::AllClients;
        } else if (value == QLatin1String("outbound")) {
            if (!options.connect)
                commandLine.refuseNeeds(name, QStringLiteral("--connect or --connect-udp"), value);
            options.sendTo.kind = SendTarget::Kind::Outbound;
        } else {
            // The parse is 64-bit, so a large number is compared against the limit before the cast
            // to int. For example, "0", "abc" and anything above MaxConnections are refused.
            bool ok = false;
            const qint64 client = value.toLongLong(&ok);
            if (!ok || client < 1 || client > ServerSession::MaxConnections)
                commandLine.refuseValue(name, commandLine.value(name),
                                        QStringLiteral("is not a client number (1 to %1), all or outbound")
                                                .arg(ServerSession::MaxConnections));
            // This also refuses a client number when nothing listens at all, since only TCP
            // listening has numbered clients: "3" with --udp is refused, while with --tcp it gives
            // Client 3.
            if (options.listenProtocol != ServerSession::Protocol::Tcp)
                commandLine.refuseNeeds(name, QStringLiteral("--tcp (a client number)"), value);
            options.sendTo = {SendTarget::Kind::Client, int(client)};
        }
    }
    // Each of these four fields stays 0 unless its option is given, and 0 means none or no limit.
    if (given("hello-every"))
        options.helloEveryMs = commandLine.seconds(QStringLiteral("hello-every"));
    if (given("hello-burst"))
        options.helloBurst = commandLine.count(QStringLiteral("hello-burst"));
    if (given("interval"))
        options.intervalMs = commandLine.seconds(QStringLiteral("interval"));
    if (given("duration"))
        options.durationMs = commandLine.seconds(QStringLiteral("duration"));
    return options;
}

} // namespace rill
