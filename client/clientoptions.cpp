#include "clientoptions.h"

#include "hostport.h"

#include <QCommandLineOption>
#include <cmath>
#include <cstdio>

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

// The longest interval, run time and wait the options take: a day, about eleven days, an hour;
// and the most sends (a million a second for eleven days).
constexpr qint64 LongestEveryMs = 86400000;
constexpr qint64 MostSends = 1000000000000;
constexpr double LongestDurationSeconds = 1000000;
constexpr double LongestLingerSeconds = 3600;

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
                                               "usage, 2 network failure).")});
    m_line.addOption({Connect, QStringLiteral("The server to connect to (192.0.2.1:8088, "
                                              "name:8088, [2001:db8::1]:8088). The window connects "
                                              "at start-up instead of asking."),
                      QStringLiteral("HOST:PORT")});
    m_line.addOption({Text, QStringLiteral("The payload: this text, as it is (no line break "
                                           "added)."),
                      QStringLiteral("TEXT")});
    m_line.addOption({File, QStringLiteral("The payload: the bytes of this file ('-': standard "
                                           "input). Without --text or --file, --headless reads "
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
    m_line.addOption({Duration, QStringLiteral("--headless: stop sending after SECONDS of --every."),
                      QStringLiteral("SECONDS")});
    m_line.addOption({Raw, QStringLiteral("--headless: write the bytes that come back exactly, "
                                          "nothing else.")});
    m_line.addOption({Json, QStringLiteral("--headless: write one JSON object per line, "
                                           "statistics too.")});
    m_line.addOption({Interval, QStringLiteral("--headless: a statistics line on standard error "
                                               "every SECONDS (a summary comes at the end "
                                               "always)."),
                      QStringLiteral("SECONDS")});
    m_line.addOption({Linger, QStringLiteral("--headless: after the last send, wait at most "
                                             "SECONDS (default 5) for the server to acknowledge "
                                             "everything; what is not acknowledged then ends "
                                             "with 2."),
                      QStringLiteral("SECONDS")});
}

void ClientOptions::read(int argc, char **argv)
{
    m_line.read(argc, argv);
    const bool headless = this->headless();
    if (!headless) {
        for (const QString &option : {Count, Duration, Raw, Json, Interval, Linger}) {
            if (m_line.isSet(option)) {
                const QString value = m_line.value(option);
                m_line.refuse(value.isEmpty()
                                      ? QStringLiteral("--%1: only with --headless").arg(option)
                                      : QStringLiteral("--%1: '%2' only with --headless").arg(option, value));
            }
        }
    }
    if (m_line.isSet(Text) && m_line.isSet(File))
        m_line.refuseValue(File, m_line.value(File), QStringLiteral("cannot go with --text"));
    if (m_line.isSet(Raw) && m_line.isSet(Json))
        m_line.refuse(QStringLiteral("--json: cannot go with --raw"));
    for (const QString &option : {Count, Duration}) {
        if (m_line.isSet(option) && !m_line.isSet(Every))
            m_line.refuseValue(option, m_line.value(option),
                               QStringLiteral("needs --every (without it the payload is sent once)"));
    }
    if (headless && !m_line.isSet(Connect))
        m_line.refuse(QStringLiteral("--headless needs --connect HOST:PORT"));

    if (m_line.isSet(Connect)) {
        const HostPort target = m_line.hostPort(Connect);
        m_run.host = target.host;
        m_run.port = target.port;
    }
    if (m_line.isSet(Text)) {
        m_run.payloadSource = HeadlessRun::PayloadSource::Text;
        m_run.text = m_line.value(Text).toLocal8Bit();
    } else if (m_line.isSet(File) && m_line.value(File) != QLatin1String("-")) {
        if (m_line.value(File).isEmpty())
            m_line.refuseValue(File, QString(), QStringLiteral("is not a file name"));
        m_run.payloadSource = HeadlessRun::PayloadSource::File;
        m_run.fileName = m_line.value(File);
    } else {
        if (m_line.isSet(File) && !headless)
            m_line.refuseValue(File, QStringLiteral("-"), QStringLiteral("(standard input) only with --headless"));
        m_run.payloadSource = HeadlessRun::PayloadSource::StandardInput;
    }
    if (m_line.isSet(Every))
        m_run.everyMs = int(m_line.integer(Every, 1, LongestEveryMs, QStringLiteral("a number of milliseconds")));
    m_run.randomize = m_line.isSet(Randomize);
    if (m_line.isSet(Count))
        m_run.count = m_line.integer(Count, 1, MostSends, QStringLiteral("a number of sends"));
    if (m_line.isSet(Duration)) {
        const double seconds = m_line.number(Duration, 0.001, LongestDurationSeconds,
                                             QStringLiteral("a number of seconds"));
        m_run.durationMs = qMax<qint64>(1, std::llround(seconds * 1000));
    }
    m_run.format = m_line.isSet(Raw) ? OutputFormat::Raw
            : m_line.isSet(Json)     ? OutputFormat::Json
                                     : OutputFormat::Text;
    if (m_line.isSet(Interval)) {
        const double seconds = m_line.number(Interval, 0.01, LongestDurationSeconds,
                                             QStringLiteral("a number of seconds"));
        m_run.intervalMs = int(qMax<qint64>(1, std::llround(seconds * 1000)));
    }
    if (m_line.isSet(Linger)) {
        const double seconds = m_line.number(Linger, 0, LongestLingerSeconds,
                                             QStringLiteral("a number of seconds"));
        m_run.lingerMs = int(std::llround(seconds * 1000));
    }
}

} // namespace rill
