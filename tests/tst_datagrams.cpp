// Datagram sockets: answers go out from the address the datagram came to, the network's refusals
// are told, bursts go out whole and in order, each arrival tells its datagram's size, and
// datagrams that a reader keeps stay intact, whether taken one at a time or in batches, and
// apart from those of other sockets that share the buffers they were read into, which an idle
// socket does not hold.
#include "receivebuffers.h"
#include "socketcontrol.h"

#include "processprobe.h"

#include <QtTest>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rill;

namespace {

sockaddr_in loopback(const char *address, quint16 port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}

// A plain UDP socket on 127.0.0.1 with a receive buffer large enough for a burst.
struct PlainDatagramPeer
{
    PlainDatagramPeer()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int size = 16 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        const sockaddr_in self = loopback("127.0.0.1", 0);
        ::bind(fd, reinterpret_cast<const sockaddr *>(&self), sizeof self);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
        port = ntohs(bound.sin_port);
    }
    ~PlainDatagramPeer() { ::close(fd); }
    // The next datagram, waiting up to timeoutMs; null when none came.
    QByteArray receive(int timeoutMs = 5000)
    {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0)
            return QByteArray();
        char buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        return got < 0 ? QByteArray() : QByteArray(buffer, got);
    }
    int fd = -1;
    quint16 port = 0;
};

quint16 closedUdpPort()
{
    PlainDatagramPeer probe;
    return probe.port; // closed again once the probe goes
}

} // namespace

class DatagramsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A peer that asked 127.0.0.2 (or .3) on a socket connected there takes only what comes from
    // that address: the answer must go out from it, not from the address the routes choose.
    void answerGoesOutFromTheAddressAsked_data()
    {
        QTest::addColumn<QString>("asked");
        QTest::newRow("127.0.0.1") << "127.0.0.1";
        QTest::newRow("127.0.0.2") << "127.0.0.2";
        QTest::newRow("127.0.0.3") << "127.0.0.3";
    }
    void answerGoesOutFromTheAddressAsked()
    {
        QFETCH(QString, asked);
        SocketControl server;
        server.setProtocol(SocketControl::ProtocolUdp);
        server.Bind(0);
        QByteArray question;
        connect(&server, &SocketControl::DataArrival, [&] {
            server.GetData(question);
            server.SendData(QByteArray("answer to ") + question);
        });
        PlainDatagramPeer client;
        const sockaddr_in to = loopback(asked.toLatin1().constData(), quint16(server.LocalPort()));
        QCOMPARE(::connect(client.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
        QCOMPARE(::send(client.fd, "ping", 4, 0), 4);
        QTRY_COMPARE(question, QByteArray("ping"));
        QCOMPARE(server.peerAddress(), QHostAddress(QStringLiteral("127.0.0.1")));
        QCOMPARE(server.peerPort(), client.port);
        QByteArray answer;
        QVERIFY(QTest::qWaitFor([&] { return !(answer = client.receive(10)).isNull(); }, 3000));
        QCOMPARE(answer, QByteArray("answer to ping"));
    }

    // Datagrams to a port where nothing listens: the network refuses each one (ICMP port
    // unreachable), and the socket tells every refusal, with the words and the address, and goes
    // on: once something listens there, the next datagrams arrive.
    void refusalsAreToldAndTheSocketGoesOn()
    {
        const quint16 port = closedUdpPort();
        SocketControl socket;
        socket.setProtocol(SocketControl::ProtocolUdp);
        socket.Bind(0);
        socket.setRemoteHost(QStringLiteral("127.0.0.1"));
        socket.setRemotePort(port);
        qint64 refused = 0;
        QString words;
        connect(&socket, &SocketControl::DatagramsRefused, [&](qint64 count, const QString &description) {
            refused += count;
            words = description;
        });
        QSignalSpy errors(&socket, &SocketControl::Error);
        constexpr int Sent = 50;
        for (int i = 0; i < Sent; ++i) {
            socket.SendData(QByteArray("unheard ") + QByteArray::number(i));
            QCoreApplication::processEvents();
        }
        QTRY_COMPARE(refused, qint64(Sent));
        QCOMPARE(words, QStringLiteral("Connection is refused: 127.0.0.1 port %1").arg(port));
        QCOMPARE(errors.count(), 0);
        QCOMPARE(socket.State(), int(SocketControl::StateOpen));

        PlainDatagramPeer listener; // on another port: the socket is pointed there
        socket.setRemotePort(listener.port);
        socket.SendData(QByteArrayLiteral("heard"));
        QByteArray got;
        QVERIFY(QTest::qWaitFor([&] { return !(got = listener.receive(10)).isNull(); }, 3000));
        QCOMPARE(got, QByteArray("heard"));
    }

    // A burst queued at once goes out in batches, every datagram whole and in order.
    void burstGoesOutWholeInOrder()
    {
        PlainDatagramPeer peer;
        SocketControl socket;
        socket.setProtocol(SocketControl::ProtocolUdp);
        socket.Bind(0);
        socket.setRemoteHost(QStringLiteral("127.0.0.1"));
        socket.setRemotePort(peer.port);
        constexpr int Burst = 5000;
        for (int i = 0; i < Burst; ++i)
            socket.SendData(QByteArray::number(i).leftJustified(100 + i % 50, '.'));
        QTRY_COMPARE(socket.unsentBytes(), 0);
        for (int i = 0; i < Burst; ++i) {
            const QByteArray got = peer.receive();
            QCOMPARE(got, QByteArray::number(i).leftJustified(100 + i % 50, '.'));
        }
    }

    // Each DataArrival tells its own datagram's size, even where the reader took ahead on an
    // earlier one (here all that waited), as one call of the system read them together.
    void eachArrivalTellsItsDatagramsSize()
    {
        SocketControl socket;
        socket.setProtocol(SocketControl::ProtocolUdp);
        socket.Bind(0);
        QList<qint64> told;
        QList<QByteArray> taken;
        connect(&socket, &SocketControl::DataArrival, [&](qint64 bytes) {
            told << bytes;
            while (socket.hasDataWaiting()) {
                QByteArray data;
                socket.GetData(data);
                taken << data;
            }
        });
        PlainDatagramPeer sender;
        const sockaddr_in to = loopback("127.0.0.1", quint16(socket.LocalPort()));
        QList<qint64> sizes;
        for (int i = 0; i < 10; ++i) {
            const QByteArray bytes(10 + i, char('a' + i));
            sizes << bytes.size();
            ::sendto(sender.fd, bytes.constData(), size_t(bytes.size()), 0,
                     reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
        QTRY_COMPARE(told.size(), sizes.size());
        QCOMPARE(told, sizes);
        QCOMPARE(taken.size(), sizes.size());
    }

    // Datagrams are handed out without a copy each, one at a time (GetData) or all that one call
    // of the system read (takeDatagrams); a reader that keeps them all, across many reads of the
    // system, still has every one as it came, small and large, with its own sender, and hears of
    // them only by the event of its way of reading.
    void datagramsKeptByTheReaderStayIntact_data()
    {
        QTest::addColumn<bool>("batches");
        QTest::newRow("one at a time") << false;
        QTest::newRow("in batches") << true;
    }
    void datagramsKeptByTheReaderStayIntact()
    {
        QFETCH(bool, batches);
        SocketControl socket;
        socket.setDatagramBatches(batches);
        socket.setProtocol(SocketControl::ProtocolUdp);
        socket.Bind(0);
        QList<QByteArray> kept;
        QList<quint16> senders;
        QSignalSpy singles(&socket, &SocketControl::DataArrival);
        QSignalSpy batchEvents(&socket, &SocketControl::DatagramsArrived);
        connect(&socket, &SocketControl::DataArrival, [&] {
            QByteArray data;
            socket.GetData(data);
            kept << data;
            senders << socket.peerPort();
        });
        DatagramBatch batch;
        connect(&socket, &SocketControl::DatagramsArrived, [&] {
            socket.takeDatagrams(batch);
            for (qsizetype i = 0; i < batch.size(); ++i) {
                kept << batch.data(i);
                senders << batch.senderPort(i);
            }
            QCOMPARE(socket.peerPort(), batch.senderPort(batch.size() - 1));
        });
        PlainDatagramPeer one, two;
        auto senderOf = [&](int i) -> PlainDatagramPeer & { return (i / 5) % 3 ? one : two; };
        const sockaddr_in to = loopback("127.0.0.1", quint16(socket.LocalPort()));
        auto datagram = [](int i) {
            const int size = i % 97 == 0 ? 20000 + i : 1 + (i * 37) % 1400;
            QByteArray bytes(size, Qt::Uninitialized);
            for (int at = 0; at < size; ++at)
                bytes[at] = char(i * 31 + at);
            return bytes;
        };
        constexpr int Count = 3000;
        for (int i = 0; i < Count; i += 100) {
            for (int j = i; j < i + 100; ++j) {
                const QByteArray bytes = datagram(j);
                ::sendto(senderOf(j).fd, bytes.constData(), size_t(bytes.size()), 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof to);
            }
            QTRY_COMPARE(kept.size(), i + 100);
        }
        for (int i = 0; i < Count; ++i) {
            QVERIFY2(kept.at(i) == datagram(i), qPrintable(QString::number(i)));
            QCOMPARE(senders.at(i), senderOf(i).port);
        }
        QCOMPARE(singles.count(), batches ? 0 : Count);
        if (batches)
            QVERIFY(batchEvents.count() > 0 && batchEvents.count() < Count);
        else
            QCOMPARE(batchEvents.count(), 0);
    }

    // The sockets of a thread read into buffers that they share. Two sockets whose readers keep
    // what they were handed, round after round (more rounds than buffers are kept), while one of
    // them now and then lets go of all it kept: every datagram kept stays as it came, and no two
    // kept ones share a byte, whichever socket read them and however the buffers were reused.
    void datagramsHeldBySocketsSharingBuffersStayApart_data()
    {
        QTest::addColumn<bool>("batches");
        QTest::newRow("one at a time") << false;
        QTest::newRow("in batches") << true;
    }
    void datagramsHeldBySocketsSharingBuffersStayApart()
    {
        QFETCH(bool, batches);
        constexpr int Sockets = 2;
        SocketControl sockets[Sockets];
        QList<QByteArray> kept[Sockets];
        QList<QByteArray> expected[Sockets];
        DatagramBatch batch;
        for (int s = 0; s < Sockets; ++s) {
            SocketControl &socket = sockets[s];
            socket.setDatagramBatches(batches);
            socket.setProtocol(SocketControl::ProtocolUdp);
            socket.Bind(0);
            connect(&socket, &SocketControl::DataArrival, [&, s] {
                QByteArray data;
                sockets[s].GetData(data);
                kept[s] << data;
            });
            connect(&socket, &SocketControl::DatagramsArrived, [&, s] {
                sockets[s].takeDatagrams(batch);
                for (qsizetype i = 0; i < batch.size(); ++i)
                    kept[s] << batch.data(i);
                batch.clear();
            });
        }
        PlainDatagramPeer sender;
        constexpr int Rounds = 12;
        constexpr int PerRound = 40;
        for (int round = 0; round < Rounds; ++round) {
            const int s = round % Sockets;
            if (s == 0 && round % 3 == 2) {
                kept[0].clear(); // lets its buffers go: the next reads may take them again
                expected[0].clear();
            }
            const sockaddr_in to = loopback("127.0.0.1", quint16(sockets[s].LocalPort()));
            for (int i = 0; i < PerRound; ++i) {
                QByteArray bytes(1 + (round * 131 + i * 17) % 1500, Qt::Uninitialized);
                for (qsizetype at = 0; at < bytes.size(); ++at)
                    bytes[at] = char(round * 7 + i * 3 + at);
                expected[s] << bytes;
                ::sendto(sender.fd, bytes.constData(), size_t(bytes.size()), 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof to);
            }
            QTRY_COMPARE(kept[s].size(), expected[s].size());
        }
        QList<std::pair<const char *, const char *>> spans;
        for (int s = 0; s < Sockets; ++s) {
            QCOMPARE(kept[s], expected[s]);
            for (const QByteArray &data : kept[s])
                spans.append(std::make_pair(data.constData(), data.constData() + data.size()));
        }
        std::sort(spans.begin(), spans.end());
        for (qsizetype i = 1; i < spans.size(); ++i)
            QVERIFY2(spans[i - 1].second <= spans[i].first, "two datagrams kept share bytes");
    }

    // The shared buffers themselves: one that no one holds is handed out again; one that is held
    // is not, and keeps its bytes while others are written; past MaxKept held at once, fresh ones
    // are made and the pool keeps no more than MaxKept.
    void receiveBuffersHandOutOnlyWhatNoOneHolds()
    {
        ReceiveBuffers buffers(4096);
        const char *first = buffers.freeBuffer().constData();
        QCOMPARE(buffers.freeBuffer().constData(), first); // let go at once: the same again
        QList<QByteArray> held;
        for (int i = 0; i < ReceiveBuffers::MaxKept + 3; ++i) {
            QByteArray &buffer = buffers.freeBuffer();
            QCOMPARE(buffer.size(), 4096);
            for (const QByteArray &other : held)
                QVERIFY(buffer.constData() != other.constData());
            std::memset(buffer.data(), 'a' + i, size_t(buffer.size()));
            held << buffer; // a holder, as a slice is
            QVERIFY(buffers.kept() <= ReceiveBuffers::MaxKept);
        }
        for (qsizetype i = 0; i < held.size(); ++i)
            QCOMPARE(held[i], QByteArray(4096, char('a' + i)));
        const char *keptOne = buffers.freeBuffer().constData(); // a fresh one: all are held
        held.clear();
        QCOMPARE(buffers.freeBuffer().constData(), keptOne);
        QCOMPARE(buffers.kept(), ReceiveBuffers::MaxKept);
    }

    // Sockets that each received a datagram and whose reader let it go hold no receive buffer:
    // a thousand of them cost what one does, not a buffer's filled pages each.
    void idleSocketsHoldNoReceiveBuffer()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("built with the address checker, whose bookkeeping hides the program's memory");
#endif
        constexpr int Count = 1000;
        std::vector<std::unique_ptr<SocketControl>> sockets;
        int taken = 0;
        for (int i = 0; i < Count; ++i) {
            auto socket = std::make_unique<SocketControl>();
            socket->setProtocol(SocketControl::ProtocolUdp);
            socket->Bind(0);
            SocketControl *raw = socket.get();
            connect(raw, &SocketControl::DataArrival, [&taken, raw] {
                QByteArray data;
                raw->GetData(data);
                taken += data.size() == 12000 ? 1 : 0;
            });
            sockets.push_back(std::move(socket));
        }
        PlainDatagramPeer sender;
        const QByteArray bytes(12000, 'd'); // three pages of a buffer
        const qint64 before = statusKiB(::getpid(), "RssAnon");
        for (int i = 0; i < Count; ++i) {
            const sockaddr_in to = loopback("127.0.0.1", quint16(sockets[size_t(i)]->LocalPort()));
            ::sendto(sender.fd, bytes.constData(), size_t(bytes.size()), 0,
                     reinterpret_cast<const sockaddr *>(&to), sizeof to);
            if (i % 100 == 99)
                QTRY_COMPARE(taken, i + 1);
        }
        QTRY_COMPARE(taken, Count);
        const qint64 grown = statusKiB(::getpid(), "RssAnon") - before;
        QVERIFY2(grown < 4096, qPrintable(QString::number(grown) + " KiB"));
    }
};

QTEST_GUILESS_MAIN(DatagramsTest)
#include "tst_datagrams.moc"
