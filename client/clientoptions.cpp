#include "clientoptions.h"

#include "hostport.h"

#include <QCommandLineOption>

namespace rill {
namespace {

const QString Headless = QStringLiteral("headless");
const QString Connect = QStringLiteral("connect");
const QString Text = QStringLiteral("text");
const QString File = QStringLiteral("file");
const QString Every = QStringLiteral("every");
const QString Randomize = QStringLiteral("randomize");
const QString Count = QStringLiteral("count");
const QString Duration = QStringLiteral("duration");
const QString Raw = QStringLiteral("raw");
const QString Json = QStringLiteral("json");
const QString Interval = QStringLiteral("interval");
const QString Linger = QStringLiteral("linger");
const QString Idle = QStringLiteral("idle");
const QString HalfClose = QStringLiteral("half-close");

} // namespace

ClientOptions::ClientOptions()
    : m_line(QStringLiteral("rillsend"),
             QStringLiteral(
                     "TCP traffic client: connects to a server, sends a payload once or every few\n"
                     "milliseconds, and shows and counts what comes back.\n"
                     "Without options it opens its window and asks for the server's address; the\n"
                     "options preset the window, or with --headless run without one."))
{
    m_line.addOption({Headless, QStringLiteral("Run without a window: connect, send, print what comes "
                                               "back on standard output, and exit (0 done, 1 bad "
                                               "usage, 2 network or output failure, 130 ended at "
                                               "once by a second signal).")});
    m_line.addOption({Connect, QStringLiteral("The server to connect to (192.0.2.1:8088, "
                                              "name:8088, [2001:db8::1]:8088). The window connects "
                                              "at start-up instead of asking."),
                      QStringLiteral("HOST:PORT")});
    m_line.addOption({Text, QStringLiteral("The payload: this text, byte for byte as given (no line "
                                           "break added)."),
                      QStringLiteral("TEXT")});
    m_line.addOption({File, QStringLiteral("The payload: the bytes of this file ('-': standard "
                                           "input), read as they are sent, after the connection "
                                           "is made. Without --text or --file, --headless reads "
                                           "standard input."),
                      QStringLiteral("PATH")});
    m_line.addOption({Every, QStringLiteral("Send the payload every MS milliseconds (the window: "
                                            "the interval box). Without it, --headless sends once."),
                      QStringLiteral("MS")});
    m_line.addOption({Randomize, QStringLiteral("Put a random token in front of the payload at "
                                                "every send, so it grows (the window: Randomize "
                                                "Data).")});
    m_line.addOption({Count, QStringLiteral("--headless: stop after N sends of --every."),
                      QStringLiteral("N")});
    m_line.addOption({Duration, QStringLiteral("--headless: send for SECONDS with --every: one send "
                                               "every MS, the first one MS in (0: no limit)."),
                      QStringLiteral("SECONDS")});
    m_line.addOption({Raw, QStringLiteral("--headless: write the bytes that come back exactly, "
                                          "nothing else.")});
    m_line.addOption({Json, QStringLiteral("--headless: write one JSON object per line, on both "
                                           "outputs.")});
    m_line.addOption({Interval, QStringLiteral("--headless: a statistics line on standard error "
                                               "every SECONDS (0: none; a summary comes at the end "
                                               "always)."),
                      QStringLiteral("SECONDS")});
    m_line.addOption({Linger, QStringLiteral("--headless: after the last send, wait at most "
                                             "SECONDS (default 5) for the server to acknowledge "
                                             "everything and for its answer; what is not "
                                             "acknowledged then ends with 2."),
                      QStringLiteral("SECONDS")});
    m_line.addOption({Idle, QStringLiteral("--headless: after the last send, read what the server "
                                           "sends back until it closes the connection or nothing "
                                           "has come for SECONDS (default 0.5; 0: stop once "
                                           "everything is acknowledged), within --linger."),
                      QStringLiteral("SECONDS")});
    m_line.addOption({HalfClose, QStringLiteral("--headless: once the last send has gone out, shut "
                                                "down the sending side of the connection (as nc "
                                                "-N), so the server sees the end of the input, and "
                                                "read its answer until it closes.")});
}

void ClientOptions::read(int argc, char **argv)
{
    m_line.read(argc, argv);
    for (const QString &option : {Count, Duration, Raw, Json, Interval, Linger, Idle, HalfClose})
        m_line.onlyWith(option, {Headless});
    m_line.notWith(File, Text);
    m_line.notWith(Json, Raw);
    m_line.onlyWith(Count, {Every});
    m_line.onlyWith(Duration, {Every});
    const bool headless = this->headless();
    if (headless && !m_line.isSet(Connect))
        m_line.refuseNeeds(Headless, QStringLiteral("--connect HOST:PORT"));

    if (m_line.isSet(Connect)) {
        const HostPort target = m_line.hostPort(Connect);
        m_run.host = target.host;
        m_run.port = target.port;
    }
    if (m_line.isSet(Text)) {
        m_run.payloadSource = HeadlessRun::PayloadSource::Text;
        m_run.text = m_line.bytes(Text); // as given: arguments are bytes
    } else if (m_line.isSet(File) && m_line.value(File) != QLatin1String("-")) {
        if (m_line.value(File).isEmpty())
            m_line.refuseValue(File, QString(), QStringLiteral("is not a file name"));
        m_run.payloadSource = HeadlessRun::PayloadSource::File;
        m_run.fileName = m_line.value(File);
        m_run.filePath = m_line.bytes(File);
    } else {
        if (m_line.isSet(File) && !headless)
            m_line.refuseValue(File, QStringLiteral("-"), QStringLiteral("(standard input) only with --headless"));
        m_run.payloadSource = HeadlessRun::PayloadSource::StandardInput;
    }
    if (m_line.isSet(Every))
        m_run.everyMs = m_line.milliseconds(Every);
    m_run.randomize = m_line.isSet(Randomize);
    if (m_line.isSet(Count))
        m_run.count = m_line.count(Count);
    if (m_line.isSet(Duration))
        m_run.durationMs = m_line.seconds(Duration);
    m_run.format = m_line.isSet(Raw) ? OutputFormat::Raw
            : m_line.isSet(Json)     ? OutputFormat::Json
                                     : OutputFormat::Text;
    if (m_line.isSet(Interval))
        m_run.intervalMs = m_line.seconds(Interval);
    if (m_line.isSet(Linger))
        m_run.lingerMs = m_line.seconds(Linger);
    if (m_line.isSet(Idle))
        m_run.idleMs = m_line.seconds(Idle);
    m_run.halfClose = m_line.isSet(HalfClose);
}

} // namespace rill
