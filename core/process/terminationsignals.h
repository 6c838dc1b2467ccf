#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <atomic>
#include <functional>

class QObject;

namespace rill {

// What a second request to end does.
enum class SecondSignal {
    // Ends the process at once, inside the signal, with EndedBySignal (exitstatus.h): whatever
    // the program is doing or waiting for (a reader that stalls, a modal box), nothing holds it.
    EndsAtOnce,
    // Comes to the handler like the first (for tests of the handler itself).
    Delivered,
};

// Calls handler on context's event loop, with the signal's number, when the process is asked to
// end: SIGTERM, SIGINT (Ctrl+C in the terminal) or SIGHUP (the terminal or session going away).
// The signal itself only writes a byte to a socket pair that the event loop watches, so the
// handler runs as an ordinary event, never inside the signal; a signal that comes before the
// event loop runs waits for it. Installing again replaces the handler (the count of signals
// goes on).
void onTerminationSignals(QObject *context, std::function<void(int signal)> handler,
                          SecondSignal second = SecondSignal::EndsAtOnce);

// The termination signals seen so far.
int terminationSignalsSeen();

// A line the second signal writes on fd before it ends the process, when it can do so without
// waiting: only while *pending (the bytes a writer of fd still holds, see OutputStream) is 0,
// so the line never lands inside a line half written, and only as far as the descriptor takes it
// at once (a full pipe or a stopped terminal takes nothing, and nothing waits for them).
// pending must stay valid until clearSecondSignalNote().
void setSecondSignalNote(int fd, const QByteArray &line, const std::atomic<qint64> *pending);
void clearSecondSignalNote();

} // namespace rill
