#include "clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <ctime>

namespace rill {
namespace {

// A QTimer keeps its cadence only to within a fraction of a millisecond per tick, so at short
// intervals it falls behind (about 840 ticks a second at 1 ms). The ticker keeps a schedule of
// its own and makes up the ticks that fell due since the last one, so 1 ms gives about 1000
// ticks a second. Only a short delay is made up: ticks missed in a longer stall are dropped,
// not replayed in a burst.
class SystemTicker : public Ticker
{
public:
    static constexpr qint64 CatchUpWindowNs = 50'000'000;

    explicit SystemTicker(QObject *parent) : Ticker(parent)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &SystemTicker::onTimeout);
        m_elapsed.start();
    }
    void start(int intervalMs) override
    {
        ++m_generation; // a round of made-up ticks under way ends here
        m_intervalNs = qint64(intervalMs) * 1000000;
        m_nextNs = m_elapsed.nsecsElapsed() + m_intervalNs;
        m_timer.start(intervalMs);
    }
    void stop() override
    {
        ++m_generation;
        m_timer.stop();
    }

private:
    void onTimeout()
    {
        const qint64 now = m_elapsed.nsecsElapsed();
        const qint64 maxDue = qMax<qint64>(1, CatchUpWindowNs / qMax<qint64>(1, m_intervalNs));
        int due = 0;
        while (m_nextNs <= now && due < maxDue) {
            m_nextNs += m_intervalNs;
            ++due;
        }
        if (m_nextNs <= now)
            m_nextNs = now + m_intervalNs;
        const qint64 generation = ++m_generation;
        for (int i = 0; i < due && generation == m_generation; ++i)
            Q_EMIT tick(); // a handler that stops or restarts the ticker ends the round
    }

    QTimer m_timer;
    QElapsedTimer m_elapsed;
    qint64 m_intervalNs = 0;
    qint64 m_nextNs = 0;
    qint64 m_generation = 0;
};

SystemClock &systemClock()
{
    static SystemClock clock;
    return clock;
}

Clock *installed = nullptr;

} // namespace

Clock &Clock::current()
{
    return installed ? *installed : systemClock();
}

void Clock::install(Clock *clock)
{
    installed = clock;
}

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

qint64 SystemClock::wallMicroseconds() const
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return qint64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

qint64 SystemClock::monotonicNanoseconds() const
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Ticker *SystemClock::createTicker(QObject *parent)
{
    return new SystemTicker(parent);
}

void SystemClock::letEventsRun(const QDateTime &deadline)
{
    QTimer wake; // its timeout is the event that ends the wait at the deadline
    if (deadline.isValid()) {
        wake.setSingleShot(true);
        wake.setTimerType(Qt::PreciseTimer);
        wake.start(static_cast<int>(qBound<qint64>(qint64(0), now().msecsTo(deadline), qint64(1) << 30)));
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace rill
