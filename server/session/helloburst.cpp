#include "helloburst.h"

#include "sendbudget.h"
#include "socketcontrol.h"

#include <QElapsedTimer>
#include <QTimer>
#include <cmath>
#include <limits>
#include <utility>

namespace rill {

HelloBurst::HelloBurst(SendLine sendLine, QObject *parent)
    : QObject(parent), m_sendLine(std::move(sendLine))
{
}

quint64 HelloBurst::lineCount(double count)
{
    if (!(count >= 1)) // also NaN
        return 0;
    constexpr double past = 18446744073709551616.0; // 2^64
    if (count >= past)
        return std::numeric_limits<quint64>::max();
    return static_cast<quint64>(std::floor(count));
}

void HelloBurst::start(double count)
{
    stop();
    m_last = lineCount(count);
    m_next = 1;
    m_cutAt = 0;
    m_running = m_last > 0;
    if (m_running)
        runPass(); // the first lines go out at once, the rest from the event loop
}

void HelloBurst::stop()
{
    ++m_generation; // a pass already scheduled finds it changed and does nothing
    m_running = false;
    m_cutAt = 0;
    m_passScheduled = false;
    stopWaiting();
}

bool HelloBurst::resume()
{
    if (m_running || m_cutAt == 0)
        return false;
    m_next = std::exchange(m_cutAt, 0);
    m_running = true;
    runPass();
    return true;
}

void HelloBurst::runPass()
{
    m_passScheduled = false;
    const quint64 generation = m_generation;
    QElapsedTimer pass;
    pass.start();
    for (int lines = 0; lines < MaxLinesPerPass && pass.elapsed() < MaxPassMs; ++lines) {
        if (m_next > m_last || m_next == 0) { // 0: past the largest number
            m_running = false;
            return;
        }
        SocketControl *target = m_sendLine(m_next);
        if (generation != m_generation)
            return; // stopped or restarted while the line was sent (a box was open)
        ++m_next;
        if (!target) {
            m_running = false;
            m_cutAt = m_next - 1;
            return;
        }
        if (!target->hasRoomFor(LineRoom)) {
            waitForRoom(target);
            return;
        }
    }
    schedulePass();
}

void HelloBurst::schedulePass()
{
    if (m_passScheduled)
        return;
    m_passScheduled = true;
    const quint64 generation = m_generation;
    QTimer::singleShot(0, this, [this, generation] {
        if (generation == m_generation)
            runPass();
    });
}

void HelloBurst::waitForRoom(SocketControl *target)
{
    m_waitingOn = target;
    m_progress = connect(target, &SocketControl::SendProgress, this, [this] {
        if (m_waitingOn && m_waitingOn->hasRoomFor(LineRoom)) {
            stopWaiting();
            schedulePass();
        }
    });
    // A connection that fails or that the peer closes takes nothing more: the next line finds
    // out what became of it.
    auto goOn = [this] {
        stopWaiting();
        schedulePass();
    };
    m_failed = connect(target, &SocketControl::Error, this, goOn);
    m_closed = connect(target, &SocketControl::Closed, this, goOn);
    // The room may be the shared budget's, freed by another socket.
    if (SendBudget *budget = target->sendBudget()) {
        m_budgetRoom = connect(budget, &SendBudget::roomAgain, this, [this] {
            if (m_waitingOn && m_waitingOn->hasRoomFor(LineRoom)) {
                stopWaiting();
                schedulePass();
            }
        });
    }
}

void HelloBurst::stopWaiting()
{
    disconnect(m_progress);
    disconnect(m_failed);
    disconnect(m_closed);
    disconnect(m_budgetRoom);
    m_waitingOn = nullptr;
}

} // namespace rill
