// trace's logic without a window: the engine (trace and report) with scripted echo requests and
// the virtual clock, the session from a target's text to the engine's end, the lookups and
// their threads, the round-trip clock, the report's statistics and the command line's lines and
// front end. Qt Core only: no widget is linked.
#include "detachedcall.h"
#include "headlesstrace.h"
#include "hoplines.h"
#include "hopstatistics.h"
#include "icmpechosocket.h"
#include "ipdnslookup.h"
#include "nameresolver.h"
#include "headlessshell.h"
#include "outputstream.h"
#include "scriptedtrace.h"
#include "traceengine.h"
#include "tracemod.h"
#include "tracerecords.h"
#include "tracesession.h"
#include "virtualclock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

using namespace rill;

// Registering the script type and the address family with the meta-type system lets
// QTest::addColumn and QFETCH carry them in a QVariant. Without this,
// unreachableAnswerEndsTheTrace_data could not hold a Script column and
// sessionChoosesTheFamily_data could not hold an AddressFamily column.
Q_DECLARE_METATYPE(ScriptedEcho::Script)
Q_DECLARE_METATYPE(rill::AddressFamily)

namespace {

// Three routers, then the target.
const QStringList Path{"10.0.1.1", "10.0.2.1", "10.0.3.1", "192.0.2.7"};
using Answer = ScriptedEcho::Answer;
using Probe = ScriptedEcho::Probe;
using Script = ScriptedEcho::Script;

// Size of one echo request: the echo header plus the 32 payload bytes that every start and
// startReport call here passes. figuresCountRequestsAndAnswers expects each request and each
// answer to count exactly this many bytes.
constexpr int RequestBytes = EchoService::EchoHeaderBytes + 32;

// Every probe answered along Path, after 5 ms per hop, but the silent TTLs.
Script alongPath(QList<int> silent = {})
{
    // The silent TTLs are captured by value, so the script stays valid after the call returns. A
    // silent TTL gets no answer at all, which is different from an answer that arrives late.
    return [silent](const Probe &probe) -> std::optional<Answer> {
        if (silent.contains(probe.ttl))
            return std::nullopt;
        return Answer{Path.at(qMin<qsizetype>(probe.ttl, Path.size()) - 1), 5 * probe.ttl};
    };
}

// The scripts of the report cases, by name. Tries of a hop go out 100 ms apart.
Script reportScript(const QString &scenario)
{
    // Each scenario text matches a row name in reportRows_data, and reportNamesTheFirstAddress
    // reuses "a balanced hop". Any text not matched here falls through to the late-answer script
    // at the end.
    if (scenario == QLatin1String("every hop answers"))
        return alongPath();
    if (scenario == QLatin1String("a silent router"))
        return alongPath({2});
    // From TTL 4 on nothing answers, so the target and every TTL beyond it stay silent. TTLs 1 to
    // 3 answer as along Path.
    if (scenario == QLatin1String("the destination is silent")) {
        return [](const Probe &probe) -> std::optional<Answer> {
            if (probe.ttl >= Path.size())
                return std::nullopt;
            return alongPath()(probe);
        };
    }
    if (scenario == QLatin1String("a balanced hop")) { // hop 2 answers from two routers in turn
        return [](const Probe &probe) -> std::optional<Answer> {
            if (probe.ttl == 2 && (probe.sentAtMs / 100) % 2 == 1)
                return Answer{"10.0.2.9", 10};
            return alongPath()(probe);
        };
    }
    // Hop 3's second try (sent at 100 ms) answers long after its wait of ten times hop 4's
    // round trip (200 ms): late, but while the report runs; or too late to be taken.
    const int lateMs = scenario == QLatin1String("a late answer counts") ? 400 : 3000;
    // Only hop 3's try sent at 100 ms is delayed. With 400 ms it answers at 500 ms, after the last
    // try's 420 ms, and reportRows expects the report to run until then and count 5/5. With 3000
    // ms it answers at 3100 ms, and that row stays at 5/4.
    return [lateMs](const Probe &probe) -> std::optional<Answer> {
        if (probe.ttl == 3 && probe.sentAtMs == 100)
            return Answer{Path.at(2), lateMs};
        return alongPath()(probe);
    };
}

// "address sent/received" of each row ("???" where none answered; several joined by commas).
QStringList rowsOf(const QList<TraceEngine::HopReport> &report)
{
    QStringList rows;
    for (const TraceEngine::HopReport &row : report) {
        rows << QStringLiteral("%1 %2/%3")
                        .arg(row.addresses.isEmpty() ? QStringLiteral("???") : row.addresses.join(u','))
                        .arg(row.statistics.sent())
                        .arg(row.statistics.received());
    }
    return rows;
}

// Reads what an OutputStream wrote into a pipe.
class Pipe
{
public:
    // pipe2 with O_CLOEXEC creates the pipe, and a failure aborts the test run. The read end is
    // made non-blocking because the write end stays open until the destructor runs. A blocking
    // read on an empty pipe would therefore wait forever, while this one fails with EAGAIN and
    // ends readAll's loop.
    Pipe()
    {
        if (pipe2(m_fds, O_CLOEXEC) != 0)
            qFatal("no pipe");
        fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
    }
    // Both descriptors belong to the Pipe and are closed only here.
    ~Pipe()
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    // The descriptor handed to HeadlessShell as the stdout or stderr it writes to.
    int writeEnd() const { return m_fds[1]; }
    // Reads in 4096-byte chunks until read returns 0 or -1. Because the read end is non-blocking,
    // -1 (EAGAIN) means everything written so far has been drained, so call this only after the
    // writer has finished.
    QByteArray readAll()
    {
        QByteArray all;
        char buffer[4096];
        ssize_t count;
        while ((count = ::read(m_fds[0], buffer, sizeof buffer)) > 0)
            all.append(buffer, count);
        return all;
    }

private:
    // Index 0 is the read end and index 1 is the write end, as pipe2 fills them.
    int m_fds[2];
};

} // namespace

// Qt Test runs each private slot as one test, calling init before it and cleanup after it. A slot
// named X_data fills the table of rows that slot X reads with QFETCH, and X then runs once per
// row.
class TraceSessionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Run before every test.
    void init();
    // Run after every test, tearing down in dependency order.
    void cleanup();

    void wallClockStepsMoveNoDeadline_data();
    void wallClockStepsMoveNoDeadline();
    void reportRows_data();
    void reportRows();
    void reportProbesNothingBeyondTheDestination();
    void reportLongerThanTheFirstWindow();
    void reportNamesTheFirstAddress();
    void reportStoppedKeepsWhatWasGathered();
    void figuresCountRequestsAndAnswers();
    void hopStatistics_data();
    void hopStatistics();
    void roundTripFromTheRightClock_data();
    void roundTripFromTheRightClock();

    void sessionFailures_data();
    void sessionFailures();
    void sessionProbesAfterTheHostShowedTheHeader();
    void sessionStoppedWhileResolvingSaysNothing();

    void callDetachedWithoutThread();
    void systemLookupsWithoutThread_data();
    void systemLookupsWithoutThread();

    void recordsMatchTheTraceBox_data();
    void recordsMatchTheTraceBox();
    void reportTable();
    void headlessTraceWritesTheBoxLines_data();
    void headlessTraceWritesTheBoxLines();
    void headlessReportInterrupted();
    void headlessLookups_data();
    void headlessLookups();

    void unreachableAnswerEndsTheTrace_data();
    void unreachableAnswerEndsTheTrace();
    void reportEndsAtAnUnreachableAnswer();
    void unreachableWordsOfEachCode_data();
    void unreachableWordsOfEachCode();
    void headlessUnreachable_data();
    void headlessUnreachable();
    void sessionChoosesTheFamily_data();
    void sessionChoosesTheFamily();
    void damagedChecksums();

private:
    // Replaces the engine with a fresh one over a ScriptedEcho that runs the given script.
    void makeEngine(Script script);
    // Moves program time forward by ms and handles the events on both sides of the step.
    void advance(qint64 ms);
    // Runs program time until the engine has ended; returns how long it took.
    qint64 runToEnd(qint64 limitMs = 600000);
    // exitCode stays -1 until HeadlessTrace emits done, and runHeadless keeps stepping time while
    // it is negative. out and err hold the bytes the front end wrote to its two streams.
    struct Headless
    {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    // Runs the command-line front end over scripted echo and lookups. interruptAtMs: program
    // time at which it is asked to end (-1: never).
    Headless runHeadless(const HeadlessTraceSettings &settings, Script script,
                         qint64 interruptAtMs = -1);

    // The program time that every test steps forward explicitly through advance(). Nothing here
    // waits on real time apart from the QTRY macros.
    std::unique_ptr<VirtualClock> clock;
    // Scripted lookups whose maps each test fills: names to addresses (addresses, addresses6),
    // addresses to names, delays, failures. It also records which addresses were asked for.
    std::unique_ptr<ScriptedResolver> resolver;
    std::unique_ptr<TraceEngine> engine;
    // Every request that a ScriptedEcho made by this test sent, in the order sent, with its TTL,
    // send time and target. The tests read it to check when and how far probing went.
    QList<Probe> probes;
    // Read by the engine's Inputs each time it asks, so a test can set it before makeEngine. init
    // sets the target's address, and the IPv6 rows set Path6's last address.
    QString endAddress;
    // Read both by the engine's Inputs and by the hopAnswered handler, so the lines are written
    // with a name column exactly when names were looked up.
    bool names = false;
    // In makeEngine, hopAnswered and hopTimedOut append to this list, and finished fills ending
    // and endMessage. runToEnd stops once ending has a value.
    QStringList lines; // the trace box's lines, as the window writes them
    std::optional<TraceEngine::Ending> ending;
    QString endMessage;
};

void TraceSessionTest::init()
{
    // A new virtual clock for each test, so every test starts at program time zero.
    clock = std::make_unique<VirtualClock>();
    resolver = std::make_unique<ScriptedResolver>();
    resolver->addresses.insert("target.test", Path.last());
    probes.clear();
    lines.clear();
    ending.reset();
    endAddress = Path.last();
    names = false;
}

void TraceSessionTest::cleanup()
{
    // The engine, built over *resolver, is destroyed before the resolver and the clock.
    engine.reset();
    // Hands installDetachedThreadMaker an empty function, replacing the throwing makers installed
    // by callDetachedWithoutThread and systemLookupsWithoutThread so later tests do not inherit
    // them.
    installDetachedThreadMaker({});
    // Runs pending deleteLater deletions now, while the resolver and clock they may use still
    // exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    resolver.reset();
    clock.reset();
}

void TraceSessionTest::makeEngine(Script script)
{
    // The old engine goes first, because its ScriptedEcho appends to probes; clearing probes
    // before that could still see late appends.
    engine.reset();
    probes.clear();
    lines.clear();
    ending.reset();
    // The two Inputs lambdas read endAddress and names each time the engine calls them, not once
    // here.
    TraceEngine::Inputs inputs{[this] { return endAddress; }, [this] { return names; }};
    engine = std::make_unique<TraceEngine>(std::make_unique<ScriptedEcho>(probes, std::move(script)),
                                           *resolver, inputs);
    // Mirrors the window's handling: the microsecond round trip is turned into whole milliseconds
    // by integer division (15300 µs becomes 15 ms) and written with hopLine.
    connect(engine.get(), &TraceEngine::hopAnswered, this,
            [this](int ttl, quint32 roundTripUs, const QString &address, const QString &name,
                   const QString &unreachableFlag) {
                lines << hopLine(ttl, roundTripUs / 1000, address, name, names, unreachableFlag);
            });
    connect(engine.get(), &TraceEngine::hopTimedOut, this, [this](int ttl) { lines << silentHopLine(ttl); });
    connect(engine.get(), &TraceEngine::finished, this, [this](TraceEngine::Ending end, const QString &message) {
        ending = end;
        endMessage = message;
    });
}

void TraceSessionTest::advance(qint64 ms)
{
    // Events already pending at the old time are handled before the clock moves; the second call
    // handles whatever the move made due.
    QCoreApplication::processEvents();
    clock->advance(ms);
    QCoreApplication::processEvents();
}

qint64 TraceSessionTest::runToEnd(qint64 limitMs)
{
    // Elapsed time is measured from this call. Time that passed before the call is therefore not
    // included, which is why wallClockStepsMoveNoDeadline adds back its first 60 ms.
    const qint64 start = clock->elapsedMs();
    QCoreApplication::processEvents();
    // Steps one millisecond at a time, so an end that falls between steps is timed exactly. The
    // default limit of 600000 ms is ten minutes of program time.
    while (!ending && clock->elapsedMs() - start < limitMs)
        advance(1);
    // Returns -1 if the engine never ended within the limit. Callers catch this with
    // QVERIFY(runToEnd() >= 0) or by comparing the result with an expected time.
    return ending ? clock->elapsedMs() - start : -1;
}

void TraceSessionTest::wallClockStepsMoveNoDeadline_data()
{
    QTest::addColumn<bool>("report");
    QTest::addColumn<qint64>("stepMs");
    QTest::addColumn<qint64>("tookMs");
    // One hour in milliseconds; the wall clock is stepped by this amount in either direction.
    const qint64 hour = 3600 * 1000;
    // Hop 2 is silent: its three tries go out ten times hop 3's round trip (15 ms) apart, and its
    // line is written once the first has waited the longest wait.
    QTest::newRow("trace, wall clock back an hour") << false << -hour << qint64(TraceEngine::MaxWaitMs);
    QTest::newRow("trace, wall clock forward an hour") << false << hour << qint64(TraceEngine::MaxWaitMs);
    // Three tries 100 ms apart; the last of hop 2 waits 150 ms.
    QTest::newRow("report, wall clock back an hour") << true << -hour << qint64(350);
    QTest::newRow("report, wall clock forward an hour") << true << hour << qint64(350);
}

// The wall clock is stepped (an administrator, a time server) while hop 2's tries wait: the
// trace takes as long and writes the same lines as without the step.
void TraceSessionTest::wallClockStepsMoveNoDeadline()
{
    QFETCH(bool, report);
    QFETCH(qint64, stepMs);
    QFETCH(qint64, tookMs);
    QStringList linesWithoutStep, rowsWithoutStep;
    // The first pass, without a step, records the lines and rows; the second pass, with the step,
    // must reproduce them and take the same time.
    for (const bool step : {false, true}) {
        makeEngine(alongPath({2}));
        if (report)
            engine->startReport(AddressFromText(Path.last()), 32, 3, 100);
        else
            engine->start(AddressFromText(Path.last()), 32);
        // By 60 ms the first tries are out and hop 2 is still waiting, so the step lands inside
        // its waits.
        advance(60);
        if (step)
            clock->setNow(clock->now().addMSecs(stepMs));
        // runToEnd counts from its own start, so the 60 ms advanced before it are added back.
        QCOMPARE(runToEnd() + 60, tookMs);
        QCOMPARE(*ending, TraceEngine::Ending::Complete);
        if (!step) {
            linesWithoutStep = lines;
            rowsWithoutStep = rowsOf(engine->report());
        }
    }
    QCOMPARE(lines, linesWithoutStep);
    QCOMPARE(rowsOf(engine->report()), rowsWithoutStep);
    // Hop 1's line comes first, so hop 2's "Request timed out." line is at index 1.
    if (!report)
        QCOMPARE(lines.at(1), silentHopLine(2));
}

void TraceSessionTest::reportRows_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<qint64>("tookMs");
    QTest::addColumn<TraceEngine::Ending>("end");
    using E = TraceEngine::Ending;
    // Five tries 100 ms apart: the last at 400 ms, answered by the target 20 ms later.
    QTest::newRow("every hop answers")
            << "every hop answers"
            << QStringList{"10.0.1.1 5/5", "10.0.2.1 5/5", "10.0.3.1 5/5", "192.0.2.7 5/5"}
            << qint64(420) << E::Complete;
    // Hop 2's last try waits ten times hop 3's round trip; a hop that never answered is given
    // no longer wait.
    QTest::newRow("a silent router")
            << "a silent router"
            << QStringList{"10.0.1.1 5/5", "??? 5/0", "10.0.3.1 5/5", "192.0.2.7 5/5"}
            << qint64(550) << E::Complete;
    // One row beyond the last hop that answered; its last try waits the longest wait.
    QTest::newRow("the destination is silent")
            << "the destination is silent"
            << QStringList{"10.0.1.1 5/5", "10.0.2.1 5/5", "10.0.3.1 5/5", "??? 5/0"}
            << qint64(400 + TraceEngine::MaxWaitMs) << E::SilentTail;
    // Both addresses seen at hop 2 are kept in the row. All hops answer every try, so the report
    // ends at 420 ms as in the first row.
    QTest::newRow("a balanced hop")
            << "a balanced hop"
            << QStringList{"10.0.1.1 5/5", "10.0.2.1,10.0.2.9 5/5", "10.0.3.1 5/5", "192.0.2.7 5/5"}
            << qint64(420) << E::Complete;
    // Hop 3's delayed answer arrives at 500 ms, after the last try's answer at 420 ms. The report
    // therefore runs to 500 ms and counts all five.
    QTest::newRow("a late answer counts")
            << "a late answer counts"
            << QStringList{"10.0.1.1 5/5", "10.0.2.1 5/5", "10.0.3.1 5/5", "192.0.2.7 5/5"}
            << qint64(500) << E::Complete;
    // Given up at 300 ms, kept for a late answer for the longest wait more: the report ends then.
    QTest::newRow("an answer too late is a loss")
            << "an answer too late is a loss"
            << QStringList{"10.0.1.1 5/5", "10.0.2.1 5/5", "10.0.3.1 5/4", "192.0.2.7 5/5"}
            << qint64(300 + TraceEngine::MaxWaitMs) << E::Complete;
}

void TraceSessionTest::reportRows()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, rows);
    QFETCH(qint64, tookMs);
    QFETCH(TraceEngine::Ending, end);
    makeEngine(reportScript(scenario));
    // 32 payload bytes, five tries per hop, 100 ms apart.
    engine->startReport(AddressFromText(Path.last()), 32, 5, 100);
    QCOMPARE(runToEnd(), tookMs);
    QCOMPARE(*ending, end);
    QCOMPARE(rowsOf(engine->report()), rows);
    // The end counts as reached only when the report is Complete; a silent tail does not reach it.
    QCOMPARE(engine->reachedEnd(), end == TraceEngine::Ending::Complete);
    QVERIFY(lines.isEmpty()); // a report writes no trace lines
    // Each hop's tries went out 100 ms apart, from the start.
    for (int ttl = 1; ttl <= rows.size(); ++ttl) {
        QList<qint64> times;
        for (const Probe &probe : std::as_const(probes)) {
            if (probe.ttl == ttl)
                times << probe.sentAtMs;
        }
        QCOMPARE(times, (QList<qint64>{0, 100, 200, 300, 400}));
    }
    const qsizetype sent = probes.size();
    // Ten times the longest wait after the end, no further request has gone out.
    advance(10 * TraceEngine::MaxWaitMs);
    QCOMPARE(probes.size(), sent); // nothing after the end
}

// The target answers at hop 4 together with the TTLs beyond it that were sent with the first
// window: none of those is tried again, and no row is written for them.
void TraceSessionTest::reportProbesNothingBeyondTheDestination()
{
    makeEngine(alongPath());
    engine->startReport(AddressFromText(Path.last()), 32, 3, 100);
    runToEnd();
    QCOMPARE(engine->report().size(), 4);
    for (const Probe &probe : std::as_const(probes)) {
        // Tries sent at 0 ms belong to the first window and may reach past hop 4; anything sent
        // later must be for hop 4 or below.
        if (probe.sentAtMs > 0)
            QVERIFY2(probe.ttl <= 4, qPrintable(QString::number(probe.ttl)));
        // No TTL, even in the first window, goes beyond HopsInFlight.
        QVERIFY(probe.ttl <= TraceEngine::HopsInFlight);
    }
}

// Twenty hops: the TTLs beyond the first window are probed as soon as the routers before them
// answer, not after the first hops' tries are done.
void TraceSessionTest::reportLongerThanTheFirstWindow()
{
    // Routers 1 to 19 answer in 1 ms, and the target at hop 20 in 2 ms.
    constexpr int targetHop = 20;
    makeEngine([](const Probe &probe) -> std::optional<Answer> {
        if (probe.ttl >= targetHop)
            return Answer{"192.0.2.7", 2};
        return Answer{QStringLiteral("10.0.%1.1").arg(probe.ttl), 1};
    });
    // Two tries per hop, 1000 ms apart.
    engine->startReport(AddressFromText(Path.last()), 32, 2, 1000);
    QCOMPARE(runToEnd(), qint64(1000 + 1 + 2)); // hop 20's second try went out 1 ms late
    const QList<TraceEngine::HopReport> report = engine->report();
    QCOMPARE(report.size(), targetHop);
    for (const TraceEngine::HopReport &row : report)
        QCOMPARE(row.statistics.received(), 2);
    QCOMPARE(report.last().addresses, QStringList{"192.0.2.7"});
}

void TraceSessionTest::reportNamesTheFirstAddress()
{
    names = true;
    resolver->names.insert("10.0.2.1", "r2.test");
    resolver->delaysMs.insert("10.0.2.1", 1500); // longer than the tries take
    makeEngine(reportScript("a balanced hop"));
    engine->startReport(AddressFromText(Path.last()), 32, 5, 100);
    // Hop 2's first answer arrives at 10 ms (5 ms × TTL 2), which starts the lookup. The lookup
    // ends at 1510 ms, long after the tries end at 420 ms, so the report lasts until then.
    QCOMPARE(runToEnd(), qint64(10 + 1500)); // the report waits for the name
    const QList<TraceEngine::HopReport> report = engine->report();
    QCOMPARE(report.at(1).name, QStringLiteral("r2.test"));
    QCOMPARE(report.at(0).name, QString()); // no name
    QCOMPARE(resolver->asked.count("10.0.2.1"), 1);
    QVERIFY(!resolver->asked.contains("10.0.2.9"));
}

// Stopped after 2.5 s of ten tries a second: the rows hold the three tries of each hop that
// have been answered; nothing is sent afterwards.
void TraceSessionTest::reportStoppedKeepsWhatWasGathered()
{
    makeEngine(alongPath());
    // Ten tries per hop, 1000 ms apart. By 2500 ms the tries at 0, 1000 and 2000 ms have gone out
    // and been answered within 20 ms, giving 3/3 on every row.
    engine->startReport(AddressFromText(Path.last()), 32, 10, 1000);
    advance(2500);
    QVERIFY(!ending);
    // stop() ends the report by hand; ending is not checked here.
    engine->stop();
    const qsizetype sent = probes.size();
    advance(5000);
    QCOMPARE(probes.size(), sent);
    QCOMPARE(rowsOf(engine->report()),
             (QStringList{"10.0.1.1 3/3", "10.0.2.1 3/3", "10.0.3.1 3/3", "192.0.2.7 3/3"}));
    // The target had answered before the stop, so the end counts as reached even though not all
    // tries ran.
    QVERIFY(engine->reachedEnd());
}

void TraceSessionTest::figuresCountRequestsAndAnswers()
{
    makeEngine(alongPath({2}));
    engine->startReport(AddressFromText(Path.last()), 32, 3, 100);
    runToEnd();
    const TrafficFigures figures = engine->figures();
    // Every request shows up in itemsOut, and each request counts RequestBytes.
    QCOMPARE(figures.itemsOut, probes.size());
    QCOMPARE(figures.bytesOut, probes.size() * RequestBytes);
    // Every request is answered but hop 2's three.
    QCOMPARE(figures.itemsIn, probes.size() - 3);
    QCOMPARE(figures.bytesIn, (probes.size() - 3) * RequestBytes);
    // The test expects -1 from this engine for both fields.
    QCOMPARE(figures.clientsConnected, -1);
    QCOMPARE(figures.kernelDrops, qint64(-1));
}

void TraceSessionTest::hopStatistics_data()
{
    // One entry per try in order; a negative entry is recorded with addLoss and any other with
    // addAnswer.
    QTest::addColumn<QList<qint64>>("tries"); // round trips in microseconds; -1: lost
    QTest::addColumn<QList<qint64>>("late");  // lost tries that answer after all
    QTest::addColumn<int>("received");
    QTest::addColumn<double>("loss");
    QTest::addColumn<QList<double>>("times"); // last, average, best, worst, deviation
    // With no tries at all, every figure is zero, including loss.
    QTest::newRow("none") << QList<qint64>{} << QList<qint64>{} << 0 << 0.0 << QList<double>{0, 0, 0, 0, 0};
    // When everything is lost, loss is 100% and the times stay zero rather than undefined.
    QTest::newRow("all lost") << QList<qint64>{-1, -1} << QList<qint64>{} << 0 << 100.0
                              << QList<double>{0, 0, 0, 0, 0};
    QTest::newRow("one answer") << QList<qint64>{700} << QList<qint64>{} << 1 << 0.0
                                << QList<double>{700, 700, 700, 700, 0};
    // 2, 4, 4, 4, 5, 5, 7, 9: mean 5, sample deviation sqrt(32 / 7)
    QTest::newRow("eight answers")
            << QList<qint64>{2, 4, 4, 4, 5, 5, 7, 9} << QList<qint64>{} << 8 << 0.0
            << QList<double>{9, 5, 2, 9, std::sqrt(32.0 / 7)};
    // The answers 300 and 100 give mean 200 and sample deviation sqrt((100² + 100²) / 1) =
    // sqrt(20000), about 141.4. One loss in three gives 33.3% loss, and the last answer is 100.
    QTest::newRow("one of three lost") << QList<qint64>{300, -1, 100} << QList<qint64>{} << 2
                                       << 100.0 / 3 << QList<double>{100, 200, 100, 300, std::sqrt(20000.0)};
    // The late 500 takes back the loss, so three of three are received and loss is 0. It also
    // counts as the latest answer and the worst. Mean (300 + 100 + 500) / 3 = 300, deviation
    // sqrt((0 + 40000 + 40000) / 2) = 200.
    QTest::newRow("a lost try answers late") << QList<qint64>{300, -1, 100} << QList<qint64>{500} << 3
                                             << 0.0 << QList<double>{500, 300, 100, 500, 200};
    // A late answer when nothing was lost is not counted: received stays 1 and the times stay at
    // 300.
    QTest::newRow("no more late answers than losses")
            << QList<qint64>{300} << QList<qint64>{500} << 1 << 0.0 << QList<double>{300, 300, 300, 300, 0};
}

void TraceSessionTest::hopStatistics()
{
    QFETCH(QList<qint64>, tries);
    QFETCH(QList<qint64>, late);
    QFETCH(int, received);
    QFETCH(double, loss);
    QFETCH(QList<double>, times);
    HopStatistics statistics;
    // The tries are recorded in the table's order, so last means the last answer recorded, not the
    // largest.
    for (const qint64 roundTrip : tries) {
        if (roundTrip < 0)
            statistics.addLoss();
        else
            statistics.addAnswer(roundTrip);
    }
    // Late answers are added only after all the tries, as a report receives them.
    for (const qint64 roundTrip : late)
        statistics.addLateAnswer(roundTrip);
    QCOMPARE(statistics.sent(), tries.size());
    QCOMPARE(statistics.received(), received);
    // Loss is compared within 1e-9, because for example 100 / 3 is not exact in a double.
    QVERIFY(qAbs(statistics.lossPercent() - loss) < 1e-9);
    const QList<double> found{double(statistics.lastUs()), statistics.averageUs(),
                              double(statistics.bestUs()), double(statistics.worstUs()),
                              statistics.deviationUs()};
    // Times are compared within 1e-6. A failure message names the index (0 last, 1 average, 2
    // best, 3 worst, 4 deviation) and the value found.
    for (qsizetype i = 0; i < times.size(); ++i)
        QVERIFY2(qAbs(found.at(i) - times.at(i)) < 1e-6, qPrintable(QStringLiteral("%1: %2").arg(i).arg(found.at(i))));
}

void TraceSessionTest::roundTripFromTheRightClock_data()
{
    QTest::addColumn<qint64>("sentWall");
    QTest::addColumn<qint64>("arrivedWall");
    // The fourth argument is the monotonic time at sending, 1000000, so each row's monotonic
    // elapsed time is nowMonotonic - 1000000.
    QTest::addColumn<qint64>("nowMonotonic"); // sent at monotonic 1000000
    QTest::addColumn<qint64>("roundTrip");
    // The wall stamps differ by 300000, which lies between zero and the 400000 of monotonic time
    // passed, so the test expects the wall difference.
    QTest::newRow("kernel's stamp") << qint64(5000000) << qint64(5300000) << qint64(1400000) << qint64(300000);
    // The wall arrival is earlier than the send, so the test expects the monotonic 1400000 -
    // 1000000 = 400000 instead.
    QTest::newRow("wall clock stepped back") << qint64(5000000) << qint64(4000000) << qint64(1400000)
                                             << qint64(400000);
    // The wall difference is far larger than the monotonic time passed, so again the test expects
    // the monotonic 400000.
    QTest::newRow("wall clock stepped forward") << qint64(5000000) << qint64(9000000000) << qint64(1400000)
                                                << qint64(400000);
    // Neither clock moved, so the round trip is zero.
    QTest::newRow("read at once") << qint64(5000000) << qint64(5000000) << qint64(1000000) << qint64(0);
}

void TraceSessionTest::roundTripFromTheRightClock()
{
    QFETCH(qint64, sentWall);
    QFETCH(qint64, arrivedWall);
    QFETCH(qint64, nowMonotonic);
    QFETCH(qint64, roundTrip);
    // Arguments in order: sending wall stamp, arrival wall stamp, sending monotonic time, current
    // monotonic time.
    QCOMPARE(IcmpEchoSocket::roundTripNs(sentWall, arrivedWall, 1000000, nowMonotonic), roundTrip);
}

void TraceSessionTest::sessionFailures_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("openError"); // empty: the echo service opens; "-": not permitted
    QTest::addColumn<TraceSession::Failure>("failure");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("detail"); // a part of it
    using F = TraceSession::Failure;
    // A target of only a space counts as empty and fails before any lookup.
    QTest::newRow("empty") << " " << "" << F::EmptyTarget
                           << "Unable to resolve an empty host name: type the host name or IPv4 address to trace to"
                           << "";
    QTest::newRow("no such name") << "nowhere.test" << "" << F::Unresolved
                                  << "Unable to resolve nowhere.test: Name or service not known" << "";
    // "-" makes the ScriptedEcho refuse to open for lack of permission. The detail tells the user
    // both the setcap command and the ping_group_range setting.
    QTest::newRow("ICMP not permitted") << "target.test" << "-" << F::IcmpUnavailable
                                        << "Unable to Open an Icmp File Handle"
                                        << "sudo setcap cap_net_raw+p";
    // The ScriptedEcho fails to open with this text, and the detail must carry that failing call's
    // text.
    QTest::newRow("a call fails") << "target.test" << "setsockopt(IP_RECVERR): Protocol not available"
                                  << F::IcmpUnavailable << "Unable to Open an Icmp File Handle"
                                  << "setsockopt(IP_RECVERR): Protocol not available";
}

void TraceSessionTest::sessionFailures()
{
    QFETCH(QString, target);
    QFETCH(QString, openError);
    QFETCH(TraceSession::Failure, failure);
    QFETCH(QString, message);
    QFETCH(QString, detail);
    // The factory is only called once the target has resolved. The third ScriptedEcho argument is
    // false only for the "-" row, and failOpen is set only when an error text is given.
    TraceSession session(*resolver, [&]() -> std::unique_ptr<EchoService> {
        auto echo = std::make_unique<ScriptedEcho>(probes, alongPath(), openError != QLatin1String("-"));
        if (!openError.isEmpty() && openError != QLatin1String("-"))
            echo->failOpen(openError);
        return echo;
    }, {});
    QSignalSpy failed(&session, &TraceSession::failed);
    QSignalSpy probing(&session, &TraceSession::probing);
    // A Request that carries only the target, with every other field defaulted.
    session.start({target});
    // The lookup answers through the event loop, so QTRY spins events until exactly one failure
    // has arrived.
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(failed.first().at(0).value<TraceSession::Failure>(), failure);
    QCOMPARE(failed.first().at(1).toString(), message);
    // The third argument of failed is the detail; only a part of it is checked, and the full text
    // is printed on failure.
    QVERIFY2(failed.first().at(2).toString().contains(detail), qPrintable(failed.first().at(2).toString()));
    if (openError == QLatin1String("-")) // the user is told how to allow it
        QVERIFY(failed.first().at(2).toString().contains("net.ipv4.ping_group_range"));
    // A failed session is not running, never announced probing, and sent no request.
    QVERIFY(!session.isRunning());
    QVERIFY(probing.isEmpty());
    QVERIFY(probes.isEmpty());
}

// The host hears that probing begins (and shows its header) before any request goes out; the
// end test compares with the resolved address when the host gives no end address of its own.
void TraceSessionTest::sessionProbesAfterTheHostShowedTheHeader()
{
    // The factory creates a ScriptedEcho over alongPath, so the trace ends at hop 4 after 20 ms.
    TraceSession session(*resolver, [this] { return std::make_unique<ScriptedEcho>(probes, alongPath()); }, {});
    QStringList events;
    // Runs synchronously on the emit, so probes being empty here proves the header came before any
    // request.
    connect(&session, &TraceSession::probing, this, [&](const QString &target, const QString &address) {
        events << "probing " + target + " " + address;
        QVERIFY(probes.isEmpty());
    });
    connect(&session, &TraceSession::hopAnswered, this,
            [&](int ttl, quint32, const QString &address) { events << QStringLiteral("%1 %2").arg(ttl).arg(address); });
    connect(&session, &TraceSession::finished, this,
            [&](TraceEngine::Ending end) { events << QVariant::fromValue(end).toString(); });
    session.start({"target.test"});
    QVERIFY(session.isRunning());
    // Lets the scripted lookup answer, after which the session holds the resolved address text.
    QCoreApplication::processEvents();
    QCOMPARE(session.addressText(), Path.last());
    // At most 100 ms of program time, which is ample for a trace that finishes at 20 ms.
    for (int ms = 0; ms < 100 && session.isRunning(); ++ms)
        advance(1);
    QCOMPARE(events, (QStringList{"probing target.test 192.0.2.7", "1 10.0.1.1", "2 10.0.2.1",
                                  "3 10.0.3.1", "4 192.0.2.7", "Complete"}));
    QVERIFY(session.reachedEnd());
}

void TraceSessionTest::sessionStoppedWhileResolvingSaysNothing()
{
    // Resolving the target takes 100 ms, and the stop comes at 50 ms, while the lookup is still
    // pending.
    resolver->delaysMs.insert("target.test", 100);
    TraceSession session(*resolver, [this] { return std::make_unique<ScriptedEcho>(probes, alongPath()); }, {});
    QSignalSpy failed(&session, &TraceSession::failed);
    QSignalSpy probing(&session, &TraceSession::probing);
    QSignalSpy finished(&session, &TraceSession::finished);
    session.start({"target.test"});
    advance(50);
    session.stop();
    // Long after the lookup would have answered, the session still says nothing and sends nothing.
    advance(5000);
    QVERIFY(failed.isEmpty() && probing.isEmpty() && finished.isEmpty());
    QVERIFY(probes.isEmpty());
}

// The system can make no more threads (a process at its limit): nothing runs, nothing aborts.
void TraceSessionTest::callDetachedWithoutThread()
{
    // The maker throws std::system_error with EAGAIN, which is how the standard library reports
    // that no thread could be made.
    installDetachedThreadMaker([](std::function<void()>) {
        throw std::system_error(EAGAIN, std::generic_category());
    });
    QObject context;
    bool worked = false, done = false;
    // callDetached gives the error number back to its caller; the work and the completion callback
    // are both dropped.
    const int error = callDetached(&context, [&worked] { worked = true; return 1; },
                                   [&done](int) { done = true; });
    QCOMPARE(error, EAGAIN);
    // Even after queued events are handled, neither the work nor the completion has run.
    QCoreApplication::processEvents();
    QVERIFY(!worked && !done);
}

void TraceSessionTest::systemLookupsWithoutThread_data()
{
    QTest::addColumn<bool>("byName");
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");
    // The expected text embeds strerror(EAGAIN) in the local encoding, so it matches whatever
    // language the system's messages use.
    const QString noThread = "no thread for the lookup: " + QString::fromLocal8Bit(strerror(EAGAIN));
    QTest::newRow("a name's address") << true << "localhost" << int(Resolution::NoThread) << noThread;
    QTest::newRow("an address's name") << false << "127.0.0.1" << int(Resolution::NoThread) << noThread;
    // These need no thread at all.
    QTest::newRow("a dotted address as the name") << true << "127.0.0.1" << 0 << "127.0.0.1";
    QTest::newRow("a malformed address") << false << "300.1.2.3" << int(Resolution::InvalidHost)
                                         << "Invalid host: '300.1.2.3' is not an IPv4 address (four numbers from 0 "
                                            "to 255 with dots between, no leading zeros)";
    // The address comes back in lower-case, compressed form: "FD77:0:0::1" becomes "fd77::1".
    QTest::newRow("an IPv6 address as the name") << true << "FD77:0:0::1" << 0 << "fd77::1";
    QTest::newRow("a malformed IPv6 address") << false << "fd77::4::2" << int(Resolution::InvalidHost)
                                              << "Invalid host: 'fd77::4::2' is not an IPv6 address: \"::\" may appear "
                                                 "only once";
    QTest::newRow("a malformed IPv6 address as the name")
            << true << "fd77:12345::1" << int(Resolution::InvalidHost)
            << "Invalid host: 'fd77:12345::1' is not an IPv6 address: the group \"12345\" has more than four hex digits";
    QTest::newRow("an international name that cannot be written")
            << true << QString::fromUtf8("bü cher.test") << int(Resolution::InvalidHost)
            << QString::fromUtf8("Invalid host: 'bü cher.test' has ' ' (U+0020), which a host name cannot have");
    QTest::newRow("a name where an address belongs") << false << "localhost" << int(Resolution::InvalidHost)
                                                     << "Invalid host: 'localhost' is not an IPv4 or IPv6 address";
}

// Lookups through the system's resolver when no thread can be made: each fails as a lookup
// does, and the lookup control and the session report it with their usual words. Texts that
// are no hosts, and addresses given as names, are answered without a thread.
void TraceSessionTest::systemLookupsWithoutThread()
{
    QFETCH(bool, byName);
    QFETCH(QString, input);
    QFETCH(int, error);
    QFETCH(QString, text);
    int threadsAsked = 0;
    // Counts how often a thread is asked for; every request fails with EAGAIN.
    installDetachedThreadMaker([&threadsAsked](std::function<void()>) {
        ++threadsAsked;
        throw std::system_error(EAGAIN, std::generic_category());
    });
    SystemResolver system;
    QObject context;
    std::optional<Resolution> result;
    const auto done = [&result](const Resolution &found) { result = found; };
    if (byName)
        HostToAddressText(system, input, AddressFamily::Any, LinkZone::Needed, &context, done);
    else
        AddressTextToHostName(system, input, &context, done);
    // The callback never fires inside the call, even when no thread is needed; QTRY then waits for
    // it from the event loop.
    QVERIFY(!result); // never at once
    QTRY_VERIFY(result);
    QCOMPARE(result->error, error);
    QCOMPARE(result->text, text);
    // A thread is asked for exactly once in the NoThread rows and never in the others.
    QCOMPARE(threadsAsked, error == Resolution::NoThread ? 1 : 0);

    // The same lookups through the lookup control. Its LookupError passes a flag and a message by
    // reference, and the message is kept only when the flag is set.
    IPDNSLookUp lookup(system);
    QSignalSpy complete(&lookup, &IPDNSLookUp::LookupComplete);
    QString shown;
    connect(&lookup, &IPDNSLookUp::LookupError, this, [&shown](bool &flag, QString &message) {
        if (flag)
            shown = message;
    });
    if (byName) {
        lookup.setLookupName(input);
        QVERIFY(lookup.setFindAddress(true));
    } else {
        lookup.setLookupAddress(input);
        QVERIFY(lookup.setFindName(true));
    }
    QTRY_COMPARE(complete.size(), 1);
    // A NoThread failure is shown with "Unable to look up <input>: " before the text; an invalid
    // host is shown with the text alone.
    if (error == Resolution::NoThread)
        QCOMPARE(shown, "Unable to look up " + input + ": " + text);
    else if (error == Resolution::InvalidHost)
        QCOMPARE(shown, text);
    QVERIFY(!lookup.isBusy());

    // Only rows that look up by name feed a session's target. The session's message is the
    // invalid-host text as it stands, or the NoThread text behind "Unable to resolve <input>: ".
    if (byName && error != 0) { // the trace's target likewise: nothing is sent
        TraceSession session(system, [this] { return std::make_unique<ScriptedEcho>(probes, alongPath()); }, {});
        QSignalSpy failed(&session, &TraceSession::failed);
        session.start({input});
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed.first().at(1).toString(),
                 error == Resolution::InvalidHost ? text : "Unable to resolve " + input + ": " + text);
        QVERIFY(probes.isEmpty());
    }
}

void TraceSessionTest::recordsMatchTheTraceBox_data()
{
    QTest::addColumn<bool>("withName");
    QTest::addColumn<quint32>("roundTripUs");
    QTest::addColumn<QString>("name");
    QTest::newRow("fast, no names") << false << 840u << "";
    QTest::newRow("with its name") << true << 15300u << "r3.test";
    // 1200999 µs becomes 1200 ms under integer division, and 1201000 µs becomes 1201 ms, so these
    // two rows sit on either side of 1200 ms.
    QTest::newRow("with names, none found") << true << 1200999u << "";
    QTest::newRow("slower than 1200 ms") << true << 1201000u << "r3.test";
}

// The text lines are the box's own, each CR LF a line feed; the JSON lines carry the same.
void TraceSessionTest::recordsMatchTheTraceBox()
{
    QFETCH(bool, withName);
    QFETCH(quint32, roundTripUs);
    QFETCH(QString, name);
    TraceRecords text(OutputFormat::Text);
    const qint64 now = clock->wallMicroseconds();
    // start writes the box's header with LF line ends.
    QCOMPARE(text.start(now, "target.test", Path.last()), QByteArray("Tracing Route to target.test:\n\n"));
    QCOMPARE(text.hop(now, 3, roundTripUs, "10.0.3.1", name, withName),
             hopLine(3, roundTripUs / 1000, "10.0.3.1", name, withName).replace("\r\n", "\n").toUtf8());
    QCOMPARE(text.silentHop(now, 4), QByteArray("Hop #\t4\t*\tRequest timed out.\n"));
    QCOMPARE(text.end(now, "complete", true, {}), QByteArray("\nTrace Route Complete\n"));
    // An end that was not reached writes nothing on the text stream; the headless tests show its
    // message going to stderr instead.
    QCOMPARE(text.end(now, "silentTail", false, {}), QByteArray());

    TraceRecords json(OutputFormat::Json);
    const QByteArray line = json.hop(now, 3, roundTripUs, "10.0.3.1", name, withName);
    // A JSON record is one object on exactly one line, ending in a line feed.
    QVERIFY(line.endsWith('\n') && line.count('\n') == 1);
    const QJsonObject hop = QJsonDocument::fromJson(line).object();
    QCOMPARE(hop.value("type").toString(), QStringLiteral("hop"));
    // The time field is produced by RecordFormat's own timeText for the same instant.
    QCOMPARE(hop.value("time").toString(), QString::fromLatin1(RecordFormat(OutputFormat::Json).timeText(now)));
    QCOMPARE(hop.value("hop").toInt(), 3);
    QCOMPARE(hop.value("address").toString(), QStringLiteral("10.0.3.1"));
    // The JSON round trip keeps the fraction: 15300 µs becomes 15.3 ms, while timeText uses whole
    // milliseconds.
    QCOMPARE(hop.value("roundTripMs").toDouble(), roundTripUs / 1000.0);
    QCOMPARE(hop.value("timeText").toString(), hopTimeText(roundTripUs / 1000));
    // The name key is present exactly when names are on, even if no name was found.
    QCOMPARE(hop.contains("name"), withName);
    QCOMPARE(hop.value("name").toString(), name);
    const QJsonObject end = QJsonDocument::fromJson(json.end(now, "refused", false, "Unable to send")).object();
    // Read with a default of true, so a missing key would fail the check instead of passing as
    // false.
    QCOMPARE(end.value("reached").toBool(true), false);
    QCOMPARE(end.value("ending").toString(), QStringLiteral("refused"));
    QCOMPARE(end.value("message").toString(), QStringLiteral("Unable to send"));
    const QJsonObject silent = QJsonDocument::fromJson(json.silentHop(now, 4)).object();
    QCOMPARE(silent.value("timedOut").toBool(), true);
    // A timed-out hop carries timedOut and no address key.
    QVERIFY(!silent.contains("address"));
}

void TraceSessionTest::reportTable()
{
    TraceEngine::HopReport answered{1, {"10.0.1.1"}, "r1.test", {}, {}};
    // Three answers of 100, 300 and 200 µs plus one loss give: sent 4, loss 25.0, last 0.20 ms,
    // average 0.20, best 0.10, worst 0.30. The deviation is sqrt((100² + 100² + 0) / 2) = 100 µs,
    // shown as 0.10.
    for (const qint64 us : {100, 300, 200})
        answered.statistics.addAnswer(us);
    answered.statistics.addLoss();
    // Four losses and no answer give 100.0% loss, with "-" in every time column.
    TraceEngine::HopReport silent{2, {}, {}, {}, {}};
    silent.statistics.addLoss();
    silent.statistics.addLoss();
    silent.statistics.addLoss();
    silent.statistics.addLoss();
    TraceRecords text(OutputFormat::Text);
    // The second argument turns the name column on.
    QCOMPARE(QString::fromUtf8(text.reportRows({answered, silent}, true)),
             QStringLiteral("Hop  Address   Name     Sent  Loss%  Last   Avg  Best  Worst  StDev\n"
                            "  1  10.0.1.1  r1.test     4   25.0  0.20  0.20  0.10   0.30   0.10\n"
                            "  2  ???                   4  100.0     -     -     -      -      -\n"));
    // Without names there is no Name column, and the Address column shrinks to the width of its
    // heading.
    QCOMPARE(QString::fromUtf8(text.reportRows({silent}, false)),
             QStringLiteral("Hop  Address  Sent  Loss%  Last  Avg  Best  Worst  StDev\n"
                            "  2  ???         4  100.0     -    -     -      -      -\n"));

    TraceRecords json(OutputFormat::Json);
    // Splitting on '\n' leaves an empty last element after the final line feed, so two records
    // yield three parts.
    const QList<QByteArray> rows = json.reportRows({answered, silent}, true).split('\n');
    QCOMPARE(rows.size(), 3); // two lines and the end
    const QJsonObject first = QJsonDocument::fromJson(rows.at(0)).object();
    QCOMPARE(first.value("type").toString(), QStringLiteral("row"));
    QCOMPARE(first.value("hop").toInt(), 1);
    QCOMPARE(first.value("address").toString(), QStringLiteral("10.0.1.1"));
    QCOMPARE(first.value("addresses").toArray(), QJsonArray{"10.0.1.1"});
    QCOMPARE(first.value("name").toString(), QStringLiteral("r1.test"));
    QCOMPARE(first.value("sent").toInt(), 4);
    QCOMPARE(first.value("received").toInt(), 3);
    QCOMPARE(first.value("lossPercent").toDouble(), 25.0);
    QCOMPARE(first.value("lastMs").toDouble(), 0.2);
    QCOMPARE(first.value("averageMs").toDouble(), 0.2);
    QCOMPARE(first.value("bestMs").toDouble(), 0.1);
    QCOMPARE(first.value("worstMs").toDouble(), 0.3);
    QCOMPARE(first.value("deviationMs").toDouble(), 0.1);
    const QJsonObject second = QJsonDocument::fromJson(rows.at(1)).object();
    // A silent row writes null for address and for the times, instead of leaving the keys out.
    QVERIFY(second.value("address").isNull());
    QVERIFY(second.value("averageMs").isNull());
    QCOMPARE(second.value("lossPercent").toDouble(), 100.0);
}

void TraceSessionTest::headlessTraceWritesTheBoxLines_data()
{
    QTest::addColumn<bool>("withNames");
    QTest::addColumn<QList<int>>("silent");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    const QString header = "Tracing Route to target.test:\n\n";
    // A 5 ms round trip is written as "<10 ms", and a completed trace exits with 0.
    QTest::newRow("complete") << false << QList<int>{} << 0
                              << header + "Hop #\t1\t<10 ms\t10.0.1.1\nHop #\t2\t10 ms\t10.0.2.1\n"
                                          "Hop #\t3\t15 ms\t10.0.3.1\nHop #\t4\t20 ms\t192.0.2.7\n"
                                          "\nTrace Route Complete\n"
                              << "";
    // With names on, a hop without a name still ends with a tab for its empty name column.
    QTest::newRow("names, a silent router") << true << QList<int>{2} << 0
                                            << header + "Hop #\t1\t<10 ms\t10.0.1.1\tr1.test\n"
                                                        "Hop #\t2\t*\tRequest timed out.\n"
                                                        "Hop #\t3\t15 ms\t10.0.3.1\t\n"
                                                        "Hop #\t4\t20 ms\t192.0.2.7\t\n"
                                                        "\nTrace Route Complete\n"
                                            << "";
    QString silentTail;
    // One "Request timed out." line for each of the TraceEngine::SilentTail TTLs from 4 on, which
    // is where the text output stops.
    for (int ttl = 4; ttl < 4 + TraceEngine::SilentTail; ++ttl)
        silentTail += silentHopLine(ttl).replace("\r\n", "\n");
    // Besides the listed TTLs, the script below silences every TTL above 4 when 4 is silent. The
    // run exits with 2 and explains on stderr.
    QTest::newRow("the destination is silent")
            << false << QList<int>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19} << 2
            << header + "Hop #\t1\t<10 ms\t10.0.1.1\nHop #\t2\t10 ms\t10.0.2.1\nHop #\t3\t15 ms\t10.0.3.1\n"
                       + silentTail
            << "trace: 192.0.2.7 did not answer: the hops beyond the last that answered stayed silent\n";
}

void TraceSessionTest::headlessTraceWritesTheBoxLines()
{
    QFETCH(bool, withNames);
    QFETCH(QList<int>, silent);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    // Only hop 1 has a name, and it is shown only when names are on.
    resolver->names.insert("10.0.1.1", "r1.test");
    HeadlessTraceSettings settings;
    settings.target = "target.test";
    settings.names = withNames;
    // The script is copied into the echo factory and runs once per request.
    const Headless run = runHeadless(settings, [silent](const Probe &probe) -> std::optional<Answer> {
        if (silent.contains(probe.ttl) || (silent.contains(4) && probe.ttl > 4))
            return std::nullopt;
        return alongPath()(probe);
    });
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(QString::fromUtf8(run.out), out);
    QCOMPARE(QString::fromUtf8(run.err), err);
}

// Asked to end halfway through a report (SIGINT), the front end writes the rows gathered so far,
// and the summary of its statistics.
void TraceSessionTest::headlessReportInterrupted()
{
    HeadlessTraceSettings settings;
    settings.target = "target.test";
    // Ten tries per hop, 1000 ms apart, with a statistics line on stderr every 1000 ms. The
    // interrupt comes at 2500 ms, after three tries per hop.
    settings.reportTries = 10;
    settings.spacingMs = 1000;
    settings.intervalMs = 1000;
    const Headless run = runHeadless(settings, alongPath({2}), 2500);
    // The front end was interrupted, yet it exits with 0 because the destination had answered.
    QCOMPARE(run.exitCode, 0); // the destination answered
    const QStringList out = QString::fromUtf8(run.out).split('\n');
    QCOMPARE(out.at(0), QStringLiteral("Report to target.test (192.0.2.7), 10 tries a hop:"));
    // Header, column heading, four rows, and the empty part after the final line feed.
    QCOMPARE(out.size(), 1 + 1 + 4 + 1);
    QVERIFY2(out.at(2).contains(QRegularExpression("^  1  10\\.0\\.1\\.1  +3 +0\\.0 ")), qPrintable(out.at(2)));
    QVERIFY2(out.at(3).contains(QRegularExpression("^  2  \\?\\?\\? +3 +100\\.0 ")), qPrintable(out.at(3)));
    const QStringList err = QString::fromUtf8(run.err).split('\n', Qt::SkipEmptyParts);
    // Interval lines at 1 s and 2 s, then "trace: interrupted", then a summary covering 0 to 2.50
    // s.
    QCOMPARE(err.size(), 2 + 2); // two intervals, the notice and the summary
    QVERIFY2(err.at(0).startsWith("[   0.00-   1.00 s] "), qPrintable(err.at(0)));
    QCOMPARE(err.at(2), QStringLiteral("trace: interrupted"));
    QVERIFY2(err.at(3).startsWith("summary [   0.00-   2.50 s] "), qPrintable(err.at(3)));
}

void TraceSessionTest::headlessLookups_data()
{
    QTest::addColumn<QString>("lookup");
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    // Setting lookup makes the front end look the text up instead of tracing it.
    QTest::newRow("a name") << "r1.test" << false << 0 << "10.0.1.1\n" << "";
    QTest::newRow("an address") << "10.0.1.1" << false << 0 << "r1.test\n" << "";
    // A lookup that finds nothing exits with 2 and explains on stderr behind "trace: ".
    QTest::newRow("no such name") << "nothing.test" << false << 2 << ""
                                  << "trace: The IP Address for :nothing.test does not exist\n";
    QTest::newRow("an address without a name") << "192.0.2.99" << false << 2 << ""
                                               << "trace: The Domain name for :192.0.2.99 does not exist\n";
    QTest::newRow("a failed lookup") << "broken.test" << false << 2 << ""
                                     << "trace: Unable to look up broken.test: Temporary failure in name resolution\n";
    // The time field is compared as "T" because headlessLookups replaces the real stamp before
    // comparing.
    QTest::newRow("a name, JSON") << "r1.test" << true << 0
                                  << "{\"type\":\"lookup\",\"time\":\"T\",\"name\":\"r1.test\",\"address\":\"10.0.1.1\"}\n"
                                  << "";
    // In JSON, a failed lookup writes its record with a null name and the error on stdout, plus an
    // error object on stderr.
    QTest::newRow("no such address, JSON")
            << "192.0.2.99" << true << 2
            << "{\"type\":\"lookup\",\"time\":\"T\",\"name\":null,\"address\":\"192.0.2.99\","
               "\"error\":\"The Domain name for :192.0.2.99 does not exist\"}\n"
            << "{\"type\":\"error\",\"text\":\"The Domain name for :192.0.2.99 does not exist\"}\n";
}

void TraceSessionTest::headlessLookups()
{
    QFETCH(QString, lookup);
    QFETCH(bool, json);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    resolver->addresses.insert("r1.test", "10.0.1.1");
    resolver->names.insert("10.0.1.1", "r1.test");
    // broken.test fails with EAI_AGAIN and the system's text for it.
    resolver->failures.insert("broken.test", {EAI_AGAIN, "Temporary failure in name resolution"});
    HeadlessTraceSettings settings;
    settings.lookup = lookup;
    settings.json = json;
    const Headless run = runHeadless(settings, alongPath());
    QCOMPARE(run.exitCode, exitCode);
    // Replaces every timestamp with "T", so the output compares the same whatever the clock says.
    static const QRegularExpression time("\"time\":\"[^\"]+\"");
    QCOMPARE(QString::fromUtf8(run.out).replace(time, "\"time\":\"T\""), out);
    QCOMPARE(QString::fromUtf8(run.err), err);
    // A lookup sends no echo request.
    QVERIFY(probes.isEmpty());
}

namespace {

// The same path over IPv6.
const QStringList Path6{"fd00:1::1", "fd00:2::1", "fd00:3::1", "2001:db8::7"};

// Along path, but TTLs from unreachableFrom on are answered by Destination Unreachable with the
// code, from the router given, after 5 ms per TTL (the answers beyond it come before it).
Script unreachableAt(int unreachableFrom, const QString &reporter, int code, const QStringList &path = Path,
                     QList<int> silent = {})
{
    // Captures everything by copy. Silent TTLs are checked first, so a silent TTL stays silent
    // even at or beyond unreachableFrom.
    return [=](const Probe &probe) -> std::optional<Answer> {
        if (silent.contains(probe.ttl))
            return std::nullopt;
        // Every TTL at or beyond unreachableFrom gets the same reporter, code and round trip of 5
        // ms × unreachableFrom.
        if (probe.ttl >= unreachableFrom)
            return Answer{reporter, 5 * unreachableFrom, {}, code};
        // Not clamped like alongPath: every row here keeps unreachableFrom within the path's
        // length, so the index stays in range.
        return Answer{path.at(probe.ttl - 1), 5 * probe.ttl};
    };
}

} // namespace

void TraceSessionTest::unreachableAnswerEndsTheTrace_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("expected"); // the lines, CR LF ends left off
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("lastHop");
    QTest::newRow("the last router: host unreachable")
            << unreachableAt(4, "10.0.3.1", 1) << Path.last()
            << QStringList{"Hop #\t1\t<10 ms\t10.0.1.1", "Hop #\t2\t10 ms\t10.0.2.1", "Hop #\t3\t15 ms\t10.0.3.1",
                           "Hop #\t4\t20 ms !H\t10.0.3.1"}
            << "Destination host unreachable, reported by 10.0.3.1" << 4;
    // A router that gives up on a host that is down answers after seconds, when the try it
    // answers has been followed by the next: its time, not a "*" that reads as no answer.
    QTest::newRow("the last router: the host is down")
            << Script([](const Probe &probe) -> std::optional<Answer> {
                   if (probe.ttl >= 4)
                       return Answer{"10.0.3.1", 3068, {}, 1};
                   return alongPath()(probe);
               })
            << Path.last()
            << QStringList{"Hop #\t1\t<10 ms\t10.0.1.1", "Hop #\t2\t10 ms\t10.0.2.1", "Hop #\t3\t15 ms\t10.0.3.1",
                           "Hop #\t4\t3068 ms !H\t10.0.3.1"}
            << "Destination host unreachable, reported by 10.0.3.1" << 4;
    QTest::newRow("a router: network unreachable, behind a silent router")
            << unreachableAt(3, "10.0.2.1", 0, Path, {2}) << Path.last()
            << QStringList{"Hop #\t1\t<10 ms\t10.0.1.1", "Hop #\t2\t*\tRequest timed out.", "Hop #\t3\t15 ms !N\t10.0.2.1"}
            << "Destination network unreachable, reported by 10.0.2.1" << 3;
    // The end address answers, but says it will not be reached: no completion.
    QTest::newRow("the destination: administratively prohibited")
            << unreachableAt(4, "192.0.2.7", 13) << Path.last()
            << QStringList{"Hop #\t1\t<10 ms\t10.0.1.1", "Hop #\t2\t10 ms\t10.0.2.1", "Hop #\t3\t15 ms\t10.0.3.1",
                           "Hop #\t4\t20 ms !X\t192.0.2.7"}
            << "Communication administratively prohibited, reported by 192.0.2.7" << 4;
    // The same path over IPv6, where code 3 is written as "!H".
    QTest::newRow("IPv6: address unreachable")
            << unreachableAt(4, "fd00:3::1", 3, Path6) << Path6.last()
            << QStringList{"Hop #\t1\t<10 ms\tfd00:1::1", "Hop #\t2\t10 ms\tfd00:2::1", "Hop #\t3\t15 ms\tfd00:3::1",
                           "Hop #\t4\t20 ms !H\tfd00:3::1"}
            << "Destination address unreachable, reported by fd00:3::1" << 4;
    // Unreachable answers to TTLs beyond the destination, early as they come, are never written.
    QTest::newRow("beyond the destination")
            << Script([](const Probe &probe) -> std::optional<Answer> {
                   // TTLs beyond 4 get an unreachable answer after only 1 ms, before the target's
                   // 20 ms.
                   if (probe.ttl > 4)
                       return Answer{"10.0.9.1", 1, {}, 1};
                   return alongPath()(probe);
               })
            << Path.last()
            << QStringList{"Hop #\t1\t<10 ms\t10.0.1.1", "Hop #\t2\t10 ms\t10.0.2.1", "Hop #\t3\t15 ms\t10.0.3.1",
                           "Hop #\t4\t20 ms\t192.0.2.7"}
            << "" << 4;
}

// A Destination Unreachable answer (any code) is written as its hop's line, and ends the trace
// with what it said and who said it; nothing beyond it is probed once it has come.
void TraceSessionTest::unreachableAnswerEndsTheTrace()
{
    QFETCH(Script, script);
    QFETCH(QString, target);
    QFETCH(QStringList, expected);
    QFETCH(QString, message);
    QFETCH(int, lastHop);
    // The IPv6 row's target is Path6's last address, so the end test has to compare against it.
    endAddress = target;
    makeEngine(script);
    engine->start(AddressFromText(target), 32);
    QVERIFY(runToEnd() >= 0);
    QStringList written;
    for (const QString &line : std::as_const(lines))
        written << QString(line).remove("\r\n");
    QCOMPARE(written, expected);
    // An empty expected message means the trace completed; any other ends it as Unreachable with
    // that text.
    QCOMPARE(*ending, message.isEmpty() ? TraceEngine::Ending::Complete : TraceEngine::Ending::Unreachable);
    QCOMPARE(endMessage, message);
    QCOMPARE(engine->reachedEnd(), message.isEmpty());
    // What went out after the end hop had answered: only lower TTLs' tries.
    qint64 answeredAt = 0;
    for (const Probe &probe : std::as_const(probes)) {
        if (probe.ttl == lastHop)
            answeredAt = qMax(answeredAt, probe.sentAtMs);
    }
    answeredAt += 5 * lastHop;
    for (const Probe &probe : std::as_const(probes)) {
        if (probe.sentAtMs >= answeredAt)
            QVERIFY2(probe.ttl < lastHop, qPrintable(QStringLiteral("TTL %1 at %2 ms").arg(probe.ttl).arg(probe.sentAtMs)));
        // Every request, whatever its TTL, went to the target's address.
        QCOMPARE(probe.target, AddressFromText(target));
    }
    const qsizetype sent = probes.size();
    // Ten times the longest wait after the end, no further request has gone out.
    advance(10 * TraceEngine::MaxWaitMs);
    QCOMPARE(probes.size(), sent);
}

// A report stops probing beyond the hop that answered unreachable, gives its row what it said,
// and ends with it.
void TraceSessionTest::reportEndsAtAnUnreachableAnswer()
{
    makeEngine(unreachableAt(4, "10.0.3.1", 10));
    engine->startReport(AddressFromText(Path.last()), 32, 3, 100);
    QVERIFY(runToEnd() >= 0);
    QCOMPARE(*ending, TraceEngine::Ending::Unreachable);
    QCOMPARE(endMessage, QStringLiteral("Communication with destination host administratively prohibited, "
                                        "reported by 10.0.3.1"));
    QVERIFY(!engine->reachedEnd());
    const QList<TraceEngine::HopReport> report = engine->report();
    // Hop 4's row shows the reporting router, and its three tries each count as answered.
    QCOMPARE(rowsOf(report), (QStringList{"10.0.1.1 3/3", "10.0.2.1 3/3", "10.0.3.1 3/3", "10.0.3.1 3/3"}));
    QCOMPARE(report.last().unreachable, endMessage);
    // Only the row whose answer was unreachable carries the message; hop 3, answered normally by
    // the same router, does not.
    QCOMPARE(report.at(2).unreachable, QString());
    for (const Probe &probe : std::as_const(probes)) {
        // After the first window, nothing beyond hop 4 is sent.
        if (probe.sentAtMs > 0)
            QVERIFY2(probe.ttl <= 4, qPrintable(QString::number(probe.ttl)));
    }
}

void TraceSessionTest::unreachableWordsOfEachCode_data()
{
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("flag"); // beside the time, as traceroute writes it
    QTest::newRow("network") << false << 0 << "Destination network unreachable" << "!N";
    QTest::newRow("host") << false << 1 << "Destination host unreachable" << "!H";
    QTest::newRow("protocol") << false << 2 << "Destination protocol unreachable" << "!P";
    // Codes without a letter of their own are written with their number, as in "!<3>".
    QTest::newRow("port") << false << 3 << "Destination port unreachable" << "!<3>";
    QTest::newRow("fragmentation") << false << 4 << "Fragmentation needed and DF set" << "!F";
    QTest::newRow("host prohibited") << false << 10 << "Communication with destination host administratively prohibited" << "!X";
    QTest::newRow("filtered") << false << 13 << "Communication administratively prohibited" << "!X";
    QTest::newRow("cut off") << false << 15 << "Precedence cutoff in effect" << "!C";
    // An unknown code is spelled out with its number in the words and in the flag.
    QTest::newRow("an unknown code") << false << 16 << "Destination unreachable (code 16)" << "!<16>";
    QTest::newRow("IPv6 no route") << true << 0 << "No route to destination" << "!N";
    QTest::newRow("IPv6 prohibited") << true << 1 << "Communication with destination administratively prohibited" << "!X";
    QTest::newRow("IPv6 address") << true << 3 << "Destination address unreachable" << "!H";
    QTest::newRow("IPv6 port") << true << 4 << "Destination port unreachable" << "!<4>";
    QTest::newRow("IPv6 reject route") << true << 6 << "Reject route to destination" << "!<6>";
    QTest::newRow("IPv6 an unknown code") << true << 7 << "Destination unreachable (code 7)" << "!<7>";
}

void TraceSessionTest::unreachableWordsOfEachCode()
{
    QFETCH(bool, ipv6);
    QFETCH(int, code);
    QFETCH(QString, words);
    QFETCH(QString, flag);
    QCOMPARE(unreachableWords(ipv6, code), words);
    QCOMPARE(unreachableFlag(ipv6, code), flag);
    // unreachableText joins the words and the reporter's address with ", reported by ".
    QCOMPARE(unreachableText(words, "192.0.2.1"), words + ", reported by 192.0.2.1");
}

void TraceSessionTest::headlessUnreachable_data()
{
    // reportTries 0 runs a plain trace; 2 runs a report with two tries per hop.
    QTest::addColumn<int>("reportTries");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("out"); // JSON: the last line, its time left out
    const QString message = "Destination host unreachable, reported by 10.0.3.1";
    QTest::newRow("trace") << 0 << false
                           << "Tracing Route to target.test:\n\nHop #\t1\t<10 ms\t10.0.1.1\nHop #\t2\t10 ms\t10.0.2.1\n"
                              "Hop #\t3\t15 ms\t10.0.3.1\nHop #\t4\t20 ms !H\t10.0.3.1\n" + message + "\n";
    QTest::newRow("trace, JSON") << 0 << true
                                 << "{\"type\":\"end\",\"reached\":false,\"ending\":\"unreachable\",\"message\":\""
                                            + message + "\"}";
    QTest::newRow("report") << 2 << false << message + "\n";
    QTest::newRow("report, JSON") << 2 << true
                                  << "{\"type\":\"end\",\"reached\":false,\"ending\":\"unreachable\",\"message\":\""
                                             + message + "\"}";
}

// Without a window: the window's lines, the unreachable answer's line last, and 2 (the
// destination was not reached); a report's table ends with the same line.
void TraceSessionTest::headlessUnreachable()
{
    QFETCH(int, reportTries);
    QFETCH(bool, json);
    QFETCH(QString, out);
    HeadlessTraceSettings settings;
    settings.target = "target.test";
    settings.reportTries = reportTries;
    // Tries 100 ms apart, used when reportTries is above zero.
    settings.spacingMs = 100;
    settings.json = json;
    const Headless run = runHeadless(settings, unreachableAt(4, "10.0.3.1", 1));
    // Exit 2 because the destination was not reached, yet stderr stays empty: the message is
    // written on stdout.
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(QString::fromUtf8(run.err), QString());
    const QString written = QString::fromUtf8(run.out);
    if (json) {
        // The time field is removed before comparing, since its value changes from run to run.
        static const QRegularExpression time(",\"time\":\"[^\"]+\"");
        QCOMPARE(written.trimmed().section('\n', -1).remove(time), out);
        if (reportTries > 0)
            QVERIFY2(written.contains(",\"unreachable\":\"" + out.section("\"message\":\"", 1).chopped(2) + "\""),
                     qPrintable(written));
    } else if (reportTries > 0) {
        QVERIFY2(written.endsWith(out), qPrintable(written));
        QVERIFY2(written.contains(QRegularExpression("\n  4  10\\.0\\.3\\.1 +2 +0\\.0 ")), qPrintable(written));
    } else {
        QCOMPARE(written, out);
    }
}

void TraceSessionTest::sessionChoosesTheFamily_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<AddressFamily>("family");
    QTest::addColumn<QString>("address"); // empty: it fails
    QTest::addColumn<QString>("failure");
    // Both families available and none asked for: IPv4 is chosen.
    QTest::newRow("both: IPv4") << "both.test" << AddressFamily::Any << "192.0.2.7" << "";
    // six.test's only address is IPv6 text, even though it is stored in the same map as the IPv4
    // addresses.
    QTest::newRow("IPv6 only") << "six.test" << AddressFamily::Any << "2001:db8::7" << "";
    QTest::newRow("both, IPv6 asked for") << "both.test" << AddressFamily::IPv6 << "2001:db8::7" << "";
    QTest::newRow("both, IPv4 asked for") << "both.test" << AddressFamily::IPv4 << "192.0.2.7" << "";
    // IPv4 asked for a name that has only IPv6 fails before any request, with the resolver's
    // words.
    QTest::newRow("IPv6 only, IPv4 asked for")
            << "six.test" << AddressFamily::IPv4 << ""
            << "Unable to resolve six.test: Address family for hostname not supported";
}

// A name with both families is traced over IPv4, one with only an IPv6 address over IPv6, unless
// a family is asked for; the echo service is opened for the target's family.
void TraceSessionTest::sessionChoosesTheFamily()
{
    QFETCH(QString, target);
    QFETCH(AddressFamily, family);
    QFETCH(QString, address);
    QFETCH(QString, failure);
    resolver->addresses.insert("both.test", "192.0.2.7");
    resolver->addresses6.insert("both.test", "2001:db8::7");
    resolver->addresses.insert("six.test", "2001:db8::7");
    ScriptedEcho *echo = nullptr;
    TraceSession session(*resolver, [&]() -> std::unique_ptr<EchoService> {
        // Every request is answered at once from the expected address, so a successful row
        // completes at hop 1.
        auto made = std::make_unique<ScriptedEcho>(probes, [&](const Probe &) -> std::optional<Answer> {
            return Answer{address, 1};
        });
        // Keeps a plain pointer to the echo the session received, to check which family it was
        // opened for.
        echo = made.get();
        return made;
    }, {});
    QSignalSpy failed(&session, &TraceSession::failed);
    QSignalSpy finished(&session, &TraceSession::finished);
    TraceSession::Request request;
    request.target = target;
    request.family = family;
    session.start(request);
    // At most 100 ms of program time, which is ample for a trace that ends after 1 ms.
    for (int ms = 0; ms < 100 && session.isRunning(); ++ms)
        advance(1);
    if (!failure.isEmpty()) {
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().at(1).toString(), failure);
        QVERIFY(probes.isEmpty());
        return;
    }
    QCOMPARE(finished.size(), 1);
    QCOMPARE(session.addressText(), address);
    QVERIFY(session.reachedEnd());
    QVERIFY(echo);
    // The echo service was opened for the protocol of the address that was traced.
    QCOMPARE(echo->openedFamily, AddressFromText(address).protocol());
    QCOMPARE(probes.first().target, AddressFromText(address));
}

// The raw socket's check of ICMP checksums: a right message passes, one with any bit changed
// does not.
void TraceSessionTest::damagedChecksums()
{
    // An echo reply (type 0) of id 0x1234, sequence 1, with "abcd", its checksum right.
    QByteArray reply = QByteArray::fromHex("0000" "0000" "1234" "0001") + "abcd";
    // Ones' complement sum of the big-endian 16-bit words, with the checksum field still zero. The
    // message is 12 bytes, an even length, so reply[i + 1] is always in range.
    quint32 sum = 0;
    for (int i = 0; i < reply.size(); i += 2)
        sum += quint16(uchar(reply[i]) << 8 | uchar(reply[i + 1]));
    // Folds the carries back into the low 16 bits until none are left.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    // The complement of the sum goes into bytes 2 and 3, high byte first, which makes the whole
    // message sum to all ones.
    reply[2] = char(~sum >> 8);
    reply[3] = char(~sum & 0xff);
    QVERIFY(IcmpEchoSocket::checksumIsRight(reply.constData(), reply.size()));
    // Tests every seventh bit, from 0 to 91 of the 96, which falls at a different bit position
    // within the bytes. A single flipped bit always changes the ones' complement sum, so every one
    // of these must fail.
    for (int bit = 0; bit < reply.size() * 8; bit += 7) {
        QByteArray damaged = reply;
        damaged[bit / 8] = char(damaged[bit / 8] ^ (1 << (bit % 8)));
        QVERIFY2(!IcmpEchoSocket::checksumIsRight(damaged.constData(), damaged.size()), qPrintable(QString::number(bit)));
    }
    // Two bytes are too few to hold an ICMP header, so they must fail.
    QVERIFY(!IcmpEchoSocket::checksumIsRight(reply.constData(), 2)); // too short to hold one
}

TraceSessionTest::Headless TraceSessionTest::runHeadless(const HeadlessTraceSettings &settings,
                                                         Script script, qint64 interruptAtMs)
{
    // One pipe stands in for stdout and one for stderr; both outlive the inner scope so they can
    // be read after it.
    Pipe outPipe, errPipe;
    Headless result;
    {
        // "trace" is the program name that prefixes the front end's error lines, as in "trace:
        // interrupted".
        HeadlessShell shell(QStringLiteral("trace"), settings.json ? OutputFormat::Json : OutputFormat::Text,
                            outPipe.writeEnd(), errPipe.writeEnd());
        // Each echo the front end creates gets its own copy of the script and appends to probes.
        HeadlessTrace trace(settings, *resolver,
                            [this, script] { return std::make_unique<ScriptedEcho>(probes, script); },
                            shell);
        connect(&trace, &HeadlessTrace::done, this, [&result](int code) { result.exitCode = code; });
        trace.start();
        const qint64 start = clock->elapsedMs();
        QCoreApplication::processEvents();
        // Steps one millisecond at a time until done sets an exit code, or ten minutes of program
        // time have passed.
        while (result.exitCode < 0 && clock->elapsedMs() - start < 600000) {
            // The interrupt is checked before each step, so it lands exactly at interruptAtMs of
            // program time.
            if (interruptAtMs >= 0 && clock->elapsedMs() - start == interruptAtMs)
                trace.interrupt();
            advance(1);
        }
        // Both streams are finished while the shell still exists, so everything written has
        // reached the pipes before they are read.
        shell.out().finish();
        shell.err().finish();
    }
    // Read after the shell and trace are destroyed. The non-blocking read end returns what is
    // buffered and stops at EAGAIN.
    result.out = outPipe.readAll();
    result.err = errPipe.readAll();
    return result;
}

// Builds main on a QCoreApplication without any GUI. The moc include after it is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TraceSessionTest)
#include "tst_tracesession.moc"
