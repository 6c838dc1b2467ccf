/*
 * Feeds the Hello lines to one send function from two sources: a periodic timer whose ticks send a
 * dated line, and a HelloBurst whose numbered lines come from burstHelloLine. start() picks one by
 * the mode, and stop() stops both. A tick is dropped while a send of the front end runs. It is
 * also dropped, and counted, when the plain target has no room for the line.
 */
#include "hellogenerator.h"

#include "clock.h"
#include "helloburst.h"
#include "hellolines.h"
#include "numbers.h"
#include "periodictimer.h"
#include "runtimeerror.h"
#include "socketcontrol.h"

namespace rill {

HelloGenerator::HelloGenerator(SendLine sendLine, PlainTarget plainTarget, QObject *parent)
    : QObject(parent),
      m_sendLine(std::move(sendLine)),
      m_plainTarget(std::move(plainTarget)),
      m_timer(new PeriodicTimer(this, false, 0)),
      m_burst(new HelloBurst([this](quint64 number) { return m_sendLine(burstHelloLine(number)); }, this))
{
    connect(m_timer, &PeriodicTimer::timeout, this, &HelloGenerator::tick);
}

void HelloGenerator::startTimer(double seconds)
{
    // A period the timer refuses is skipped and the old interval stays, yet the timer is still
    // enabled below; 1.5 seconds gives 1500 ms.
    skipOnError([&] { m_timer->setInterval(toInt32(seconds * 1000, QStringLiteral("rillhost"))); });
    m_timer->setEnabled(true);
}

void HelloGenerator::startBurst(double count)
{
    m_burst->start(count);
}

void HelloGenerator::start(double value)
{
    if (m_timerMode)
        startTimer(value);
    else
        startBurst(value);
}

void HelloGenerator::stop()
{
    m_timer->setEnabled(false);
    m_burst->stop();
}

void HelloGenerator::tick()
{
    if (!m_timerMode || m_sendInProgress)
        return;
    const QString line = timerHelloLine(Clock::current().now());
    // A target whose send queue is full takes nothing more: the tick is skipped and counted,
    // and nothing already queued is dropped.
    if (SocketControl *target = m_plainTarget(); target && !target->hasRoomFor(line.size() + 2)) {
        ++m_ticksSkipped;
        return;
    }
    m_sendLine(line);
}

} // namespace rill
