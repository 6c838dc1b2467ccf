// The client session without a window: real loopback peers, program time on the virtual clock.
#include "clientsession.h"
#include "defaultpayload.h"
#include "descriptorlimit.h"
#include "periodictimer.h"
#include "rawpeer.h"
#include "randomtoken.h"
#include "scripteddialogs.h"
#include "scriptedhostresolver.h"
#include "socketcontrol.h"
#include "threadscannotstart.h"
#include "virtualclock.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace rill;

namespace {

// A TCP peer on loopback that collects everything it is sent and can answer.
class Peer : public QObject
{
public:
    Peer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, this, [this] {
                if (reading)
                    received += socket->readAll();
            });
        });
    }
    quint16 port() const { return server.serverPort(); }

    QTcpServer server;
    QTcpSocket *socket = nullptr;
    QByteArray received;
    bool reading = true;
};

// Bytes of no short period, so that a send shifted or cut anywhere shows.
QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 12345;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = char('a' + (x >> 16) % 26);
    }
    return bytes;
}

QString writeFile(const QTemporaryDir &folder, const QString &name, const QByteArray &bytes)
{
    QFile file(folder.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    return file.fileName();
}

// Reads what waits on a non-blocking descriptor, letting events run, until `size` bytes came or
// ten seconds passed.
QByteArray readUntil(int fd, qsizetype size)
{
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    char chunk[1 << 16];
    while (got.size() < size && timer.elapsed() < 10000) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0)
            got.append(chunk, n);
        else
            QTest::qWait(1);
    }
    return got;
}

} // namespace

class ClientSessionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void connectOutcomes_data();
    void connectOutcomes();
    void addressBoxForms_data();
    void addressBoxForms();
    void lateLookupAnswerOpensNothing_data();
    void lateLookupAnswerOpensNothing();
    void sendOnce_data();
    void sendOnce();
    void autoSendIntervals_data();
    void autoSendIntervals();
    void randomizeGrowsThePayloadAtEverySend();
    void ticksSkippedWhileThePeerDoesNotRead();
    void arrivalsThroughTheDisplayGate_data();
    void arrivalsThroughTheDisplayGate();
    void pausedReceivingHoldsThePeerBack();
    void displayCutOff_data();
    void displayCutOff();
    void stopAutoWaitsThenCloses_data();
    void stopAutoWaitsThenCloses();
    void endingTheConnectionDropsWhatIsQueued_data();
    void endingTheConnectionDropsWhatIsQueued();
    void importFile_data();
    void importFile();
    void importWithoutAThreadLeavesThePayload();
    void unacknowledgedBytesFollowThePeer();
    void figuresCountBothWays();

private:
    void connectToPeer();

    std::unique_ptr<VirtualClock> clock;
    std::unique_ptr<Peer> peer;
    std::unique_ptr<ClientSession> session;
};

void ClientSessionTest::init()
{
    clock = std::make_unique<VirtualClock>();
    peer = std::make_unique<Peer>();
    session = std::make_unique<ClientSession>();
}

void ClientSessionTest::cleanup()
{
    session.reset();
    peer.reset();
    clock.reset();
}

void ClientSessionTest::connectToPeer()
{
    QVERIFY(session->connectAndWait(QStringLiteral("127.0.0.1"), peer->port()));
    QTRY_VERIFY(peer->socket);
}

void ClientSessionTest::connectOutcomes_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port"); // -1: the peer's; -2: a port where nothing listens
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("description");

    QTest::newRow("address of a listening peer") << "127.0.0.1" << -1 << true << 0 << QString();
    QTest::newRow("name of a listening peer") << "localhost" << -1 << true << 0 << QString();
    QTest::newRow("nothing listening") << "127.0.0.1" << -2 << false << ErrorNumber::ConnectionRefused
                                       << "Connection is refused";
    QTest::newRow("port 0") << "127.0.0.1" << 0 << false << ErrorNumber::AddressNotAvailable
                            << "Address not available";
    QTest::newRow("empty host: no name to find") << "" << -1 << false << ErrorNumber::HostNotFound
                                                 << "Host not found";
}

// The connect wait ends connected, or failed with the socket's error on the way (the window's
// box), the state 9 and nothing of the server's address.
void ClientSessionTest::connectOutcomes()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, connected);
    QFETCH(int, error);
    QFETCH(QString, description);
    if (port == -1) {
        port = peer->port();
    } else if (port == -2) {
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        port = closed.serverPort();
    }
    QSignalSpy errors(session.get(), &ClientSession::socketError);
    QCOMPARE(session->connectAndWait(host, port), connected);
    QCOMPARE(session->isConnected(), connected);
    if (connected) {
        QCOMPARE(errors.size(), 0);
        QCOMPARE(session->socket().State(), int(SocketControl::StateConnected));
        QCOMPARE(session->serverAddress(), QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(session->serverPort(), quint16(port));
        QTRY_VERIFY(peer->socket);
        return;
    }
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().at(0).toInt(), error);
    QCOMPARE(errors.first().at(1).toString(), description);
    QCOMPARE(session->socket().State(), int(SocketControl::StateError));
    QVERIFY(session->serverAddress().isNull());
}

void ClientSessionTest::addressBoxForms_data()
{
    QTest::addColumn<QString>("host"); // %1: the listener's port
    QTest::addColumn<int>("port");     // the port box's number; -1: the listener's
    QTest::addColumn<QString>("listener"); // "v6" or "v4"
    QTest::addColumn<QString>("connectedTo");
    QTest::addColumn<QString>("description"); // the error of a failed attempt

    QTest::newRow("IPv6 address") << "::1" << -1 << "v6" << "::1" << "";
    QTest::newRow("IPv6 in brackets") << "[::1]" << -1 << "v6" << "::1" << "";
    QTest::newRow("with its port, port box 0") << "[::1]:%1" << 0 << "v6" << "::1" << "";
    QTest::newRow("with its port, which wins") << "[::1]:%1" << 88 << "v6" << "::1" << "";
    QTest::newRow("a name whose IPv6 address refuses") << "dual.test" << -1 << "v4" << "127.0.0.1" << "";
    QTest::newRow("a name whose IPv6 address answers first") << "dual.test" << -1 << "v6" << "::1" << "";
    QTest::newRow("international name") << "bücher.test" << -1 << "v6" << "::1" << "";
    QTest::newRow("unclosed bracket") << "[::1" << -1 << "v6" << ""
                                      << "Invalid host: '[::1' has no ']' after the IPv6 address";
    QTest::newRow("bad port after the brackets") << "[::1]:x" << -1 << "v6" << ""
                                                 << "Invalid host: '[::1]:x' has 'x' as its port, which is not "
                                                    "a port number (1 to 65535)";
    QTest::newRow("IDN with a forbidden character") << "bü cher.test" << -1 << "v6" << ""
                                                    << "Invalid host: 'bü cher.test' has ' ' (U+0020), which a "
                                                       "host name cannot have";
}

// What the address box takes: IPv6 addresses bare and in brackets, with a port that wins over the
// port box, names raced over their addresses, international names; a text that is no host fails
// the attempt with words that say what is wrong, and connects nothing.
void ClientSessionTest::addressBoxForms()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, listener);
    QFETCH(QString, connectedTo);
    QFETCH(QString, description);
    QTcpServer server;
    QVERIFY(server.listen(listener == QLatin1String("v6") ? QHostAddress(QHostAddress::LocalHostIPv6)
                                                          : QHostAddress(QHostAddress::LocalHost), 0));
    ScriptedHostResolver resolver;
    resolver.table.insert(QStringLiteral("dual.test"),
                          {QHostAddress(QHostAddress::LocalHostIPv6), QHostAddress(QHostAddress::LocalHost)});
    resolver.table.insert(QStringLiteral("xn--bcher-kva.test"), {QHostAddress(QHostAddress::LocalHostIPv6)});
    session->socket().setResolver(&resolver);
    QSignalSpy errors(session.get(), &ClientSession::socketError);
    const bool connected = session->connectAndWait(host.contains(u'%') ? host.arg(server.serverPort()) : host,
                                                   port == -1 ? server.serverPort() : port);
    session->socket().setResolver(nullptr);
    if (!description.isEmpty()) {
        QVERIFY(!connected);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().at(0).toInt(), ErrorNumber::InvalidArgument);
        QCOMPARE(errors.first().at(1).toString(), description);
        QCOMPARE(resolver.asked, QStringList());
        QTest::qWait(50);
        QVERIFY(!server.hasPendingConnections());
        return;
    }
    QVERIFY2(connected, errors.isEmpty() ? "" : qPrintable(errors.first().at(1).toString()));
    QCOMPARE(errors.size(), 0);
    QCOMPARE(session->serverAddress(), QHostAddress(connectedTo));
    QCOMPARE(session->serverPort(), server.serverPort());
    QTRY_VERIFY(server.hasPendingConnections());
}

void ClientSessionTest::lateLookupAnswerOpensNothing_data()
{
    QTest::addColumn<bool>("connectAgain");
    QTest::newRow("closed before the answer") << false;
    QTest::newRow("closed, then connected again by name") << true;
}

// Connect by name, then Close before the answer came: the answer (a cached one always comes
// later) must not open a connection behind the closed state, nor a second one beside the next
// attempt's, whose descriptor would then be lost.
void ClientSessionTest::lateLookupAnswerOpensNothing()
{
    QFETCH(bool, connectAgain);
    RawListener listener;
    const QString name = QStringLiteral("localhost");
    QVERIFY(session->connectAndWait(name, listener.port())); // the answer is cached now
    session->disconnect();
    int accepted = 0;
    QTRY_VERIFY((accepted += listener.acceptAndClose()) > 0);
    QCOMPARE(accepted, 1);
    DescriptorLimit::waitUntilSettled();
    const int descriptors = DescriptorLimit::openCount();

    SocketControl &socket = session->socket();
    socket.Connect(name, listener.port());
    socket.Close();
    if (connectAgain)
        QVERIFY(session->connectAndWait(name, listener.port()));
    QTest::qWait(300); // every answer has come by now
    QCOMPARE(socket.State(), int(connectAgain ? SocketControl::StateConnected : SocketControl::StateClosed));
    QCOMPARE(DescriptorLimit::openCount(), descriptors + (connectAgain ? 1 : 0));
    QCOMPARE(listener.acceptAndClose(), connectAgain ? 1 : 0);

    session->disconnect();
    QCOMPARE(DescriptorLimit::openCount(), descriptors);
}

void ClientSessionTest::sendOnce_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QByteArray>("arrives");
    QTest::addColumn<QByteArray>("payloadAfter");

    QByteArray everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte += char(b);
    QTest::newRow("every byte value, as it is") << everyByte << true << everyByte << everyByte;
    QTest::newRow("empty: the one-shot default")
            << QByteArray() << true << QByteArray(OneShotDefault) << QByteArray(OneShotDefault);
    QTest::newRow("not connected: the default, but nothing sent")
            << QByteArray() << false << QByteArray() << QByteArray(OneShotDefault);
}

void ClientSessionTest::sendOnce()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, connected);
    QFETCH(QByteArray, arrives);
    QFETCH(QByteArray, payloadAfter);
    if (connected)
        connectToPeer();
    QSignalSpy logged(session.get(), &ClientSession::sentOnce);
    session->setPayload(payload);
    QCOMPARE(session->sendOnce(), connected);
    QCOMPARE(session->payload(), payloadAfter);
    QCOMPARE(logged.size(), connected ? 1 : 0);
    if (connected) {
        QCOMPARE(logged.first().first().toByteArray(), arrives);
        QTRY_COMPARE(peer->received, arrives);
    }
    QCOMPARE(session->figures().itemsOut, connected ? 1 : 0);
}

void ClientSessionTest::autoSendIntervals_data()
{
    QTest::addColumn<QString>("before"); // a Start Auto before, with this text; empty for none
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("textAfter");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("runMs");

    QTest::newRow("1000") << "" << "1000" << "1000" << 1000 << 3000;
    QTest::newRow("above the longest") << "" << "70000" << "60000" << 60000 << 120000;
    QTest::newRow("empty: 3000") << "" << "" << "3000" << 3000 << 9000;
    QTest::newRow("a word: 3000") << "" << "abc" << "3000" << 3000 << 6000;
    QTest::newRow("a fraction to 0 never ticks") << "" << "0.4" << "0.4" << 0 << 5000;
    QTest::newRow("negative: the interval before") << "500" << "-5" << "-5" << 500 << 2000;
    QTest::newRow("trailing letters: the interval before") << "250" << "12abc" << "12abc" << 250 << 1000;
}

// Start Auto's interval text, and the sends it gives in program time: each tick sends the
// payload whole while connected.
void ClientSessionTest::autoSendIntervals()
{
    QFETCH(QString, before);
    QFETCH(QString, text);
    QFETCH(QString, textAfter);
    QFETCH(int, interval);
    QFETCH(int, runMs);
    connectToPeer();
    session->setPayload("tick;");
    if (!before.isEmpty()) {
        session->startAuto(before);
        session->stopSending();
    }
    QCOMPARE(session->startAuto(text), textAfter);
    QCOMPARE(session->autoSendTimer().interval(), interval);
    QVERIFY(session->autoSendTimer().isEnabled());
    clock->advance(runMs);
    const int sends = interval > 0 ? runMs / interval : 0;
    QCOMPARE(session->autoSends(), sends);
    QTRY_COMPARE(peer->received, QByteArray("tick;").repeated(sends));
}

// With Randomize on, every send puts one token, drawn from the time of day, in front of the
// payload, which grows newest first; ticks while not connected send nothing and grow nothing.
void ClientSessionTest::randomizeGrowsThePayloadAtEverySend()
{
    session->setPayload("P");
    session->setRandomize(true);
    QSignalSpy grown(session.get(), &ClientSession::payloadPrepended);
    session->startAutoEvery(10);
    clock->advance(50);
    QCOMPARE(session->payload(), QByteArray("P"));
    QCOMPARE(grown.size(), 0);

    connectToPeer();
    QByteArray expected = "P";
    QByteArray sent;
    for (int tick = 0; tick < 5; ++tick) {
        clock->advance(10);
        const QByteArray token = RandomToken(tokenTable(), clock->now().time()).toLatin1();
        expected.prepend(token);
        sent += expected;
        QCOMPARE(session->payload(), expected);
        QCOMPARE(grown.last().first().value<qsizetype>(), token.size());
    }
    QCOMPARE(grown.size(), 5);
    QTRY_COMPARE(peer->received, sent);
}

// Against a server that does not read, a tick finds no room in the send queue and sends nothing:
// the payload stays as it is and the tick is counted. Memory stays within the queue's bound; once
// the server reads, every send arrives whole and in order.
void ClientSessionTest::ticksSkippedWhileThePeerDoesNotRead()
{
    RawListener silent;
    const QByteArray original = pattern(1 << 20);
    QVERIFY(session->connectAndWait(QStringLiteral("127.0.0.1"), silent.port()));
    SocketControl &socket = session->socket();
    socket.setSendQueueLimit(4 << 20);
    session->setPayload(original);
    session->setRandomize(true);
    QList<qsizetype> sendSizes;
    connect(session.get(), &ClientSession::autoSent, this,
            [&] { sendSizes << session->payload().size(); });
    qint64 ticks = 0;
    connect(&session->autoSendTimer(), &PeriodicTimer::timeout, this, [&] { ++ticks; });
    session->startAutoEvery(1);
    qint64 skippedInARow = 0;
    while (skippedInARow < 5 && ticks < 2000) {
        const qint64 skippedBefore = session->skippedTicks();
        clock->advance(1);
        skippedInARow = session->skippedTicks() > skippedBefore ? skippedInARow + 1 : 0;
        QVERIFY(socket.unsentBytes() <= socket.sendQueueLimit() + original.size());
        QTest::qWait(1); // the socket hands the system what it takes
    }
    session->stopSending();
    QVERIFY2(skippedInARow == 5, qPrintable(QString::number(ticks)));
    QCOMPARE(session->autoSends() + session->skippedTicks(), ticks);
    QCOMPARE(session->autoSends(), sendSizes.size());
    const TrafficFigures figures = session->figures();
    QCOMPARE(figures.sendsSkipped, session->skippedTicks());
    QCOMPARE(figures.itemsOut, session->autoSends());
    QCOMPARE(figures.sendQueueBytes, socket.unsentBytes());
    QVERIFY(figures.sendQueueBytes > 0);

    const QList<int> accepted = silent.accepted();
    QCOMPARE(accepted.size(), 1);
    qsizetype total = 0;
    for (const qsizetype size : std::as_const(sendSizes))
        total += size;
    const QByteArray arrived = readUntil(accepted.first(), total);
    ::close(accepted.first());
    QCOMPARE(arrived.size(), total);
    qsizetype at = 0;
    for (const qsizetype size : std::as_const(sendSizes)) {
        QVERIFY(QByteArrayView(arrived).sliced(at, size).endsWith(original));
        at += size;
    }
    QCOMPARE(QByteArrayView(arrived).last(session->payload().size()), session->payload());
}

void ClientSessionTest::arrivalsThroughTheDisplayGate_data()
{
    QTest::addColumn<bool>("display");
    QTest::addColumn<int>("shown");
    QTest::newRow("display on: taken and shown") << true << 2;
    QTest::newRow("display off: taken and dropped") << false << 0;
}

void ClientSessionTest::arrivalsThroughTheDisplayGate()
{
    QFETCH(bool, display);
    QFETCH(int, shown);
    connectToPeer();
    session->setDisplayEnabled(display);
    QSignalSpy received(session.get(), &ClientSession::dataReceived);
    QSignalSpy items(session.get(), &ClientSession::itemToShow);
    const QByteArray first("one\r\n\0two", 10);
    peer->socket->write(first);
    QTRY_COMPARE(received.size(), 1);
    peer->socket->write("second");
    QTRY_COMPARE(received.size(), 2);
    QCOMPARE(received.at(0).first().toByteArray(), first);
    QCOMPARE(received.at(1).first().toByteArray(), QByteArray("second"));
    QCOMPARE(items.size(), shown);
    if (shown)
        QCOMPARE(items.at(0).first().toByteArray(), first);
    // Each arrival with where it came from and when it was taken, the same for both signals.
    for (const QSignalSpy *spy : {&received, &items}) {
        for (const QList<QVariant> &arrival : *spy) {
            QCOMPARE(arrival.at(1).value<ItemSource>().text(), "server 127.0.0.1:" + QString::number(peer->port()));
            QCOMPARE(arrival.at(2).toLongLong(), clock->wallMicroseconds());
        }
    }
    QVERIFY(session->isConnected());
    QCOMPARE(session->figures().itemsIn, 2);
    QCOMPARE(session->figures().bytesIn, first.size() + 6);
}

// Paused, the session takes nothing: the socket holds at most its read chunk and stops reading,
// so TCP holds the peer back. Resumed, everything arrives, in order.
void ClientSessionTest::pausedReceivingHoldsThePeerBack()
{
    connectToPeer();
    session->setReceivingPaused(true);
    qint64 mostWaiting = 0;
    connect(&session->socket(), &SocketControl::DataArrival, this,
            [&](qint64 waiting) { mostWaiting = qMax(mostWaiting, waiting); });
    QByteArray arrived;
    connect(session.get(), &ClientSession::dataReceived, this,
            [&](const QByteArray &data) { arrived += data; });
    const QByteArray flood = pattern(64 << 20);
    peer->socket->write(flood);
    QTest::qWait(1000);
    QCOMPARE(arrived.size(), 0);
    QVERIFY(mostWaiting > 0 && mostWaiting <= SocketControl::ReadChunkSize);
    QVERIFY(peer->socket->bytesToWrite() > 0); // held back

    session->setReceivingPaused(false);
    QTRY_COMPARE_WITH_TIMEOUT(arrived.size(), flood.size(), 20000);
    QVERIFY(arrived == flood);
    QCOMPARE(session->figures().bytesIn, flood.size());
}

void ClientSessionTest::displayCutOff_data()
{
    QTest::addColumn<bool>("loopStopped");
    QTest::addColumn<int>("cutOffs"); // in five minutes
    QTest::newRow("auto-send timer enabled from the start") << false << 2;
    QTest::newRow("loop stopped") << true << 0;
}

// Every two minutes on its own cycle, while the auto-send timer is enabled, the display is
// emptied and switched off; switching it on again does not restart the cycle.
void ClientSessionTest::displayCutOff()
{
    QFETCH(bool, loopStopped);
    QFETCH(int, cutOffs);
    ScriptedDialogs dialogs;
    session->startDisplayCutOff(dialogs, QStringLiteral("Rillstone Client"));
    if (loopStopped)
        session->stopSending();
    QSignalSpy cut(session.get(), &ClientSession::displayCutOff);
    clock->advance(2 * 60000 - 10);
    QCOMPARE(cut.size(), 0);
    clock->advance(20);
    QCOMPARE(cut.size(), loopStopped ? 0 : 1);
    QCOMPARE(session->displayEnabled(), loopStopped);
    clock->advance(60000);
    session->setDisplayEnabled(true); // a minute after the cut-off
    clock->advance(60000 - 20);
    QVERIFY(session->displayEnabled());
    clock->advance(20);
    QCOMPARE(session->displayEnabled(), loopStopped);
    clock->advance(60000);
    QCOMPARE(cut.size(), cutOffs);
    QCOMPARE(dialogs.shown.size(), 0);
}

void ClientSessionTest::stopAutoWaitsThenCloses_data()
{
    QTest::addColumn<bool>("connected");
    QTest::newRow("connected, loop running") << true;
    QTest::newRow("neither") << false;
}

// Stop Auto stops the loop, lets two seconds of the wall clock pass (to the whole second) while
// arrivals are still taken, and closes the connection.
void ClientSessionTest::stopAutoWaitsThenCloses()
{
    QFETCH(bool, connected);
    QSignalSpy items(session.get(), &ClientSession::itemToShow);
    if (connected) {
        connectToPeer();
        session->startAutoEvery(100);
        peer->socket->write("during the wait");
    }
    const qint64 before = clock->elapsedMs();
    session->stopAuto();
    const qint64 waited = clock->elapsedMs() - before;
    QVERIFY2(waited > 1000 && waited <= 2000, qPrintable(QString::number(waited)));
    QVERIFY(!session->autoSendTimer().isEnabled());
    QCOMPARE(session->socket().State(), int(SocketControl::StateClosed));
    if (connected) {
        QCOMPARE(items.size(), 1);
        QTRY_COMPARE(peer->socket->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(peer->received, QByteArray()); // the loop sent nothing during the wait
    }
}

void ClientSessionTest::endingTheConnectionDropsWhatIsQueued_data()
{
    QTest::addColumn<bool>("stopAuto");
    QTest::newRow("Disconnect") << false;
    QTest::newRow("Stop Auto") << true;
}

// Disconnect and Stop Auto end the connection: what the session still queues for a server that
// reads slowly is dropped, and the server reads what the system had taken, then the close.
void ClientSessionTest::endingTheConnectionDropsWhatIsQueued()
{
    QFETCH(bool, stopAuto);
    RawListener silent;
    QVERIFY(session->connectAndWait(QStringLiteral("127.0.0.1"), silent.port()));
    session->setPayload(pattern(4 << 20));
    qint64 queued = 0;
    while (session->socket().unsentBytes() < (16 << 20)) {
        QVERIFY(session->sendOnce());
        queued += 4 << 20;
        QCoreApplication::processEvents();
    }
    if (stopAuto)
        session->stopAuto();
    else
        session->disconnect();
    QCOMPARE(session->socket().State(), int(SocketControl::StateClosed));
    QCOMPARE(session->socket().unsentBytes(), 0);
    const QList<int> accepted = silent.accepted();
    QCOMPARE(accepted.size(), 1);
    bool ended = false;
    const QByteArray arrived = readToEnd(accepted.first(), &ended);
    ::close(accepted.first());
    QVERIFY(ended);
    QVERIFY2(arrived.size() < queued / 2,
             qPrintable(QStringLiteral("%1 of %2 bytes arrived").arg(arrived.size()).arg(queued)));
}

void ClientSessionTest::importFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::newRow("regular file") << "file" << true << QString();
    QTest::newRow("empty file") << "empty" << true << QString();
    QTest::newRow("missing") << "missing" << false << "No such file or directory";
    QTest::newRow("folder") << "folder" << false << "not a regular file";
    QTest::newRow("named pipe with no writer") << "fifo" << false << "not a regular file";
    QTest::newRow("/dev/zero") << "/dev/zero" << false << "not a regular file";
    QTest::newRow("while another is read") << "busy" << false << "an import is under way";
}

void ClientSessionTest::importFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QTemporaryDir folder;
    const QByteArray contents = kind == "empty" ? QByteArray() : pattern(3 << 20);
    QString name = kind;
    if (kind == "file" || kind == "empty" || kind == "busy") {
        name = writeFile(folder, "payload.txt", contents);
    } else if (kind == "missing") {
        name = folder.filePath("missing.txt");
    } else if (kind == "folder") {
        name = folder.path();
    } else if (kind == "fifo") {
        name = folder.filePath("pipe");
        QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
    }
    QSignalSpy replaced(session.get(), &ClientSession::payloadReplaced);
    FileRead inner;
    if (kind == "busy") {
        QMetaObject::invokeMethod(this, [&] { inner = session->importFile(name); }, Qt::QueuedConnection);
        const FileRead outer = session->importFile(name);
        QVERIFY(outer.ok);
        QVERIFY(!session->isImporting());
    } else {
        inner = session->importFile(name);
    }
    QCOMPARE(inner.ok, ok);
    QCOMPARE(inner.error, error);
    QVERIFY(!inner.systemFault);
    QCOMPARE(session->payload(), ok || kind == "busy" ? contents : defaultPayload());
    QCOMPARE(replaced.size(), kind == "busy" ? 1 : ok ? 1 : 0);
    QVERIFY(!QFile::exists(folder.filePath("missing.txt"))); // importing creates nothing
}

// A thread that cannot be started for the reading is a failed import with its reason; the
// program goes on and the payload stays as it was.
void ClientSessionTest::importWithoutAThreadLeavesThePayload()
{
    QTemporaryDir folder;
    const QString name = writeFile(folder, "payload.txt", "from the file");
    {
        const ThreadsCannotStart noThreads;
        const FileRead read = session->importFile(name);
        QVERIFY(!read.ok);
        QVERIFY(read.systemFault);
        QVERIFY2(read.error.startsWith(QStringLiteral("no thread could be started to read it: ")),
                 qPrintable(read.error));
        QCOMPARE(session->payload(), defaultPayload());
        QVERIFY(!session->isImporting());
    }
    QVERIFY(session->importFile(name).ok);
    QCOMPARE(session->payload(), QByteArray("from the file"));
}

// The system's count of bytes the peer has not acknowledged: more than its buffers take stays
// unacknowledged while the peer does not read, and comes to 0 once it has read everything.
void ClientSessionTest::unacknowledgedBytesFollowThePeer()
{
    const SocketControl &socket = session->socket();
    QCOMPARE(socket.unacknowledgedBytes(), -1); // no connection
    RawListener silent;
    QVERIFY(session->connectAndWait(QStringLiteral("127.0.0.1"), silent.port()));
    QCOMPARE(socket.unacknowledgedBytes(), 0);
    const QByteArray payload = pattern(32 << 20);
    session->setPayload(payload);
    QVERIFY(session->sendOnce());
    QTest::qWait(500);
    QVERIFY(socket.unsentBytes() + socket.unacknowledgedBytes() > 0);

    const QList<int> accepted = silent.accepted();
    QCOMPARE(accepted.size(), 1);
    QCOMPARE(readUntil(accepted.first(), payload.size()).size(), payload.size());
    QTRY_COMPARE(socket.unsentBytes(), 0);
    QTRY_COMPARE(socket.unacknowledgedBytes(), 0);
    ::close(accepted.first());
    session->disconnect();
    QCOMPARE(socket.unacknowledgedBytes(), -1);
}

// Bytes and items each way as the statistics read them.
void ClientSessionTest::figuresCountBothWays()
{
    connectToPeer();
    session->setPayload("abcd");
    session->sendOnce();
    session->startAutoEvery(10);
    clock->advance(30);
    session->stopSending();
    QTRY_COMPARE(peer->received.size(), 16);
    QTRY_COMPARE(session->figures().bytesOut, 16);
    peer->socket->write("xyz");
    QTRY_COMPARE(session->figures().bytesIn, 3);
    const TrafficFigures figures = session->figures();
    QCOMPARE(figures.itemsOut, 4);
    QCOMPARE(figures.itemsIn, 1);
    QCOMPARE(figures.sendsSkipped, 0);
    QCOMPARE(figures.kernelDrops, -1);
    QCOMPARE(figures.clientsConnected, -1);
    QCOMPARE(figures.sendQueueBytes, 0);
}

QTEST_GUILESS_MAIN(ClientSessionTest)
#include "tst_clientsession.moc"
