#include "traceengine.h"

#include "clock.h"
#include "nameresolver.h"
#include "tracemod.h"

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
    return Clock::current().now().toMSecsSinceEpoch();
}

void TraceEngine::start(quint32 target, int dataSize)
{
    if (m_stopped)
        return;
    m_target = target;
    m_payload = QByteArray(dataSize, 'a');
    m_running = true;
    refill();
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

// Sends one try for a TTL.
void TraceEngine::ProbeHop(int ttl)
{
    Hop &hop = m_hops[ttl];
    ++hop.tries;
    hop.sentAtMs = nowMs();
    const int sequence = m_echo->send(m_target, m_payload, ttl);
    if (sequence < 0)
        return refuse(m_echo->sendError());
    m_ttlOfSequence.insert(sequence, ttl);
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

// Once a hop has answered from the end address, the trace ends at its line: no TTL beyond it
// is worth a probe or a try. The end address is read afresh, as the end test reads it.
int TraceEngine::lastToProbe() const
{
    const QString endAddress = m_inputs.endAddress();
    for (int ttl = m_nextToWrite; ttl < m_nextToSend; ++ttl) {
        const Hop &hop = m_hops[ttl];
        if (hop.answered && AddressToText(hop.reply.address) == endAddress)
            return ttl;
    }
    return MaxHops;
}

void TraceEngine::takeAnswer(int sequence, const EchoReply &reply)
{
    const int ttl = m_ttlOfSequence.value(sequence);
    if (!m_running || ttl < m_nextToWrite || m_hops[ttl].answered)
        return; // not ours, or its hop is written already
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
    const quint32 address = hop.reply.address;
    if (const auto known = m_names.constFind(address); known != m_names.cend()) {
        if (known->has_value()) {
            hop.name = **known;
            hop.nameReady = true;
        }
        return; // or asked already
    }
    m_names.insert(address, std::nullopt);
    AddressToHostName(m_resolver, address, this, [this, address](const QString &name) {
        m_names.insert(address, name);
        for (int waiting = m_nextToWrite; waiting < m_nextToSend; ++waiting) {
            Hop &hop = m_hops[waiting];
            if (hop.nameWanted && !hop.nameReady && hop.reply.address == address) {
                hop.name = name;
                hop.nameReady = true;
            }
        }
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
            Q_EMIT hopAnswered(ttl, hop.reply.roundTripMs(), m_latestAddress, hop.name);
        } else if (hop.silent) {
            Q_EMIT hopTimedOut(ttl);
        } else {
            break;
        }
        ++m_nextToWrite;
        if (!m_running || reachedEnd())
            return;
        if (hop.silent && ttl - m_lastAnswered >= SilentTail)
            return end(Ending::SilentTail);
        if (ttl == MaxHops)
            return end(Ending::LastHop);
    }
    if (!m_running || reachedEnd() || m_refillDue)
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
    fillWindow();
    if (m_running)
        armTimer();
}

bool TraceEngine::reachedEnd()
{
    if (m_latestAddress != m_inputs.endAddress())
        return false;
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
    return m_hops[ttl].sentAtMs + waitFor(laterRoundTrip);
}

void TraceEngine::armTimer()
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
    if (earliest < 0) {
        m_timer->stop(); // nothing waits but name lookups
        return;
    }
    const qint64 left = earliest - nowMs();
    if (left <= 0)
        return expireTries(); // due already: the next try goes out now
    m_timer->start(int(qMin(left, qint64(MaxWaitMs))));
}

} // namespace rill
