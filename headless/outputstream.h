#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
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
// Small writes are gathered for up to GatherMs (or until WakeBytes wait) before the thread
// writes them, so a flood of short records costs few wake-ups and writes. Producers wake the
// thread only when it sleeps idle or when WakeBytes have gathered; while a flood goes on, it
// gathers again after each write rather than going to sleep, and sleeps once GatherMs pass
// with nothing queued.
//
// Bounds: nothing is ever dropped while the reader lives, so the queue is bounded by its
// producers: once what waits holds more than `bound` bytes of memory (an array shared by
// write() counts with its whole room, which it holds until written), isFull() is true and the
// producers stop taking input (a session stops reading its sockets: TCP then holds its peer
// back, datagrams are dropped by the system, which counts them); roomAgain() comes when the
// queue has fallen to half the bound. A reader that goes away (EPIPE) or a write that fails ends
// the stream: failed() is raised once and later writes are dropped. SIGPIPE is ignored from the
// first stream on, so a closed pipe is an error to report rather than the end of the process.
//
// A producer that builds its records in a buffer of its own hands the buffer over (handOver())
// rather than have it copied, and gets back the room of a buffer written before: the writer keeps
// arrays it wrote that no one else holds (at most MaxSpares, enough for the batches of 256 KiB
// that the default bound lets wait, of at most MaxSpareCapacity each), so a flood goes round the
// same warm memory rather than new pages for every batch.
//
// The null device is written at once, on the caller's thread: a write there never waits, and a
// thread of its own would only add wake-ups (which, under a flood, take turns on the processor
// with the event loop and the peers). Where no thread can be made, writes block the caller too.
class OutputStream : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 DefaultBound = qint64(4) << 20;
    // Arrays from this size on are queued as they are (write(const QByteArray &), handOver());
    // smaller pieces are copied and gathered.
    static constexpr qsizetype SmallPiece = 16 * 1024;

    explicit OutputStream(int fd, qint64 bound = DefaultBound, QObject *parent = nullptr);
    ~OutputStream() override; // what is still queued is dropped: finish() first to keep it

    void write(QByteArrayView bytes);
    // The same without a copy from SmallPiece on: the array is shared until written (a large
    // one, as the bytes of an arrival, costs no copy on its way out).
    void write(const QByteArray &bytes);
    void write(const char *text) { write(QByteArrayView(text)); }
    // Queues the bytes of buffer and leaves it empty, with room to fill again: a large buffer is
    // queued itself (no copy) and replaced by a spare one written before, where there is one; a
    // small one is copied and keeps its own room.
    void handOver(QByteArray &buffer);
    // Memory held by what is queued and not yet written: its bytes, and the whole room of the
    // arrays queued shared.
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
    static constexpr qint64 WakeBytes = 1024 * 1024;
    static constexpr int GatherMs = 2;
    static constexpr int MaxSpares = 16;
    static constexpr qsizetype MaxSpareCapacity = 2 * 1024 * 1024;

    bool queued(qint64 bytes, qint64 charge);
    void run();
    void count(qint64 charge);
    void writeDirect(QByteArrayView bytes);
    bool writeAll(const QList<QByteArray> &batch);
    void noteWritten(qint64 bytes);
    void keepSpares(QList<QByteArray> &written);

    const int m_fd;
    const qint64 m_bound;
    std::atomic<qint64> m_pending{0};
    std::atomic<int> m_error{0};
    std::atomic<bool> m_full{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    QList<QByteArray> m_queue; // under m_mutex
    QList<QByteArray> m_spares; // under m_mutex: written, held by no one else, empty
    qint64 m_queuedBytes = 0; // under m_mutex
    qint64 m_queuedCharge = 0; // under m_mutex: what the queued arrays were counted as
    bool m_finishing = false; // under m_mutex
    bool m_writing = false; // under m_mutex
    bool m_writerIdle = false; // under m_mutex: the writer sleeps without a time limit
    bool m_stopping = false;
    std::thread m_thread; // last: starts once the rest is ready
};

} // namespace rill
