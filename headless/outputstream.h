#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace rill {

// Standard output (or error) for a program without a window, written without ever holding up
// the event loop: write() queues the bytes and a thread of the stream's own writes them with
// ordinary blocking writes, so a reader that stalls (a pager, a full pipe, a slow SSH link)
// holds up that thread only, and the descriptor is never switched to non-blocking (which would
// change it for the shell that shares it too).
//
// Bounds: nothing is ever dropped while the reader lives, so the queue is bounded by its
// producers: once more than `bound` bytes wait, isFull() is true and the producers stop taking
// input (a session stops reading its sockets: TCP then holds its peer back, datagrams are
// dropped by the system, which counts them); roomAgain() comes when the queue has fallen to half
// the bound. A reader that goes away (EPIPE) or a write that fails ends the stream: failed() is
// raised once and later writes are dropped. SIGPIPE is ignored from the first stream on, so a
// closed pipe is an error to report rather than the end of the process.
//
// Where no thread can be made, writes block the caller instead.
class OutputStream : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 DefaultBound = qint64(4) << 20;

    explicit OutputStream(int fd, qint64 bound = DefaultBound, QObject *parent = nullptr);
    ~OutputStream() override; // what is still queued is dropped: finish() first to keep it

    void write(QByteArrayView bytes);
    // Bytes queued and not yet written.
    qint64 pending() const { return m_pending.load(); }
    bool isFull() const { return pending() > m_bound; }
    // Blocks until everything queued is written, the stream failed, or timeoutMs passed (-1:
    // no limit). Returns whether everything went out.
    bool finish(int timeoutMs = -1);
    // errno of the write that failed (EPIPE: the reader is gone), or 0.
    int error() const { return m_error.load(); }

Q_SIGNALS:
    void roomAgain();
    void failed(int errnoValue);

private:
    void run();
    bool writeAll(const QByteArray &bytes);
    void noteWritten(qint64 bytes);

    const int m_fd;
    const qint64 m_bound;
    std::atomic<qint64> m_pending{0};
    std::atomic<int> m_error{0};
    std::atomic<bool> m_full{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    QByteArray m_queue; // under m_mutex
    bool m_writing = false;
    bool m_stopping = false;
    std::thread m_thread; // last: starts once the rest is ready
};

} // namespace rill
