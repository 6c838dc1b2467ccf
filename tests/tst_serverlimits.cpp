// The server at its limits: out of file descriptors it stops accepting and says so once, and
// says so again when it accepts; the network's refusals of its datagrams are told at once and then
// at most once a second, with their count; what it queues to send on all its sockets together
// stays within one budget, and a burst waits for room rather than growing. The session under a
// virtual clock, and the real rillhost without a window.
#include "descriptorlimit.h"
#include "datagramrefusalwatch.h"
#include "helloburst.h"
#include "hellogenerator.h"
#include "rawpeer.h"
#include "sendbudget.h"
#include "serversession.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "virtualclock.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rill;

namespace {

const QString Program = QStringLiteral(RILLHOST_PATH);

quint16 closedUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr *>(&self), sizeof self);
    socklen_t length = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &length);
    ::close(fd);
    return ntohs(self.sin_port);
}

// rillhost --headless under a hard limit on descriptors (prlimit), its standard error read.
struct LimitedHost
{
    LimitedHost(int descriptors, const QStringList &arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        process.setProcessEnvironment(environment);
        process.setStandardOutputFile(QProcess::nullDevice());
        QStringList command;
        if (descriptors > 0)
            command << QStringLiteral("--nofile=%1:%1").arg(descriptors) << QStringLiteral("--");
        command << Program << QStringLiteral("--headless") << arguments;
        process.start(descriptors > 0 ? QStringLiteral("prlimit") : command.takeFirst(), command);
    }
    ~LimitedHost()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    QString err()
    {
        text += QString::fromUtf8(process.readAllStandardError());
        return text;
    }
    quint16 waitForPort()
    {
        static const QRegularExpression notice(QStringLiteral("listening on (TCP|UDP) port (\\d+)"));
        QRegularExpressionMatch match;
        if (!QTest::qWaitFor([&] { return (match = notice.match(err())).hasMatch(); }, 10000))
            return 0;
        return quint16(match.captured(2).toUInt());
    }
    int interrupt()
    {
        ::kill(pid_t(process.processId()), SIGINT);
        if (!process.waitForFinished(15000))
            return -1;
        err();
        return process.exitCode();
    }
    QProcess process;
    QString text;
};

} // namespace

class ServerLimitsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Out of descriptors: one warning with the limit, however often the listener tries again;
    // once descriptors are free, the waiting clients come in and one line says it accepts again.
    void outOfDescriptorsSaidOnceAndResumed()
    {
        VirtualClock clock;
        ServerSession session;
        QVERIFY(!session.listenOn(ServerSession::Protocol::Tcp, 0));
        QStringList warnings;
        connect(&session, &ServerSession::warning, this, [&](const QString &line) { warnings << line; });
        int connected = 0;
        connect(&session, &ServerSession::connectionEvent, this, [&](const ItemSource &, const QString &event) {
            connected += event == QLatin1String("connected");
        });
        QList<int> clients;
        for (int i = 0; i < 6; ++i) // the system completes them; they wait to be taken
            clients << connectRaw(quint16(session.sckLocal()[0].LocalPort()));
        QVERIFY(!clients.contains(-1));
        long limit = 0;
        {
            DescriptorLimit fixture(2);
            rlimit now{};
            ::getrlimit(RLIMIT_NOFILE, &now);
            limit = long(now.rlim_cur);
            QTRY_VERIFY(session.sckLocal()[0].acceptingPaused());
            for (int i = 0; i < 20; ++i) { // tries again and again, in vain
                clock.advance(SocketControl::AcceptRetryMs);
                QTest::qWait(5);
            }
            QCOMPARE(connected, 2);
            QCOMPARE(warnings, QStringList{QStringLiteral("Not accepting: no free descriptors (limit %1); "
                                                          "clients wait in the queue").arg(limit)});
        }
        QVERIFY(DescriptorLimit::retryUntil([&] { return connected == 6; },
                                            [&] { clock.advance(SocketControl::AcceptRetryMs); }));
        QCOMPARE(warnings.size(), 2);
        QCOMPARE(warnings.last(), QStringLiteral("Accepting again: a descriptor is free"));
        for (const int fd : clients)
            ::close(fd);
    }

    // Datagrams from the outbound socket to a port where nothing listens: the first refusal is
    // told at once, the rest within the second after, with their count; every one is counted in
    // the figures.
    void refusedDatagramsToldAtOnceThenOnceASecond()
    {
        VirtualClock clock;
        ServerSession session;
        const quint16 port = closedUdpPort();
        ServerSession::OutboundSettings settings;
        settings.host = QStringLiteral("127.0.0.1");
        settings.portText = QString::number(port);
        QVERIFY(session.connectOut(ServerSession::Protocol::Udp, settings));
        QStringList warnings;
        qint64 told = 0;
        connect(&session.refusalWatch(), &DatagramRefusalWatch::refused, this,
                [&](qint64 count, const QString &line) {
                    told += count;
                    warnings << line;
                });
        QVERIFY(session.sendOutbound("first\r\n"));
        QTRY_COMPARE(warnings.size(), 1);
        const QString words = QStringLiteral(": Connection is refused: 127.0.0.1 port %1").arg(port);
        QCOMPARE(warnings.first(), QStringLiteral("Warning! 1 datagram refused since 10:00:00") + words);
        constexpr int More = 200;
        for (int i = 0; i < More; ++i)
            QVERIFY(session.sendOutbound("more\r\n"));
        QTRY_COMPARE(session.refusalWatch().total(), qint64(1 + More));
        QCOMPARE(warnings.size(), 1); // within the second: gathered
        clock.advance(DatagramRefusalWatch::IntervalMs);
        QCOMPARE(warnings.size(), 2);
        QCOMPARE(warnings.last(), QStringLiteral("Warning! %1 datagrams refused since 10:00:00").arg(More) + words);
        QCOMPARE(told, qint64(1 + More));
        QCOMPARE(session.figures().datagramsRefused, qint64(1 + More));
        clock.advance(DatagramRefusalWatch::IntervalMs); // a quiet second: nothing more
        QCOMPARE(warnings.size(), 2);
    }

    // Clients that never read while a burst runs: what waits to be sent on all of them together
    // stays within the budget (each may take one line beyond it), the burst waits; once they read,
    // it goes on.
    void budgetBoundsWhatWaitsForClientsThatDoNotRead()
    {
        ServerSession session;
        constexpr qint64 Budget = 2 << 20;
        session.sendBudget().setLimit(Budget);
        QVERIFY(!session.listenOn(ServerSession::Protocol::Tcp, 0));
        session.setHelloSender(
                [&](const QString &line) {
                    SocketControl *fullest = nullptr;
                    session.sckLocal().forEach([&](int index, SocketControl &socket) {
                        if (index == 0 || !socket.hasRoomFor(line.size() + 2))
                            return;
                        if (SocketControl *took = session.sendToClient(index, line.toLatin1() + "\r\n"))
                            fullest = !fullest || took->unsentBytes() > fullest->unsentBytes() ? took : fullest;
                    });
                    // The fullest client, or, where none took it, any client that has nothing queued.
                    if (!fullest)
                        session.sckLocal().forEach([&](int index, SocketControl &socket) {
                            if (index > 0 && !fullest)
                                fullest = &socket;
                        });
                    return fullest;
                },
                [] { return nullptr; });
        constexpr int Clients = 8;
        QList<int> clients;
        for (int i = 0; i < Clients; ++i)
            clients << connectRaw(quint16(session.sckLocal()[0].LocalPort()));
        QTRY_COMPARE(session.clients().clientsConnected(), Clients);
        HelloBurst &burst = session.hello().burst();
        burst.start(1e12);
        QTRY_VERIFY_WITH_TIMEOUT(burst.isWaitingForRoom(), 20000);
        // The system may take a little more meanwhile, and the burst go on by as much: the bound
        // holds throughout.
        for (int look = 0; look < 10; ++look) {
            qint64 queued = 0;
            session.sckLocal().forEach([&](int, SocketControl &socket) { queued += socket.unsentBytes(); });
            QVERIFY2(queued <= Budget + Clients * HelloBurst::LineRoom, qPrintable(QString::number(queued)));
            QVERIFY2(queued > Budget / 2, qPrintable(QString::number(queued)));
            QCOMPARE(session.sendBudget().held(), queued);
            QTest::qWait(30);
        }
        const quint64 waitedAt = burst.nextLine();

        QElapsedTimer reading;
        reading.start();
        char sink[65536];
        while (burst.nextLine() < waitedAt + 100000 && reading.elapsed() < 20000) {
            for (const int fd : clients)
                while (::read(fd, sink, sizeof sink) > 0) {
                }
            QTest::qWait(1);
        }
        QVERIFY2(burst.nextLine() >= waitedAt + 100000, "the burst did not go on once the clients read");
        burst.stop();
        for (const int fd : clients)
            ::close(fd);
    }

    // rillhost without a window, its descriptors limited: one notice with the limit while the
    // clients wait, one when it accepts again, and every client is taken in the end.
    void headlessOutOfDescriptorsNotices()
    {
        constexpr int Limit = 48;
        LimitedHost host(Limit, {QStringLiteral("--tcp"), QStringLiteral("0")});
        const quint16 port = host.waitForPort();
        QVERIFY2(port != 0, qPrintable(host.err()));
        QList<int> clients;
        for (int i = 0; i < 60; ++i)
            clients << connectRaw(port);
        QVERIFY(!clients.contains(-1));
        const QString paused = QStringLiteral("Not accepting: no free descriptors (limit %1); clients wait in the "
                                              "queue").arg(Limit);
        QTRY_VERIFY_WITH_TIMEOUT(host.err().contains(paused), 10000);
        for (const int fd : clients)
            ::close(fd);
        QTRY_VERIFY_WITH_TIMEOUT(host.err().contains(QStringLiteral("Accepting again: a descriptor is free")), 10000);
        QCOMPARE(host.interrupt(), 0);
        QCOMPARE(host.text.count(paused), 1);
        QCOMPARE(host.text.count(QStringLiteral("Accepting again")), 1);
    }

    // rillhost --connect-udp to a port where nothing listens: a notice names the refusal, the
    // summary counts every datagram refused, and the run ends with 2, as for a refused connection.
    void headlessRefusedDatagramsNoticedAndCounted()
    {
        const quint16 port = closedUdpPort();
        LimitedHost host(0, {QStringLiteral("--connect-udp"), QStringLiteral("127.0.0.1:%1").arg(port),
                             QStringLiteral("--hello-burst"), QStringLiteral("1000")});
        QTRY_VERIFY_WITH_TIMEOUT(host.err().contains(QStringLiteral("refused since")), 10000);
        QVERIFY(host.err().contains(QStringLiteral(": Connection is refused: 127.0.0.1 port %1").arg(port)));
        QTest::qWait(1500); // the last of them told
        QCOMPARE(host.interrupt(), 2);
        static const QRegularExpression summary(QStringLiteral("summary .*; refused (\\d+)"));
        const QRegularExpressionMatch match = summary.match(host.text);
        QVERIFY2(match.hasMatch(), qPrintable(host.text));
        QCOMPARE(match.captured(1).toInt(), 1000);
    }
};

QTEST_GUILESS_MAIN(ServerLimitsTest)
#include "tst_serverlimits.moc"
