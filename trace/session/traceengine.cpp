#include "traceengine.h"

#include "clock.h"
#include "hoplines.h"
#include "nameresolver.h"
#include "tracemod.h"

#include <algorithm>

namespace rill {

TraceEngine::TraceEngine(std::unique_ptr<EchoService> echo, NameResolver &resolver,
                         Inputs inputs, QObject *parent)
    : QObject(parent),
      m_echo(std::move(echo)),
      m_resolver(resolver),
      m_inputs(std::move(inputs)),
      m_timer(Clock::current().createTicker(this))
{
    connect(m_echo.get(), &EchoService::answered, this, &TraceEngine::takeAnswer);
    connect(m_echo.get(), &EchoService::refused, this, &TraceEngine::takeRefusal);
    connect(m_timer, &Ticker::tick, this, &TraceEngine::expireTries);
}

TraceEngine::~TraceEngine()
{
    stop();
}

int TraceEngine::waitFor(qint64 laterRoundTripUs)
{
    if (laterRoundTripUs < 0)
        return MaxWaitMs;
    const qint64 nearWaitMs = (NearWaitFactor * laterRoundTripUs + 999) / 1000;
    return int(qBound(qint64(WaitFloorMs), nearWaitMs, qint64(MaxWaitMs)));
}

qint64 TraceEngine::nowMs()
{
    return Clock::current().monotonicMilliseconds();
}

void TraceEngine::start(const QHostAddress &target, int dataSize)
{
    if (m_stopped || m_running)
        return;
    m_mode = Mode::Route;
    m_target = target;
    m_payload = QByteArray(dataSize, 'a');
    m_running = true;
    refill();
}

void TraceEngine::startReport(const QHostAddress &target, int dataSize, int triesPerHop,
                              int spacingMs)
{
    if (m_stopped || m_running)
        return;
    m_mode = Mode::Report;
    m_target = target;
    m_payload = QByteArray(dataSize, 'a');
    m_triesPerHop = qMax(1, triesPerHop);
    m_spacingMs = qMax(1, spacingMs);
    m_probeLimit = qMin(HopsInFlight, MaxHops);
    m_running = true;
    refill();
}

TrafficFigures TraceEngine::figures() const
{
    return m_figures;
}

void TraceEngine::stop()
{
    m_stopped = true;
    m_running = false;
    m_timer->stop();
    m_echo->close();
}

void TraceEngine::end(Ending ending, const QString &message)
{
    stop();
    Q_EMIT finished(ending, message);
}

// An answer from the end address, or one that says the destination cannot be reached.
bool TraceEngine::endsTheTrace(const EchoReply &reply, const QString &endAddress) const
{
    return reply.unreachable || AddressToText(reply.address) == endAddress;
}

// "Destination host unreachable, reported by 10.0.3.1".
QString TraceEngine::unreachableMessage(const EchoReply &reply)
{
    return unreachableText(unreachableWords(reply.address.protocol() == QAbstractSocket::IPv6Protocol,
                                            reply.unreachableCode),
                           AddressToText(reply.address));
}

// Sends one try for a TTL.
void TraceEngine::ProbeHop(int ttl)
{
    Hop &hop = m_hops[ttl];
    hop.sentAtMs = nowMs();
    if (hop.tries++ == 0)
        hop.firstSentAtMs = hop.sentAtMs;
    sendTry(ttl);
}

// The request of a try: its sequence number, or -1 when the system refused it (the trace then
// ends).
int TraceEngine::sendTry(int ttl)
{
    const int sequence = m_echo->send(m_target, m_payload, ttl);
    if (sequence < 0) {
        refuse(m_echo->sendError());
        return -1;
    }
    ++m_figures.itemsOut;
    m_figures.bytesOut += EchoService::EchoHeaderBytes + m_payload.size();
    m_ttlOfSequence.insert(sequence, ttl);
    return sequence;
}

void TraceEngine::refuse(const QString &reason)
{
    end(Ending::Refused, QStringLiteral("Unable to send an echo request to %1: %2")
                                 .arg(AddressToText(m_target), reason));
}

// This host could not deliver one of our requests: the path ends here, as for a refused send.
void TraceEngine::takeRefusal(int sequence, const QString &reason)
{
    if (m_running && (sequence < 0 || m_ttlOfSequence.contains(sequence)))
        refuse(reason);
}

// Keeps HopsInFlight TTLs probed beyond the lowest one still waiting for its answer or its last
// time-out: lines that wait only for their hops' names do not hold up the probing.
void TraceEngine::fillWindow()
{
    const int limit = qMin(lowestUnsettled() + HopsInFlight - 1, lastToProbe());
    while (m_running && m_nextToSend <= limit)
        ProbeHop(m_nextToSend++);
}

int TraceEngine::lowestUnsettled() const
{
    int ttl = m_nextToWrite;
    while (ttl < m_nextToSend && (m_hops[ttl].answered || m_hops[ttl].silent))
        ++ttl;
    return ttl;
}

// Once a hop has answered from the end address, or answered unreachable, the trace ends at its
// line: no TTL beyond it is worth a probe or a try. The end address is read afresh, as the end
// test reads it.
int TraceEngine::lastToProbe() const
{
    const QString endAddress = m_inputs.endAddress();
    for (int ttl = m_nextToWrite; ttl < m_nextToSend; ++ttl) {
        const Hop &hop = m_hops[ttl];
        if (hop.answered && endsTheTrace(hop.reply, endAddress))
            return ttl;
    }
    return MaxHops;
}

void TraceEngine::takeAnswer(int sequence, const EchoReply &reply)
{
    if (!m_running)
        return;
    ++m_figures.itemsIn;
    m_figures.bytesIn += reply.bytes;
    const int ttl = m_ttlOfSequence.value(sequence);
    if (ttl == 0)
        return; // not ours
    if (m_mode == Mode::Report)
        return takeReportAnswer(ttl, sequence, reply);
    if (ttl < m_nextToWrite || m_hops[ttl].answered)
        return; // its hop is written already
    Hop &hop = m_hops[ttl];
    hop.answered = true;
    hop.silent = false;
    hop.reply = reply;
    m_lastAnswered = qMax(m_lastAnswered, ttl);
    if (m_inputs.hopNames())
        nameHop(ttl);
    settle();
}

// Each address is looked up once: the lines of a router that answers for many TTLs
// (unreachable answers, say) all wait for one lookup.
void TraceEngine::nameHop(int ttl)
{
    Hop &hop = m_hops[ttl];
    hop.nameWanted = true;
    const QHostAddress address = m_mode == Mode::Report ? hop.addresses.constFirst() : hop.reply.address;
    if (const auto known = m_names.constFind(address); known != m_names.cend()) {
        if (known->has_value()) {
            hop.name = **known;
            hop.nameReady = true;
        }
        return; // or asked already
    }
    m_names.emplace(address); // asked: no name yet
    AddressToHostName(m_resolver, address, this, [this, address](const QString &name) {
        m_names.insert(address, name);
        for (int waiting = 1; waiting <= MaxHops; ++waiting) {
            Hop &hop = m_hops[waiting];
            const QHostAddress named = m_mode == Mode::Report ? hop.addresses.value(0) : hop.reply.address;
            if (hop.nameWanted && !hop.nameReady && named == address) {
                hop.name = name;
                hop.nameReady = true;
            }
        }
        if (m_mode == Mode::Report)
            scheduleRefill();
        else
            settle();
    });
}

// A try whose wait is over is followed by the next; after the last, its hop is silent.
void TraceEngine::expireTries()
{
    m_timer->stop();
    m_echo->collectAnswers(); // what arrived by now is no time-out
    if (!m_running)
        return;
    if (m_mode == Mode::Report)
        return expireReportTries();
    const qint64 now = nowMs();
    const int last = qMin(m_nextToSend - 1, lastToProbe());
    for (int ttl = m_nextToWrite; ttl <= last && m_running; ++ttl) {
        Hop &hop = m_hops[ttl];
        if (hop.answered || hop.silent || deadlineOf(ttl) > now)
            continue;
        if (hop.tries < TriesPerHop)
            ProbeHop(ttl);
        else
            hop.silent = true;
    }
    settle();
}

// Writes the settled hops in TTL order, with the end tests after each, then has the window
// refilled.
void TraceEngine::settle()
{
    while (m_running && m_nextToWrite <= MaxHops) {
        const int ttl = m_nextToWrite;
        const Hop &hop = m_hops[ttl];
        if (hop.answered && (!hop.nameWanted || hop.nameReady)) {
            m_latestAddress = AddressToText(hop.reply.address);
            const QString flag = hop.reply.unreachable
                    ? unreachableFlag(hop.reply.address.protocol() == QAbstractSocket::IPv6Protocol,
                                      hop.reply.unreachableCode)
                    : QString();
            Q_EMIT hopAnswered(ttl, hop.reply.roundTripUs, m_latestAddress, hop.name, flag);
        } else if (hop.silent) {
            Q_EMIT hopTimedOut(ttl);
        } else {
            break;
        }
        ++m_nextToWrite;
        if (m_running && hop.answered && hop.reply.unreachable)
            return end(Ending::Unreachable, unreachableMessage(hop.reply));
        if (!m_running || endReached())
            return;
        if (hop.silent && ttl - m_lastAnswered >= SilentTail)
            return end(Ending::SilentTail);
        if (ttl == MaxHops)
            return end(Ending::LastHop);
    }
    if (!m_running || endReached())
        return;
    scheduleRefill();
}

void TraceEngine::scheduleRefill()
{
    if (!m_running || m_refillDue)
        return;
    m_refillDue = true;
    QMetaObject::invokeMethod(this, &TraceEngine::refill, Qt::QueuedConnection);
}

// Sends what the window allows and sets the timer for the next time-out. After an answer this
// waits until every answer that came with it has been taken in: the lines of nearer routers,
// whose answers are read first, must not move the window past a target that has answered too.
void TraceEngine::refill()
{
    m_refillDue = false;
    if (!m_running)
        return;
    if (m_mode == Mode::Report)
        return reportRefill();
    fillWindow();
    if (!m_running)
        return;
    const qint64 earliest = earliestRouteDeadline();
    if (earliest >= 0 && earliest <= nowMs())
        return expireTries(); // due already: the next try goes out now
    armTimer(earliest);
}

bool TraceEngine::endReached()
{
    if (m_latestAddress != m_inputs.endAddress())
        return false;
    m_reached = true;
    end(Ending::Complete);
    return true;
}

qint64 TraceEngine::deadlineOf(int ttl) const
{
    qint64 laterRoundTrip = -1;
    for (int later = ttl + 1; later < m_nextToSend; ++later) {
        if (m_hops[later].answered) {
            laterRoundTrip = m_hops[later].reply.roundTripUs;
            break;
        }
    }
    const Hop &hop = m_hops[ttl];
    const qint64 paced = hop.sentAtMs + waitFor(laterRoundTrip);
    // After the last try, the hop may still answer any of them: as long as the first may take.
    return hop.tries < TriesPerHop ? paced : qMax(paced, hop.firstSentAtMs + MaxWaitMs);
}

// The earliest time-out of a try in flight; -1 when nothing waits but name lookups.
qint64 TraceEngine::earliestRouteDeadline() const
{
    qint64 earliest = -1;
    const int last = qMin(m_nextToSend - 1, lastToProbe());
    for (int ttl = m_nextToWrite; ttl <= last; ++ttl) {
        const Hop &hop = m_hops[ttl];
        if (!hop.answered && !hop.silent) {
            const qint64 deadline = deadlineOf(ttl);
            earliest = earliest < 0 ? deadline : qMin(earliest, deadline);
        }
    }
    return earliest;
}

// Sets the timer for the earliest moment something is due (-1: nothing is).
void TraceEngine::armTimer(qint64 earliest)
{
    if (earliest < 0) {
        m_timer->stop();
        return;
    }
    const qint64 left = qMax<qint64>(1, earliest - nowMs());
    m_timer->start(int(qMin(left, qint64(MaxWaitMs))));
}

// Report mode

void TraceEngine::takeReportAnswer(int ttl, int sequence, const EchoReply &reply)
{
    Hop &hop = m_hops[ttl];
    const auto open = std::find_if(hop.open.begin(), hop.open.end(),
                                   [sequence](const OpenTry &open) { return open.sequence == sequence; });
    if (open == hop.open.end() || (m_destination > 0 && ttl > m_destination))
        return; // forgotten, or beyond the end
    if (open->lost)
        hop.statistics.addLateAnswer(reply.roundTripUs);
    else
        hop.statistics.addAnswer(reply.roundTripUs);
    hop.open.erase(open);
    m_ttlOfSequence.remove(sequence);
    if (!hop.addresses.contains(reply.address)) {
        hop.addresses.append(reply.address);
        if (hop.addresses.size() == 1 && m_inputs.hopNames())
            nameHop(ttl);
    }
    if (reply.unreachable && hop.unreachable.isEmpty())
        hop.unreachable = unreachableMessage(reply);
    m_lastAnswered = qMax(m_lastAnswered, ttl);
    if (endsTheTrace(reply, m_inputs.endAddress()) && (m_destination == 0 || ttl <= m_destination)) {
        m_destination = ttl;
        m_reached = hop.unreachable.isEmpty();
        dropBeyond(ttl);
    } else if (m_destination == 0) {
        m_probeLimit = qMin(MaxHops, qMax(m_probeLimit, m_lastAnswered + SilentTail));
    }
    // Once every answer that came with this one has been taken in: the routers' answers must
    // not move the probing past a target that has answered too.
    scheduleRefill();
}

// The hop at ttl answered from the end address: nothing beyond it is probed or reported.
void TraceEngine::dropBeyond(int ttl)
{
    m_probeLimit = ttl;
    for (int beyond = ttl + 1; beyond <= MaxHops; ++beyond) {
        for (const OpenTry &open : std::as_const(m_hops[beyond].open))
            m_ttlOfSequence.remove(open.sequence);
        m_hops[beyond] = Hop();
    }
    m_lastAnswered = qMin(m_lastAnswered, ttl);
}

// The worst round trip of the nearest later hop that has answered; -1 when none has.
qint64 TraceEngine::laterWorstRoundTripUs(int ttl) const
{
    for (int later = ttl + 1; later <= m_probeLimit; ++later) {
        if (m_hops[later].statistics.received() > 0)
            return m_hops[later].statistics.worstUs();
    }
    return -1;
}

qint64 TraceEngine::reportDeadlineOf(int ttl, const OpenTry &open) const
{
    if (!open.lost)
        return open.sentAtMs + waitFor(laterWorstRoundTripUs(ttl));
    // A lost try is kept for a late answer for as long again as the longest wait.
    return open.sentAtMs + waitFor(laterWorstRoundTripUs(ttl)) + MaxWaitMs;
}

void TraceEngine::expireReportTries()
{
    const qint64 now = nowMs();
    for (int ttl = 1; ttl <= m_probeLimit; ++ttl) {
        Hop &hop = m_hops[ttl];
        for (qsizetype i = 0; i < hop.open.size();) {
            OpenTry &open = hop.open[i];
            if (reportDeadlineOf(ttl, open) > now) {
                ++i;
            } else if (!open.lost) {
                open.lost = true;
                hop.statistics.addLoss();
            } else {
                m_ttlOfSequence.remove(open.sequence);
                hop.open.removeAt(i);
            }
        }
    }
    reportRefill();
}

// Sends the tries that are due, ends the report once it is done, or sets the timer for the next
// moment something is due.
void TraceEngine::reportRefill()
{
    m_refillDue = false;
    const qint64 now = nowMs();
    for (int ttl = 1; ttl <= m_probeLimit && m_running; ++ttl) {
        Hop &hop = m_hops[ttl];
        if (hop.tries >= m_triesPerHop || hop.nextTryAtMs > now)
            continue;
        ++hop.tries;
        hop.nextTryAtMs = now + m_spacingMs;
        const int sequence = sendTry(ttl);
        if (sequence >= 0)
            hop.open.append({sequence, now, false});
    }
    if (!m_running)
        return;
    if (reportDone()) {
        if (m_destination > 0 && !m_hops[m_destination].unreachable.isEmpty())
            return end(Ending::Unreachable, m_hops[m_destination].unreachable);
        const Ending ending = m_destination > 0 ? Ending::Complete
                : m_probeLimit >= MaxHops       ? Ending::LastHop
                                                : Ending::SilentTail;
        return end(ending);
    }
    qint64 earliest = -1;
    auto consider = [&earliest](qint64 due) { earliest = earliest < 0 ? due : qMin(earliest, due); };
    for (int ttl = 1; ttl <= m_probeLimit; ++ttl) {
        const Hop &hop = m_hops[ttl];
        if (hop.tries < m_triesPerHop)
            consider(hop.nextTryAtMs);
        for (const OpenTry &open : hop.open) {
            // A lost try of a hop that never answered waits for nothing more.
            if (!open.lost || hop.statistics.received() > 0)
                consider(reportDeadlineOf(ttl, open));
        }
    }
    if (earliest >= 0 && earliest <= now)
        return expireReportTries();
    armTimer(earliest);
}

// Every hop has sent all its tries and has none waiting, no hop that has answered has a lost
// try that may still answer, and every name wanted has come.
bool TraceEngine::reportDone() const
{
    for (int ttl = 1; ttl <= m_probeLimit; ++ttl) {
        const Hop &hop = m_hops[ttl];
        if (hop.tries < m_triesPerHop || (hop.nameWanted && !hop.nameReady))
            return false;
        for (const OpenTry &open : hop.open) {
            if (!open.lost || hop.statistics.received() > 0)
                return false;
        }
    }
    return true;
}

// The rows: up to the hop that answered from the end address, or one beyond the farthest that
// answered.
int TraceEngine::reportRows() const
{
    if (m_destination > 0)
        return m_destination;
    return qMin(m_probeLimit, m_lastAnswered + 1);
}

QList<TraceEngine::HopReport> TraceEngine::report() const
{
    QList<HopReport> rows;
    if (m_mode != Mode::Report)
        return rows;
    const int last = reportRows();
    for (int ttl = 1; ttl <= last; ++ttl) {
        const Hop &hop = m_hops[ttl];
        HopReport row;
        row.ttl = ttl;
        for (const QHostAddress &address : hop.addresses)
            row.addresses << AddressToText(address);
        row.name = hop.nameReady ? hop.name : QString();
        row.statistics = hop.statistics;
        row.unreachable = hop.unreachable;
        rows << row;
    }
    return rows;
}

} // namespace rill
