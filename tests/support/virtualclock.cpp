/*
 * Runs program time in whole milliseconds from a fixed start. Each VirtualTicker adds itself to
 * its clock's list when made and leaves it when destroyed; start() sets its due time and a fresh
 * sequence number. advanceTo() fires the earliest due ticker again and again, letting queued
 * events run after each tick, until none is due by the target. letEventsRun() with a deadline
 * moves time only as far as the next due tick.
 */
#include "virtualclock.h"

#include <QCoreApplication>

class VirtualTicker : public rill::Ticker
{
public:
    VirtualTicker(VirtualClock &clock, QObject *parent) : Ticker(parent), m_clock(clock)
    {
        m_clock.m_tickers.append(this);
    }
    ~VirtualTicker() override { m_clock.m_tickers.removeOne(this); }

    void start(int intervalMs) override
    {
        m_interval = qMax(0, intervalMs);
        m_due = m_clock.m_nowMs + m_interval;
        // Among tickers due in the same millisecond, the lower sequence fires first, so the one
        // started or fired earlier goes first.
        m_sequence = ++m_clock.m_sequence;
        m_active = true;
    }
    void stop() override { m_active = false; }

    VirtualClock &m_clock;
    bool m_active = false;
    int m_interval = 0;
    qint64 m_due = 0;
    quint64 m_sequence = 0;
};

VirtualClock::VirtualClock(const QDateTime &start) : m_start(start)
{
    rill::Clock::install(this);
}

VirtualClock::~VirtualClock()
{
    rill::Clock::install(nullptr);
}

QDateTime VirtualClock::now() const
{
    return m_start.addMSecs(m_nowMs);
}

qint64 VirtualClock::wallMicroseconds() const
{
    return now().toMSecsSinceEpoch() * 1000;
}

rill::Ticker *VirtualClock::createTicker(QObject *parent)
{
    return new VirtualTicker(*this, parent);
}

void VirtualClock::setNow(const QDateTime &now)
{
    // Keeps the elapsed milliseconds, so monotonic time stays put: after 5000 ms, setNow(T) makes
    // the start T minus 5 s and now() gives T.
    m_start = now.addMSecs(-m_nowMs);
}

VirtualTicker *VirtualClock::nextDue(qint64 limitMs) const
{
    VirtualTicker *best = nullptr;
    for (VirtualTicker *ticker : m_tickers) {
        if (!ticker->m_active || ticker->m_due > limitMs)
            continue;
        if (!best || ticker->m_due < best->m_due
            || (ticker->m_due == best->m_due && ticker->m_sequence < best->m_sequence))
            best = ticker;
    }
    return best;
}

void VirtualClock::advanceTo(qint64 targetMs)
{
    while (VirtualTicker *ticker = nextDue(targetMs)) {
        // Time never moves back.
        m_nowMs = qMax(m_nowMs, ticker->m_due);
        // Schedule the next tick first, so a handler that restarts or stops the ticker wins.
        ticker->m_due += qMax(1, ticker->m_interval);
        ticker->m_sequence = ++m_sequence;
        Q_EMIT ticker->tick();
        // Lets work the handler queued run before the next tick.
        QCoreApplication::processEvents();
    }
    m_nowMs = qMax(m_nowMs, targetMs);
}

void VirtualClock::advance(qint64 ms)
{
    advanceTo(m_nowMs + ms);
}

void VirtualClock::letEventsRun(const QDateTime &deadline)
{
    if (!deadline.isValid()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return;
    }
    QCoreApplication::processEvents();
    const qint64 deadlineMs = m_start.msecsTo(deadline);
    VirtualTicker *ticker = nextDue(deadlineMs);
    // Stopping at the next tick lets the caller check its condition after each one: with a tick
    // due at 300 ms and a deadline at 1000 ms, time moves to 300.
    advanceTo(ticker ? ticker->m_due : deadlineMs);
}
