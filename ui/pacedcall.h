#pragma once

#include <QElapsedTimer>

#include <functional>

class QObject;

namespace rill {

// A call that a view's model makes to show what changed, paced: request() has it run on the
// next pass of the event loop, and while requests keep coming at most once every intervalMs
// after the last run, so a flood of changes costs the views a few dozen updates a second rather
// than one per change. Requests made while one is due are that one. The call begins with ran(),
// which an owner also calls when it runs the call itself, at once. The call runs in the
// context's thread, and never after the context is gone.
class PacedCall
{
public:
    PacedCall(QObject *context, int intervalMs, std::function<void()> call);

    void request();
    // The call runs now: none is due, and the next waits the interval from here.
    void ran();

private:
    QObject *m_context;
    int m_intervalMs;
    std::function<void()> m_call;
    bool m_due = false;
    QElapsedTimer m_sinceRun;
};

} // namespace rill
