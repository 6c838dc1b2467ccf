/*
 * Implements the out-of-line waits on the current Clock: WaitSeconds cuts each reading to the
 * whole second and sleeps in event-loop waits that end at the next second boundary at the latest.
 */
#include "waits.h"

#include <QCoreApplication>
#include <QTime>

namespace rill {
namespace {

QDateTime toWholeSecond(QDateTime t)
{
    const QTime time = t.time();
    t.setTime(QTime(time.hour(), time.minute(), time.second()));
    return t;
}

} // namespace

void letQueuedEventsRun()
{
    QCoreApplication::processEvents();
}

void WaitSeconds(int n)
{
    Clock &clock = Clock::current();
    const QDateTime start = toWholeSecond(clock.now());
    for (;;) {
        const QDateTime now = toWholeSecond(clock.now());
        // An n of 0 or less returns at once.
        if (start.secsTo(now) >= n)
            return;
        clock.letEventsRun(now.addSecs(1)); // wake at the next whole second at the latest
    }
}

} // namespace rill
