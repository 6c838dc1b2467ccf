#pragma once

#include <QByteArray>
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace rill {

// The lines of a descriptor (standard input), read from the event loop without ever blocking it:
// a read only when the descriptor is readable (QSocketNotifier), never switched to non-blocking
// (the shell shares it). Each line goes to takeLine without its line end ("\n" or "\r\n"); a
// line that takeLine cannot take now (its target has no room) is kept, reading stops, and
// resume() offers it again, so what is held is bounded by one read (ReadSize) and one line
// (MaxLine) whatever comes in. A line longer than MaxLine goes out in pieces of MaxLine bytes;
// the last line is given even without a line end. finished() comes once, at the end of input or
// on a read error. A terminal is not read while the program runs in the background of its shell
// (the job is not stopped for it); it is read once the job is in the foreground.
class StdinLines : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype ReadSize = 64 * 1024;
    static constexpr qsizetype MaxLine = 64 * 1024;
    // A terminal read from the background fails; it is tried again this much later.
    static constexpr int BackgroundRetryMs = 1000;

    // Returns false when the line cannot be taken now.
    using TakeLine = std::function<bool(const QByteArray &line)>;

    StdinLines(int fd, TakeLine takeLine, QObject *parent = nullptr);

    // Offers the held line again and reads on, once the target has room.
    void resume();
    // Stops for good (the run ends).
    void stop();
    bool isWaiting() const { return m_waiting; }

Q_SIGNALS:
    void finished();

private:
    void readSome();
    void pump();

    int m_fd;
    TakeLine m_takeLine;
    QSocketNotifier *m_notifier;
    QByteArray m_buffer;
    qsizetype m_start = 0; // m_buffer[m_start...] is not yet taken
    bool m_waiting = false;
    bool m_ended = false;
    bool m_stopped = false;
};

} // namespace rill
