/*
 * Registers rillsend's options and help text on a CommandLine, then turns a parsed command line
 * into a HeadlessRun. The constructor only describes the options. read() first parses argv, then
 * applies the rules that tie options to one another, and only then copies the values into m_run,
 * so headlessRun() and windowPresets() carry parsed values only after read() has run. Each
 * option's name is kept once, as a constant, and shared by its registration, its rules and its
 * lookups, so these cannot drift apart.
 */
#include "clientoptions.h"

#include "hostport.h"

#include <QCommandLineOption>

namespace rill {
namespace {

// Each name serves both as the option's long name on the command line and as the key for isSet,
// value and the rule calls, so renaming one changes both.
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
const QString Udp = QStringLiteral("udp");
const QString Stamp = QStringLiteral("stamp");
const QString Rate = QStringLiteral("rate");
const QString BitRate = QStringLiteral("bitrate");
const QString Connections = QStringLiteral("connections");
const QString Ramp = QStringLiteral("ramp");

} // namespace

// The program name and description passed here become the head of the --help text; the options are
// added to the same CommandLine below.
ClientOptions::ClientOptions()
    : m_line(QStringLiteral("rillsend"),
             QStringLiteral(
                     "TCP traffic client: connects to a server, sends a payload once or every few\n"
                     "milliseconds, and shows and counts what comes back.\n"
                     "Without options it opens its window and asks for the server's address; the\n"
                     "options preset the window, or with --headless run without one."))
{
    // A brace list of two strings builds an option that takes no value. A third string names the
    // value the option takes, which --help shows, as a QCommandLineOption does.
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
    m_line.addOption({Udp, QStringLiteral("Send datagrams to this host and port instead of connecting "
                                          "over TCP (the window: Protocol > UDP). Each connection is "
                                          "a socket of its own."),
                      QStringLiteral("HOST:PORT")});
    m_line.addOption({Stamp, QStringLiteral("Put a 24-byte stamp (magic, length, sequence, send time) "
                                            "in front of each message and measure the round trip of "
                                            "each echo that comes back from an echoing server "
                                            "(rillhost --echo); the echoes are counted, not written "
                                            "(the window: Measure > Stamp Payloads). Without a rate "
                                            "each connection keeps one message in flight.")});
    m_line.addOption({Rate, QStringLiteral("--headless: send N messages a second on each connection, "
                                           "on deadlines that never drift, several at a tick where "
                                           "needed."),
                      QStringLiteral("N")});
    m_line.addOption({BitRate, QStringLiteral("--headless: send BITS a second on each connection, "
                                              "counting the messages' bytes (stamp and payload), "
                                              "with k, M or G after the number (10M), as iperf3 -b."),
                      QStringLiteral("BITS")});
    m_line.addOption({Connections, QStringLiteral("--headless: open N connections (or UDP sockets), "
                                                  "each sending as the other options say; the "
                                                  "figures add them up."),
                      QStringLiteral("N")});
    m_line.addOption({Ramp, QStringLiteral("--headless: open R connections a second (default: all "
                                           "at once)."),
                      QStringLiteral("R")});
}

void ClientOptions::read(int argc, char **argv)
{
    // The rules below ask which options were given, so they can only run once parsing is done.
    m_line.read(argc, argv);
    // Every option listed here is refused unless --headless is also given; the window reads none
    // of them.
    for (const QString &option : {Count, Duration, Raw, Json, Interval, Linger, Idle, HalfClose, Rate,
                                  BitRate, Connections, Ramp})
        m_line.onlyWith(option, {Headless});
    // Each notWith pair names two options that may not be given together; the second name is the
    // one the refusal points to.
    m_line.notWith(File, Text);
    m_line.notWith(Json, Raw);
    m_line.notWith(Udp, Connect);
    m_line.notWith(Rate, BitRate);
    m_line.notWith(Rate, Every);
    m_line.notWith(BitRate, Every);
    // --count and --duration limit a repeating run, so each needs something that repeats: a fixed
    // interval, a rate, a bit rate, or a stamped run, which keeps sending one message at a time as
    // echoes come back.
    m_line.onlyWith(Count, {Every, Rate, BitRate, Stamp});
    m_line.onlyWith(Duration, {Every, Rate, BitRate, Stamp});
    m_line.onlyWith(Ramp, {Connections});
    // A paced run sends the same message every time, and reads no answer to the end.
    for (const QString &paced : {Udp, Stamp, Rate, BitRate, Connections}) {
        // A paced run repeats one fixed message and does not read an answer to the end, so a
        // growing random token or a half-close that waits for the answer cannot go with it.
        m_line.notWith(Randomize, paced);
        m_line.notWith(HalfClose, paced);
    }
    // Read once, because it both decides the check just below and whether '--file -' is accepted
    // further down.
    const bool headless = this->headless();
    // For example, '--headless --text hi' is refused here: a run without a window has no way to
    // ask for the server.
    if (headless && !m_line.isSet(Connect) && !m_line.isSet(Udp))
        m_line.refuseNeeds(Headless, QStringLiteral("--connect HOST:PORT or --udp HOST:PORT"));

    // The address is taken from --udp when that is set, and from --connect otherwise; the rule
    // above keeps the two from being given together. Without either option, host and port keep the
    // HeadlessRun defaults, which is how the window knows to ask.
    if (m_line.isSet(Connect) || m_line.isSet(Udp)) {
        const HostPort target = m_line.hostPort(m_line.isSet(Udp) ? Udp : Connect);
        m_run.host = target.host;
        m_run.port = target.port;
    }
    // Set apart from the address, so it is false whenever --udp is absent.
    m_run.udp = m_line.isSet(Udp);
    m_run.stamp = m_line.isSet(Stamp);
    // Each numeric field is written only when its option is given, so an absent option leaves the
    // value HeadlessRun starts with.
    if (m_line.isSet(Rate))
        m_run.rate = m_line.rate(Rate);
    if (m_line.isSet(BitRate))
        m_run.bitRate = m_line.bitRate(BitRate);
    if (m_line.isSet(Connections))
        m_run.connections = m_line.count(Connections);
    if (m_line.isSet(Ramp))
        m_run.rampPerSecond = m_line.rate(Ramp);
    // Pacing turns on with any of UDP, stamps, a rate or bit rate above zero, or --connections
    // with any N. So '--connections 1' alone makes a run paced, while rate and bitRate count only
    // when they are positive.
    m_run.paced = m_run.udp || m_run.stamp || m_run.rate > 0 || m_run.bitRate > 0 || m_line.isSet(Connections);
    // The payload source is chosen by precedence: --text first, then --file naming something other
    // than '-', and standard input for everything else.
    if (m_line.isSet(Text)) {
        m_run.payloadSource = HeadlessRun::PayloadSource::Text;
        // bytes() keeps the argument exactly as given, so a payload that is not valid text is sent
        // unchanged.
        m_run.text = m_line.bytes(Text); // as given: arguments are bytes
    } else if (m_line.isSet(File) && m_line.value(File) != QLatin1String("-")) {
        // '--file=' with an empty value is refused rather than read as a file with no name.
        if (m_line.value(File).isEmpty())
            m_line.refuseValue(File, QString(), QStringLiteral("is not a file name"));
        m_run.payloadSource = HeadlessRun::PayloadSource::File;
        // The path is kept both as a QString and as the argument's raw bytes.
        m_run.fileName = m_line.value(File);
        m_run.filePath = m_line.bytes(File);
    } else {
        // This branch covers both '--file -' and no payload option at all. Only the first is
        // refused in the window, so a window started without a payload option still reaches
        // StandardInput.
        if (m_line.isSet(File) && !headless)
            m_line.refuseValue(File, QStringLiteral("-"), QStringLiteral("(standard input) only with --headless"));
        m_run.payloadSource = HeadlessRun::PayloadSource::StandardInput;
    }
    // Without --every, everyMs keeps its HeadlessRun default.
    if (m_line.isSet(Every))
        m_run.everyMs = m_line.milliseconds(Every);
    // Both flags are plain switches; the rules above already ruled them out for a paced run.
    m_run.randomize = m_line.isSet(Randomize);
    if (m_line.isSet(Count))
        m_run.count = m_line.count(Count);
    if (m_line.isSet(Duration))
        m_run.durationMs = m_line.seconds(Duration);
    // --raw is checked first, but the rules above keep it from being given together with --json;
    // with neither, the output is text.
    m_run.format = m_line.isSet(Raw) ? OutputFormat::Raw
            : m_line.isSet(Json)     ? OutputFormat::Json
                                     : OutputFormat::Text;
    // The interval, linger and idle fields are filled through seconds() and are left alone when
    // their options are absent.
    if (m_line.isSet(Interval))
        m_run.intervalMs = m_line.seconds(Interval);
    if (m_line.isSet(Linger))
        m_run.lingerMs = m_line.seconds(Linger);
    if (m_line.isSet(Idle))
        m_run.idleMs = m_line.seconds(Idle);
    // Stored last; like --randomize, it is only ever set for an unpaced run.
    m_run.halfClose = m_line.isSet(HalfClose);
}

} // namespace rill
