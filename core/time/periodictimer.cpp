/*
 * Wraps a Ticker from the current Clock in an enabled flag and an interval; both setters funnel
 * through rearm(), which starts or stops the ticker, and each tick comes out as timeout.
 */
#include "periodictimer.h"

#include "clock.h"
#include "runtimeerror.h"

namespace rill {

PeriodicTimer::PeriodicTimer(QObject *parent, bool enabled, int intervalMs)
    : QObject(parent),
      m_ticker(Clock::current().createTicker(this)),
      m_enabled(enabled),
      m_interval(qMax(0, intervalMs))
{
    connect(m_ticker, &Ticker::tick, this, &PeriodicTimer::timeout);
    rearm();
}

void PeriodicTimer::setEnabled(bool enabled)
{
    // An unchanged flag returns early, so setting it again does not restart a running count.
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    rearm();
}

void PeriodicTimer::setInterval(int intervalMs)
{
    if (intervalMs < 0)
        throw invalidPropertyValueError(QStringLiteral("Timer"));
    m_interval = intervalMs;
    rearm();
}

void PeriodicTimer::rearm()
{
    if (m_enabled && m_interval > 0)
        m_ticker->start(m_interval);
    else
        m_ticker->stop();
}

} // namespace rill
