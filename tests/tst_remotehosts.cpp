// Remote hosts as the socket control reads and reaches them: host texts (IPv4, IPv6 bare, in
// brackets, with a port, link-local with a zone, international names) and their refusals; zones
// as interfaces; connections over IPv6 on loopback; a name's addresses raced in the resolver's
// order (a scripted resolver, a refusing, a silent and a listening address on loopback, the
// attempt delay and the time-out in program time); datagrams to names, and what a host without
// IPv6 does with them.
#include "connectionrace.h"
#include "descriptorlimit.h"
#include "hostport.h"
#include "posixsocket.h"
#include "remotehost.h"
#include "runtimeerror.h"
#include "scriptedhostresolver.h"
#include "silentlistener.h"
#include "socketcontrol.h"
#include "virtualclock.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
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

void RemoteHostsTest::readsHostTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("portTaken");
    QTest::addColumn<QString>("address"); // the literal address read, or empty
    QTest::addColumn<QString>("name");    // the name to look up, or empty
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("reason"); // refused: part of why

    QTest::newRow("IPv4") << "192.0.2.1" << false << "192.0.2.1" << "" << 0 << "";
    QTest::newRow("IPv4 with blanks") << " 127.0.0.1 " << false << "127.0.0.1" << "" << 0 << "";
    QTest::newRow("name") << "example.test" << false << "" << "example.test" << 0 << "";
    QTest::newRow("name with a port: a name, as ever") << "example.test:80" << true << ""
                                                       << "example.test:80" << 0 << "";
    QTest::newRow("empty: a name, as ever") << "" << false << "" << "" << 0 << "";
    QTest::newRow("IPv6") << "::1" << false << "::1" << "" << 0 << "";
    QTest::newRow("IPv6 in brackets") << "[::1]" << false << "::1" << "" << 0 << "";
    QTest::newRow("IPv6 in brackets, blanks") << " [2001:db8::5] " << false << "2001:db8::5" << "" << 0 << "";
    QTest::newRow("IPv4-mapped") << "::ffff:192.0.2.1" << false << "::ffff:192.0.2.1" << "" << 0 << "";
    QTest::newRow("IPv6 with its port") << "[::1]:8088" << true << "::1" << "" << 8088 << "";
    QTest::newRow("scoped by name") << "fe80::1%lo" << false << "fe80::1%lo" << "" << 0 << "";
    QTest::newRow("scoped by index, port") << "[fe80::1%1]:88" << true << "fe80::1%1" << "" << 88 << "";
    QTest::newRow("scoped, interface unknown here") << "fe80::1%eth9" << false << "fe80::1%eth9" << "" << 0 << "";
    QTest::newRow("international name") << "bücher.test" << false << "" << "xn--bcher-kva.test" << 0 << "";
    QTest::newRow("international, capitals") << "BÜCHER.test" << false << "" << "xn--bcher-kva.test" << 0 << "";
    QTest::newRow("its ASCII form") << "xn--bcher-kva.test" << false << "" << "xn--bcher-kva.test" << 0 << "";

    QTest::newRow("unclosed bracket") << "[::1" << true << "" << "" << 0 << "has no ']' after the IPv6 address";
    QTest::newRow("closing bracket alone") << "::1]:x" << true << "" << "" << 0 << "has a ']' without the '['";
    QTest::newRow("bracket inside") << "ho[st" << true << "" << "" << 0 << "'[' that is not at its start";
    QTest::newRow("port where none is taken") << "[::1]:8088" << false << "" << "" << 0
                                              << "has a port (':8088') where only the host belongs";
    QTest::newRow("port not a number") << "[::1]:x" << true << "" << "" << 0 << "has 'x' as its port";
    QTest::newRow("port 0") << "[::1]:0" << true << "" << "" << 0 << "has '0' as its port";
    QTest::newRow("port too large") << "[::1]:65536" << true << "" << "" << 0 << "has '65536' as its port";
    QTest::newRow("no port after colon") << "[::1]:" << true << "" << "" << 0 << "has no port after ']:'";
    QTest::newRow("junk after bracket") << "[::1]8088" << true << "" << "" << 0 << "has '8088' after ']'";
    QTest::newRow("IPv4 in brackets") << "[127.0.0.1]" << true << "" << "" << 0
                                      << "has '127.0.0.1' in brackets, which is not an IPv6 address";
    QTest::newRow("empty brackets") << "[]" << true << "" << "" << 0 << "has '' in brackets";
    QTest::newRow("colons, not IPv6") << "1:2:3" << false << "" << "" << 0 << "is not an IPv6 address";
    QTest::newRow("two double colons") << "::1::2" << false << "" << "" << 0 << "is not an IPv6 address";
    QTest::newRow("zone on loopback") << "::1%lo" << false << "" << "" << 0
                                      << "has a zone ('%lo') on ::1, which is not a link-local address";
    QTest::newRow("zone on a global address") << "[2001:db8::1%eth0]:80" << true << "" << "" << 0
                                              << "which is not a link-local address";
    QTest::newRow("link-local without zone") << "fe80::1" << false << "" << "" << 0
                                             << "is a link-local address without its interface";
    QTest::newRow("empty zone") << "fe80::1%" << false << "" << "" << 0 << "has '%' with no interface after it";
    QTest::newRow("IDN with a blank") << "bü cher.test" << false << "" << "" << 0
                                      << "has ' ' (U+0020), which a host name cannot have";
    QTest::newRow("IDN with a slash") << "bücher/x.test" << false << "" << "" << 0 << "has '/' (U+002F)";
    QTest::newRow("IDN with a control character") << QStringLiteral("bü\tcher.test") << false << "" << ""
                                                  << 0 << "has the control character U+0009";
    QTest::newRow("IDN with an empty label") << "bücher..test" << false << "" << "" << 0 << "has an empty label";
    QTest::newRow("NUL") << QString::fromUtf8("127.0.0.1\0.evil", 15) << false << "" << "" << 0
                         << "has a NUL character";
}

void RemoteHostsTest::readsHostTexts()
{
    QFETCH(QString, text);
    QFETCH(bool, portTaken);
    QFETCH(QString, address);
    QFETCH(QString, name);
    QFETCH(int, port);
    QFETCH(QString, reason);
    QString why;
    const std::optional<RemoteHost> host =
            readRemoteHost(text, portTaken ? PortWithHost::Taken : PortWithHost::Refused, &why);
    if (!reason.isEmpty()) {
        QVERIFY2(!host, qPrintable(host ? host->address.toString() + host->lookupName : QString()));
        QVERIFY2(why.contains(reason), qPrintable(why));
        QVERIFY(invalidHostText(text, why).startsWith(QStringLiteral("Invalid host: '")));
        return;
    }
    QVERIFY2(host, qPrintable(why));
    QCOMPARE(host->isAddress(), !address.isEmpty());
    if (host->isAddress())
        QCOMPARE(host->address.toString(), address);
    QCOMPARE(host->lookupName, name);
    QCOMPARE(int(host->port), port);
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
}

// A zone names the interface whose index the system takes; the index of a peer's address comes
// back as the interface's name; an interface this host does not have is refused, not sent to
// index 0 (which the system would refuse with words that say nothing).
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
