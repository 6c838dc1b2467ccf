// The readiness engine under the sockets: a pass tells only what is ready, a watch stopped inside
// a pass hears nothing more of it, and a reader that holds back pauses its socket (an interest
// change, no spinning) and loses nothing when it takes again.
#include "rawpeer.h"
#include "readinessengine.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"

#include <QtTest>
#include <atomic>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace rill;

namespace {

// A handler that notes what it was told, and may do something when it is.
struct Recorder final : ReadinessHandler
{
    void ready(quint32) override
    {
        ++told;
        if (onReady)
            onReady();
    }
    int told = 0;
    std::function<void()> onReady;
};

// A socket pair whose first end is readable (a byte waits in it).
struct ReadablePair
{
    ReadablePair()
    {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
        if (::write(fds[1], "x", 1) != 1)
            qFatal("a socket pair took no byte");
    }
    ~ReadablePair()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

// The bytes a sender thread writes: a pattern that tells every offset apart.
char patternAt(qint64 offset)
{
    return char(offset * 7 + offset / 4093);
}

} // namespace

class ReadinessEngineTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Both descriptors are ready in the same pass; whichever is told first stops the other and
    // starts a new watch (which takes the freed slot): the stopped one and the new one hear
    // nothing of what the pass had gathered for the old one.
    void watchStoppedInsidePassHearsNothingMore()
    {
        ReadinessEngine &engine = ReadinessEngine::current();
        ReadablePair first, second, third;
        Recorder a, b, late;
        ReadinessEngine::Watch watchA, watchB, watchLate;
        a.onReady = [&] {
            watchB.stop();
            watchLate.start(third.fds[1], &late, EPOLLIN); // nothing to read there
        };
        b.onReady = [&] {
            watchA.stop();
            watchLate.start(third.fds[1], &late, EPOLLIN);
        };
        watchA.start(first.fds[0], &a, EPOLLIN);
        watchB.start(second.fds[0], &b, EPOLLIN);
        engine.runPass();
        QCOMPARE(a.told + b.told, 1);
        QCOMPARE(late.told, 0);
        engine.runPass(); // the one left is told again: level-triggered
        QCOMPARE(a.told + b.told, 2);
        QCOMPARE(late.told, 0);
    }

    // A handler may ask to be told once more at the end of the pass under way: it is told with
    // no readiness bits after every other handler of the pass, once, with no interest change.
    // Outside a pass, and from inside that call (a handler that asks each time would otherwise
    // hold the pass for ever), the engine refuses; a watch stopped meanwhile hears nothing.
    void passEndCallComesAfterEveryHandler()
    {
        ReadinessEngine &engine = ReadinessEngine::current();
        ReadablePair first, second, third;
        QStringList heard;
        struct Named final : ReadinessHandler
        {
            void ready(quint32 events) override { onReady(events); }
            std::function<void(quint32)> onReady;
        } a, b, c;
        ReadinessEngine::Watch watchA, watchB, watchC;
        bool askedAgain = true;
        a.onReady = [&](quint32 events) {
            heard << QStringLiteral("a %1").arg(events);
            if (events != 0) {
                QVERIFY(watchA.tellAtPassEnd());
                QVERIFY(watchA.tellAtPassEnd()); // asked twice: told twice
            } else {
                askedAgain = watchA.tellAtPassEnd();
            }
        };
        b.onReady = [&](quint32 events) {
            heard << QStringLiteral("b %1").arg(events);
            if (events != 0) {
                QVERIFY(watchB.tellAtPassEnd());
                watchB.stop(); // asked, then stopped: not told
            }
        };
        c.onReady = [&](quint32 events) { heard << QStringLiteral("c %1").arg(events); };
        QVERIFY(!watchA.tellAtPassEnd()); // not watching
        watchA.start(first.fds[0], &a, EPOLLIN);
        watchB.start(second.fds[0], &b, EPOLLIN);
        watchC.start(third.fds[0], &c, EPOLLIN);
        QVERIFY(!watchA.tellAtPassEnd()); // no pass under way
        const quint64 changes = engine.interestChanges();
        engine.runPass();
        QCOMPARE(engine.interestChanges(), changes + 1); // b's stop
        QCOMPARE(heard.size(), 5);
        QCOMPARE(QSet<QString>(heard.cbegin(), heard.cbegin() + 3),
                 (QSet<QString>{QStringLiteral("a 1"), QStringLiteral("b 1"), QStringLiteral("c 1")}));
        QCOMPARE(heard.mid(3), (QStringList{QStringLiteral("a 0"), QStringLiteral("a 0")}));
        QVERIFY(!askedAgain);
        heard.clear();
        watchA.stop();
        watchC.stop();
        engine.runPass();
        QVERIFY(heard.isEmpty());
    }

    // Interest changes: a watch that asks for nothing is out of the set (no error or hang-up is
    // reported for it either), and asking again brings what waits.
    void interestChangesPauseAndResume()
    {
        ReadinessEngine &engine = ReadinessEngine::current();
        ReadablePair pair;
        Recorder recorder;
        ReadinessEngine::Watch watch;
        watch.start(pair.fds[0], &recorder, EPOLLIN);
        engine.runPass();
        QCOMPARE(recorder.told, 1);
        watch.setEvents(0);
        ::close(std::exchange(pair.fds[1], -1)); // a hang-up, reported whatever is asked
        for (int i = 0; i < 5; ++i)
            engine.runPass();
        QCOMPARE(recorder.told, 1);
        watch.setEvents(EPOLLIN);
        engine.runPass();
        QCOMPARE(recorder.told, 2);
        watch.stop();
        engine.runPass();
        QCOMPARE(recorder.told, 2);
    }

    // A thousand idle connections and one that sends: the passes report the one, so what they
    // cost does not grow with what is open.
    void idleConnectionsCostNothing()
    {
        SocketControlArray sockets;
        sockets.load(0).Listen();
        const quint16 port = quint16(sockets[0].LocalPort());
        int accepted = 0;
        connect(&sockets, &SocketControlArray::ConnectionRequest, [&](int, long id) {
            sockets.load(++accepted).Accept(id);
        });
        qint64 received = 0;
        connect(&sockets, &SocketControlArray::DataArrival, [&](int index, qint64) {
            QByteArray data;
            sockets[index].GetData(data);
            received += data.size();
        });
        constexpr int Idle = 1000;
        QList<int> peers;
        for (int i = 0; i < Idle + 1; ++i)
            peers << connectRaw(port);
        QVERIFY(!peers.contains(-1));
        QTRY_COMPARE(accepted, Idle + 1);
        QTest::qWait(50);
        const quint64 before = ReadinessEngine::current().reportsTold();
        constexpr int Sends = 200;
        for (int i = 0; i < Sends; ++i) {
            QCOMPARE(::write(peers.last(), "0123456789", 10), 10);
            QTRY_COMPARE(received, qint64(10) * (i + 1));
        }
        const quint64 reports = ReadinessEngine::current().reportsTold() - before;
        QVERIFY2(reports <= quint64(2 * Sends), qPrintable(QString::number(reports)));
        for (const int fd : peers)
            ::close(fd);
    }

    // A reader that holds back: the connection stops reading once its buffer is full (the
    // sender is held back by the system), the engine is not told of it while it waits (the peer
    // closing its side meanwhile included), and once the reader takes again every byte arrives,
    // in order, then the close.
    void heldBackReaderLosesNothing_data()
    {
        QTest::addColumn<bool>("peerClosesWhileHeld");
        QTest::newRow("the peer goes on sending") << false;
        QTest::newRow("the peer closes its side while held back") << true;
    }
    void heldBackReaderLosesNothing()
    {
        QFETCH(bool, peerClosesWhileHeld);
        RawListener peerListener;
        SocketControl socket;
        socket.Connect(QStringLiteral("127.0.0.1"), peerListener.port());
        QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
        QList<int> accepted;
        QVERIFY(QTest::qWaitFor([&] { return !(accepted += peerListener.accepted()).isEmpty(); }));
        const int peer = accepted.first();
        // Room in the sender's system for more than the reader's buffer, so the peer can close
        // its side while the reader holds back.
        const int sendBuffer = 4 << 20;
        if (::setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer) != 0)
            ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        constexpr qint64 Total = 24 << 20;
        const qint64 stallAt = peerClosesWhileHeld ? 1 << 20 : Total;
        std::atomic<qint64> sent{0};
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            char chunk[16384];
            while (sent < Total && !stop) {
                const qint64 at = sent;
                const qint64 size = qMin<qint64>(qint64(sizeof chunk), Total - at);
                for (qint64 i = 0; i < size; ++i)
                    chunk[i] = patternAt(at + i);
                const ssize_t n = ::write(peer, chunk, size_t(size));
                if (n > 0)
                    sent += n;
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (peerClosesWhileHeld && sent >= stallAt) {
                    ::shutdown(peer, SHUT_WR);
                    break;
                }
            }
        });
        int arrivals = 0;
        bool taking = false;
        QByteArray received;
        QSignalSpy closed(&socket, &SocketControl::Closed);
        connect(&socket, &SocketControl::DataArrival, [&] {
            ++arrivals;
            if (!taking)
                return;
            QByteArray data;
            socket.GetData(data);
            received += data;
        });
        // Held back: the buffer fills, and then nothing more is read or told.
        QTRY_VERIFY(socket.hasDataWaiting());
        QTest::qWait(200);
        const int arrivalsWhenFull = arrivals;
        const quint64 reportsWhenFull = ReadinessEngine::current().reportsTold();
        const qint64 sentWhenFull = sent;
        QTest::qWait(300);
        QCOMPARE(arrivals, arrivalsWhenFull);
        QVERIFY2(ReadinessEngine::current().reportsTold() - reportsWhenFull < 5,
                 "the engine kept telling of a socket whose reader holds back");
        QCOMPARE(closed.count(), 0);
        if (!peerClosesWhileHeld)
            QVERIFY2(sentWhenFull < Total, "the sender was not held back");

        taking = true; // the reader goes on: what waits first, then the rest as it comes
        QByteArray data;
        socket.GetData(data);
        received += data;
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), peerClosesWhileHeld ? qsizetype(sent) : qsizetype(Total), 30000);
        stop = true;
        sender.join();
        bool intact = true;
        for (qsizetype i = 0; i < received.size() && intact; ++i)
            intact = received.at(i) == patternAt(i);
        QVERIFY(intact);
        if (peerClosesWhileHeld)
            QTRY_COMPARE(closed.count(), 1);
        ::close(peer);
    }
};

QTEST_GUILESS_MAIN(ReadinessEngineTest)
#include "tst_readinessengine.moc"
