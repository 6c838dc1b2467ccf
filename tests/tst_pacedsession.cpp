// rillsend's paced runs without a window: the pacer's deadlines, and the paced session's
// connections against echo peers on loopback, in virtual time.
#include "echopeers.h"
#include "pacedsession.h"
#include "pacer.h"
#include "virtualclock.h"

#include <QSignalSpy>
#include <QtTest>
#include <memory>

using namespace rill;

namespace {

constexpr qint64 Ms = 1000000;

// A port on loopback where nothing listens: bound, never listening.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed once probe goes
}

} // namespace

class PacedSessionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void pacerDeadlines_data();
    void pacerDeadlines();
    void pacerLeavesWhatIsOverTheLimitDue();
    void pacedCounts_data();
    void pacedCounts();
    void stampedStreamEchoSplitAcrossReads_data();
    void stampedStreamEchoSplitAcrossReads();
    void datagramEchoLostAndDuplicated();
    void connectionsRamp_data();
    void connectionsRamp();
    void failedConnectionsAreCounted();

private:
    // Runs the session on the virtual clock a millisecond at a time, with the sockets' events
    // in between, until sending is done and every echo is back or given up (at most limitMs).
    bool runToEnd(PacedSession &session, qint64 limitMs);

    std::unique_ptr<VirtualClock> clock;
};

void PacedSessionTest::init()
{
    clock = std::make_unique<VirtualClock>();
}

void PacedSessionTest::cleanup()
{
    clock.reset();
}

bool PacedSessionTest::runToEnd(PacedSession &session, qint64 limitMs)
{
    for (qint64 ms = 0; ms < limitMs; ++ms) {
        QCoreApplication::processEvents();
        if (!session.isSending() && session.outstandingEchoes() == 0 && session.unsentBytes() == 0)
            return true;
        clock->advance(1);
    }
    return false;
}

void PacedSessionTest::pacerDeadlines_data()
{
    QTest::addColumn<quint64>("messages");
    QTest::addColumn<quint64>("periodNs");
    QTest::addColumn<int>("tickMs");
    QTest::addColumn<qint64>("spanMs");
    QTest::addColumn<qint64>("expected");

    const quint64 second = 1000000000;
    QTest::newRow("1000 a second, ticks of 1 ms, 1 s") << quint64(1000) << second << 1 << qint64(1000) << qint64(1000);
    QTest::newRow("100000 a second: 100 a tick") << quint64(100000) << second << 1 << qint64(1000) << qint64(100000);
    QTest::newRow("3 a second: deadlines at thirds") << quint64(3) << second << 1 << qint64(1000) << qint64(3);
    QTest::newRow("3 a second over 1.001 s: the fourth at 1 s") << quint64(3) << second << 1 << qint64(1001) << qint64(4);
    QTest::newRow("7 a second, ticks of 10 ms, 2 s") << quint64(7) << second << 10 << qint64(2000) << qint64(14);
    QTest::newRow("1000 a second, ticks of 16 ms") << quint64(1000) << second << 16 << qint64(5000) << qint64(5000);
    QTest::newRow("0.5 a second (500 in 1000 s), 3 s") << quint64(500) << second * 1000 << 1 << qint64(3000) << qint64(2);
    // --bitrate 10M in 64-byte messages: 19531.25 a second, the deadlines within 1 s.
    QTest::newRow("10 Mbit/s of 64-byte messages, 1 s") << quint64(10000000) << 512 * second << 1 << qint64(1000) << qint64(19532);
    QTest::newRow("10 Mbit/s of 64-byte messages, 4 s") << quint64(10000000) << 512 * second << 1 << qint64(4000) << qint64(78125);
    QTest::newRow("10^9 a second, 2 ms") << quint64(1000000000) << second << 1 << qint64(2) << qint64(2000000);
}

// Every send is handed out at the first tick at or after its absolute deadline, never before,
// and the count over a span is the number of deadlines within it, however coarse the ticks.
void PacedSessionTest::pacerDeadlines()
{
    QFETCH(quint64, messages);
    QFETCH(quint64, periodNs);
    QFETCH(int, tickMs);
    QFETCH(qint64, spanMs);
    QFETCH(qint64, expected);

    const qint64 start = 123 * Ms; // deadlines count from the start, wherever it is
    Pacer pacer(messages, periodNs);
    pacer.start(start);
    QCOMPARE(pacer.sendsWithin(spanMs * Ms), expected);
    qint64 handed = 0;
    for (qint64 t = 0; t < spanMs; t += tickMs) {
        const qint64 now = start + t * Ms;
        const qint64 before = pacer.handedOut();
        handed += pacer.take(now, std::numeric_limits<qint64>::max());
        if (pacer.handedOut() > before)
            QVERIFY2(pacer.deadlineNs(pacer.handedOut() - 1) <= now, "a send handed out before its deadline");
        QVERIFY2(pacer.nextDeadlineNs() > now, "a send due left behind");
    }
    handed += pacer.take(start + spanMs * Ms - 1, std::numeric_limits<qint64>::max()); // the span's end
    QCOMPARE(handed, expected);
    QCOMPARE(pacer.handedOut(), expected);
    // No drift: the last deadline handed out lies within the span, the next one beyond it.
    QVERIFY(pacer.deadlineNs(expected - 1) < start + spanMs * Ms);
    QVERIFY(pacer.deadlineNs(expected) >= start + spanMs * Ms);
}

void PacedSessionTest::pacerLeavesWhatIsOverTheLimitDue()
{
    Pacer pacer(1000, 1000000000);
    pacer.start(0);
    QCOMPARE(pacer.take(9 * Ms, 4), qint64(4)); // ten due, four taken
    QCOMPARE(pacer.take(9 * Ms, 100), qint64(6));
    QCOMPARE(pacer.take(9 * Ms, 100), qint64(0));
    QCOMPARE(pacer.take(10 * Ms, 100), qint64(1));
}

void PacedSessionTest::pacedCounts_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<quint64>("messages");
    QTest::addColumn<quint64>("periodNs");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<qint64>("durationMs");
    QTest::addColumn<qint64>("expected");

    const quint64 second = 1000000000;
    QTest::newRow("UDP, 1000 a second for 1 s") << true << quint64(1000) << second << qint64(0) << qint64(1000) << qint64(1000);
    QTest::newRow("UDP, 2500 a second for 0.4 s: several a tick") << true << quint64(2500) << second << qint64(0) << qint64(400) << qint64(1000);
    QTest::newRow("UDP, every 7 ms for 100 ms") << true << quint64(1) << 7 * quint64(Ms) << qint64(0) << qint64(100) << qint64(15);
    QTest::newRow("UDP, count before the duration") << true << quint64(1000) << second << qint64(250) << qint64(1000) << qint64(250);
    QTest::newRow("TCP, 3000 a second for 0.5 s") << false << quint64(3000) << second << qint64(0) << qint64(500) << qint64(1500);
    QTest::newRow("TCP, 333 a second, 77 messages") << false << quint64(333) << second << qint64(77) << qint64(0) << qint64(77);
}

// A paced, stamped run against an echo makes exactly the sends its rate and its duration or
// count give, and every one comes back and is measured.
void PacedSessionTest::pacedCounts()
{
    QFETCH(bool, udp);
    QFETCH(quint64, messages);
    QFETCH(quint64, periodNs);
    QFETCH(qint64, count);
    QFETCH(qint64, durationMs);
    QFETCH(qint64, expected);

    StreamEchoPeer stream;
    DatagramEchoPeer datagrams;
    PacedRun run;
    run.host = QStringLiteral("127.0.0.1");
    run.port = udp ? datagrams.port() : stream.port();
    run.udp = udp;
    run.payload = QByteArray(40, 'p');
    run.stamp = true;
    run.rateMessages = messages;
    run.ratePeriodNs = periodNs;
    run.count = count;
    run.durationMs = durationMs;
    run.echoTimeoutNs = 60000 * Ms; // nothing is given up on the virtual clock's long steps
    PacedSession session(run);
    QCOMPARE(session.messagesPerConnection(), expected);
    session.start();
    QVERIFY(runToEnd(session, 60000));
    const EchoCounts echoes = session.echoCounts();
    QCOMPARE(echoes.sent, expected);
    QCOMPARE(session.messagesSent(), expected);
    QCOMPARE(session.sendsSkipped(), qint64(0));
    QCOMPARE(echoes.answered, expected);
    QCOMPARE(echoes.lost + echoes.duplicated + echoes.unknown + echoes.unstampedBytes, qint64(0));
    QCOMPARE(session.roundTrips().run().count(), expected);
    QCOMPARE(session.figures().itemsOut, expected);
    QCOMPARE(session.figures().bytesOut, expected * 64);
    if (udp)
        QCOMPARE(qint64(datagrams.received), expected);
}

void PacedSessionTest::stampedStreamEchoSplitAcrossReads_data()
{
    QTest::addColumn<int>("pieceSize");
    QTest::newRow("a byte a write") << 1;
    QTest::newRow("5 bytes a write") << 5;
    QTest::newRow("23 bytes: within the header") << 23;
    QTest::newRow("25 bytes: a byte past the header") << 25;
    QTest::newRow("as it came") << 0;
}

// Over TCP the echoes come back cut and joined anywhere: one message in flight at a time, each
// echo written back in pieces; every echo is re-framed by its header's length and matched, none
// taken for unstamped bytes.
void PacedSessionTest::stampedStreamEchoSplitAcrossReads()
{
    QFETCH(int, pieceSize);
    StreamEchoPeer peer(pieceSize);
    PacedRun run;
    run.host = QStringLiteral("127.0.0.1");
    run.port = peer.port();
    static const char payload[] = "payload with the magic \x89RS\x01 in it and more";
    run.payload = QByteArray(payload, sizeof payload - 1); // the magic's bytes, not a NUL, inside
    run.stamp = true;
    run.count = 200;
    PacedSession session(run);
    QSignalSpy done(&session, &PacedSession::sendingDone);
    session.start();
    QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 20000);
    const EchoCounts echoes = session.echoCounts();
    QCOMPARE(echoes.sent, qint64(200));
    QCOMPARE(echoes.answered, qint64(200));
    QCOMPARE(echoes.unstampedBytes, qint64(0));
    QCOMPARE(echoes.truncated, qint64(0));
    QCOMPARE(echoes.unknown + echoes.duplicated + echoes.altered, qint64(0));
    QCOMPARE(peer.echoed, qint64(200 * (24 + sizeof payload - 1)));
    if (pieceSize > 0) // (an echo is matched by its header, so the next send may join its tail)
        QVERIFY(peer.writes >= qint64((200 * (24 + sizeof payload - 1) + pieceSize - 1) / pieceSize));
    QCOMPARE(session.roundTrips().run().count(), qint64(200));
}

// The echo loses every tenth datagram and sends every seventh back twice: the sender counts
// exactly those lost and those duplicated, and measures the rest.
void PacedSessionTest::datagramEchoLostAndDuplicated()
{
    DatagramEchoPeer peer([](int n) { return n % 10 == 3 ? 0 : n % 7 == 5 ? 2 : 1; });
    PacedRun run;
    run.host = QStringLiteral("127.0.0.1");
    run.port = peer.port();
    run.udp = true;
    run.payload = QByteArray(40, 'u');
    run.stamp = true;
    run.rateMessages = 1000;
    run.ratePeriodNs = 1000000000;
    run.count = 100;
    run.echoTimeoutNs = 50 * Ms;
    PacedSession session(run);
    session.start();
    // The lost ones are given up at the time-out, on the virtual clock.
    QVERIFY(runToEnd(session, 5000));
    QCOMPARE(peer.received, 100);
    QCOMPARE(peer.dropped, 10);
    QVERIFY(peer.duplicated >= 10);
    const EchoCounts echoes = session.echoCounts();
    QCOMPARE(echoes.sent, qint64(100));
    QCOMPARE(echoes.lost, qint64(peer.dropped));
    QCOMPARE(echoes.answered, qint64(100 - peer.dropped));
    QCOMPARE(echoes.duplicated, qint64(peer.duplicated));
    QCOMPARE(echoes.late + echoes.unknown, qint64(0));
    QCOMPARE(session.roundTrips().run().count(), qint64(100 - peer.dropped));
}

void PacedSessionTest::connectionsRamp_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("TCP") << false;
    QTest::newRow("UDP") << true;
}

// --connections 5 --ramp 10: one connection at once, then one every 100 ms; all of them send at
// their pace from when each is open, into one histogram.
void PacedSessionTest::connectionsRamp()
{
    QFETCH(bool, udp);
    StreamEchoPeer stream;
    DatagramEchoPeer datagrams;
    PacedRun run;
    run.host = QStringLiteral("127.0.0.1");
    run.port = udp ? datagrams.port() : stream.port();
    run.udp = udp;
    run.connections = 5;
    run.rampPerSecond = 10;
    run.payload = QByteArray(8, 'r');
    run.stamp = true;
    run.rateMessages = 100;
    run.ratePeriodNs = 1000000000;
    run.count = 50;
    run.echoTimeoutNs = 60000 * Ms;
    PacedSession session(run);
    session.start();
    const struct
    {
        qint64 atMs;
        qint64 opened;
    } steps[] = {{0, 1}, {99, 1}, {100, 2}, {250, 3}, {399, 4}, {400, 5}, {1000, 5}};
    for (const auto &step : steps) {
        clock->advance(step.atMs - clock->elapsedMs());
        QTRY_COMPARE(session.connectionCounts().opened, step.opened);
    }
    if (!udp)
        QCOMPARE(stream.connections, 5);
    QVERIFY(runToEnd(session, 10000));
    const EchoCounts echoes = session.echoCounts();
    QCOMPARE(echoes.sent, qint64(5 * 50));
    QCOMPARE(echoes.answered, qint64(5 * 50));
    QCOMPARE(session.roundTrips().run().count(), qint64(5 * 50));
    if (udp)
        QCOMPARE(datagrams.senders.size(), 5); // a socket each
    QCOMPARE(session.connectionCounts().failed, qint64(0));
}

// Connections that cannot be made are counted and said, each in the socket's words; once all
// have failed, sending is done.
void PacedSessionTest::failedConnectionsAreCounted()
{
    PacedRun run;
    run.host = QStringLiteral("127.0.0.1");
    run.port = closedPort();
    run.connections = 3;
    run.payload = "x";
    run.stamp = true;
    run.count = 1;
    PacedSession session(run);
    QSignalSpy failed(&session, &PacedSession::connectionFailed);
    QSignalSpy done(&session, &PacedSession::sendingDone);
    session.start();
    QTRY_COMPARE(done.size(), 1);
    QCOMPARE(failed.size(), 3);
    QCOMPARE(failed.first().at(1).toString(), QStringLiteral("Connection is refused"));
    QCOMPARE(session.connectionCounts().failed, qint64(3));
    QCOMPARE(session.connectionCounts().opened, qint64(0));
    QCOMPARE(session.messagesSent(), qint64(0));
}

QTEST_GUILESS_MAIN(PacedSessionTest)
#include "tst_pacedsession.moc"
