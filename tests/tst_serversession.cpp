// The server's logic without a window: listening outcomes, numbered clients and their events,
// arrivals with their sources, send targets and their refusals, the Hello generator, the outbound
// connection, holding data back, and the traffic figures. Under a core application, with real
// loopback sockets and the virtual clock; no widget anywhere.
#include "descriptorlimit.h"
#include "helloburst.h"
#include "hellogenerator.h"
#include "periodictimer.h"
#include "posixsocket.h"
#include "rawpeer.h"
#include "serversession.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "virtualclock.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rill;
using Protocol = ServerSession::Protocol;

// Registered so that these types can travel inside QVariant, the form in which a signal spy keeps
// the arguments it records.
Q_DECLARE_METATYPE(rill::ItemSource)
Q_DECLARE_METATYPE(rill::RuntimeError)

namespace {

// Binds a probe to port 0 so the system picks a free port, and returns that port after the probe
// is destroyed on return. The port is free at that moment only, and another socket may take it
// before the caller does.
quint16 freePort(Protocol protocol)
{
    if (protocol == Protocol::Tcp) {
        QTcpServer probe;
        probe.listen(QHostAddress::Any, 0);
        return probe.serverPort();
    }
    QUdpSocket probe;
    probe.bind(QHostAddress::Any, 0);
    return probe.localPort();
}

// A free odd port whose even neighbour above is free too, checked just now (the system gives
// connections even ports, so the one above a free odd port may be another test's at the time).
quint16 freeOddBelowFreeEven(Protocol protocol)
{
    // Up to 100 tries. Setting the low bit makes a free port odd: 40000 becomes 40001, and 40001
    // stays 40001. 65535 is skipped because its neighbour above, 65536, does not fit in a quint16.
    for (int tries = 0; tries < 100; ++tries) {
        const quint16 odd = freePort(protocol) | 1;
        if (odd == 65535)
            continue;
        // The even port is checked by really binding a temporary socket, which closes again at
        // once. For UDP, DontShareAddress keeps a binding that merely shares the port from passing
        // as free.
        const bool evenFree = protocol == Protocol::Tcp
                                      ? QTcpServer().listen(QHostAddress::Any, odd + 1)
                                      : QUdpSocket().bind(QHostAddress::Any, odd + 1, QAbstractSocket::DontShareAddress);
        if (evenFree)
            return odd;
    }
    // 0 means that no pair was found; startOutcomes checks for it.
    return 0;
}

// Everything a session raises, in order.
struct Recorder
{
    // Every connection uses context as its receiver, so all of them end when the recorder is
    // destroyed, before the session it watched.
    explicit Recorder(ServerSession &session)
    {
        QObject::connect(&session, &ServerSession::statusLine, &context,
                         [this](const QString &line) { status << line; });
        QObject::connect(&session, &ServerSession::setupLine, &context,
                         [this](const QString &line) { setup << line; });
        QObject::connect(&session, &ServerSession::arrival, &context,
                         [this](const QByteArray &data, const ItemSource &source) {
                             arrivals << qMakePair(source, data);
                         });
        QObject::connect(&session, &ServerSession::connectionEvent, &context,
                         [this](const ItemSource &source, const QString &event, const QString &detail) {
                             events << source.text() + u' ' + event
                                             + (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
                         });
        QObject::connect(&session, &ServerSession::errorRaised, &context,
                         [this](const RuntimeError &error) { errors << error.number; });
        QObject::connect(&session, &ServerSession::refused, &context,
                         [this](const QString &text) { refusals << text; });
    }
    // Joins, in arrival order, the data of every arrival whose source text matches exactly, so
    // data split over several reads compares as one whole.
    QByteArray bytesFrom(const QString &sourceText) const
    {
        QByteArray all;
        for (const auto &[source, data] : arrivals) {
            if (source.text() == sourceText)
                all += data;
        }
        return all;
    }
    // Receiver object for every connection made in the constructor.
    QObject context;
    QStringList status, setup, events, refusals;
    QList<int> errors;
    QList<QPair<ItemSource, QByteArray>> arrivals;
};

// The form in which sources name an IPv4 peer: address, colon, port.
QString local(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

} // namespace

class ServerSessionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The expected date and time strings depend on this locale, and on a new virtual clock created
    // for each test function so that each one starts from the same time.
    void init()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        clock = std::make_unique<VirtualClock>();
    }
    // Destroying the clock here keeps it from carrying into the next test function.
    void cleanup() { clock.reset(); }

    void startOutcomes_data();
    void startOutcomes();
    void freePortChosenAndNamed_data();
    void freePortChosenAndNamed();
    void openFailureIsRaisedNotLogged_data();
    void openFailureIsRaisedNotLogged();
    void clientsNumberedWithEvents_data();
    void clientsNumberedWithEvents();
    void numbersOfClientsGoneAreGivenAgainPastTheLimit();
    void clientGoneKeepsWhatItSentUntilTaken();
    void datagramsCarryTheirSenders_data();
    void datagramsCarryTheirSenders();
    void sendTargets_data();
    void sendTargets();
    void helloTimerSkipsWhileTargetFull();
    void helloBurstNumbersItsLines();
    void outboundTcp_data();
    void outboundTcp();
    void endingConnectionsDropsWhatIsQueued_data();
    void endingConnectionsDropsWhatIsQueued();
    void outboundUdp_data();
    void outboundUdp();
    void udpToIpv6WithoutIpv6Sockets();
    void peersNamedByFamily_data();
    void peersNamedByFamily();
    void outboundOverIpv6_data();
    void outboundOverIpv6();
    void outboundRefusesHostsThatAreNoHosts_data();
    void outboundRefusesHostsThatAreNoHosts();
    void tcpToIpv6WithoutIpv6Sockets();
    void heldBackTcpLosesNothing();
    void heldBackUdpDropsAreCounted();
    void figuresCountBothWays();

private:
    // Owned by the fixture: created in init and released in cleanup.
    std::unique_ptr<VirtualClock> clock;
};

void ServerSessionTest::startOutcomes_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<bool>("busy");
    // "40001.5" as the port text asks for port 40002.
    QTest::addColumn<QString>("fraction"); // appended to an odd port: ".5" goes to the even one above
    QTest::newRow("TCP") << true << false << "";
    QTest::newRow("UDP") << false << false << "";
    QTest::newRow("TCP busy") << true << true << "";
    QTest::newRow("UDP busy") << false << true << "";
    QTest::newRow("TCP half to even") << true << false << ".5";
    QTest::newRow("UDP half to even") << false << false << ".5";
}

// The port is given as text. With a fraction, the text is a free odd port plus ".5" and the
// session should listen on the even port above it, so port is moved up by one to the value
// LocalPort must report. The status line names the port as it was typed.
void ServerSessionTest::startOutcomes()
{
    QFETCH(bool, tcp);
    QFETCH(bool, busy);
    QFETCH(QString, fraction);
    const Protocol protocol = tcp ? Protocol::Tcp : Protocol::Udp;
    quint16 port = freePort(protocol);
    QString text = QString::number(port);
    if (!fraction.isEmpty()) {
        // The even neighbour has to be free too, or the session would find it taken.
        port = freeOddBelowFreeEven(protocol);
        QVERIFY(port != 0);
        text = QString::number(port) + fraction;
        ++port;
    }
    // Declared outside the if so that, when busy, they hold the port for as long as startListening
    // runs.
    QTcpServer tcpHolder;
    QUdpSocket udpHolder;
    if (busy)
        QVERIFY(tcp ? tcpHolder.listen(QHostAddress::Any, port)
                    : udpHolder.bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress));

    ServerSession session;
    Recorder seen(session);
    const auto outcome = session.startListening(protocol, text);
    // A port that is taken gives a refusal and a closed socket; nothing is reported as listening.
    if (busy) {
        QCOMPARE(outcome, ServerSession::StartOutcome::PortInUse);
        QCOMPARE(seen.refusals, QStringList{"Port in use, please use another port"});
        QCOMPARE(seen.status, QStringList());
        QCOMPARE(session.sckLocal()[0].State(), int(SocketControl::StateClosed));
        return;
    }
    QCOMPARE(outcome, ServerSession::StartOutcome::Listening);
    // Two spaces after "port" are part of the expected text.
    QCOMPARE(seen.status, QStringList{"Listening on port  " + text});
    QCOMPARE(session.sckLocal()[0].LocalPort(), int(port));
    QCOMPARE(session.sckLocal()[0].State(),
             int(tcp ? SocketControl::StateListening : SocketControl::StateOpen));
    QVERIFY(seen.refusals.isEmpty() && seen.errors.isEmpty());
}

void ServerSessionTest::freePortChosenAndNamed_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("TCP") << true;
    QTest::newRow("UDP") << false;
}

// Port 0 lets the system choose the port, and the status line names the chosen one. A second
// session asking for that same port gets the error with its number and the system's description.
void ServerSessionTest::freePortChosenAndNamed()
{
    QFETCH(bool, tcp);
    ServerSession session;
    Recorder seen(session);
    // listenOn returns an empty value on success and an error otherwise, hence the negation here
    // and the plain QVERIFY on the second session.
    QVERIFY(!session.listenOn(tcp ? Protocol::Tcp : Protocol::Udp, 0));
    const int port = session.sckLocal()[0].LocalPort();
    QVERIFY(port > 0);
    QCOMPARE(seen.status, QStringList{"Listening on port  " + QString::number(port)});

    // The same port again, from a second session: the system's words come back.
    ServerSession second;
    const auto error = second.listenOn(tcp ? Protocol::Tcp : Protocol::Udp, quint16(port));
    QVERIFY(error);
    QCOMPARE(error->number, ErrorNumber::AddressInUse);
    QCOMPARE(error->description, QStringLiteral("Address in use"));
}

void ServerSessionTest::openFailureIsRaisedNotLogged_data()
{
    // Runs the same TCP and UDP rows as freePortChosenAndNamed.
    freePortChosenAndNamed_data();
}

// No descriptor left: the failure goes to the error report, nothing is logged as listening.
void ServerSessionTest::openFailureIsRaisedNotLogged()
{
    // While the DescriptorLimit is in scope no descriptor can be opened, so opening the listener
    // fails. The limit is restored at the end of the inner scope, before the checks. The failure
    // must reach the error signal and leave the status lines empty.
    QFETCH(bool, tcp);
    const Protocol protocol = tcp ? Protocol::Tcp : Protocol::Udp;
    ServerSession session;
    Recorder seen(session);
    ServerSession::StartOutcome outcome;
    {
        DescriptorLimit none(0);
        outcome = session.startListening(protocol, QString::number(freePort(protocol)));
    }
    QCOMPARE(outcome, ServerSession::StartOutcome::NotOpened);
    QCOMPARE(seen.errors, QList<int>{10024});
    QVERIFY(seen.status.isEmpty());
}

void ServerSessionTest::clientsNumberedWithEvents_data()
{
    QTest::addColumn<bool>("reset"); // how client 2 leaves: a reset, or an orderly close
    QTest::newRow("close") << false;
    QTest::newRow("reset") << true;
}

// Three clients connect one at a time, and each is awaited before the next, so the numbers follow
// the order of connecting. Arrivals are then checked from client 3 and client 1. Client 2 leaves
// by close or by reset, as the row says. After Stop and a new listen on the same port, the next
// client must get number 4.
void ServerSessionTest::clientsNumberedWithEvents()
{
    QFETCH(bool, reset);
    ServerSession session;
    Recorder seen(session);
    QVERIFY(!session.listenOn(Protocol::Tcp, 0));
    const quint16 port = quint16(session.sckLocal()[0].LocalPort());
    QTcpSocket clients[3];
    for (QTcpSocket &client : clients) {
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
        // &client - clients is the index 0, 1 or 2, so the count awaited is 1, 2 and then 3.
        QTRY_COMPARE(session.intConnCount(), qint16(&client - clients + 1));
    }
    QStringList expected;
    for (int i = 0; i < 3; ++i)
        expected << QStringLiteral("client %1 %2 connected").arg(i + 1).arg(local(clients[i].localPort()));
    QCOMPARE(seen.events, expected);
    QCOMPARE(session.figures().clientsConnected, 3);

    clients[2].write("third");
    QTRY_COMPARE(seen.bytesFrom("client 3 " + local(clients[2].localPort())), QByteArray("third"));
    // The length is given so that the embedded NUL and the 0xFF byte are sent and compared as
    // plain bytes.
    clients[0].write(QByteArray("first\0\xff", 7));
    QTRY_COMPARE(seen.bytesFrom("client 1 " + local(clients[0].localPort())), QByteArray("first\0\xff", 7));

    const QString second = QStringLiteral("client 2 ") + local(clients[1].localPort());
    if (reset) {
        // Linger on with a zero timeout makes close() send a reset instead of an orderly close.
        const linger hard{1, 0};
        setsockopt(int(clients[1].socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    clients[1].close();
    QTRY_COMPARE(seen.events.size(), 4);
    QCOMPARE(seen.events.last(), reset ? second + " reset: Connection reset by peer" : second + " closed");
    QCOMPARE(session.figures().clientsConnected, 2);

    // Numbers are never used again: after Stop and a new start the next client is 4.
    session.stopListening();
    QCOMPARE(seen.status.last(), QStringLiteral("Port is now Closed"));
    QCOMPARE(session.figures().clientsConnected, 0);
    // The same port again, after Stop.
    QVERIFY(!session.listenOn(Protocol::Tcp, port));
    QTcpSocket fourth;
    fourth.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(fourth.waitForConnected(5000));
    QTRY_COMPARE(session.intConnCount(), qint16(4));
    QCOMPARE(seen.events.last(), QStringLiteral("client 4 %1 connected").arg(local(fourth.localPort())));
}

// Past the number limit (lowered here from 32,767), a new client gets the lowest number of a
// client that is gone; only while the clients of every number are connected is a connection
// refused, and said so once. A client gone keeps no socket, only its number's row.
void ServerSessionTest::numbersOfClientsGoneAreGivenAgainPastTheLimit()
{
    // The number limit is 3, so the fourth and fifth peers find every number in use. Clients then
    // leave and rejoin to show how numbers are given again; after that come sends to a given
    // number, and a Stop.
    ServerSession session;
    Recorder seen(session);
    session.clients().setNumberLimit(3);
    QVERIFY(!session.listenOn(Protocol::Tcp, 0));
    const quint16 port = quint16(session.sckLocal()[0].LocalPort());
    std::map<QString, std::unique_ptr<QTcpSocket>> peers;
    // Connects a peer and returns the number that the session gave it (0: refused).
    auto join = [&](const QString &name) {
        auto peer = std::make_unique<QTcpSocket>();
        peer->connectToHost(QHostAddress::LocalHost, port);
        if (!peer->waitForConnected(5000))
            return -1;
        const QString suffix = QStringLiteral(" %1 connected").arg(local(peer->localPort()));
        int number = 0;
        (void)QTest::qWaitFor([&] { // refused: the peer is closed, and the number stays 0
            for (const QString &event : std::as_const(seen.events)) {
                if (event.endsWith(suffix))
                    number = event.section(u' ', 1, 1).toInt();
            }
            return number > 0 || peer->state() == QAbstractSocket::UnconnectedState;
        }, 5000);
        peers[name] = std::move(peer);
        return number;
    };
    // Closes the named peer and waits until the session no longer has a client under that number.
    auto leave = [&](const QString &name, int number) {
        peers[name]->close();
        QTRY_VERIFY(!session.clients().client(number));
    };

    QCOMPARE(join("a"), 1);
    QCOMPARE(join("b"), 2);
    QCOMPARE(join("c"), 3);
    QCOMPARE(join("d"), 0); // every number's client connected: refused
    QCOMPARE(join("e"), 0);
    // One status line for both d and e: a run of refusals is reported once.
    QCOMPARE(seen.status.filter("refused"),
             QStringList{"Connections refused: the 3 clients numbered are all connected"});
    QCOMPARE(session.intConnCount(), qint16(3));
    // The listener plus one socket for each connected client.
    QCOMPARE(session.sckLocal().loadedCount(), 1 + 3);

    leave("b", 2);
    // A client that leaves releases its socket at once.
    QCOMPARE(session.sckLocal().loadedCount(), 1 + 2);
    QCOMPARE(join("f"), 2);
    leave("c", 3);
    leave("a", 1);
    // With numbers 1 and 3 free, the lower one, 1, goes first; h then gets 3.
    QCOMPARE(join("g"), 1); // the lowest first
    QCOMPARE(join("h"), 3);
    QCOMPARE(join("i"), 0);
    // i is refused after numbers were given again, so it begins a new run and a second line.
    QCOMPARE(seen.status.filter("refused").size(), 2); // said again: a new run of refusals

    // A number given again is that client's alone: its arrivals and the sends to it.
    peers["f"]->write("from f");
    QTRY_COMPARE(seen.bytesFrom("client 2 " + local(peers["f"]->localPort())), QByteArray("from f"));
    QVERIFY(session.sendToClient(2, "to f\r\n"));
    QByteArray toF;
    QTRY_COMPARE(toF += peers["f"]->readAll(), QByteArray("to f\r\n"));
    // 4 is above the limit of 3, so it counts as invalid rather than as closed.
    QVERIFY(!session.sendToClient(4, "past the highest\r\n"));
    QCOMPARE(seen.refusals, QStringList{"Invalid client number"});

    // Stop closes them all and keeps nothing of them; numbers then start again from the lowest.
    session.stopListening();
    QCOMPARE(session.sckLocal().loadedCount(), 1);
    // After Stop, number 2 is refused as not open, while the same send was accepted before Stop.
    QVERIFY(!session.sendToClient(2, "gone\r\n"));
    QCOMPARE(seen.refusals.last(), QStringLiteral("Port not open"));
    QVERIFY(!session.listenOn(Protocol::Tcp, port));
    QCOMPARE(join("j"), 1);
    // intConnCount is not the number of clients connected: it still shows 3 after Stop, although j
    // has just been given 1.
    QCOMPARE(session.intConnCount(), qint16(3));
}

// A client that sends and leaves while data is held back keeps its socket, and what it sent,
// until that is taken; then only its number remains.
void ServerSessionTest::clientGoneKeepsWhatItSentUntilTaken()
{
    // With taking off, the client's bytes and its close reach the session, but the bytes are not
    // delivered. The close event comes, and the client stays with its data waiting. Turning taking
    // on delivers the bytes, and only after that is the client removed.
    ServerSession session;
    Recorder seen(session);
    QVERIFY(!session.listenOn(Protocol::Tcp, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(session.sckLocal()[0].LocalPort()));
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE(session.intConnCount(), qint16(1));
    const QString source = "client 1 " + local(client.localPort());
    session.setTakingData(false);
    client.write("last words");
    client.disconnectFromHost();
    QTRY_COMPARE(seen.events.last(), source + " closed");
    QVERIFY(session.clients().client(1));
    QVERIFY(session.clients().client(1)->hasDataWaiting());
    session.setTakingData(true);
    // Compared without waiting: setTakingData(true) has delivered the held bytes by the time it
    // returns.
    QCOMPARE(seen.bytesFrom(source), QByteArray("last words"));
    QVERIFY(!session.clients().client(1));
    QCOMPARE(session.sckLocal().loadedCount(), 1);
}

// Datagrams come to a front end one arrival each, or, where it takes them in batches
// (datagramsArrived connected), only there: either way each with its own sender, in order, a
// burst from two senders in runs too, and counted once, as datagrams.
void ServerSessionTest::datagramsCarryTheirSenders_data()
{
    QTest::addColumn<bool>("batches");
    QTest::newRow("each an arrival") << false;
    QTest::newRow("in batches") << true;
}

// With batches, got refers to the batched list, otherwise to the recorder's arrivals; the same
// checks then serve both rows. Order, sender, empty datagrams, runs from two senders and the
// counts are checked. Nothing may reach the arrival signal when batches are taken.
void ServerSessionTest::datagramsCarryTheirSenders()
{
    QFETCH(bool, batches);
    ServerSession session;
    Recorder seen(session);
    QList<QPair<ItemSource, QByteArray>> batched;
    qsizetype largestBatch = 0;
    if (batches) {
        connect(&session, &ServerSession::datagramsArrived, &seen.context,
                [&](const DatagramBatch &batch, qint64) {
                    largestBatch = qMax(largestBatch, batch.size());
                    ServerSession::forEachDatagram(batch, [&](const QByteArray &data, const ItemSource &source) {
                        batched << qMakePair(source, data);
                    });
                });
    }
    // A reference, so it follows whichever list the handlers fill.
    const auto &got = batches ? batched : seen.arrivals;
    QVERIFY(!session.listenOn(Protocol::Udp, 0));
    const quint16 port = quint16(session.sckLocal()[0].LocalPort());
    QUdpSocket one, two;
    QVERIFY(one.bind(QHostAddress::LocalHost, 0) && two.bind(QHostAddress::LocalHost, 0));
    one.writeDatagram("from one", QHostAddress::LocalHost, port);
    QTRY_COMPARE(got.size(), 1);
    // Compared below as an empty QByteArray with its own sender.
    two.writeDatagram("", QHostAddress::LocalHost, port); // an empty datagram is an arrival too
    QTRY_COMPARE(got.size(), 2);
    one.writeDatagram("again", QHostAddress::LocalHost, port);
    QTRY_COMPARE(got.size(), 3);
    QCOMPARE(got[0].first.text(), "datagram " + local(one.localPort()));
    QCOMPARE(got[1].first.text(), "datagram " + local(two.localPort()));
    QCOMPARE(got[1].second, QByteArray());
    QCOMPARE(got[2].second, QByteArray("again"));

    // A burst from both in runs of seven, read many to a call of the system.
    constexpr int Burst = 100;
    // Runs of seven: i from 0 to 6 goes from one, 7 to 13 from two, 14 to 20 from one again.
    auto senderOf = [&](int i) -> QUdpSocket & { return (i / 7) % 2 ? two : one; };
    for (int i = 0; i < Burst; ++i)
        QCOMPARE(senderOf(i).writeDatagram(QByteArray::number(i), QHostAddress::LocalHost, port), qint64(QByteArray::number(i).size()));
    QTRY_COMPARE(got.size(), 3 + Burst);
    for (int i = 0; i < Burst; ++i) {
        QCOMPARE(got[3 + i].second, QByteArray::number(i));
        QCOMPARE(got[3 + i].first.text(), "datagram " + local(senderOf(i).localPort()));
    }
    if (batches) {
        QCOMPARE(seen.arrivals.size(), 0); // not twice
        // A batch larger than one shows that several datagrams were gathered into a single batch.
        QVERIFY(largestBatch > 1);
    }
    QCOMPARE(session.figures().itemsIn, qint64(3 + Burst));
    QCOMPARE(session.figures().datagramsIn, qint64(3 + Burst));
    QCOMPARE(seen.events, QStringList()); // datagrams connect nothing
    // -1 on a datagram listener, which has no connected clients to count, where 0 would mean a TCP
    // listener with none.
    QCOMPARE(session.figures().clientsConnected, -1);
}

void ServerSessionTest::sendTargets_data()
{
    // Each row names the target, whether the listener is UDP, the client expected to get the line
    // (0 for none), and the refusal text or the error number expected.
    QTest::addColumn<QString>("target"); // "outbound", "listener" or a client number
    QTest::addColumn<bool>("udp");
    QTest::addColumn<bool>("datagramFirst"); // UDP: a datagram arrived before the send
    QTest::addColumn<int>("receiver");       // the client that gets the line, 0 none
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<int>("error");
    QTest::newRow("outbound not open") << "outbound" << false << false << 0 << "Port not open" << 0;
    QTest::newRow("client 0") << "0" << false << false << 0 << "Invalid client number" << 0;
    QTest::newRow("client past the highest") << "4" << false << false << 0 << "Invalid client number" << 0;
    QTest::newRow("client 2 of 3") << "2" << false << false << 2 << "" << 0;
    QTest::newRow("client that left") << "3" << false << false << 0 << "Port not open" << 0;
    QTest::newRow("UDP listener, back to the sender") << "listener" << true << true << 0 << "" << 0;
    QTest::newRow("UDP listener, no sender yet") << "listener" << true << false << 0 << ""
                                                 << ErrorNumber::NoRemoteEnd;
}

// UDP: sendOnListener answers the last sender, and with no sender yet it raises NoRemoteEnd as an
// error rather than a refusal. TCP: three clients connect and the third leaves. The line then goes
// to the outbound socket or to a client number, and only the expected client may read it. itemsOut
// counts the line only when it was taken.
void ServerSessionTest::sendTargets()
{
    QFETCH(QString, target);
    QFETCH(bool, udp);
    QFETCH(bool, datagramFirst);
    QFETCH(int, receiver);
    QFETCH(QString, refusal);
    QFETCH(int, error);
    ServerSession session;
    Recorder seen(session);
    QVERIFY(!session.listenOn(udp ? Protocol::Udp : Protocol::Tcp, 0));
    const quint16 port = quint16(session.sckLocal()[0].LocalPort());
    const QByteArray line("line\r\n");

    if (udp) {
        // Declared inside the branch, so it stays bound until the branch returns.
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
        if (datagramFirst) {
            peer.writeDatagram("hi", QHostAddress::LocalHost, port);
            QTRY_COMPARE(seen.arrivals.size(), 1);
        }
        // Returns the socket that took the line, or nullptr.
        SocketControl *took = session.sendOnListener(line);
        QCOMPARE(took != nullptr, error == 0);
        QCOMPARE(seen.errors, error ? QList<int>{error} : QList<int>());
        if (datagramFirst) {
            QTRY_VERIFY(peer.hasPendingDatagrams());
            QCOMPARE(peer.receiveDatagram().data(), line);
        }
        return;
    }
    QTcpSocket clients[3];
    for (QTcpSocket &client : clients) {
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
        QTRY_COMPARE(session.intConnCount(), qint16(&client - clients + 1));
    }
    // Number 3 then exists but has no connection, which gives "Port not open" rather than "Invalid
    // client number".
    clients[2].close();
    QTRY_VERIFY(!session.clients().client(3)); // a client that left keeps only its number
    SocketControl *took = target == QLatin1String("outbound") ? session.sendOutbound(line)
                                                              : session.sendToClient(target.toInt(), line);
    QCOMPARE(took != nullptr, receiver != 0);
    QCOMPARE(seen.refusals, refusal.isEmpty() ? QStringList() : QStringList{refusal});
    // A client that should get nothing expects an empty read, which passes at once, so this wait
    // first gives a wrongly sent line time to arrive.
    QTest::qWait(20);
    QByteArray got[2];
    for (int i = 0; i < 2; ++i)
        QTRY_COMPARE(got[i] += clients[i].readAll(), i + 1 == receiver ? line : QByteArray());
    QCOMPARE(session.figures().itemsOut, receiver ? 1 : 0);
}

// Timer mode: a line every period, the first one period after the start; a tick whose target
// has no room is skipped and counted, and nothing is queued for it.
void ServerSessionTest::helloTimerSkipsWhileTargetFull()
{
    // A line comes every two virtual seconds, the first at 10:00:02. The peer then stops reading
    // and the outbound socket fills, so three ticks are skipped and counted. In burst mode, ticks
    // count nothing, and stop() turns the timer off.
    ServerSession session;
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    // The fields are host, port text, whether a local port is used, and the local port text.
    QVERIFY(session.connectOut(Protocol::Tcp, {"127.0.0.1", QString::number(peer.serverPort()), false, {}}));
    QTRY_VERIFY(peer.hasPendingConnections());
    QTcpSocket *remote = peer.nextPendingConnection();
    QStringList lines;
    // The first callable sends a line and returns the socket that took it. The second names the
    // socket that the generator consults for a target.
    session.setHelloSender([&](const QString &line) {
        lines << line;
        return session.sendOutbound(line.toLatin1() + "\r\n");
    }, [&] { return &session.sckRemote(); });
    session.hello().startTimer(2);
    clock->advance(1999);
    QVERIFY(lines.isEmpty());
    // The tick falls on exactly 2000 ms.
    clock->advance(1);
    QCOMPARE(lines, QStringList{"Hello: 12/13/26 10:00:02 AM"});
    clock->advance(2000);
    QCOMPARE(lines.size(), 2);
    QByteArray received;
    QTRY_COMPARE(received += remote->readAll(),
                 QByteArray("Hello: 12/13/26 10:00:02 AM\r\nHello: 12/13/26 10:00:04 AM\r\n"));

    // The peer stops reading: its socket takes no more than a small buffer, whatever events run.
    remote->setReadBufferSize(4096);
    const int small = 4096;
    ::setsockopt(int(remote->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    session.sckRemote().setSendQueueLimit(4096);
    session.sckRemote().SendData(QByteArray(8 << 20, 'x')); // more than the system takes
    QTRY_VERIFY(!session.sckRemote().hasRoomFor(64));
    // 6000 ms is three 2-second ticks, and every one of them is skipped.
    clock->advance(6000);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(session.hello().ticksSkipped(), quint64(3));
    QCOMPARE(session.figures().sendsSkipped, 3);

    // Burst mode: the timer's ticks send nothing; stop() ends the timer.
    session.hello().setTimerMode(false);
    // Ticks come but are not counted, since the timer no longer sends in burst mode.
    clock->advance(4000);
    QCOMPARE(session.hello().ticksSkipped(), quint64(3));
    session.hello().stop();
    QVERIFY(!session.hello().timer().isEnabled());
}

void ServerSessionTest::helloBurstNumbersItsLines()
{
    // start(3.9) sends three lines, numbered from 1 with the number padded to two places, and then
    // the burst ends by itself. A later start(1e12) runs until a new connectOut ends it.
    ServerSession session;
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
    QVERIFY(session.connectOut(Protocol::Udp, {"127.0.0.1", QString::number(peer.localPort()), false, {}}));
    session.setHelloSender([&](const QString &line) { return session.sendOutbound(line.toLatin1() + "\r\n"); },
                           [&] { return &session.sckRemote(); });
    session.hello().setTimerMode(false);
    session.hello().start(3.9);
    QList<QByteArray> got;
    auto receive = [&] {
        while (peer.hasPendingDatagrams())
            got << peer.receiveDatagram().data();
        return got.size();
    };
    QTRY_COMPARE(receive(), 3);
    QCOMPARE(got, (QList<QByteArray>{"Hello:  1\r\n", "Hello:  2\r\n", "Hello:  3\r\n"}));
    QVERIFY(!session.hello().burst().isRunning());
    QCOMPARE(session.figures().itemsOut, 3);
    // A new connect ends a burst under way.
    session.hello().start(1e12);
    QVERIFY(session.hello().burst().isRunning());
    // Connecting again to the same peer is enough to end the burst.
    session.connectOut(Protocol::Udp, {"127.0.0.1", QString::number(peer.localPort()), false, {}});
    QVERIFY(!session.hello().burst().isRunning());
}

void ServerSessionTest::outboundTcp_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<bool>("peerResets");
    QTest::newRow("connected, peer closes") << true << false;
    QTest::newRow("connected, peer resets") << true << true;
    QTest::newRow("refused") << false << false;
}

void ServerSessionTest::outboundTcp()
{
    QFETCH(bool, listening);
    QFETCH(bool, peerResets);
    QTcpServer peer;
    // The comma expression listens first and then yields the port. Without a listener, the port is
    // one that nothing listens on, so the connect is refused.
    const quint16 port = listening ? (peer.listen(QHostAddress::LocalHost, 0), peer.serverPort())
                                   : freePort(Protocol::Tcp);
    ServerSession session;
    Recorder seen(session);
    const bool connected = session.connectOut(Protocol::Tcp, {"127.0.0.1", QString::number(port), false, {}});
    const QString connecting = QStringLiteral("Connecting to 127.0.0.1 Port  %1\r\n").arg(port);
    // A refused connect gives its two status lines and the last error, but no connection event.
    if (!listening) {
        QVERIFY(!connected);
        QCOMPARE(seen.status, (QStringList{connecting, "Warning! Server could not Connect! Host or Port is not available."}));
        QCOMPARE(session.outbound().lastError().number, ErrorNumber::ConnectionRefused);
        QCOMPARE(session.outbound().lastError().description, QStringLiteral("Connection is refused"));
        QCOMPARE(seen.events, QStringList()); // the attempt's outcome is the connect's to say
        return;
    }
    QVERIFY(connected);
    QCOMPARE(seen.status, (QStringList{connecting, "Server is now Connected"}));
    QTRY_VERIFY(peer.hasPendingConnections());
    QTcpSocket *remote = peer.nextPendingConnection();
    const QString source = "outbound " + local(port);
    QCOMPARE(seen.events, QStringList{source + " connected"});
    remote->write("from the peer");
    QTRY_COMPARE(seen.bytesFrom(source), QByteArray("from the peer"));
    if (peerResets) {
        const linger hard{1, 0};
        setsockopt(int(remote->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    remote->close();
    QTRY_COMPARE(seen.events.size(), 2);
    QCOMPARE(seen.events.last(), peerResets ? source + " reset: Connection reset by peer" : source + " closed");
    session.disconnectOut();
    // The two lines of disconnectOut follow the two written while connecting.
    QCOMPARE(seen.status.mid(2), (QStringList{"Closing connection is in process\r\n", "Connection is now closed\r\n"}));
}

void ServerSessionTest::endingConnectionsDropsWhatIsQueued_data()
{
    QTest::addColumn<bool>("outbound"); // the outbound connection and Disconnect, or a client and Stop
    QTest::newRow("Stop, a client") << false;
    QTest::newRow("Disconnect, the outbound connection") << true;
}

// Stop and Disconnect end their connections: what the server still queues for a peer that reads
// slowly is dropped, and the peer reads what the system had taken, then the close.
void ServerSessionTest::endingConnectionsDropsWhatIsQueued()
{
    // The socket is a client of the listener, or the outbound connection to the raw listener.
    // Lines of 4 MiB are queued until at least 16 MiB wait unsent. Stop or Disconnect then ends
    // the connection, and the peer must read to the end and get less than half of what was queued.
    QFETCH(bool, outbound);
    ServerSession session;
    RawListener peerListener;
    int peer = -1;
    SocketControl *socket = nullptr;
    if (outbound) {
        QVERIFY(session.connectOut(Protocol::Tcp, {"127.0.0.1", QString::number(peerListener.port()), false, {}}));
        // Accepted by the raw listener; its descriptor is fetched after the disconnect.
        socket = &session.sckRemote();
    } else {
        QVERIFY(!session.listenOn(Protocol::Tcp, 0));
        peer = connectRaw(quint16(session.sckLocal()[0].LocalPort()));
        QVERIFY(peer >= 0);
        QTRY_COMPARE(session.intConnCount(), qint16(1));
        socket = &session.sckLocal()[1];
    }
    const QByteArray line(4 << 20, 'x');
    qint64 queued = 0;
    // unsentBytes is what the socket still holds. queued counts every line, including what the
    // system has already taken, so it is at least 16 MiB.
    while (socket->unsentBytes() < (16 << 20)) {
        QVERIFY(outbound ? session.sendOutbound(line) : session.sendToClient(1, line));
        queued += line.size();
        // Lets the socket hand the system what it will take before the next line is queued.
        QCoreApplication::processEvents();
    }
    if (outbound) {
        session.disconnectOut();
        const QList<int> accepted = peerListener.accepted();
        QCOMPARE(accepted.size(), 1);
        peer = accepted.first();
    } else {
        session.stopListening();
    }
    bool ended = false;
    const QByteArray arrived = readToEnd(peer, &ended);
    ::close(peer);
    QVERIFY(ended);
    // Less than half: most of what was queued was dropped, not flushed before the close.
    QVERIFY2(arrived.size() < queued / 2,
             qPrintable(QStringLiteral("%1 of %2 bytes arrived").arg(arrived.size()).arg(queued)));
}

void ServerSessionTest::outboundUdp_data()
{
    QTest::addColumn<bool>("localPortBusy");
    QTest::newRow("bound") << false;
    QTest::newRow("local port busy") << true;
}

// The session's UDP socket binds the local port given. When busy holds that port with
// DontShareAddress, the bind fails; the warning goes to the setup lines and AddressInUse to the
// last error. When it binds, a datagram goes out from that port, and the peer's reply is an
// arrival from the outbound source.
void ServerSessionTest::outboundUdp()
{
    QFETCH(bool, localPortBusy);
    QUdpSocket peer, busy;
    QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
    quint16 localPort = freePort(Protocol::Udp);
    if (localPortBusy) {
        QVERIFY(busy.bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress));
        localPort = busy.localPort();
    }
    ServerSession session;
    Recorder seen(session);
    const bool bound = session.connectOut(Protocol::Udp, {"127.0.0.1", QString::number(peer.localPort()),
                                                          true, QString::number(localPort)});
    const QString target = QStringLiteral("127.0.0.1 Port  %1").arg(peer.localPort());
    if (localPortBusy) {
        QVERIFY(!bound);
        QCOMPARE(seen.setup, QStringList{"Warning! UDP Connection to " + target + " failed: Address in use\r\n"});
        QCOMPARE(session.outbound().lastError().number, ErrorNumber::AddressInUse);
        return;
    }
    QVERIFY(bound);
    QCOMPARE(seen.setup, QStringList{"UDP Connection to " + target + "\r\n"});
    QCOMPARE(seen.status, QStringList());
    QCOMPARE(session.sckRemote().LocalPort(), int(localPort));
    QVERIFY(session.sendOutbound("out\r\n"));
    QTRY_VERIFY(peer.hasPendingDatagrams());
    QCOMPARE(peer.receiveDatagram().data(), QByteArray("out\r\n"));
    peer.writeDatagram("back", QHostAddress::LocalHost, localPort);
    QTRY_COMPARE(seen.bytesFrom("outbound " + local(peer.localPort())), QByteArray("back"));
    // 0 rather than -1: with a datagram socket open, drops are counted.
    QCOMPARE(session.figures().kernelDrops, 0);
}

// A host without IPv6 sockets: UDP to an IPv6 address must not go out as 0.0.0.0 (this host).
void ServerSessionTest::udpToIpv6WithoutIpv6Sockets()
{
    QUdpSocket thisHost;
    QVERIFY(thisHost.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
    posix::setIpv6SocketsAllowed(false);
    auto restore = qScopeGuard([] { posix::setIpv6SocketsAllowed(true); });
    ServerSession session;
    Recorder seen(session);
    QVERIFY(session.connectOut(Protocol::Udp, {"::1", QString::number(thisHost.localPort()), false, {}}));
    QVERIFY(!session.sendOutbound("lost\r\n"));
    QCOMPARE(seen.errors, QList<int>{10047});
    QTest::qWait(100);
    QVERIFY(!thisHost.hasPendingDatagrams());
    QCOMPARE(session.sckRemote().unsentBytes(), 0);
}

void ServerSessionTest::peersNamedByFamily_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<bool>("ipv6");
    QTest::newRow("TCP client over IPv4") << true << false;
    QTest::newRow("TCP client over IPv6") << true << true;
    QTest::newRow("datagram over IPv4") << false << false;
    QTest::newRow("datagram over IPv6") << false << true;
}

// The dual-stack listener and datagram socket name an IPv4 peer as IPv4 (no ::ffff: prefix) and
// an IPv6 peer in brackets, in events and arrivals alike.
void ServerSessionTest::peersNamedByFamily()
{
    QFETCH(bool, tcp);
    QFETCH(bool, ipv6);
    const QHostAddress from = ipv6 ? QHostAddress(QHostAddress::LocalHostIPv6) : QHostAddress(QHostAddress::LocalHost);
    ServerSession session;
    Recorder seen(session);
    QVERIFY(!session.listenOn(tcp ? Protocol::Tcp : Protocol::Udp, 0));
    const quint16 port = quint16(session.sckLocal()[0].LocalPort());
    auto named = [&](quint16 peerPort) {
        return ipv6 ? QStringLiteral("[::1]:%1").arg(peerPort) : local(peerPort);
    };
    if (!tcp) {
        QUdpSocket sender;
        QVERIFY(sender.bind(from, 0));
        sender.writeDatagram("hello", from, port);
        QTRY_COMPARE(seen.arrivals.size(), 1);
        QCOMPARE(seen.arrivals[0].first.text(), "datagram " + named(sender.localPort()));
        QVERIFY(session.sendOnListener("back\r\n")); // back to that sender, in its family
        QTRY_VERIFY(sender.hasPendingDatagrams());
        QCOMPARE(sender.receiveDatagram().data(), QByteArray("back\r\n"));
        return;
    }
    QTcpSocket client;
    client.connectToHost(from, port);
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE(seen.events.size(), 1);
    const QString source = "client 1 " + named(client.localPort());
    QCOMPARE(seen.events.first(), source + " connected");
    client.write("hello");
    QTRY_COMPARE(seen.bytesFrom(source), QByteArray("hello"));
}

void ServerSessionTest::outboundOverIpv6_data()
{
    QTest::addColumn<bool>("tcp");
    // Hosts and port texts may hold %1, which is filled with the peer's port.
    QTest::addColumn<QString>("host");     // %1: the peer's port
    QTest::addColumn<QString>("portText"); // %1: the peer's port
    QTest::addColumn<bool>("localPort");
    QTest::newRow("TCP to ::1") << true << "::1" << "%1" << false;
    QTest::newRow("TCP to [::1]") << true << "[::1]" << "%1" << false;
    QTest::newRow("TCP, port with the host, port box empty") << true << "[::1]:%1" << "" << false;
    // The port box says 9, but the port given with the host is the one used.
    QTest::newRow("TCP, port with the host wins") << true << "[::1]:%1" << "9" << false;
    QTest::newRow("TCP from a local port") << true << "::1" << "%1" << true;
    QTest::newRow("UDP to ::1") << false << "::1" << "%1" << false;
    QTest::newRow("UDP, port with the host, from a local port") << false << "[::1]:%1" << "" << true;
}

// The outbound connection to an IPv6 peer, TCP and UDP, with and without the local port; its
// lines name the host as given and the port used; what the peer sends back comes from
// "outbound [::1]:port".
void ServerSessionTest::outboundOverIpv6()
{
    // The peer listens on ::1. The session connects with the host and port text of the row, from a
    // free local port when the row asks for one. Its lines name the host as given and the port
    // used. The source is always "[::1]:port", however the host was written.
    QFETCH(bool, tcp);
    QFETCH(QString, host);
    QFETCH(QString, portText);
    QFETCH(bool, localPort);
    const QHostAddress v6(QHostAddress::LocalHostIPv6);
    QTcpServer tcpPeer;
    QUdpSocket udpPeer;
    QVERIFY(tcp ? tcpPeer.listen(v6, 0) : udpPeer.bind(v6, 0));
    const quint16 port = tcp ? tcpPeer.serverPort() : udpPeer.localPort();
    // 0 when no local port is wanted; it is still passed as text, but the flag beside it is false.
    const quint16 local = localPort ? freePort(tcp ? Protocol::Tcp : Protocol::Udp) : 0;
    ServerSession session;
    Recorder seen(session);
    // Only texts with a placeholder are filled in; others pass unchanged.
    const QString hostText = host.contains(u'%') ? host.arg(port) : host;
    const bool opened = session.connectOut(tcp ? Protocol::Tcp : Protocol::Udp,
                                           {hostText, portText.contains(u'%') ? portText.arg(port) : portText,
                                            localPort, QString::number(local)});
    QVERIFY(opened);
    // For host "[::1]:5000" this reads "[::1]:5000 Port  5000\r\n": the host text as given, then
    // the port used.
    const QString target = QStringLiteral("%1 Port  %2\r\n").arg(hostText).arg(port);
    const QString source = QStringLiteral("outbound [::1]:%1").arg(port);
    QCOMPARE(seen.refusals, QStringList());
    if (!tcp) {
        QCOMPARE(seen.setup, QStringList{"UDP Connection to " + target});
        QVERIFY(session.sendOutbound("out\r\n"));
        QTRY_VERIFY(udpPeer.hasPendingDatagrams());
        const QNetworkDatagram datagram = udpPeer.receiveDatagram();
        QCOMPARE(datagram.data(), QByteArray("out\r\n"));
        if (localPort)
            QCOMPARE(datagram.senderPort(), int(local));
        udpPeer.writeDatagram("back", datagram.senderAddress(), quint16(datagram.senderPort()));
        QTRY_COMPARE(seen.bytesFrom(source), QByteArray("back"));
        return;
    }
    QCOMPARE(seen.status, (QStringList{"Connecting to " + target, "Server is now Connected"}));
    QCOMPARE(seen.events, QStringList{source + " connected"});
    QTRY_VERIFY(tcpPeer.hasPendingConnections());
    QTcpSocket *remote = tcpPeer.nextPendingConnection();
    if (localPort)
        QCOMPARE(remote->peerPort(), local);
    remote->write("from the peer");
    QTRY_COMPARE(seen.bytesFrom(source), QByteArray("from the peer"));
    QVERIFY(session.sendOutbound("out\r\n"));
    QByteArray received;
    QTRY_COMPARE(received += remote->readAll(), QByteArray("out\r\n"));
}

void ServerSessionTest::outboundRefusesHostsThatAreNoHosts_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("TCP, unclosed bracket") << true << "[::1"
                                           << "Invalid host: '[::1' has no ']' after the IPv6 address";
    QTest::newRow("TCP, closing bracket alone") << true << "::1]:x"
                                                << "Invalid host: '::1]:x' has a ']' without the '[' that must begin it";
    QTest::newRow("TCP, zone on a global address")
            << true << "2001:db8::1%lo"
            << "Invalid host: '2001:db8::1%lo' has a zone ('%lo') on 2001:db8::1, which is not a link-local "
               "address (fe80::/10): only those take one";
    QTest::newRow("UDP, IDN with a forbidden character")
            << false << "bü!cher.test" << "Invalid host: 'bü!cher.test' has '!' (U+0021), which a host name cannot have";
    QTest::newRow("UDP, bad port after brackets") << false << "[::1]:x"
                                                  << "Invalid host: '[::1]:x' has 'x' as its port, which is not a "
                                                     "port number (1 to 65535)";
}

// A host that is no host is refused before anything is closed, opened or sent: the connection
// already open stays, and no line is written.
void ServerSessionTest::outboundRefusesHostsThatAreNoHosts()
{
    // An outbound TCP connection is opened first. The invalid host then gives exactly one refusal,
    // and that connection stays connected over TCP. hostTextRefusal must return the same text for
    // the host and an empty one for a valid host with a port; hostCarriesPort tells whether a port
    // comes with the host.
    QFETCH(bool, tcp);
    QFETCH(QString, host);
    QFETCH(QString, refusal);
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    ServerSession session;
    QVERIFY(session.connectOut(Protocol::Tcp, {"127.0.0.1", QString::number(peer.serverPort()), false, {}}));
    // Made after the first connect, so only the refused attempt is recorded.
    Recorder seen(session);
    // The port box holds 80, so rows without a port in the host are judged by the host alone.
    QVERIFY(!session.connectOut(tcp ? Protocol::Tcp : Protocol::Udp, {host, "80", false, {}}));
    QCOMPARE(seen.refusals, QStringList{refusal});
    QCOMPARE(seen.status, QStringList());
    QCOMPARE(seen.setup, QStringList());
    QCOMPARE(session.sckRemote().State(), int(SocketControl::StateConnected));
    QCOMPARE(session.sckRemote().Protocol(), int(SocketControl::ProtocolTcp));
    QCOMPARE(ServerSession::hostTextRefusal(host), refusal);
    QCOMPARE(ServerSession::hostTextRefusal(QStringLiteral("[::1]:80")), QString());
    QVERIFY(ServerSession::hostCarriesPort(QStringLiteral("[::1]:80")));
    QVERIFY(!ServerSession::hostCarriesPort(QStringLiteral("127.0.0.1")));
}

// A host without IPv6 sockets: a TCP connect to an IPv6 address fails with 10047, nothing sent.
void ServerSessionTest::tcpToIpv6WithoutIpv6Sockets()
{
    // The listener on IPv6 any would see a connection that went out anyway. The failure carries
    // number 10047 and its description, and the status ends with the warning.
    QTcpServer thisHost;
    QVERIFY(thisHost.listen(QHostAddress::AnyIPv6, 0));
    posix::setIpv6SocketsAllowed(false);
    auto restore = qScopeGuard([] { posix::setIpv6SocketsAllowed(true); });
    ServerSession session;
    Recorder seen(session);
    QVERIFY(!session.connectOut(Protocol::Tcp, {"::1", QString::number(thisHost.serverPort()), false, {}}));
    QCOMPARE(session.outbound().lastError().number, 10047);
    QCOMPARE(session.outbound().lastError().description, QStringLiteral("Address family not supported"));
    QCOMPARE(seen.status.last(), QStringLiteral("Warning! Server could not Connect! Host or Port is not available."));
    QTest::qWait(50);
    QVERIFY(!thisHost.hasPendingConnections());
}

// Held back, a TCP client's bytes wait in the system (the socket control stops reading at its
// bound); taken again, every byte arrives, in order.
void ServerSessionTest::heldBackTcpLosesNothing()
{
    // With taking off, the session stops reading at its bound and the system buffers fill, so the
    // client still has bytes to write after 300 ms. Once taking resumes, all 6 MiB must arrive in
    // order.
    ServerSession session;
    Recorder seen(session);
    QVERIFY(!session.listenOn(Protocol::Tcp, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(session.sckLocal()[0].LocalPort()));
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE(session.intConnCount(), qint16(1));
    session.setTakingData(false);
    QByteArray sent(6 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < sent.size(); ++i)
        sent[i] = char(i * 31 + i / 4099);
    client.write(sent);
    QTest::qWait(300);
    QVERIFY(client.bytesToWrite() > 0); // held back by the system: nothing more is read
    QVERIFY(seen.arrivals.isEmpty());
    session.setTakingData(true);
    const QString source = "client 1 " + local(client.localPort());
    QTRY_COMPARE_WITH_TIMEOUT(seen.bytesFrom(source).size(), sent.size(), 20000);
    QCOMPARE(seen.bytesFrom(source), sent);
}

// Held back, datagrams beyond the socket's buffer are dropped by the system, which counts them:
// every datagram sent is either an arrival or a drop.
void ServerSessionTest::heldBackUdpDropsAreCounted()
{
    // 60,000 datagrams of 200 bytes are sent with a plain socket while taking is off. Some are
    // dropped, and the arrivals plus the system's count of drops must equal what was sent. The
    // warning comes once, at the next virtual second, with the count and the time the socket
    // opened.
    ServerSession session;
    Recorder seen(session);
    QSignalSpy warned(&session, &ServerSession::datagramsDropped);
    // Read before the listener opens, so that it matches the opening time that the warning
    // carries.
    const qint64 listenedAt = clock->wallMicroseconds();
    QVERIFY(!session.listenOn(Protocol::Udp, 0));
    const quint16 port = quint16(session.sckLocal()[0].LocalPort());
    session.setTakingData(false);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int count = 60000;
    const QByteArray datagram(200, 'd');
    for (int i = 0; i < count; ++i)
        ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    ::close(fd);
    QTest::qWait(100);
    const qint64 drops = session.figures().kernelDrops;
    QVERIFY2(drops > 0, qPrintable(QString::number(drops)));
    session.setTakingData(true);
    // Up to 20 seconds to read out what the socket buffer held.
    QTRY_COMPARE_WITH_TIMEOUT(qint64(seen.arrivals.size()) + session.figures().kernelDrops, qint64(count), 20000);
    QCOMPARE(session.figures().itemsIn, qint64(seen.arrivals.size()));
    QCOMPARE(session.figures().kernelDrops, drops); // dropped while held back, none since
    // Told once, at the next second, with the time the socket was opened; then nothing more.
    QCOMPARE(warned.count(), 0);
    clock->advance(1000);
    QCOMPARE(warned.count(), 1);
    // The arguments are the drop count, the time the socket opened, and the line.
    QCOMPARE(warned.first().at(0).toLongLong(), drops);
    QCOMPARE(warned.first().at(1).toLongLong(), listenedAt);
    QCOMPARE(warned.first().at(2).toString(),
             QStringLiteral("Warning! %1 datagrams dropped by the system since 10:00:00").arg(drops));
    clock->advance(5000);
    QCOMPARE(warned.count(), 1);
}

// A TCP listener starts with zero counts and -1 drops, having no datagram socket. Five bytes in
// are one item. Sends of 5 and 4 bytes make 9 bytes out in two items, and once the system has
// taken them nothing stays queued.
void ServerSessionTest::figuresCountBothWays()
{
    ServerSession session;
    QVERIFY(!session.listenOn(Protocol::Tcp, 0));
    TrafficFigures none = session.figures();
    QCOMPARE(none.bytesIn, 0);
    QCOMPARE(none.clientsConnected, 0);
    // -1, not 0: there is no datagram socket to count drops on.
    QCOMPARE(none.kernelDrops, -1); // no datagram socket
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(session.sckLocal()[0].LocalPort()));
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE(session.intConnCount(), qint16(1));
    client.write("12345");
    QTRY_COMPARE(session.figures().bytesIn, 5);
    QCOMPARE(session.figures().itemsIn, 1);
    QVERIFY(session.sendToClient(1, "abc\r\n"));
    QVERIFY(session.sendToClient(1, "de\r\n"));
    // "abc\r\n" is 5 bytes and "de\r\n" 4, so 9.
    QTRY_COMPARE(session.figures().bytesOut, 9);
    QCOMPARE(session.figures().itemsOut, 2);
    QCOMPARE(session.figures().sendQueueBytes, 0);
    QCOMPARE(session.figures().clientsConnected, 1);
}

QTEST_GUILESS_MAIN(ServerSessionTest)
#include "tst_serversession.moc"
