// Remote hosts as the socket control reads and reaches them: host texts (IPv4, IPv6 bare, in
// brackets, with a port, link-local with a zone, international names) and their refusals; zones
// as interfaces; connections over IPv6 on loopback; a name's addresses raced in the resolver's
// order (a scripted resolver, a refusing, a silent and a listening address on loopback, the
// attempt delay and the time-out in program time); datagrams to names, and what a host without
// IPv6 does with them.
#include "connectionrace.h"
#include "hostresolver.h"
#include "descriptorlimit.h"
#include "hostport.h"
#include "posixsocket.h"
#include "remotehost.h"
#include "runtimeerror.h"
#include "scriptedhostresolver.h"
#include "silentlistener.h"
#include "socketcontrol.h"
#include "virtualclock.h"

#include <QFileInfo>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QUrl>
#include <QtTest>
#include <net/if.h>
#include <netinet/in.h>

using namespace rill;

namespace {

const QHostAddress Ipv6Loopback(QHostAddress::LocalHostIPv6);
const QHostAddress Ipv4Loopback(QHostAddress::LocalHost);

// A port that is free on both loopback addresses, ::1 and 127.0.0.1.
quint16 portFreeOnBoth()
{
    for (int tries = 0; tries < 100; ++tries) {
        QTcpServer v6;
        if (!v6.listen(Ipv6Loopback, 0))
            continue;
        QTcpServer v4;
        if (v4.listen(Ipv4Loopback, v6.serverPort()))
            return v6.serverPort();
    }
    qFatal("no port free on both loopback addresses");
}

// What one loopback address does with connections to the test's port.
enum class Does { Accepts, Refuses, Silent, NoIpv6 };

struct Endpoint
{
    Endpoint(const QHostAddress &address, Does does, quint16 port)
    {
        if (does == Does::Accepts)
            listener = std::make_unique<SilentListener>(address, port, false);
        else if (does == Does::Silent)
            listener = std::make_unique<SilentListener>(address, port, true);
    }
    bool ready() const { return !listener || listener->isListening(); }
    std::unique_ptr<SilentListener> listener;
};

int raisedNumber(const std::function<void()> &step, QString *description = nullptr)
{
    try {
        step();
    } catch (const RuntimeError &error) {
        if (description)
            *description = error.description;
        return error.number;
    }
    return 0;
}

} // namespace

Q_DECLARE_METATYPE(Does)

class RemoteHostsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { posix::setIpv6SocketsAllowed(true); }

    void readsHostTexts_data();
    void readsHostTexts();
    void commandLinesReadHostTextsAlike_data();
    void commandLinesReadHostTextsAlike();
    void interleavesTheFamilies_data();
    void interleavesTheFamilies();
    void showsNamesFound_data();
    void showsNamesFound();
    void commandLineHostPorts_data();
    void commandLineHostPorts();
    void zonesAreInterfaces();
    void connectsOverIpv6_data();
    void connectsOverIpv6();
    void racesTheAddressesOfAName_data();
    void racesTheAddressesOfAName();
    void timeOutGivesTheFirstAddressError_data();
    void timeOutGivesTheFirstAddressError();
    void localPortOnEveryAttempt();
    void hostTextsThatAreNoHostsFailWithWhy_data();
    void hostTextsThatAreNoHostsFailWithWhy();
    void internationalNamesAreLookedUpInAscii();
    void datagramsToNames_data();
    void datagramsToNames();
    void datagramsWaitingForALookupCountAsUnsent();
};

namespace {

// Where a host text is used: reached (a connection, a datagram, a trace), reached with the port
// it may carry ([::1]:8088 in an address box), or looked up (the name of an address).
enum class Use { Reach, ReachWithPort, LookUp };
// Which command lines a case goes through: none (an address that is not on this host, a
// name that would be looked up), all three programs, or trace's alone (a text that is no
// HOST:PORT for the other two).
enum class CommandLines { None, All, Trace };

struct HostTextCase
{
    const char *tag;
    QString text;
    Use use;
    QString address; // taken: the literal address (ipAddressText); empty for a name
    QString name;    // taken: what the resolver is asked
    int port;        // taken: the port given with the host
    QString why;     // refused: the whole phrase that follows the quoted text
    CommandLines lines;
    QString failure = QString(); // taken: the words a command line's run ends with (exit 2)
};

// The one table of host texts: what the reader takes and what it refuses, in the words that
// every program gives. The first rows are texts on which the three programs once disagreed.
QList<HostTextCase> hostTextCases()
{
    const QString ipv4Form = QStringLiteral("is not an IPv4 address (four numbers from 0 to 255 with dots between, "
                                            "no leading zeros)");
    const QString label64(64, u'a');
    QStringList labels309; // five labels of 61, and the dots between them
    for (int i = 0; i < 5; ++i)
        labels309 << QString(61, QChar(u'a' + i));
    const QString name309 = labels309.join(u'.');
    const QString longIdnLabel = QString::fromUtf8("ü") + QString(70, u'a');
    QString name253;
    for (int i = 0; i < 4; ++i)
        name253 += QString(62, QChar(u'a' + i)) + u'.';
    name253 += QStringLiteral("t");
    const auto taken = [](const char *tag, const QString &text, Use use, const QString &address, const QString &name,
                          int port = 0, CommandLines lines = CommandLines::None) {
        return HostTextCase{tag, text, use, address, name, port, QString(), lines};
    };
    const auto refused = [](const char *tag, const QString &text, Use use, const QString &why,
                            CommandLines lines = CommandLines::None) {
        return HostTextCase{tag, text, use, QString(), QString(), 0, why, lines};
    };
    const QString controlCharacter = QStringLiteral(", which a host name cannot have");
    return {
        refused("link-local without its zone", "fe80::1", Use::Reach,
                "is a link-local address without its interface: add it, as fe80::1%eth0", CommandLines::All),
        taken("link-local without its zone, for its name", "fe80::1", Use::LookUp, "fe80::1", ""),
        HostTextCase{"a zone naming no interface: the socket's to refuse", "fe80::1%eth9", Use::Reach, "fe80::1%eth9",
                     "", 0, QString(), CommandLines::All,
                     "Address not available: this host has no interface 'eth9'"},
        refused("\"::\" twice", "1::2::3", Use::Reach, "is not an IPv6 address: \"::\" may appear only once",
                CommandLines::All),
        refused("a port where only the host belongs", "[::1]:8088", Use::Reach,
                "has a port (':8088') where only the host belongs", CommandLines::Trace),
        taken("IPv4-mapped: the IPv4 address", "::ffff:10.232.4.2", Use::Reach, "10.232.4.2", ""),
        taken("IPv4-mapped loopback", "::ffff:127.0.0.1", Use::Reach, "127.0.0.1", "", 0, CommandLines::All),
        refused("a blank", "bad name.test", Use::Reach, "has ' ' (U+0020)" + controlCharacter, CommandLines::All),
        refused("a tab", "bad\tname.test", Use::Reach, "has the control character U+0009" + controlCharacter,
                CommandLines::All),
        refused("a control byte", QStringLiteral("a\x01" "b.test"), Use::Reach,
                "has the control character U+0001" + controlCharacter, CommandLines::All),
        refused("a newline", "two\nlines.test", Use::Reach, "has the control character U+000A" + controlCharacter,
                CommandLines::All),
        refused("a terminal's escape sequence", "bad\x1b[31mRED", Use::Reach,
                "has the control character U+001B" + controlCharacter, CommandLines::All),
        refused("a 64-character label", label64 + ".test", Use::Reach,
                "has a label of 64 characters ('aaaaaaaaaaaaaaaa…'), longer than the 63 a label may have",
                CommandLines::All),
        refused("a 309-character name", name309, Use::Reach,
                "is 309 characters long, longer than the 253 a host name may have", CommandLines::All),
        refused("'%' in a name", "a%1b.invalid", Use::Reach, "has '%' (U+0025)" + controlCharacter, CommandLines::All),
        refused("a blank in an international name", QString::fromUtf8("bü cher.test"), Use::Reach,
                "has ' ' (U+0020)" + controlCharacter, CommandLines::All),
        refused("IPv4 shorthand", "127.1", Use::Reach, ipv4Form + ": the system would take it for 127.0.0.1",
                CommandLines::All),
        refused("IPv4 with a leading zero", "010.1.1.1", Use::Reach,
                ipv4Form + ": the system would take it for 8.1.1.1", CommandLines::All),
        refused("IPv4 in hex", "0x7f000001", Use::Reach, ipv4Form + ": the system would take it for 127.0.0.1"),
        refused("IPv4 out of range", "1.2.3.256", Use::Reach, ipv4Form, CommandLines::All),
        refused("a name with a port", "example.test:80", Use::Reach, "has a port (':80') where only the host belongs",
                CommandLines::Trace),
        refused("a single colon", "a:b.test", Use::Reach, "has ':' (U+003A)" + controlCharacter),
        refused("NUL", QString::fromUtf8("127.0.0.1\0.evil", 15), Use::Reach,
                "has the control character U+0000" + controlCharacter),

        taken("IPv4", "192.0.2.1", Use::Reach, "192.0.2.1", ""),
        taken("IPv4 with blanks", " 127.0.0.1 ", Use::Reach, "127.0.0.1", ""),
        taken("loopback", "127.0.0.1", Use::Reach, "127.0.0.1", "", 0, CommandLines::All),
        taken("name", "example.test", Use::Reach, "", "example.test"),
        taken("a name in capitals, as it is", "Example.TEST", Use::Reach, "", "Example.TEST"),
        taken("a name with a final dot", "example.test.", Use::Reach, "", "example.test."),
        taken("underscores", "_sip._udp.example.test", Use::Reach, "", "_sip._udp.example.test"),
        taken("a 63-character label", QString(63, u'a') + ".test", Use::Reach, "", QString(63, u'a') + ".test"),
        taken("a 253-character name", name253, Use::Reach, "", name253),
        taken("empty: a name, as ever", "", Use::Reach, "", ""),
        taken("IPv6", "::1", Use::Reach, "::1", "", 0, CommandLines::All),
        taken("IPv6 in brackets", "[::1]", Use::Reach, "::1", ""),
        taken("IPv6 in brackets, blanks", " [2001:db8::5] ", Use::Reach, "2001:db8::5", ""),
        taken("the unspecified address", "::", Use::Reach, "::", ""),
        taken("IPv6 written out, capitals", "2001:DB8:0:0:0:0:0:5", Use::Reach, "2001:db8::5", ""),
        taken("IPv6 with an IPv4 part", "64:ff9b::192.0.2.1", Use::Reach, "64:ff9b::c000:201", ""),
        taken("IPv6 with its port", "[::1]:8088", Use::ReachWithPort, "::1", "", 8088),
        taken("scoped by name", "fe80::1%lo", Use::Reach, "fe80::1%lo", ""),
        taken("scoped by index: the interface's name", "[fe80::1%1]:88", Use::ReachWithPort, "fe80::1%lo", "", 88),
        taken("international name", QString::fromUtf8("bücher.test"), Use::Reach, "", "xn--bcher-kva.test"),
        taken("international, capitals", QString::fromUtf8("BÜCHER.test"), Use::Reach, "", "xn--bcher-kva.test"),
        taken("its ASCII form", "xn--bcher-kva.test", Use::Reach, "", "xn--bcher-kva.test"),
        taken("international, a final dot", QString::fromUtf8("bücher.test."), Use::Reach, "", "xn--bcher-kva.test."),

        refused("unclosed bracket", "[::1", Use::ReachWithPort, "has no ']' after the IPv6 address"),
        refused("closing bracket alone", "::1]:x", Use::ReachWithPort, "has a ']' without the '[' that must begin it"),
        refused("bracket inside", "ho[st", Use::ReachWithPort, "has a '[' that is not at its start"),
        refused("port not a number", "[::1]:x", Use::ReachWithPort,
                "has 'x' as its port, which is not a port number (1 to 65535)"),
        refused("port 0", "[::1]:0", Use::ReachWithPort, "has '0' as its port, which is not a port number (1 to 65535)"),
        refused("port too large", "[::1]:65536", Use::ReachWithPort,
                "has '65536' as its port, which is not a port number (1 to 65535)"),
        refused("no port after the colon", "[::1]:", Use::ReachWithPort, "has no port after ']:'"),
        refused("junk after the bracket", "[::1]8088", Use::ReachWithPort, "has '8088' after ']' where only ':PORT' may follow"),
        refused("IPv4 in brackets", "[127.0.0.1]", Use::ReachWithPort,
                "has '127.0.0.1' in brackets, which is not an IPv6 address"),
        refused("empty brackets", "[]", Use::ReachWithPort, "has '' in brackets, which is not an IPv6 address"),
        refused("\"::\" twice in brackets", "[1::2::3]:80", Use::ReachWithPort,
                "has '1::2::3' in brackets, which is not an IPv6 address: \"::\" may appear only once"),
        refused("\":::\"", "fd77:::2", Use::Reach, "is not an IPv6 address: \":::\" is no part of an IPv6 address"),
        refused("a long group", "fd77:12345::1", Use::Reach,
                "is not an IPv6 address: the group \"12345\" has more than four hex digits"),
        refused("not hex", "fd7g::1", Use::Reach, "is not an IPv6 address: 'g' is not a hex digit"),
        refused("a blank in an IPv6 address", "fd77:: 1", Use::Reach, "is not an IPv6 address: ' ' is not a hex digit"),
        refused("nine groups", "1:2:3:4:5:6:7:8:9", Use::Reach, "is not an IPv6 address: it has more than eight groups"),
        refused("eight groups and \"::\"", "1:2:3:4::5:6:7:8", Use::Reach,
                "is not an IPv6 address: it has more than eight groups"),
        refused("three groups", "1:2:3", Use::Reach, "is not an IPv6 address: it has fewer than eight groups and no \"::\""),
        refused("a single colon first", ":1::2", Use::Reach, "is not an IPv6 address: it begins with a single ':'"),
        refused("a single colon last", "1::2:", Use::Reach, "is not an IPv6 address: it ends with a single ':'"),
        refused("an IPv4 part first", "1.2.3.4::1", Use::Reach,
                "is not an IPv6 address: the IPv4 part \"1.2.3.4\" may only come last"),
        refused("a bad IPv4 part", "::ffff:1.2.3", Use::Reach,
                "is not an IPv6 address: the IPv4 part \"1.2.3\" is not a dotted IPv4 address"),
        refused("zone on loopback", "::1%lo", Use::Reach,
                "has a zone ('%lo') on ::1, which is not a link-local address (fe80::/10): only those take one"),
        refused("zone on a global address", "[2001:db8::1%eth0]:80", Use::ReachWithPort,
                "has a zone ('%eth0') on 2001:db8::1, which is not a link-local address (fe80::/10): only those take one"),
        refused("empty zone", "fe80::1%", Use::Reach, "has '%' with no interface after it"),
        refused("IDN with a slash", QString::fromUtf8("bücher/x.test"), Use::Reach, "has '/' (U+002F)" + controlCharacter),
        refused("IDN with a line separator", QString::fromUtf8("bü\u2028cher.test"), Use::Reach,
                "has the character U+2028" + controlCharacter),
        refused("an empty label", QString::fromUtf8("bücher..test"), Use::Reach,
                "has an empty label (two dots together, or a dot first)"),
        refused("a dot first", ".example.test", Use::Reach, "has an empty label (two dots together, or a dot first)"),
        refused("an international label too long", longIdnLabel + ".test", Use::Reach,
                "has a label of 78 characters in ASCII ('üaaaaaaaaaaaaaaa…'), longer than the 63 a label may have"),
        // "xn--" and the ASCII letters, a '-', and the ü in three characters: 63 at most.
        taken("an international label of 63 in ASCII", QString::fromUtf8("ü") + QString(55, u'a'), Use::Reach, "",
              QString::fromLatin1(QUrl::toAce(QString::fromUtf8("ü") + QString(55, u'a')))),
        refused("an international label of 64 in ASCII", QString::fromUtf8("ü") + QString(56, u'a'), Use::Reach,
                "has a label of 64 characters in ASCII ('üaaaaaaaaaaaaaaa…'), longer than the 63 a label may have"),
    };
}

} // namespace

Q_DECLARE_METATYPE(Use)
Q_DECLARE_METATYPE(HostTextCase)

namespace {

void addHostTextRows(bool (*wanted)(const HostTextCase &))
{
    QTest::addColumn<HostTextCase>("row");
    for (const HostTextCase &row : hostTextCases()) {
        if (wanted(row))
            QTest::newRow(row.tag) << row;
    }
}

} // namespace

void RemoteHostsTest::readsHostTexts_data()
{
    addHostTextRows([](const HostTextCase &) { return true; });
}

void RemoteHostsTest::readsHostTexts()
{
    QFETCH(HostTextCase, row);
    QString why;
    const std::optional<RemoteHost> host =
            readRemoteHost(row.text, row.use == Use::ReachWithPort ? PortWithHost::Taken : PortWithHost::Refused, &why,
                           row.use == Use::LookUp ? LinkZone::Optional : LinkZone::Needed);
    if (!row.why.isEmpty()) {
        QVERIFY2(!host, qPrintable(host ? ipAddressText(host->address) + host->lookupName : QString()));
        QCOMPARE(why, row.why);
        QCOMPARE(invalidHostText(row.text, why), "Invalid host: " + quotedHostText(row.text.trimmed()) + ' ' + why);
        return;
    }
    QVERIFY2(host, qPrintable(why));
    QCOMPARE(host->isAddress(), !row.address.isEmpty());
    QCOMPARE(ipAddressText(host->address), row.address);
    QCOMPARE(host->lookupName, row.name);
    QCOMPARE(int(host->port), row.port);
}

// The table's texts through the three programs' command lines, as a user types them: a text
// that is no host is bad usage (exit 1) with the reader's words after the quoted text, in all
// three; a text that is one goes on to the network (here a closed port on this host) and fails
// there, if at all, never as usage.
void RemoteHostsTest::commandLinesReadHostTextsAlike_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments"); // PORT: a closed port on this host
    QTest::addColumn<QString>("given");         // the text the refusal quotes
    QTest::addColumn<QString>("why");           // empty: taken
    QTest::addColumn<QString>("failure");       // taken: what the run ends with, if it must fail
    for (const HostTextCase &row : hostTextCases()) {
        if (row.lines == CommandLines::None)
            continue;
        QTest::addRow("trace, %s", row.tag) << QStringLiteral(TRACE_PATH) << QStringList{"--headless", row.text}
                                           << row.text << row.why << row.failure;
        if (row.lines != CommandLines::All)
            continue;
        const QString hostPort = (row.text.contains(u':') ? u'[' + row.text + u']' : row.text) + QStringLiteral(":PORT");
        QTest::addRow("rillsend, %s", row.tag) << QStringLiteral(RILLSEND_PATH)
                                              << QStringList{"--headless", "--connect", hostPort, "--text", "x"}
                                              << hostPort << row.why << row.failure;
        QTest::addRow("rillhost, %s", row.tag) << QStringLiteral(RILLHOST_PATH)
                                              << QStringList{"--headless", "--connect", hostPort} << hostPort
                                              << row.why << row.failure;
    }
}

void RemoteHostsTest::commandLinesReadHostTextsAlike()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, given);
    QFETCH(QString, why);
    QFETCH(QString, failure);
    if (given.contains(QStringLiteral("eth9")) && ::if_nametoindex("eth9") != 0)
        QSKIP("this host has an interface eth9");
    quint16 closed = 0;
    {
        QTcpServer probe; // on both families where it can
        QVERIFY(probe.listen(QHostAddress::Any, 0));
        closed = probe.serverPort();
    }
    arguments.replaceInStrings(QStringLiteral("PORT"), QString::number(closed));
    given.replace(QStringLiteral("PORT"), QString::number(closed));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(30000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    const QString name = QFileInfo(program).fileName();
    if (why.isEmpty()) {
        QVERIFY2(process.exitCode() != 1, qPrintable(err));
        QVERIFY2(!err.contains(QStringLiteral("--help")), qPrintable(err));
        if (!failure.isEmpty()) {
            if (err.contains(QStringLiteral("Unable to Open an Icmp File Handle")))
                QSKIP("this user may not send ICMP echo requests here");
            QCOMPARE(process.exitCode(), 2);
            QVERIFY2(err.contains(failure), qPrintable(err));
        }
        return;
    }
    QCOMPARE(process.exitCode(), 1);
    const QStringList lines = err.split(u'\n');
    QCOMPARE(lines.size(), 3); // the refusal, where to look, and the end of the last line
    const QString place = name == QLatin1String("trace") ? QStringLiteral("HOST") : QStringLiteral("--connect");
    // Control characters show escaped; a text in brackets may name its inner part first.
    const QString start = name + QStringLiteral(": ") + place + QStringLiteral(": ") + quotedHostText(given) + u' ';
    QVERIFY2(lines.first().startsWith(start), qPrintable(lines.first()));
    QVERIFY2(lines.first().endsWith(why), qPrintable(lines.first()));
    QCOMPARE(lines.at(1), "See " + name + " --help");
}

// RFC 8305's order: the families take turns from the resolver's first address on, each in the
// resolver's order.
void RemoteHostsTest::interleavesTheFamilies_data()
{
    QTest::addColumn<QStringList>("resolved");
    QTest::addColumn<QStringList>("tried");
    QTest::newRow("none") << QStringList{} << QStringList{};
    QTest::newRow("one family") << QStringList{"2001:db8::1", "2001:db8::2"} << QStringList{"2001:db8::1", "2001:db8::2"};
    QTest::newRow("three IPv6, one IPv4") << QStringList{"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1"}
                                          << QStringList{"2001:db8::1", "192.0.2.1", "2001:db8::2", "2001:db8::3"};
    QTest::newRow("IPv4 first") << QStringList{"192.0.2.1", "192.0.2.2", "2001:db8::1"}
                                << QStringList{"192.0.2.1", "2001:db8::1", "192.0.2.2"};
    QTest::newRow("already taking turns") << QStringList{"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}
                                          << QStringList{"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"};
    QTest::newRow("two and three") << QStringList{"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2", "192.0.2.3"}
                                   << QStringList{"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2", "192.0.2.3"};
}

void RemoteHostsTest::interleavesTheFamilies()
{
    QFETCH(QStringList, resolved);
    QFETCH(QStringList, tried);
    QList<QHostAddress> addresses;
    for (const QString &text : resolved)
        addresses << QHostAddress(text);
    QStringList order;
    for (const QHostAddress &address : interleavedFamilies(addresses))
        order << address.toString();
    QCOMPARE(order, tried);
}

// Names that a lookup found, as they are shown: an "xn--" label in Unicode when its characters
// are of one script (or of a mix one language writes), in ASCII when it mixes scripts.
void RemoteHostsTest::showsNamesFound_data()
{
    QTest::addColumn<QString>("found");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ASCII as it is") << "R1.Rill.Test" << "R1.Rill.Test";
    QTest::newRow("Latin") << "xn--bcher-kva.rill.test" << QString::fromUtf8("bücher.rill.test");
    QTest::newRow("in capitals") << "XN--BCHER-KVA.rill.test" << QString::fromUtf8("bücher.rill.test");
    QTest::newRow("Cyrillic a among Latin letters") << "xn--pple-43d.test" << "xn--pple-43d.test";
    QTest::newRow("Cyrillic alone") << QString::fromLatin1(QUrl::toAce(QString::fromUtf8("пример.test")))
                                    << QString::fromUtf8("пример.test");
    QTest::newRow("Greek") << QString::fromLatin1(QUrl::toAce(QString::fromUtf8("παράδειγμα.test")))
                           << QString::fromUtf8("παράδειγμα.test");
    QTest::newRow("Japanese: Han and Kana") << QString::fromLatin1(QUrl::toAce(QString::fromUtf8("例え.テスト")))
                                            << QString::fromUtf8("例え.テスト");
    QTest::newRow("Greek among Latin letters") // "pαypal", its α Greek
            << "xn--pypal-d9d.test" << "xn--pypal-d9d.test";
    QTest::newRow("one mixed label, one not")
            << "xn--pple-43d.xn--bcher-kva.test" << QString::fromUtf8("xn--pple-43d.bücher.test");
}

void RemoteHostsTest::showsNamesFound()
{
    QFETCH(QString, found);
    QFETCH(QString, shown);
    QCOMPARE(shownHostName(found), shown);
}

// --connect HOST:PORT takes the same hosts, and refuses the same texts with their reasons.
void RemoteHostsTest::commandLineHostPorts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("reason");
    QTest::newRow("international name") << "bücher.test:80" << "bücher.test" << 80 << "";
    QTest::newRow("scoped in brackets") << "[fe80::1%lo]:80" << "fe80::1%lo" << 80 << "";
    QTest::newRow("scoped by index") << "[fe80::1%1]:9" << "fe80::1%1" << 9 << "";
    QTest::newRow("a name") << "host.test:8088" << "host.test" << 8088 << "";
    QTest::newRow("IPv6 without port") << "::1" << "" << 0 << "is an IPv6 address with no port; with one it "
                                                            "goes in brackets, as [::1]:PORT";
    QTest::newRow("IPv6 with its port outside brackets") << "::1:8088" << "" << 0
            << "is read as an IPv6 address without a port; an IPv6 address with a port goes in brackets, as "
               "[::1]:8088";
    QTest::newRow("scoped without port") << "fe80::1%lo" << "" << 0 << "as [fe80::1%lo]:PORT";
    QTest::newRow("brackets without port") << "[::1]" << "" << 0 << "has no port (HOST:PORT)";
    QTest::newRow("closing bracket alone") << "::1]:x" << "" << 0 << "has a ']' without the '['";
    QTest::newRow("zone on a global address") << "[2001:db8::1%lo]:80" << "" << 0 << "not a link-local address";
    QTest::newRow("link-local without zone") << "[fe80::1]:80" << "" << 0 << "without its interface";
    QTest::newRow("IDN with a blank") << "bü cher.test:80" << "" << 0 << "has ' ' (U+0020)";
    QTest::newRow("a control character before a bracket") << "bad\x1b[31mRED:9" << "" << 0
                                                          << "has the control character U+001B, which a host name cannot have";
    QTest::newRow("'%' in a name") << "a%1b.invalid:9" << "" << 0 << "has '%' (U+0025)";
}

void RemoteHostsTest::commandLineHostPorts()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, reason);
    QString why;
    const std::optional<HostPort> parsed = parseHostPort(text, &why);
    if (host.isEmpty()) {
        QVERIFY(!parsed);
        QVERIFY2(why.contains(reason), qPrintable(why));
        return;
    }
    QVERIFY2(parsed, qPrintable(why));
    QCOMPARE(parsed->host, host);
    QCOMPARE(int(parsed->port), port);
    QCOMPARE(hostPortText(parsed->host, parsed->port), text); // written back as given
}

// A zone names the interface whose index the system takes; the index of a peer's address comes
// back as the interface's name; an interface this host does not have is refused, not sent to
// index 0 (which the system would refuse with words that say nothing). A system address that is
// IPv4-mapped comes back as IPv4, and the unspecified address as itself.
void RemoteHostsTest::zonesAreInterfaces()
{
    const quint32 lo = ::if_nametoindex("lo");
    QVERIFY(lo != 0);
    for (const QString &text : {QStringLiteral("fe80::1%lo"), QStringLiteral("fe80::1%%1").arg(lo)}) {
        const posix::SocketAddress address = posix::socketAddress(QHostAddress(text), 88, AF_INET6);
        QCOMPARE(reinterpret_cast<const sockaddr_in6 *>(&address.storage)->sin6_scope_id, lo);
    }
    QString description;
    QCOMPARE(raisedNumber([] { posix::socketAddress(QHostAddress("fe80::1%nosuch0"), 88, AF_INET6); },
                          &description),
             ErrorNumber::AddressNotAvailable);
    QCOMPARE(description, QStringLiteral("Address not available: this host has no interface 'nosuch0'"));
    QCOMPARE(raisedNumber([] { posix::socketAddress(QHostAddress("fe80::1%4000000"), 88, AF_INET6); }),
             ErrorNumber::AddressNotAvailable);

    sockaddr_storage peer{};
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&peer);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(5000);
    in6->sin6_addr.s6_addr[0] = 0xfe;
    in6->sin6_addr.s6_addr[1] = 0x80;
    in6->sin6_addr.s6_addr[15] = 2;
    in6->sin6_scope_id = lo;
    quint16 port = 0;
    QCOMPARE(posix::hostAddress(peer, &port).toString(), QStringLiteral("fe80::2%lo"));
    QCOMPARE(port, quint16(5000));
    in6->sin6_scope_id = 0;
    QCOMPARE(posix::hostAddress(peer).toString(), QStringLiteral("fe80::2"));
    // An IPv4-mapped address is its IPv4 address; the unspecified address stays itself.
    in6->sin6_addr = in6addr_any;
    QCOMPARE(posix::hostAddress(peer).toString(), QStringLiteral("::"));
    in6->sin6_addr.s6_addr[10] = in6->sin6_addr.s6_addr[11] = 0xff;
    in6->sin6_addr.s6_addr[12] = 192;
    in6->sin6_addr.s6_addr[15] = 1;
    QCOMPARE(posix::hostAddress(peer).toString(), QStringLiteral("192.0.0.1"));
}

void RemoteHostsTest::connectsOverIpv6_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QHostAddress>("listenOn");
    QTest::addColumn<QString>("peer"); // peerAddress() once connected
    QTest::newRow("bare") << "::1" << Ipv6Loopback << "::1";
    QTest::newRow("in brackets") << "[::1]" << Ipv6Loopback << "::1";
    QTest::newRow("in brackets, blanks") << " [::1] " << Ipv6Loopback << "::1";
    QTest::newRow("IPv4-mapped, to a dual-stack listener") << "::ffff:127.0.0.1" << QHostAddress(QHostAddress::Any)
                                                           << "127.0.0.1";
    QTest::newRow("IPv4 as ever") << "127.0.0.1" << Ipv4Loopback << "127.0.0.1";
}

void RemoteHostsTest::connectsOverIpv6()
{
    QFETCH(QString, host);
    QFETCH(QHostAddress, listenOn);
    QFETCH(QString, peer);
    QTcpServer server;
    QVERIFY(server.listen(listenOn, 0));
    SocketControl socket;
    ScriptedHostResolver resolver;
    socket.setResolver(&resolver);
    QSignalSpy errors(&socket, &SocketControl::Error);
    socket.Connect(host, server.serverPort());
    QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
    QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
    QCOMPARE(errors.count(), 0);
    QCOMPARE(resolver.asked, QStringList()); // an address is no name to look up
    QCOMPARE(socket.peerAddress().toString(), peer);
    QCOMPARE(socket.peerPort(), server.serverPort());
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *accepted = server.nextPendingConnection();
    socket.SendData(QByteArray("over IPv6"));
    QByteArray received;
    QTRY_COMPARE(received += accepted->readAll(), QByteArray("over IPv6"));
}

void RemoteHostsTest::racesTheAddressesOfAName_data()
{
    QTest::addColumn<bool>("ipv6First");
    QTest::addColumn<Does>("first");
    QTest::addColumn<Does>("second");
    QTest::addColumn<int>("winner");     // 0 none, 1 the first address, 2 the second
    QTest::addColumn<bool>("afterDelay"); // only once the attempt delay has passed
    QTest::addColumn<int>("error");       // when none wins

    QTest::newRow("IPv6 accepts") << true << Does::Accepts << Does::Accepts << 1 << false << 0;
    QTest::newRow("IPv6 refuses, IPv4 accepts at once") << true << Does::Refuses << Does::Accepts << 2 << false << 0;
    QTest::newRow("IPv4 first refuses, IPv6 accepts") << false << Does::Refuses << Does::Accepts << 2 << false << 0;
    QTest::newRow("IPv6 silent, IPv4 after the delay") << true << Does::Silent << Does::Accepts << 2 << true << 0;
    QTest::newRow("IPv4 silent, IPv6 after the delay") << false << Does::Silent << Does::Accepts << 2 << true << 0;
    QTest::newRow("no IPv6 here, IPv4 accepts at once") << true << Does::NoIpv6 << Does::Accepts << 2 << false << 0;
    QTest::newRow("both refuse: the first's error") << true << Does::Refuses << Does::Refuses << 0 << false
                                                    << ErrorNumber::ConnectionRefused;
    QTest::newRow("no IPv6 here first, IPv4 refuses: the first's error")
            << true << Does::NoIpv6 << Does::Refuses << 0 << false << ErrorNumber::AddressFamilyNotSupported;
    QTest::newRow("IPv4 refuses first, no IPv6 here: the first's error")
            << false << Does::Refuses << Does::NoIpv6 << 0 << false << ErrorNumber::ConnectionRefused;
}

// A name with an IPv6 and an IPv4 address on loopback, in the order the resolver gives: the
// attempts go in that order, the second at once after the first failed or after the attempt
// delay while the first waits; State stays Connecting meanwhile, and the one connection made is
// the only descriptor left.
void RemoteHostsTest::racesTheAddressesOfAName()
{
    QFETCH(bool, ipv6First);
    QFETCH(Does, first);
    QFETCH(Does, second);
    QFETCH(int, winner);
    QFETCH(bool, afterDelay);
    QFETCH(int, error);
    const quint16 port = portFreeOnBoth();
    const QHostAddress firstAddress = ipv6First ? Ipv6Loopback : Ipv4Loopback;
    const QHostAddress secondAddress = ipv6First ? Ipv4Loopback : Ipv6Loopback;
    const Endpoint one(firstAddress, first, port);
    const Endpoint two(secondAddress, second, port);
    QVERIFY(one.ready() && two.ready());
    if (first == Does::NoIpv6 || second == Does::NoIpv6)
        posix::setIpv6SocketsAllowed(false);
    DescriptorLimit::waitUntilSettled();
    const int descriptors = DescriptorLimit::openCount();

    VirtualClock clock;
    ScriptedHostResolver resolver;
    resolver.table.insert(QStringLiteral("dual.test"), {firstAddress, secondAddress});
    SocketControl socket;
    socket.setResolver(&resolver);
    socket.setConnectAttemptDelay(100);
    QSignalSpy errors(&socket, &SocketControl::Error);
    socket.Connect(QStringLiteral("dual.test"), port);
    if (afterDelay) {
        QTest::qWait(200); // real time: the first address stays silent
        QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
        clock.advance(99);
        QTest::qWait(50);
        QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
        clock.advance(1);
    }
    if (winner == 0) {
        QTRY_COMPARE(socket.State(), int(SocketControl::StateError));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().at(0).toInt(), error);
        QCOMPARE(DescriptorLimit::openCount(), descriptors);
        return;
    }
    QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
    QCOMPARE(errors.count(), 0);
    QCOMPARE(socket.peerAddress(), winner == 1 ? firstAddress : secondAddress);
    QCOMPARE(resolver.asked, QStringList{"dual.test"});
    QCOMPARE(DescriptorLimit::openCount(), descriptors + 1); // the other attempt is closed
    socket.Close();
    QCOMPARE(DescriptorLimit::openCount(), descriptors);
}

void RemoteHostsTest::timeOutGivesTheFirstAddressError_data()
{
    QTest::addColumn<Does>("first");
    QTest::addColumn<Does>("second");
    QTest::addColumn<int>("error");
    QTest::newRow("first silent, second refuses: timed out") << Does::Silent << Does::Refuses
                                                             << ErrorNumber::TimedOut;
    QTest::newRow("first refuses, second silent: the first's refusal") << Does::Refuses << Does::Silent
                                                                       << ErrorNumber::ConnectionRefused;
    QTest::newRow("both silent: timed out") << Does::Silent << Does::Silent << ErrorNumber::TimedOut;
}

// The whole race stays within the connect time-out (program time); what it reports then is the
// first address's own error where it has one.
void RemoteHostsTest::timeOutGivesTheFirstAddressError()
{
    QFETCH(Does, first);
    QFETCH(Does, second);
    QFETCH(int, error);
    const quint16 port = portFreeOnBoth();
    const Endpoint one(Ipv6Loopback, first, port);
    const Endpoint two(Ipv4Loopback, second, port);
    QVERIFY(one.ready() && two.ready());
    DescriptorLimit::waitUntilSettled();
    const int descriptors = DescriptorLimit::openCount();
    VirtualClock clock;
    ScriptedHostResolver resolver;
    resolver.table.insert(QStringLiteral("dual.test"), {Ipv6Loopback, Ipv4Loopback});
    SocketControl socket;
    socket.setResolver(&resolver);
    QSignalSpy errors(&socket, &SocketControl::Error);
    socket.Connect(QStringLiteral("dual.test"), port);
    QTest::qWait(100);
    clock.advance(ConnectionRace::DefaultAttemptDelayMs);
    QTest::qWait(100);
    QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
    clock.advance(SocketControl::ConnectTimeoutMs - ConnectionRace::DefaultAttemptDelayMs - 1);
    QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
    clock.advance(1);
    QCOMPARE(socket.State(), int(SocketControl::StateError));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().at(0).toInt(), error);
    QCOMPARE(DescriptorLimit::openCount(), descriptors); // no attempt left open
}

// With a local port, every address's attempt is bound to it: the attempt that fails leaves the
// port free for the next, which connects from it.
void RemoteHostsTest::localPortOnEveryAttempt()
{
    const quint16 port = portFreeOnBoth();
    QTcpServer server; // IPv4 only: ::1 refuses
    QVERIFY(server.listen(Ipv4Loopback, port));
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::Any, 0));
    const quint16 localPort = probe.serverPort();
    probe.close();
    ScriptedHostResolver resolver;
    resolver.table.insert(QStringLiteral("dual.test"), {Ipv6Loopback, Ipv4Loopback});
    SocketControl socket;
    socket.setResolver(&resolver);
    socket.setLocalPort(localPort);
    socket.Connect(QStringLiteral("dual.test"), port);
    QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
    QCOMPARE(socket.peerAddress(), Ipv4Loopback);
    QTRY_VERIFY(server.hasPendingConnections());
    QCOMPARE(server.nextPendingConnection()->peerPort(), localPort);
}

void RemoteHostsTest::hostTextsThatAreNoHostsFailWithWhy_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("description");
    QTest::newRow("unclosed bracket") << "[::1"
                                      << "Invalid host: '[::1' has no ']' after the IPv6 address";
    QTest::newRow("closing bracket alone") << "::1]:x"
                                           << "Invalid host: '::1]:x' has a ']' without the '[' that must begin it";
    QTest::newRow("port in the host") << "[::1]:8088"
                                      << "Invalid host: '[::1]:8088' has a port (':8088') where only the host belongs";
    QTest::newRow("zone on a global address")
            << "2001:db8::1%lo"
            << "Invalid host: '2001:db8::1%lo' has a zone ('%lo') on 2001:db8::1, which is not a link-local "
               "address (fe80::/10): only those take one";
    QTest::newRow("link-local without zone")
            << "fe80::1" << "Invalid host: 'fe80::1' is a link-local address without its interface: add it, as fe80::1%eth0";
    QTest::newRow("IDN with a forbidden character")
            << "bü cher.test" << "Invalid host: 'bü cher.test' has ' ' (U+0020), which a host name cannot have";
    // Shown escaped: the words reach a terminal or a message box, where the sequence would act.
    QTest::newRow("a terminal's escape sequence")
            << "bad\x1b[31mRED\nnext" << "Invalid host: 'bad\\x1b[31mRED\\nnext' has the control character U+001B, "
                                         "which a host name cannot have";
    QTest::newRow("a 64-character label")
            << QString(64, u'x') + ".test"
            << "Invalid host: '" + QString(64, u'x') + ".test' has a label of 64 characters ('xxxxxxxxxxxxxxxx…'), "
                                                       "longer than the 63 a label may have";
}

// A host text that is no host: Error 10022 with words that say what is wrong, no lookup, no
// socket; a datagram to it raises the same and goes nowhere.
void RemoteHostsTest::hostTextsThatAreNoHostsFailWithWhy()
{
    QFETCH(QString, host);
    QFETCH(QString, description);
    QTcpServer listening;
    QVERIFY(listening.listen(QHostAddress::Any, 0));
    DescriptorLimit::waitUntilSettled();
    const int descriptors = DescriptorLimit::openCount();
    ScriptedHostResolver resolver;
    SocketControl socket;
    socket.setResolver(&resolver);
    QSignalSpy errors(&socket, &SocketControl::Error);
    socket.Connect(host, listening.serverPort());
    QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
    QCOMPARE(DescriptorLimit::openCount(), descriptors);
    QTRY_COMPARE(socket.State(), int(SocketControl::StateError));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().at(0).toInt(), ErrorNumber::InvalidArgument);
    QCOMPARE(errors.first().at(1).toString(), description);
    QCOMPARE(resolver.asked, QStringList());
    QTest::qWait(50);
    QVERIFY(!listening.hasPendingConnections());

    QUdpSocket receiver;
    QVERIFY(receiver.bind(QHostAddress::Any, 0));
    SocketControl udp;
    udp.setResolver(&resolver);
    udp.setProtocol(SocketControl::ProtocolUdp);
    udp.setRemoteHost(host);
    udp.setRemotePort(receiver.localPort());
    udp.Bind(0);
    QString raised;
    QCOMPARE(raisedNumber([&] { udp.SendData(QByteArray("nothing")); }, &raised), ErrorNumber::InvalidArgument);
    QCOMPARE(raised, description);
    QCOMPARE(udp.unsentBytes(), 0);
    QTest::qWait(50);
    QVERIFY(!receiver.hasPendingDatagrams());
}

// bücher.test is looked up as xn--bcher-kva.test, and connects to what that name has.
void RemoteHostsTest::internationalNamesAreLookedUpInAscii()
{
    QTcpServer server;
    QVERIFY(server.listen(Ipv6Loopback, 0));
    ScriptedHostResolver resolver;
    resolver.table.insert(QStringLiteral("xn--bcher-kva.test"), {Ipv6Loopback});
    SocketControl socket;
    socket.setResolver(&resolver);
    socket.Connect(QStringLiteral("bücher.test"), server.serverPort());
    QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
    QCOMPARE(resolver.asked, QStringList{"xn--bcher-kva.test"});
    QCOMPARE(socket.peerAddress(), Ipv6Loopback);
}

void RemoteHostsTest::datagramsToNames_data()
{
    QTest::addColumn<QList<QHostAddress>>("addresses");
    QTest::addColumn<bool>("ipv6Sockets");
    QTest::addColumn<QString>("arrivesAt"); // "v4", "v6", or "" with error 10047
    QTest::newRow("both families: IPv4, as ever") << QList<QHostAddress>{Ipv6Loopback, Ipv4Loopback} << true << "v4";
    QTest::newRow("IPv6 only") << QList<QHostAddress>{Ipv6Loopback} << true << "v6";
    QTest::newRow("both, no IPv6 here") << QList<QHostAddress>{Ipv6Loopback, Ipv4Loopback} << false << "v4";
    QTest::newRow("IPv6 only, no IPv6 here: 10047") << QList<QHostAddress>{Ipv6Loopback} << false << "";
}

// A name's datagrams go to its IPv4 address where it has one (a datagram gets no answer that
// would tell a dead address from a live one), else to its IPv6 address; a socket without IPv6
// raises 10047 for a name that has only IPv6 and sends nothing.
void RemoteHostsTest::datagramsToNames()
{
    QFETCH(QList<QHostAddress>, addresses);
    QFETCH(bool, ipv6Sockets);
    QFETCH(QString, arrivesAt);
    QUdpSocket v4;
    QUdpSocket v6;
    QVERIFY(v6.bind(Ipv6Loopback, 0));
    QVERIFY(v4.bind(Ipv4Loopback, v6.localPort()));
    posix::setIpv6SocketsAllowed(ipv6Sockets);
    ScriptedHostResolver resolver;
    resolver.table.insert(QStringLiteral("peer.test"), addresses);
    SocketControl udp;
    udp.setResolver(&resolver);
    udp.setProtocol(SocketControl::ProtocolUdp);
    udp.setRemoteHost(QStringLiteral("peer.test"));
    udp.setRemotePort(v6.localPort());
    udp.Bind(0);
    QSignalSpy errors(&udp, &SocketControl::Error);
    udp.SendData(QByteArray("one"));
    udp.SendData(QByteArray("two"));
    if (arrivesAt.isEmpty()) {
        QTRY_COMPARE(errors.count(), 1);
        QCOMPARE(errors.first().at(0).toInt(), ErrorNumber::AddressFamilyNotSupported);
        QCOMPARE(udp.unsentBytes(), 0);
        QTest::qWait(50);
        QVERIFY(!v4.hasPendingDatagrams() && !v6.hasPendingDatagrams());
        return;
    }
    QUdpSocket &receiver = arrivesAt == QLatin1String("v4") ? v4 : v6;
    QUdpSocket &other = arrivesAt == QLatin1String("v4") ? v6 : v4;
    QTRY_VERIFY(receiver.hasPendingDatagrams());
    QCOMPARE(receiver.receiveDatagram().data(), QByteArray("one"));
    QTRY_VERIFY(receiver.hasPendingDatagrams());
    QCOMPARE(receiver.receiveDatagram().data(), QByteArray("two"));
    udp.SendData(QByteArray("three")); // the name's address is known now
    QTRY_VERIFY(receiver.hasPendingDatagrams());
    QCOMPARE(receiver.receiveDatagram().data(), QByteArray("three"));
    QCOMPARE(resolver.asked, QStringList{"peer.test"});
    QVERIFY(!other.hasPendingDatagrams());
    QCOMPARE(errors.count(), 0);
}

// Datagrams that wait for their name's lookup count against the send queue's bound: a sender
// that asks for room before each send (a burst) waits instead of piling them up.
void RemoteHostsTest::datagramsWaitingForALookupCountAsUnsent()
{
    QUdpSocket receiver;
    QVERIFY(receiver.bind(Ipv4Loopback, 0));
    ScriptedHostResolver resolver;
    resolver.holding = true;
    resolver.table.insert(QStringLiteral("slow.test"), {Ipv4Loopback});
    SocketControl udp;
    udp.setResolver(&resolver);
    udp.setSendQueueLimit(1000);
    udp.setProtocol(SocketControl::ProtocolUdp);
    udp.setRemoteHost(QStringLiteral("slow.test"));
    udp.setRemotePort(receiver.localPort());
    udp.Bind(0);
    const QByteArray datagram(400, 'd');
    int sent = 0;
    while (udp.hasRoomFor(datagram.size()) && sent < 100) {
        udp.SendData(datagram);
        ++sent;
    }
    QCOMPARE(sent, 2);
    QCOMPARE(udp.unsentBytes(), 800);
    QCOMPARE(raisedNumber([&] { udp.SendData(datagram); }), ErrorNumber::NoBufferSpace);
    resolver.release();
    QTRY_COMPARE(udp.unsentBytes(), 0);
    for (int i = 0; i < sent; ++i) {
        QTRY_VERIFY(receiver.hasPendingDatagrams());
        QCOMPARE(receiver.receiveDatagram().data(), datagram);
    }
}

QTEST_GUILESS_MAIN(RemoteHostsTest)
#include "tst_remotehosts.moc"
