#include "descriptorlimit.h"
#include "filelimit.h"
#include "rawpeer.h"
#include "readinessengine.h"
#include "runtimeerror.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "virtualclock.h"

#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace rill;

namespace {

QByteArray allByteValues()
{
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes.append(char(b));
    return bytes;
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Read after fork (no allocation): the size of the process's descriptor table, and how many
// descriptors are open, from /proc; -1 where it cannot be read.
long descriptorTableSize()
{
    char text[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return -1;
    text[got] = 0;
    const char *field = std::strstr(text, "FDSize:");
    return field ? std::strtol(field + 7, nullptr, 10) : -1;
}

long openDescriptors()
{
    const int fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long count = 0;
    char entries[8192];
    for (long got; (got = ::syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            if (entry->d_name[0] != '.')
                ++count;
            at += entry->d_reclen;
        }
    }
    ::close(fd);
    return count - 1; // not the one reading
}

// Whether the process's memory shows what the program holds: under the address checker, its
// own bookkeeping (red zones, freed memory held back) comes on top.
constexpr bool memoryFiguresTellTheProgram()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
}

// The process's anonymous memory (heap and the like, not files), in MiB.
double anonymousMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    return -1;
}

// Connects socket to a peer accepted by peerServer that reads nothing until its read buffer
// size is set to 0; nullptr when the connection does not come about.
QTcpSocket *connectToIdlePeer(SocketControl &socket, QTcpServer &peerServer)
{
    if (!peerServer.listen(QHostAddress::LocalHost, 0))
        return nullptr;
    socket.Connect(QStringLiteral("127.0.0.1"), peerServer.serverPort());
    if (!QTest::qWaitFor([&] {
            return socket.State() == SocketControl::StateConnected && peerServer.hasPendingConnections();
        }))
        return nullptr;
    QTcpSocket *peer = peerServer.nextPendingConnection();
    peer->setReadBufferSize(1);
    return peer;
}

int raisedNumber(const std::function<void()> &step)
{
    try {
        step();
    } catch (const RuntimeError &error) {
        return error.number;
    }
    return 0;
}

// A UDP sender on a plain socket, so a burst goes out back to back without the event loop.
struct DatagramBurst
{
    explicit DatagramBurst(quint16 port) : fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~DatagramBurst() { ::close(fd); }
    // Sends `count` datagrams numbered from `first`, each `size` bytes long.
    void send(int first, int count, int size = 64)
    {
        for (int i = first; i < first + count; ++i) {
            QByteArray datagram = QByteArray::number(i).leftJustified(size, '.');
            ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0,
                     reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
    }
    int fd;
    sockaddr_in to{};
};

// A bound datagram control that keeps every datagram it reports.
struct DatagramListener
{
    DatagramListener()
    {
        socket.setProtocol(SocketControl::ProtocolUdp);
        socket.Bind(0);
        QObject::connect(&socket, &SocketControl::DataArrival, [this] {
            QByteArray data;
            socket.GetData(data);
            received << data;
        });
    }
    quint16 port() const { return quint16(socket.LocalPort()); }
    SocketControl socket;
    QList<QByteArray> received;
};

// A plain loopback socket of the test's own, whose reads block for at most a second: what it
// reads arrived without the event loop running.
struct PlainPeer
{
    explicit PlainPeer(int type) : fd(::socket(AF_INET, type, 0))
    {
        sockaddr_in here{};
        here.sin_family = AF_INET;
        here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof here;
        const timeval second{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&here), sizeof here) != 0
            || (type == SOCK_STREAM && ::listen(fd, 1) != 0)
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&here), &length) != 0)
            return;
        port = ntohs(here.sin_port);
    }
    ~PlainPeer()
    {
        if (accepted >= 0)
            ::close(accepted);
        ::close(fd);
    }
    bool accept()
    {
        accepted = ::accept(fd, nullptr, nullptr);
        const timeval second{1, 0};
        return accepted >= 0 && ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second) == 0;
    }
    int reader() const { return accepted >= 0 ? accepted : fd; }
    // Up to `size` bytes, read with a blocking call: empty when nothing came within the second.
    QByteArray read(int size)
    {
        QByteArray data(size, Qt::Uninitialized);
        const ssize_t got = ::recv(reader(), data.data(), size_t(size), 0);
        data.resize(got > 0 ? got : 0);
        return data;
    }
    // An answer, to the sender of the datagram read last (peer) or on the stream.
    void answer(const QByteArray &data, const sockaddr_in &to)
    {
        if (accepted >= 0)
            ::send(accepted, data.constData(), size_t(data.size()), MSG_NOSIGNAL);
        else
            ::sendto(fd, data.constData(), size_t(data.size()), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    int fd;
    int accepted = -1;
    quint16 port = 0;
};

} // namespace

class SocketControlTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void connectsAndCarriesEveryByte()
    {
        QTcpServer peer;
        QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
        SocketControl socket;
        QSignalSpy arrivals(&socket, &SocketControl::DataArrival);
        socket.Connect(QStringLiteral("127.0.0.1"), peer.serverPort());
        QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
        QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
        QTRY_VERIFY(peer.hasPendingConnections());
        QTcpSocket *server = peer.nextPendingConnection();

        socket.SendData(QString::fromLatin1(allByteValues()));
        QByteArray received;
        QTRY_VERIFY((received += server->readAll()).size() >= 256);
        QCOMPARE(received, allByteValues());

        server->write(allByteValues());
        QString text;
        connect(&socket, &SocketControl::DataArrival, [&] {
            QString part;
            socket.GetData(part);
            text += part;
        });
        QTRY_COMPARE(text.size(), 256);
        QCOMPARE(text.toLatin1(), allByteValues());
        QVERIFY(!arrivals.isEmpty());
    }

    // A flood read in every way a reader takes it (whole chunks that it keeps, a part and then
    // the rest): the read buffers go round, and none is read into again while a reader still
    // holds its bytes, so every byte arrives once, in order.
    void floodTakenInPartsAndKeptArrivesWhole()
    {
        QTcpServer peer;
        QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
        SocketControl socket;
        socket.Connect(QStringLiteral("127.0.0.1"), peer.serverPort());
        QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
        QTRY_VERIFY(peer.hasPendingConnections());
        QTcpSocket *server = peer.nextPendingConnection();
        QByteArray sent(24 << 20, Qt::Uninitialized);
        for (qsizetype i = 0; i < sent.size(); ++i)
            sent[i] = char(i * 7 + i / 4093);
        QList<QByteArray> kept; // every array taken, held to the end
        qint64 received = 0;
        int arrivals = 0;
        connect(&socket, &SocketControl::DataArrival, [&] {
            QByteArray data;
            if (++arrivals % 3 == 0) {
                socket.GetData(data, 1000); // a part, then the rest (both copied out)
                kept.append(data);
                received += data.size();
            }
            socket.GetData(data);
            kept.append(data);
            received += data.size();
        });
        server->write(sent);
        QTRY_COMPARE_WITH_TIMEOUT(received, sent.size(), 30000);
        QVERIFY(kept.join() == sent);
    }

    void peerCloseRaisesCloseAndLeavesClosing()
    {
        QTcpServer peer;
        QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
        SocketControl socket;
        QSignalSpy closed(&socket, &SocketControl::Closed);
        socket.Connect(QStringLiteral("localhost"), peer.serverPort());
        QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
        QTRY_VERIFY(peer.hasPendingConnections());
        QTcpSocket *server = peer.nextPendingConnection();
        server->write("last words");
        server->disconnectFromHost();
        QTRY_COMPARE(closed.count(), 1);
        QCOMPARE(socket.State(), int(SocketControl::StateClosing));
        QByteArray rest;
        socket.GetData(rest);
        QCOMPARE(rest, QByteArray("last words")); // nothing sent before the close is lost
        socket.Close();
        QCOMPARE(socket.State(), int(SocketControl::StateClosed));
    }

    void failedAttemptsEndInError_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<double>("port");
        QTest::addColumn<bool>("localPortBusy");
        QTest::addColumn<int>("number");
        QTest::newRow("refused") << "127.0.0.1" << double(freePort()) << false << int(ErrorNumber::ConnectionRefused);
        QTest::newRow("port 0") << "127.0.0.1" << 0.0 << false << int(ErrorNumber::AddressNotAvailable);
        QTest::newRow("port beyond range") << "127.0.0.1" << 70000.0 << false << int(ErrorNumber::AddressNotAvailable);
        QTest::newRow("empty host") << "" << 88.0 << false << int(ErrorNumber::HostNotFound);
        QTest::newRow("local port busy") << "127.0.0.1" << 0.0 << true << int(ErrorNumber::AddressInUse);
    }
    void failedAttemptsEndInError()
    {
        QFETCH(QString, host);
        QFETCH(double, port);
        QFETCH(bool, localPortBusy);
        QFETCH(int, number);
        QTcpServer busy; // a listening socket: its port cannot be bound again, reuse or not
        SocketControl socket;
        if (localPortBusy) {
            QVERIFY(busy.listen(QHostAddress::Any, 0));
            port = busy.serverPort(); // a peer that would accept
            socket.setLocalPort(busy.serverPort());
        }
        QSignalSpy errors(&socket, &SocketControl::Error);
        socket.Connect(host, port);
        QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
        QTRY_COMPARE(socket.State(), int(SocketControl::StateError));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().at(0).toInt(), number);
        QVERIFY(!errors.first().at(1).toString().isEmpty());
        socket.Close();
        QCOMPARE(socket.State(), int(SocketControl::StateClosed));
    }

    void listenerAcceptsManyIntoArray()
    {
        const quint16 port = freePort();
        SocketControlArray sockets;
        sockets.load(0).setLocalPort(port);
        sockets[0].Listen();
        QCOMPARE(sockets[0].State(), int(SocketControl::StateListening));
        int count = 0;
        connect(&sockets, &SocketControlArray::ConnectionRequest, [&](int index, long id) {
            QCOMPARE(index, 0);
            sockets.load(++count).Accept(id);
        });
        QList<QByteArray> arrivals;
        connect(&sockets, &SocketControlArray::DataArrival, [&](int index, qint64) {
            QByteArray data;
            sockets[index].GetData(data);
            arrivals << QByteArray::number(index) + ":" + data;
        });

        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 5; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(clients.back()->waitForConnected(5000));
        }
        QTRY_COMPARE(count, 5);
        QCOMPARE(sockets.upperBound(), 5);
        QCOMPARE(sockets[0].State(), int(SocketControl::StateListening));
        for (int i = 1; i <= 5; ++i)
            QCOMPARE(sockets[i].State(), int(SocketControl::StateConnected));

        clients[2]->write("from three");
        QTRY_COMPARE(arrivals, QList<QByteArray>{"3:from three"});
        sockets[3].SendData(QStringLiteral("reply\r\n"));
        QByteArray reply;
        QTRY_COMPARE(reply += clients[2]->readAll(), QByteArray("reply\r\n"));
    }

    void requestNotAcceptedIsRefused()
    {
        const quint16 port = freePort();
        SocketControl listener;
        listener.setLocalPort(port);
        listener.Listen();
        QSignalSpy requests(&listener, &SocketControl::ConnectionRequest);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QTRY_COMPARE(requests.count(), 1);
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    }

    void busyPortRaises10048()
    {
        QTcpServer busyTcp;
        QVERIFY(busyTcp.listen(QHostAddress::Any, 0));
        SocketControl listener;
        listener.setLocalPort(busyTcp.serverPort());
        QCOMPARE(raisedNumber([&] { listener.Listen(); }), ErrorNumber::AddressInUse);
        QCOMPARE(listener.State(), int(SocketControl::StateClosed));

        QUdpSocket busyUdp;
        QVERIFY(busyUdp.bind(QHostAddress::Any, 0));
        SocketControl udp;
        udp.setProtocol(SocketControl::ProtocolUdp);
        QCOMPARE(raisedNumber([&] { udp.Bind(busyUdp.localPort()); }), ErrorNumber::AddressInUse);
        QCOMPARE(udp.State(), int(SocketControl::StateClosed));
    }

    // A send with nothing queued ahead reaches the peer without a pass of the event loop; its
    // progress is told on the next pass, never from inside SendData, and before the answer.
    void sendReachesThePeerWithoutAPass_data()
    {
        QTest::addColumn<bool>("udp");
        QTest::newRow("udp") << true;
        QTest::newRow("tcp") << false;
    }
    void sendReachesThePeerWithoutAPass()
    {
        QFETCH(bool, udp);
        PlainPeer peer(udp ? SOCK_DGRAM : SOCK_STREAM);
        QVERIFY(peer.port != 0);
        SocketControl socket;
        if (udp) {
            socket.setProtocol(SocketControl::ProtocolUdp);
            socket.Bind(0);
            socket.setRemoteHost(QStringLiteral("127.0.0.1"));
            socket.setRemotePort(peer.port);
        } else {
            socket.Connect(QStringLiteral("127.0.0.1"), peer.port);
            QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
            QVERIFY(peer.accept());
        }
        QStringList heard;
        connect(&socket, &SocketControl::SendProgress, [&](qint64 bytes, qint64 remaining) {
            heard << QStringLiteral("sent %1, %2 left").arg(bytes).arg(remaining);
        });
        connect(&socket, &SocketControl::DataArrival, [&] {
            QByteArray data;
            socket.GetData(data);
            heard << QStringLiteral("arrived ") + QString::fromLatin1(data);
        });

        for (const QByteArray &message : {QByteArray("first"), QByteArray("second")}) {
            heard.clear();
            socket.SendData(QString::fromLatin1(message));
            QVERIFY(heard.isEmpty()); // nothing told from inside SendData
            QCOMPARE(peer.read(64), message);
            QCOMPARE(socket.unsentBytes(), 0);
            QCOMPARE(socket.untoldBytes(), message.size()); // until the next pass tells it
            sockaddr_in sender{};
            sender.sin_family = AF_INET;
            sender.sin_port = htons(quint16(socket.LocalPort()));
            sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            peer.answer("answer", sender);
            QTRY_COMPARE(heard.size(), 2);
            QCOMPARE(heard, (QStringList{QStringLiteral("sent %1, 0 left").arg(message.size()),
                                         QStringLiteral("arrived answer")}));
        }
    }

    // A ping-pong between two sockets of this program, each answering from its DataArrival: a
    // send made inside a pass is told at that pass's end, before the next arrival, and a round
    // costs no interest change (no asking for writability to tell what went). Every send is told
    // once, with its size.
    void answerFromAnArrivalIsToldAtThePassEnd_data()
    {
        QTest::addColumn<bool>("udp");
        QTest::newRow("udp") << true;
        QTest::newRow("tcp") << false;
    }
    void answerFromAnArrivalIsToldAtThePassEnd()
    {
        QFETCH(bool, udp);
        SocketControl listener, echo, client;
        if (udp) {
            echo.setProtocol(SocketControl::ProtocolUdp);
            echo.Bind(0);
            client.setProtocol(SocketControl::ProtocolUdp);
            client.Bind(0);
            client.setRemoteHost(QStringLiteral("127.0.0.1"));
            client.setRemotePort(echo.LocalPort());
        } else {
            listener.setLocalPort(freePort());
            listener.Listen();
            connect(&listener, &SocketControl::ConnectionRequest, [&](long id) { echo.Accept(id); });
            client.Connect(QStringLiteral("127.0.0.1"), listener.LocalPort());
            QTRY_COMPARE(echo.State(), int(SocketControl::StateConnected));
            QTRY_COMPARE(client.State(), int(SocketControl::StateConnected));
            client.setNoDelay(true);
            echo.setNoDelay(true);
        }
        constexpr int Rounds = 200;
        const QByteArray message(40, 'm');
        QStringList heard; // the client's events
        qint64 echoTold = 0;
        int rounds = 0;
        quint64 changesFromSecondRound = 0;
        connect(&echo, &SocketControl::DataArrival, [&] {
            QByteArray data;
            echo.GetData(data);
            echo.SendData(data);
            QCOMPARE(echo.untoldBytes(), data.size());
        });
        connect(&echo, &SocketControl::SendProgress, [&](qint64 bytes, qint64 remaining) {
            echoTold += bytes;
            QCOMPARE(remaining, 0);
        });
        connect(&client, &SocketControl::SendProgress, [&](qint64 bytes, qint64) {
            heard << QStringLiteral("sent %1").arg(bytes);
        });
        connect(&client, &SocketControl::DataArrival, [&] {
            QByteArray data;
            client.GetData(data);
            heard << QStringLiteral("arrived %1").arg(data.size());
            if (++rounds == 1)
                changesFromSecondRound = ReadinessEngine::current().interestChanges();
            if (rounds < Rounds)
                client.SendData(data);
        });
        client.SendData(message); // outside a pass: told on the next one
        QTRY_COMPARE(rounds, Rounds);
        QTRY_COMPARE(echoTold, qint64(Rounds) * message.size());
        QCOMPARE(ReadinessEngine::current().interestChanges(), changesFromSecondRound);
        QStringList expected;
        for (int i = 0; i < Rounds; ++i)
            expected << QStringLiteral("sent 40") << QStringLiteral("arrived 40");
        QCOMPARE(heard, expected);
        QCOMPARE(client.untoldBytes(), 0);
        QCOMPARE(echo.untoldBytes(), 0);
    }

    void udpDatagramsOneByOne()
    {
        SocketControl udp;
        udp.setProtocol(SocketControl::ProtocolUdp);
        udp.Bind(QStringLiteral("0"));
        QCOMPARE(udp.State(), int(SocketControl::StateOpen));
        QCOMPARE(raisedNumber([&] { udp.SendData(QStringLiteral("x")); }), ErrorNumber::NoRemoteEnd);

        QList<QByteArray> received;
        connect(&udp, &SocketControl::DataArrival, [&](qint64 size) {
            QByteArray data;
            udp.GetData(data);
            QCOMPARE(data.size(), size);
            received << data;
        });
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
        peer.writeDatagram("one", QHostAddress::LocalHost, quint16(udp.LocalPort()));
        peer.writeDatagram(allByteValues(), QHostAddress::LocalHost, quint16(udp.LocalPort()));
        QTRY_COMPARE(received.size(), 2);
        QCOMPARE(received, (QList<QByteArray>{"one", allByteValues()}));

        udp.SendData(QStringLiteral("back to the sender"));
        QTRY_VERIFY(peer.hasPendingDatagrams());
        QCOMPARE(peer.receiveDatagram().data(), QByteArray("back to the sender"));

        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress::LocalHost, 0));
        udp.setRemoteHost(QStringLiteral("127.0.0.1"));
        udp.setRemotePort(other.localPort());
        udp.SendData(QStringLiteral("to the remote end"));
        QTRY_VERIFY(other.hasPendingDatagrams());
        QCOMPARE(other.receiveDatagram().data(), QByteArray("to the remote end"));
    }

    void operationsInTheWrongState()
    {
        SocketControl socket;
        QCOMPARE(raisedNumber([&] { socket.SendData(QStringLiteral("x")); }), ErrorNumber::WrongState);
        QCOMPARE(raisedNumber([&] { socket.Bind(0); }), ErrorNumber::WrongState); // TCP socket
        QCOMPARE(raisedNumber([&] { socket.Accept(123456); }), ErrorNumber::WrongState);
        QCOMPARE(raisedNumber([&] { socket.shutdownSending(); }), ErrorNumber::NotConnected);
        socket.setLocalPort(freePort());
        socket.Listen();
        QCOMPARE(raisedNumber([&] { socket.setProtocol(SocketControl::ProtocolUdp); }), ErrorNumber::WrongState);
        QCOMPARE(raisedNumber([&] { socket.Connect(QStringLiteral("127.0.0.1"), 80); }),
                 ErrorNumber::WrongState);
        socket.Close();
        socket.Close(); // closing a closed socket is fine
        QCOMPARE(socket.State(), int(SocketControl::StateClosed));
    }

    // Shutting the sending side down: the peer gets every byte sent, those still queued too, and
    // then the end of the stream; the socket stays connected, refuses to send, and reads the
    // peer's answer until the peer closes.
    void sendingShutDownPeerReadsTheEndAndAnswers_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<bool>("queuedAtShutdown");
        QTest::newRow("all sent before") << qsizetype(1000) << false;
        QTest::newRow("bytes still queued") << qsizetype(8 << 20) << true;
    }
    void sendingShutDownPeerReadsTheEndAndAnswers()
    {
        QFETCH(qsizetype, size);
        QFETCH(bool, queuedAtShutdown);
        // A plain peer: Qt's sockets close as a whole when their reading side ends.
        RawListener listener;
        SocketControl socket;
        socket.Connect(QStringLiteral("127.0.0.1"), listener.port());
        QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
        QList<int> accepted;
        QVERIFY(QTest::qWaitFor([&] { return !(accepted += listener.accepted()).isEmpty(); }));
        const int peer = accepted.first();
        auto closePeer = qScopeGuard([&] { ::close(peer); });
        QByteArray sent(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < sent.size(); ++i)
            sent[i] = char(i * 13 + i / 1021);
        socket.SendData(sent);
        if (!queuedAtShutdown)
            QTRY_COMPARE(socket.unsentBytes(), 0);
        QCOMPARE(socket.unsentBytes() > 0, queuedAtShutdown);
        socket.shutdownSending();
        QCOMPARE(raisedNumber([&] { socket.SendData(QByteArray("late")); }), ErrorNumber::SendingShutDown);
        QCOMPARE(socket.State(), int(SocketControl::StateConnected));

        bool ended = false;
        const QByteArray received = readToEnd(peer, &ended);
        QVERIFY(ended);
        QCOMPARE(received.size(), sent.size());
        QVERIFY(received == sent);

        QByteArray answer;
        connect(&socket, &SocketControl::DataArrival, [&] {
            QByteArray part;
            socket.GetData(part);
            answer += part;
        });
        QSignalSpy closed(&socket, &SocketControl::Closed);
        QCOMPARE(::write(peer, "the answer", 10), ssize_t(10));
        closePeer.dismiss();
        ::close(peer);
        QTRY_COMPARE(closed.count(), 1);
        QCOMPARE(answer, QByteArray("the answer"));
    }

    // A burst far beyond one pass's budget is read to the end, in order, and the socket goes
    // on being read afterwards.
    void datagramBurstIsReadToTheEnd()
    {
        DatagramListener listener;
        DatagramBurst sender(listener.port());
        sender.send(0, 3000);
        QTRY_COMPARE(listener.received.size(), 3000);
        for (int i = 0; i < 3000; i += 999)
            QVERIFY(listener.received.at(i).startsWith(QByteArray::number(i) + '.'));
        sender.send(3000, 1);
        QTRY_COMPARE(listener.received.size(), 3001);
        QVERIFY(listener.received.last().startsWith("3000."));
    }

    // The receive buffer is several MB where the system allows it, and what it cannot hold the
    // system counts as dropped: every datagram sent is either received or counted.
    void datagramsDroppedBySystemAreCounted()
    {
        DatagramListener listener;
        QFile rmemMax(QStringLiteral("/proc/sys/net/core/rmem_max"));
        QVERIFY(rmemMax.open(QIODevice::ReadOnly));
        const qint64 cap = rmemMax.readAll().trimmed().toLongLong();
        const int obtained = listener.socket.receiveBufferSize();
        // The system reports twice the size asked for; beyond its cap only for a process that
        // may exceed it.
        QVERIFY2(obtained >= 2 * qMin<qint64>(SocketControl::DatagramReceiveBuffer, cap),
                 qPrintable(QString::number(obtained)));
        QCOMPARE(listener.socket.kernelDrops(), 0);

        DatagramBurst sender(listener.port());
        constexpr int Sent = 40000; // about 45 MB of buffer at 1 KB each: beyond any buffer here
        sender.send(0, Sent, 1000);
        const qint64 drops = listener.socket.kernelDrops();
        QVERIFY(drops > 0);
        QTRY_COMPARE(listener.received.size() + drops, Sent);
        QCOMPARE(listener.socket.kernelDrops(), drops);
    }

    // An orderly close by the peer is the Closed event; a reset is an error, 10054, on a
    // connection that the control made and on one that it accepted.
    void resetIsAnErrorOrderlyCloseIsNot_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("close, connected") << false << false;
        QTest::newRow("reset, connected") << true << false;
        QTest::newRow("close, accepted") << false << true;
        QTest::newRow("reset, accepted") << true << true;
    }
    void resetIsAnErrorOrderlyCloseIsNot()
    {
        QFETCH(bool, reset);
        QFETCH(bool, accepted);
        QTcpServer peerServer;
        QVERIFY(peerServer.listen(QHostAddress::LocalHost, 0));
        SocketControl listener;
        SocketControl socket;
        std::unique_ptr<QTcpSocket> peer;
        if (accepted) {
            listener.setLocalPort(freePort());
            listener.Listen();
            connect(&listener, &SocketControl::ConnectionRequest, [&](long id) { socket.Accept(id); });
            peer = std::make_unique<QTcpSocket>();
            peer->connectToHost(QHostAddress::LocalHost, quint16(listener.LocalPort()));
            QVERIFY(peer->waitForConnected(5000));
        } else {
            socket.Connect(QStringLiteral("127.0.0.1"), peerServer.serverPort());
            QTRY_VERIFY(peerServer.hasPendingConnections());
            peer.reset(peerServer.nextPendingConnection());
            peer->setParent(nullptr);
        }
        QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
        QSignalSpy closed(&socket, &SocketControl::Closed);
        QSignalSpy errors(&socket, &SocketControl::Error);
        if (reset) {
            const linger abortive{1, 0};
            QCOMPARE(setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
            peer->abort();
            QTRY_COMPARE(errors.count(), 1);
            QCOMPARE(errors.first().at(0).toInt(), int(ErrorNumber::ConnectionReset));
            QCOMPARE(errors.first().at(1).toString(), QStringLiteral("Connection reset by peer"));
            QCOMPARE(socket.State(), int(SocketControl::StateError));
            QCOMPARE(closed.count(), 0);
        } else {
            peer->disconnectFromHost();
            QTRY_COMPARE(closed.count(), 1);
            QCOMPARE(socket.State(), int(SocketControl::StateClosing));
            QCOMPARE(errors.count(), 0);
        }
    }

    // Close() ends a connection at once: what the control still queues is dropped, and the peer
    // reads what the system had taken, then the close. A peer that closed its side first may read
    // on, and gets everything queued for it, unless Close() comes meanwhile.
    void closeDropsTheQueueAPeerThatClosedGetsIt_data()
    {
        QTest::addColumn<bool>("peerClosesFirst");
        QTest::addColumn<bool>("closeAfterwards");
        QTest::newRow("Close") << false << true;
        QTest::newRow("the peer closes its side") << true << false;
        QTest::newRow("the peer closes its side, then Close") << true << true;
    }
    void closeDropsTheQueueAPeerThatClosedGetsIt()
    {
        QFETCH(bool, peerClosesFirst);
        QFETCH(bool, closeAfterwards);
        QTcpServer peerServer;
        SocketControl socket;
        QTcpSocket *peer = connectToIdlePeer(socket, peerServer);
        QVERIFY(peer);
        QByteArray sent;
        for (int i = 0; socket.unsentBytes() < (16 << 20); ++i) {
            const QByteArray chunk(1 << 20, char('a' + i % 26));
            socket.SendData(chunk);
            sent += chunk;
            QCoreApplication::processEvents();
        }
        QSignalSpy closed(&socket, &SocketControl::Closed);
        if (peerClosesFirst) {
            QCOMPARE(::shutdown(int(peer->socketDescriptor()), SHUT_WR), 0);
            QTRY_COMPARE(closed.count(), 1);
        }
        if (closeAfterwards)
            socket.Close();
        QCOMPARE(socket.unsentBytes(), 0);

        QByteArray received;
        bool ended = false;
        peer->setReadBufferSize(0);
        connect(peer, &QTcpSocket::readyRead, [&] { received += peer->readAll(); });
        connect(peer, &QTcpSocket::readChannelFinished, [&] { ended = true; });
        received += peer->readAll();
        QTRY_VERIFY_WITH_TIMEOUT(ended, 20000);
        received += peer->readAll();
        QVERIFY(sent.startsWith(received)); // in order, nothing made up
        if (closeAfterwards)
            QVERIFY2(received.size() < sent.size() / 2,
                     qPrintable(QStringLiteral("%1 of %2 bytes arrived").arg(received.size()).arg(sent.size())));
        else
            QCOMPARE(received.size(), sent.size());
    }

    // Against a peer that does not read, the queue stops at its limit with error 10055 and
    // holds what it took; once the peer reads, every byte taken arrives, in order.
    void sendQueueIsBoundedAndLosesNothing()
    {
        QTcpServer peerServer;
        SocketControl socket;
        QTcpSocket *peer = connectToIdlePeer(socket, peerServer);
        QVERIFY(peer);
        qint64 progressed = 0;
        connect(&socket, &SocketControl::SendProgress, [&](qint64 sent, qint64 remaining) {
            progressed += sent;
            QCOMPARE(remaining, socket.unsentBytes());
        });

        const QByteArray chunk(1 << 20, 'c');
        qint64 taken = 0;
        int refused = 0;
        for (int i = 0; i < 200 && refused == 0; ++i) {
            if (!socket.hasRoomFor(chunk.size())) {
                refused = raisedNumber([&] { socket.SendData(chunk); });
                break;
            }
            socket.SendData(chunk);
            taken += chunk.size();
            QCoreApplication::processEvents(); // the system takes what it can
        }
        QCOMPARE(refused, int(ErrorNumber::NoBufferSpace));
        QVERIFY(socket.unsentBytes() <= SocketControl::SendQueueLimit);
        QVERIFY(socket.unsentBytes() > SocketControl::SendQueueLimit - chunk.size());

        qint64 received = 0;
        bool intact = true;
        peer->setReadBufferSize(0);
        connect(peer, &QTcpSocket::readyRead, [&] {
            const QByteArray data = peer->readAll();
            intact = intact && data.count('c') == data.size();
            received += data.size();
        });
        QTRY_COMPARE_WITH_TIMEOUT(received, taken, 20000);
        QVERIFY(intact);
        QCOMPARE(progressed, taken);
        QCOMPARE(socket.unsentBytes(), 0);
    }

    // Many short sends to a peer that does not read cost about their bytes: the queue's limit
    // bounds its memory, not only its byte count.
    void shortSendsQueueInTheirBytes()
    {
        if (!memoryFiguresTellTheProgram())
            QSKIP("built with the address checker, whose bookkeeping hides the program's memory");
        QTcpServer peerServer;
        SocketControl socket;
        QTcpSocket *peer = connectToIdlePeer(socket, peerServer);
        QVERIFY(peer);
        constexpr qint64 Limit = 16 << 20;
        socket.setSendQueueLimit(Limit);
        const double before = anonymousMiB();
        const QByteArray line("Hello:  123456\r\n");
        qint64 lines = 0;
        while (socket.hasRoomFor(line.size())) {
            socket.SendData(line);
            ++lines;
        }
        const double grown = anonymousMiB() - before;
        QVERIFY(lines * line.size() >= Limit);
        QVERIFY2(grown < 3 * Limit / double(1 << 20), qPrintable(QString::number(grown) + " MiB"));
    }

    // A server's clients that come, send a little and go hold no read buffer each: the controls
    // stay for good, their memory must not.
    void clientsThatComeAndGoHoldNoReadBuffers()
    {
        if (!memoryFiguresTellTheProgram())
            QSKIP("built with the address checker, whose bookkeeping hides the program's memory");
        const quint16 port = freePort();
        SocketControlArray sockets;
        sockets.load(0).setLocalPort(port);
        sockets[0].Listen();
        int accepted = 0;
        int arrivals = 0;
        connect(&sockets, &SocketControlArray::ConnectionRequest, [&](int, long id) {
            sockets.load(++accepted).Accept(id);
        });
        connect(&sockets, &SocketControlArray::DataArrival, [&](int index, qint64) {
            QByteArray data;
            sockets[index].GetData(data);
            arrivals += data == "seven b";
        });
        const double before = anonymousMiB();
        constexpr int Clients = 600;
        for (int batch = 0; batch < Clients / 100; ++batch) {
            std::vector<std::unique_ptr<QTcpSocket>> clients;
            for (int i = 0; i < 100; ++i) {
                clients.push_back(std::make_unique<QTcpSocket>());
                clients.back()->connectToHost(QHostAddress::LocalHost, port);
            }
            for (auto &client : clients) {
                QVERIFY(client->waitForConnected(5000));
                client->write("seven b");
                client->disconnectFromHost();
            }
            QTRY_COMPARE(arrivals, (batch + 1) * 100);
        }
        QCOMPARE(accepted, Clients);
        const double grown = anonymousMiB() - before;
        QVERIFY2(grown < 24, qPrintable(QString::number(grown) + " MiB for 600 clients"));
    }

    // Out of file descriptors, a listener pauses rather than retrying at once, tries again on
    // its clock, and takes the waiting clients once descriptors are free.
    void acceptingPausesAtTheFileLimit()
    {
        VirtualClock clock;
        SocketControlArray sockets;
        sockets.load(0).setLocalPort(freePort());
        sockets[0].Listen();
        int accepted = 0;
        connect(&sockets, &SocketControlArray::ConnectionRequest, [&](int, long id) {
            sockets.load(++accepted).Accept(id);
        });
        const auto retryUntilAccepted = [&](int count) {
            DescriptorLimit::retryUntil([&] { return accepted >= count; },
                                        [&] { clock.advance(SocketControl::AcceptRetryMs); });
            return accepted;
        };
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 5; ++i) { // the system completes the connections; they wait to be taken
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, quint16(sockets[0].LocalPort()));
            QVERIFY(clients.back()->waitForConnected(5000));
        }
        {
            DescriptorLimit limit(2);
            QTRY_VERIFY(sockets[0].acceptingPaused());
            QCOMPARE(retryUntilAccepted(2), 2);
            QTRY_VERIFY(sockets[0].acceptingPaused());
            for (int i = 0; i < 50; ++i)
                QCoreApplication::processEvents();
            QCOMPARE(accepted, 2); // waits for its clock, not polling meanwhile
            QVERIFY(sockets[0].acceptingPaused());
            limit.release(1); // one descriptor free: one more client on a retry
            QCOMPARE(retryUntilAccepted(3), 3);
            QTRY_VERIFY(sockets[0].acceptingPaused());
        }
        QCOMPARE(retryUntilAccepted(5), 5); // the limit is back: the rest come in
        QVERIFY(!sockets[0].acceptingPaused());
        for (int i = 1; i <= 5; ++i)
            QCOMPARE(sockets[i].State(), int(SocketControl::StateConnected));
    }

    // A local port chosen for an outbound connection can be bound again right after that
    // connection closed, though the old connection still waits out its TIME_WAIT.
    void chosenLocalPortIsReusableAtOnce()
    {
        QTcpServer peerServer;
        QVERIFY(peerServer.listen(QHostAddress::LocalHost, 0));
        const quint16 localPort = freePort();
        SocketControl socket;
        for (int round = 0; round < 2; ++round) {
            socket.setLocalPort(localPort);
            socket.Connect(QStringLiteral("127.0.0.1"), peerServer.serverPort());
            QTRY_VERIFY2(socket.State() != SocketControl::StateConnecting, "connecting");
            QCOMPARE(socket.State(), int(SocketControl::StateConnected));
            QTRY_VERIFY(peerServer.hasPendingConnections());
            QTcpSocket *peer = peerServer.nextPendingConnection();
            QCOMPARE(peer->peerPort(), localPort);
            socket.Close(); // this side closes first: its end waits in TIME_WAIT
            QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
        }
    }

    // Connect while connected on a chosen local port, to the same peer, as the server's Connect
    // does: the earlier connection on that port is still closing (this side closed first), so
    // the system refuses the same four addresses for a moment; the attempt waits for them and
    // connects, every time.
    void chosenLocalPortReconnectsWhileTheOldConnectionCloses()
    {
        QTcpServer peerServer;
        QVERIFY(peerServer.listen(QHostAddress::LocalHost, 0));
        QList<QTcpSocket *> peers;
        connect(&peerServer, &QTcpServer::newConnection, [&] {
            while (QTcpSocket *peer = peerServer.nextPendingConnection()) {
                peers << peer;
                connect(peer, &QTcpSocket::disconnected, peer, &QTcpSocket::close); // closes in turn
            }
        });
        const quint16 localPort = freePort();
        SocketControl socket;
        QSignalSpy errors(&socket, &SocketControl::Error);
        int connected = 0;
        for (int round = 0; round < 20; ++round) {
            socket.Close(); // the earlier connection, if any
            socket.setLocalPort(localPort);
            socket.Connect(QStringLiteral("127.0.0.1"), peerServer.serverPort());
            QTRY_VERIFY_WITH_TIMEOUT(socket.State() != SocketControl::StateConnecting, 10000);
            if (socket.State() == SocketControl::StateConnected)
                ++connected;
        }
        QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0).value(1).toString()));
        QCOMPARE(connected, 20);
        QTRY_COMPARE(peers.size(), 20);
    }

    // The earlier connection from the chosen port still holds data for a peer that does not
    // read, so it stays closing for minutes: the attempt from that port to that peer gives up at
    // the connect time limit (program time: the socket's tickers run on the test's clock, while
    // the system refuses the port for real) and says why.
    void chosenLocalPortHeldTooLongSaysWhy()
    {
        RawListener peerListener; // never reads
        const quint16 localPort = freePort();
        VirtualClock clock;
        SocketControl socket;
        socket.setLocalPort(localPort);
        socket.Connect(QStringLiteral("127.0.0.1"), peerListener.port());
        QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
        for (int i = 0; i < 40 && socket.hasRoomFor(1 << 20); ++i) {
            socket.SendData(QByteArray(1 << 20, 'x'));
            QCoreApplication::processEvents();
        }
        socket.Close();
        QSignalSpy errors(&socket, &SocketControl::Error);
        socket.Connect(QStringLiteral("127.0.0.1"), peerListener.port());
        // The first try meets the port still held, and the attempt waits to try again.
        QCoreApplication::processEvents();
        QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
        clock.advance(SocketControl::ConnectTimeoutMs - 1);
        QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
        clock.advance(1);
        QTRY_COMPARE(socket.State(), int(SocketControl::StateError));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().at(0).toInt(), int(ErrorNumber::AddressInUse));
        QCOMPARE(errors.first().at(1).toString(),
                 QStringLiteral("Local port %1 is still held by an earlier connection to 127.0.0.1 "
                                "port %2, which is closing").arg(localPort).arg(peerListener.port()));
    }

    void openFileLimitIsRaisedToTheHardLimit()
    {
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = qMin<rlim_t>(saved.rlim_max, 256);
        setrlimit(RLIMIT_NOFILE, &lowered);
        const long now = raiseOpenFileLimit();
        rlimit raised{};
        getrlimit(RLIMIT_NOFILE, &raised);
        setrlimit(RLIMIT_NOFILE, &saved);
        QCOMPARE(raised.rlim_cur, saved.rlim_max);
        QCOMPARE(now, saved.rlim_max == RLIM_INFINITY ? -1L : long(saved.rlim_max));
    }

    void descriptorTableIsReservedAtOnce_data()
    {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const long soft = limit.rlim_cur == RLIM_INFINITY ? MaxReservedDescriptors : long(limit.rlim_cur);
        QTest::addColumn<long>("asked");
        QTest::addColumn<long>("reserved");
        QTest::newRow("a few hundred") << 300L << 300L;
        QTest::newRow("the open-file limit") << soft << qMin(soft, MaxReservedDescriptors);
        QTest::newRow("beyond the limit and the bound") << 4 * qMax(soft, MaxReservedDescriptors)
                                                        << qMin(soft, MaxReservedDescriptors);
    }

    void descriptorTableIsReservedAtOnce()
    {
        // In a child: a forked process's table holds only what its open descriptors need, and
        // a table never shrinks.
        QFETCH(long, asked);
        QFETCH(long, reserved);
        int results[2];
        QVERIFY(::pipe(results) == 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            long figures[5] = {descriptorTableSize(), openDescriptors(), 0, 0, 0};
            reserveDescriptorTable(asked);
            figures[2] = descriptorTableSize();
            figures[3] = openDescriptors();
            figures[4] = ::dup(results[1]); // still the lowest free one
            ::_exit(::write(results[1], figures, sizeof figures) == sizeof figures ? 0 : 1);
        }
        ::close(results[1]);
        long figures[5] = {};
        const ssize_t got = ::read(results[0], figures, sizeof figures);
        ::close(results[0]);
        ::waitpid(child, nullptr, 0);
        QCOMPARE(got, ssize_t(sizeof figures));
        const long before = figures[0], openBefore = figures[1], after = figures[2], openAfter = figures[3];
        QVERIFY2(before > 0 && openBefore > 0, "no /proc/self/status or /proc/self/fd to read");
        if (before >= reserved)
            QSKIP("the child's descriptor table is that large already");
        QVERIFY2(after >= reserved, qPrintable(QStringLiteral("table of %1 after %2 asked").arg(after).arg(asked)));
        QVERIFY2(after < 2 * qMax(reserved, 128L), qPrintable(QStringLiteral("table of %1").arg(after)));
        QCOMPARE(openAfter, openBefore); // nothing left open
        QVERIFY(figures[4] < before);
    }

    void localAddressIsIPv4()
    {
        const QHostAddress address(SocketControl::LocalIP());
        QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
    }
};

QTEST_GUILESS_MAIN(SocketControlTest)
#include "tst_socketcontrol.moc"
