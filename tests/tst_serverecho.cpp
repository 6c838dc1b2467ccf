// The server's echo, through its session under a core application with real loopback sockets and
// the virtual clock: every arrival back to its sender byte for byte (TCP clients, binary and
// large, many at once; UDP senders whose datagrams share the system's batches), a client that
// stops reading held back with its echoes bounded and nothing lost when it reads again (also
// after it closed its side), echoes counted as sends, and UDP echoes that find the send queue
// full counted and said.
#include "serversession.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "virtualclock.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using namespace rill;
using Protocol = ServerSession::Protocol;

namespace {

QByteArray randomBytes(qsizetype size, unsigned seed)
{
    std::mt19937 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(random());
    return bytes;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int openSocket(int type, quint16 connectTo = 0)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (connectTo != 0) {
        const sockaddr_in to = loopback(connectTo);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
    } else {
        const sockaddr_in any = loopback(0);
        ::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any);
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// A TCP peer of the session: what it has to send, what came back, driven by pump().
struct StreamPeer
{
    int fd = -1;
    QByteArray toSend;
    qsizetype sent = 0;
    QByteArray received;
    bool reading = true;
    bool shutDownWhenSent = true;
    bool ended = false;

    // Sends and reads what the system takes and holds now; false when nothing moved.
    bool pump()
    {
        bool moved = false;
        while (sent < toSend.size()) {
            const ssize_t n = ::send(fd, toSend.constData() + sent, size_t(toSend.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
            moved = true;
        }
        if (sent == toSend.size() && shutDownWhenSent && !ended) {
            ::shutdown(fd, SHUT_WR);
            shutDownWhenSent = false;
        }
        char buffer[65536];
        while (reading && !ended) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0)
                ended = true;
            if (n <= 0)
                break;
            received.append(buffer, n);
            moved = true;
        }
        return moved;
    }
};

// Lets the session and the peers run until done() or the time is up.
template <typename Done>
bool runUntil(QList<StreamPeer> &peers, Done &&done, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        bool moved = false;
        for (StreamPeer &peer : peers)
            moved = peer.pump() || moved;
        QCoreApplication::processEvents(moved ? QEventLoop::AllEvents : QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

} // namespace

class ServerEchoTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { clock = std::make_unique<VirtualClock>(); }
    void cleanup() { clock.reset(); }

    void tcpEchoesEveryByte_data();
    void tcpEchoesEveryByte();
    void udpEchoesGoToEachSender();
    void clientThatStopsReadingIsHeldBack_data();
    void clientThatStopsReadingIsHeldBack();
    void echoOffTakesHeldClients();
    void udpEchoesNotSentAreCountedAndSaid();

private:
    std::unique_ptr<VirtualClock> clock;
};

void ServerEchoTest::tcpEchoesEveryByte_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("bytes");
    QTest::newRow("every byte value") << 1 << 256;
    QTest::newRow("one large binary stream") << 1 << (24 << 20);
    QTest::newRow("many clients at once") << 40 << (512 << 10);
}

void ServerEchoTest::tcpEchoesEveryByte()
{
    QFETCH(int, clients);
    QFETCH(int, bytes);
    ServerSession session;
    QStringList lines;
    connect(&session, &ServerSession::statusLine, this, [&](const QString &line) { lines << line; });
    connect(&session, &ServerSession::warning, this, [&](const QString &line) { lines << line; });
    QVERIFY(!session.listenOn(Protocol::Tcp, 0));
    lines.clear();
    session.setEchoing(true);
    const quint16 port = quint16(session.sckLocal()[0].LocalPort());
    QList<StreamPeer> peers(clients);
    for (int i = 0; i < clients; ++i) {
        peers[i].fd = openSocket(SOCK_STREAM, port);
        QVERIFY(peers[i].fd >= 0);
        if (bytes == 256) {
            for (int b = 0; b < 256; ++b)
                peers[i].toSend += char(b);
        } else {
            peers[i].toSend = randomBytes(bytes, unsigned(i + 1));
        }
    }
    QVERIFY(runUntil(peers, [&] {
        return std::all_of(peers.cbegin(), peers.cend(), [](const StreamPeer &p) { return p.ended; });
    }));
    for (StreamPeer &peer : peers) {
        QCOMPARE(peer.received.size(), peer.toSend.size());
        QVERIFY(peer.received == peer.toSend);
        ::close(peer.fd);
    }
    // Each echo is one send; no line for any of them.
    const TrafficFigures figures = session.figures();
    QCOMPARE(figures.bytesIn, qint64(clients) * bytes);
    QCOMPARE(figures.itemsOut, figures.itemsIn);
    QCOMPARE(figures.datagramsOut, 0);
    QVERIFY(lines.isEmpty());
    qint64 rowsOut = 0;
    for (int row = 0; row < session.clientRecords().count(); ++row)
        rowsOut += session.clientRecords().at(row).bytesOut;
    QVERIFY2(rowsOut > 0 && rowsOut <= figures.bytesIn, qPrintable(QString::number(rowsOut)));
}

void ServerEchoTest::udpEchoesGoToEachSender()
{
    ServerSession session;
    QVERIFY(!session.listenOn(Protocol::Udp, 0));
    session.setEchoing(true);
    const sockaddr_in to = loopback(quint16(session.sckLocal()[0].LocalPort()));
    // Senders take turns, all of it sent before the session reads: one batch of the system's
    // holds datagrams of every sender, and each echo must go to its own.
    const int senders = 6;
    const int rounds = 20;
    QList<int> fds;
    QList<QList<QByteArray>> sentBy(senders);
    for (int s = 0; s < senders; ++s) {
        fds << openSocket(SOCK_DGRAM);
        int buffer = 4 << 20;
        ::setsockopt(fds.last(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    for (int r = 0; r < rounds; ++r) {
        for (int s = 0; s < senders; ++s) {
            // Binary, empty, and as large as a datagram over loopback goes.
            const qsizetype size = r == 0 ? 0 : r == 1 ? 65507 : 1 + (r * 131 + s * 17) % 1500;
            const QByteArray datagram = randomBytes(size, unsigned(r * senders + s));
            QCOMPARE(::sendto(fds[s], datagram.constData(), size_t(size), 0,
                              reinterpret_cast<const sockaddr *>(&to), sizeof to),
                     ssize_t(size));
            sentBy[s] << datagram;
        }
    }
    QList<QList<QByteArray>> echoes(senders);
    QElapsedTimer timer;
    timer.start();
    auto all = [&] {
        for (int s = 0; s < senders; ++s) {
            if (echoes[s].size() < rounds)
                return false;
        }
        return true;
    };
    while (!all() && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (int s = 0; s < senders; ++s) {
            static char buffer[65536];
            ssize_t n;
            while ((n = ::recv(fds[s], buffer, sizeof buffer, 0)) >= 0)
                echoes[s] << QByteArray(buffer, n);
        }
    }
    for (int s = 0; s < senders; ++s) {
        if (echoes[s].size() != rounds) {
            for (const QByteArray &e : echoes[s])
                qDebug() << s << e.size();
        }
        QCOMPARE(echoes[s].size(), rounds);
        for (int r = 0; r < rounds; ++r)
            QVERIFY2(echoes[s][r] == sentBy[s][r], qPrintable(QStringLiteral("sender %1 round %2").arg(s).arg(r)));
        ::close(fds[s]);
    }
    const TrafficFigures figures = session.figures();
    QCOMPARE(figures.datagramsOut, qint64(senders * rounds));
    QCOMPARE(figures.itemsOut, qint64(senders * rounds));
    QCOMPARE(figures.sendsSkipped, 0);
}

void ServerEchoTest::clientThatStopsReadingIsHeldBack_data()
{
    QTest::addColumn<bool>("closesFirst"); // shuts its side down before it reads again
    QTest::newRow("reads again") << false;
    QTest::newRow("closes its side, then reads") << true;
}

void ServerEchoTest::clientThatStopsReadingIsHeldBack()
{
    QFETCH(bool, closesFirst);
    ServerSession session;
    QVERIFY(!session.listenOn(Protocol::Tcp, 0));
    session.setEchoing(true);
    QList<StreamPeer> peers(1);
    StreamPeer &peer = peers[0];
    peer.fd = openSocket(SOCK_STREAM, quint16(session.sckLocal()[0].LocalPort()));
    QVERIFY(peer.fd >= 0);
    peer.toSend = randomBytes(64 << 20, 27);
    peer.reading = false;
    peer.shutDownWhenSent = false;
    // It sends until the system takes no more: the server, its echoes unread, stops reading it.
    qint64 mostQueued = 0;
    qsizetype sentBefore = -1;
    QElapsedTimer still;
    still.start();
    QVERIFY(runUntil(peers, [&] {
        mostQueued = qMax(mostQueued, session.figures().sendQueueBytes);
        if (peer.sent != sentBefore) {
            sentBefore = peer.sent;
            still.restart();
        }
        return still.elapsed() > 500;
    }));
    QVERIFY2(peer.sent < peer.toSend.size(), qPrintable(QString::number(peer.sent)));
    QCOMPARE(session.clients().clientsHeldByEcho(), 1);
    // What the server holds for it is bounded: the backlog and one read on top.
    const qint64 bound = ClientListener::EchoBacklogLimit + SocketControl::ReadChunkSize;
    QVERIFY2(mostQueued <= bound, qPrintable(QStringLiteral("%1 > %2").arg(mostQueued).arg(bound)));
    if (closesFirst) {
        peer.toSend.truncate(peer.sent);
        peer.shutDownWhenSent = true;
    }
    // Reading again, it gets every byte back, in order.
    peer.reading = true;
    QVERIFY(runUntil(peers, [&] { return peer.sent == peer.toSend.size() && peer.received.size() >= peer.toSend.size(); },
                     60000));
    QCOMPARE(peer.received.size(), peer.toSend.size());
    QVERIFY(peer.received == peer.toSend);
    QCOMPARE(session.figures().sendsSkipped, 0);
    ::close(peer.fd);
}

void ServerEchoTest::echoOffTakesHeldClients()
{
    ServerSession session;
    QVERIFY(!session.listenOn(Protocol::Tcp, 0));
    session.setEchoing(true);
    QList<StreamPeer> peers(1);
    StreamPeer &peer = peers[0];
    peer.fd = openSocket(SOCK_STREAM, quint16(session.sckLocal()[0].LocalPort()));
    peer.toSend = randomBytes(16 << 20, 5);
    peer.reading = false;
    qint64 taken = 0;
    connect(&session, &ServerSession::arrival, this, [&](const QByteArray &data) { taken += data.size(); });
    QVERIFY(runUntil(peers, [&] { return session.clients().clientsHeldByEcho() == 1 && peer.sent > (4 << 20); }));
    // Echo off: the client is read again, to the end, though it still reads nothing.
    session.setEchoing(false);
    QVERIFY(runUntil(peers, [&] { return taken == peer.toSend.size(); }));
    QCOMPARE(session.clients().clientsHeldByEcho(), 0);
    ::close(peer.fd);
}

void ServerEchoTest::udpEchoesNotSentAreCountedAndSaid()
{
    clock->setNow(QDateTime(QDate(2026, 12, 14), QTime(10, 0, 0)));
    ServerSession session;
    QStringList warnings;
    connect(&session, &ServerSession::warning, this, [&](const QString &line) { warnings << line; });
    QVERIFY(!session.listenOn(Protocol::Udp, 0));
    session.setEchoing(true);
    // A send queue that holds one datagram: a burst read in one pass finds it full.
    session.sckLocal()[0].setSendQueueLimit(1000);
    const int fd = openSocket(SOCK_DGRAM);
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const sockaddr_in to = loopback(quint16(session.sckLocal()[0].LocalPort()));
    const int count = 64;
    const QByteArray datagram(1000, 'u');
    for (int i = 0; i < count; ++i)
        ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    int echoed = 0;
    QElapsedTimer timer;
    timer.start();
    while (session.figures().itemsIn < count && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCOMPARE(session.figures().itemsIn, qint64(count));
    timer.restart();
    while (timer.elapsed() < 300) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        char in[2048];
        while (::recv(fd, in, sizeof in, MSG_DONTWAIT) > 0)
            ++echoed;
    }
    const qint64 notSent = session.clients().echoesNotSent();
    QVERIFY2(notSent > 0, qPrintable(QString::number(notSent)));
    QCOMPARE(echoed + notSent, qint64(count));
    QCOMPARE(session.figures().sendsSkipped, notSent);
    QCOMPARE(session.figures().datagramsOut, qint64(echoed));
    // Said at the next second, once, with the time the first was not sent.
    QVERIFY(warnings.isEmpty());
    clock->advance(1000);
    QCOMPARE(warnings, QStringList{QStringLiteral("Warning! %1 echoes not sent (send queue full) since 10:00:00").arg(notSent)});
    clock->advance(5000);
    QCOMPARE(warnings.size(), 1);
    ::close(fd);
}

QTEST_GUILESS_MAIN(ServerEchoTest)
#include "tst_serverecho.moc"
