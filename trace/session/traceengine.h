#pragma once

#include "echoservice.h"
#include "hopstatistics.h"
#include "trafficfigures.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace rill {

class NameResolver;
class Ticker;

// Runs one trace route: echo requests of rising TTL, HopsInFlight TTLs beyond the lowest one
// not yet answered or given up, each hop reported strictly in TTL order as soon as every lower
// TTL is settled (and its name, when names are wanted, has come). Everything is driven by events
// (answers, one timer for the earliest time-out, name lookups): nothing blocks or spins. Every
// deadline is kept on the monotonic clock (Clock::monotonicMilliseconds), so a step of the wall
// clock neither stalls nor hurries a trace.
//
// A silent TTL is tried three times. A try waits up to MaxWaitMs before the next goes out, but
// once a later TTL has answered, only NearWaitFactor times the round trip of the nearest such
// hop (at least WaitFloorMs, the few milliseconds by which this machine's own timers and
// scheduling may be late on a busy system): a request or answer that was lost is tried again
// soon. Those fast hops say nothing of how long this router takes to make its Time Exceeded
// message, though (many make it on a slow path, tens or hundreds of milliseconds, while they
// forward at once): an answer to any try counts while the hop's line is unwritten, and a hop is
// written as silent only once its first try has waited MaxWaitMs too, without a word.
//
// The trace ends when the latest answering hop's address equals the end address (read afresh
// after every answer, time-out and line), when a hop answers that the destination cannot be
// reached (Destination Unreachable, any code: the hop's line is written and finished() gives
// what it said and who said it, "Destination host unreachable, reported by 10.0.3.1"), after TTL
// 255, when SilentTail TTLs in a row beyond the last answering hop stay silent, or when the
// system refuses a send or reports itself that it could not deliver a request. No TTL beyond a
// hop that answered from the end address or answered unreachable is sent.
//
// Report mode (startReport) probes every hop a given number of times instead and keeps the
// round trips of each (HopStatistics), as mtr's report does, but with every TTL in flight at
// once: TTLs from 1 up to SilentTail beyond the farthest hop that has answered (HopsInFlight at
// first), or up to the hop that answered from the end address or answered unreachable once one
// has. Each TTL sends its
// tries spacingMs apart (a second by default: routers limit their Time Exceeded messages to
// about one a second for each source after a short burst, so faster tries would show as loss
// that is not there). A try waits as a trace's try does; an answer that comes after its wait
// still counts while the report runs, and the report ends only once every hop's last try is
// settled and a hop that has answered is given the longest wait for a lost try. The rows run
// from TTL 1 to the hop that answered from the end address or answered unreachable (its row
// says what the answer said), or else to one TTL beyond the farthest that answered (all its
// tries lost). Memory: a few tries in flight per TTL, whatever
// the number of tries.
//
// figures(): items out are the requests the system took (bytes: echo header and payload),
// items in the answers to our requests (bytes: as read for them).
class TraceEngine : public QObject
{
    Q_OBJECT
public:
    static constexpr int MaxHops = 255;
    static constexpr int TriesPerHop = 3;
    static constexpr int MaxWaitMs = 2400;
    static constexpr int NearWaitFactor = 10;
    static constexpr int WaitFloorMs = 3;
    static constexpr int HopsInFlight = 16;
    static constexpr int SilentTail = 8;
    static constexpr int DefaultReportSpacingMs = 1000;

    enum class Ending { Complete, LastHop, SilentTail, Refused, Unreachable };
    Q_ENUM(Ending)

    // What the engine reads from its host whenever it needs it.
    struct Inputs
    {
        std::function<QString()> endAddress; // the end test compares each hop's address with it
        std::function<bool()> hopNames;      // look up the names of hops that answer
    };

    // One row of a report.
    struct HopReport
    {
        int ttl = 0;
        QStringList addresses; // every address that answered for the TTL, first first; empty: none
        QString name;          // of the first address, when names are wanted; empty: it has none
        HopStatistics statistics;
        QString unreachable;   // the line of an unreachable answer of the hop (what it said, who
                               // said it); empty: none came
    };

    TraceEngine(std::unique_ptr<EchoService> echo, NameResolver &resolver, Inputs inputs,
                QObject *parent = nullptr);
    ~TraceEngine() override;

    // Starts probing target (IPv4 or IPv6, the echo service's family) with payloads of dataSize
    // bytes of "a".
    void start(const QHostAddress &target, int dataSize);
    // Starts a report: triesPerHop tries for each hop, spacingMs apart.
    void startReport(const QHostAddress &target, int dataSize, int triesPerHop,
                     int spacingMs = DefaultReportSpacingMs);
    // Stops at once: nothing is sent or reported afterwards, and a later start does nothing.
    void stop();
    bool isRunning() const { return m_running; }
    bool isReport() const { return m_mode == Mode::Report; }

    // The report's rows as they stand (after stop() too): what was gathered so far.
    QList<HopReport> report() const;
    // Whether a hop has answered from the end address (in either mode), with no unreachable
    // answer in its place.
    bool reachedEnd() const { return m_reached; }
    TrafficFigures figures() const;

    // How long a try of a hop waits, in milliseconds, given the round trip (in microseconds) of
    // the nearest later hop that answered (negative: none has).
    static int waitFor(qint64 laterRoundTripUs);

Q_SIGNALS:
    // unreachableFlag: for an answer that the destination cannot be reached, its code as
    // traceroute flags it ("!H"); else empty.
    void hopAnswered(int ttl, quint32 roundTripUs, const QString &address, const QString &name,
                     const QString &unreachableFlag);
    void hopTimedOut(int ttl);
    void finished(rill::TraceEngine::Ending ending, const QString &message);

private:
    enum class Mode { Route, Report };

    // A try of a report that has no answer yet: waiting, or counted lost and still taken if
    // its answer comes late.
    struct OpenTry
    {
        int sequence = 0;
        qint64 sentAtMs = 0;
        bool lost = false;
    };

    struct Hop
    {
        int tries = 0;
        qint64 firstSentAtMs = 0;
        qint64 sentAtMs = 0; // of the latest try
        bool answered = false;
        bool silent = false; // every try has timed out
        bool nameWanted = false;
        bool nameReady = false;
        EchoReply reply;
        QString name;
        // Report mode
        qint64 nextTryAtMs = 0;
        QList<OpenTry> open;
        QList<QHostAddress> addresses;
        HopStatistics statistics;
        QString unreachable; // what its first unreachable answer said, and who said it
    };

    void ProbeHop(int ttl);
    int sendTry(int ttl);
    void refuse(const QString &reason);
    void fillWindow();
    int lowestUnsettled() const;
    int lastToProbe() const;
    void takeAnswer(int sequence, const EchoReply &reply);
    void takeRefusal(int sequence, const QString &reason);
    void nameHop(int ttl);
    void expireTries();
    void settle();
    void scheduleRefill();
    void refill();
    bool endReached();
    void armTimer(qint64 earliest);
    qint64 earliestRouteDeadline() const;
    qint64 deadlineOf(int ttl) const;
    void end(Ending ending, const QString &message = QString());
    bool endsTheTrace(const EchoReply &reply, const QString &endAddress) const;
    static QString unreachableMessage(const EchoReply &reply);
    static qint64 nowMs();

    // Report mode
    void takeReportAnswer(int ttl, int sequence, const EchoReply &reply);
    void dropBeyond(int ttl);
    void expireReportTries();
    void reportRefill();
    bool reportDone() const;
    int reportRows() const;
    qint64 reportDeadlineOf(int ttl, const OpenTry &open) const;
    qint64 laterWorstRoundTripUs(int ttl) const;

    std::unique_ptr<EchoService> m_echo;
    NameResolver &m_resolver;
    Inputs m_inputs;
    Ticker *m_timer;
    Mode m_mode = Mode::Route;
    QHostAddress m_target;
    QByteArray m_payload;
    std::array<Hop, MaxHops + 1> m_hops;
    QHash<int, int> m_ttlOfSequence;
    QHash<QHostAddress, std::optional<QString>> m_names; // by address; empty while it is looked up
    int m_nextToSend = 1;
    int m_nextToWrite = 1;
    int m_lastAnswered = 0;
    QString m_latestAddress; // of the latest answering hop written
    bool m_running = false;
    bool m_refillDue = false;
    bool m_stopped = false;
    bool m_reached = false;
    // Report mode
    int m_triesPerHop = 0;
    int m_spacingMs = DefaultReportSpacingMs;
    int m_probeLimit = 0;  // TTLs 1 to this are probed
    int m_destination = 0; // the lowest TTL that answered from the end address, or answered
                           // unreachable; 0: none yet
    TrafficFigures m_figures;
};

} // namespace rill
