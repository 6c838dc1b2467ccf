/*
 * Provides the program's clock: Clock::current returns whatever Clock was installed, or else a
 * SystemClock made on first use that reads Qt's wall time and drives tickers from QTimer.
 * Installing nullptr returns to the system clock. letEventsRun blocks in the event loop until some
 * event arrives, and arms a one-shot timer so that a valid deadline is itself such an event.
 */
#include "clock.h"

#include <QCoreApplication>
#include <QTimer>

namespace rill {
namespace {

class SystemTicker : public Ticker
{
public:
    explicit SystemTicker(QObject *parent) : Ticker(parent)
    {
        m_timer.setTimerType(Qt::PreciseTimer); // 1 ms must give about 1000 ticks a second
        connect(&m_timer, &QTimer::timeout, this, &Ticker::tick);
    }
    void start(int intervalMs) override { m_timer.start(intervalMs); }
    void stop() override { m_timer.stop(); }

private:
    QTimer m_timer;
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
        // The delay is clamped to 0 through 2^30 ms: a deadline already past gives 0, so the wait
        // ends on the next pass, and the cap keeps the value within an int.
        wake.start(static_cast<int>(qBound<qint64>(qint64(0), now().msecsTo(deadline), qint64(1) << 30)));
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace rill
