/*
 * request() queues the call once, now or after the rest of the interval since ran(); ran() clears
 * m_due, so the next request counts.
 */
#include "pacedcall.h"

#include <QMetaObject>
#include <QTimer>

namespace rill {

PacedCall::PacedCall(QObject *context, int intervalMs, std::function<void()> call)
    : m_context(context), m_intervalMs(intervalMs), m_call(std::move(call))
{
}

void PacedCall::request()
{
    if (m_due)
        return;
    m_due = true;
    // If the call has never run, there is no wait. With a 40 ms interval and 15 ms since ran(),
    // the wait is 25 ms.
    const qint64 wait = m_sinceRun.isValid() ? m_intervalMs - m_sinceRun.elapsed() : 0;
    if (wait <= 0)
        QMetaObject::invokeMethod(m_context, [this] { m_call(); }, Qt::QueuedConnection);
    else
        QTimer::singleShot(int(wait), Qt::PreciseTimer, m_context, [this] { m_call(); });
}

void PacedCall::ran()
{
    m_due = false;
    m_sinceRun.start();
}

} // namespace rill
