#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

namespace rill {

class SocketControl;

// A numbered burst of Hello lines, sent line by line from the event loop: a bounded number of
// lines per pass, so the window keeps answering whatever the count, and none while the socket
// that took the last line has no room in its send queue or in the budget it shares (the burst
// goes on at its SendProgress, or when the budget has room again).
// Nothing is built ahead: a line exists only while it is sent. The burst ends at the first line
// that is not sent (a closed target, a cancelled client number): each such line shows a box,
// and a burst of any count must not show one box after another without an end. resume() takes
// it up again from that line (a front end whose target is back).
class HelloBurst : public QObject
{
    Q_OBJECT
public:
    // Sends the line with this number; returns the socket that took it, or nullptr when the
    // line was not sent.
    using SendLine = std::function<SocketControl *(quint64 number)>;

    // Lines sent per pass of the event loop at most, and the time a pass may take.
    static constexpr int MaxLinesPerPass = 2048;
    static constexpr int MaxPassMs = 20;
    // The room a line needs in a send queue ("Hello: " and 20 digits with CR LF fit).
    static constexpr int LineRoom = 64;

    explicit HelloBurst(SendLine sendLine, QObject *parent = nullptr);

    // The whole lines in a count: 3 for 3.9; none below 1; a count past the largest line number
    // (about 1.8e19) runs until stopped.
    static quint64 lineCount(double count);

    // Starts a burst of lineCount(count) lines, numbered from 1; a burst under way ends first.
    void start(double count);
    void stop();
    // Goes on from the line that was not sent, after the burst ended there; false when it had
    // not (it runs, or was stopped, or finished).
    bool resume();
    bool isRunning() const { return m_running; }
    // The burst ended at a line that was not sent (resume() goes on from it).
    bool isCutShort() const { return m_cutAt != 0; }
    quint64 lastLine() const { return m_last; }
    bool isWaitingForRoom() const { return !m_waitingOn.isNull(); }
    quint64 nextLine() const { return m_next; }

private:
    void runPass();
    void schedulePass();
    void waitForRoom(SocketControl *target);
    void stopWaiting();

    SendLine m_sendLine;
    bool m_running = false;
    bool m_passScheduled = false;
    quint64 m_next = 1;
    quint64 m_last = 0;
    quint64 m_cutAt = 0; // the line that was not sent; 0: none
    quint64 m_generation = 0;
    QPointer<SocketControl> m_waitingOn;
    QMetaObject::Connection m_progress;
    QMetaObject::Connection m_failed;
    QMetaObject::Connection m_closed;
    QMetaObject::Connection m_budgetRoom;
};

} // namespace rill
