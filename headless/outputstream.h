#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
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
// What went out and what did not is counted in bytes (written(), queued(), unwritten()), so a
// program that must end while a reader stalls can say how much it could not write.
//
// The writer never holds up the end of its stream: destroying the stream while the writer is
// inside a write that waits (a full pipe nobody reads) leaves that thread to its write, with the
// state it needs, rather than waiting for it; the thread ends when the write returns, or with
// the process.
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
    qint64 pending() const { return m_state->pending.load(); }
    bool isFull() const { return pending() > m_state->bound; }
    // Blocks until everything queued is written, the stream failed, or timeoutMs passed (-1:
    // no limit). Returns whether everything went out.
    bool finish(int timeoutMs = -1);
    // Whether nothing waits to be written and no write is under way (everything went out, or
    // the stream failed).
    bool isDrained() const;
    // With it on, drained() comes each time the writer has written everything queued (off by
    // default: under a flood it would be one event per batch).
    void setDrainSignal(bool on);
    // errno of the write that failed (EPIPE: the reader is gone), or 0.
    int error() const;

    // Bytes handed to the stream so far (those dropped after a failure too), bytes written so
    // far, and the difference: what has not gone out.
    qint64 queued() const;
    qint64 written() const;
    qint64 unwritten() const { return queued() - written(); }
    // The count behind pending(), for a signal handler that must not wait (see
    // setSecondSignalNote): valid while the stream lives.
    const std::atomic<qint64> &pendingCounter() const;

Q_SIGNALS:
    void roomAgain();
    void failed(int errnoValue);
    void drained();

private:
    static constexpr qint64 WakeBytes = 1024 * 1024;
    static constexpr int GatherMs = 2;
    static constexpr int MaxSpares = 16;
    static constexpr qsizetype MaxSpareCapacity = 2 * 1024 * 1024;

    // What the writer thread shares with the stream, held by both: the thread may outlive the
    // stream while a write waits.
    struct State
    {
        State(int fd, qint64 bound) : fd(fd), bound(bound) {}
        const int fd;
        const qint64 bound;
        std::atomic<qint64> pending{0};
        std::atomic<int> error{0};
        std::atomic<bool> full{false};
        std::atomic<qint64> queued{0};
        std::atomic<qint64> written{0};
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        // Under mutex:
        OutputStream *owner = nullptr; // null once the stream is gone: nothing is posted to it
        QList<QByteArray> queue;
        QList<QByteArray> spares; // written, held by no one else, empty
        qint64 queuedBytes = 0;
        qint64 queuedCharge = 0; // what the queued arrays were counted as
        bool finishing = false;
        bool writing = false;
        bool writerIdle = false; // the writer sleeps without a time limit
        bool drainSignal = false;
        bool stopping = false;
    };

    bool noteQueued(qint64 bytes, qint64 charge);
    static void run(std::shared_ptr<State> state);
    void count(qint64 charge);
    void writeDirect(QByteArrayView bytes);
    // Writes the batch; on a failure, records it and tells the stream (if it is still there).
    static bool writeAll(State &state, std::span<const QByteArray> batch);
    // Counts charge as written and tells the stream when there is room again (under mutex).
    static void noteWritten(State &state, qint64 charge);
    static void keepSpares(State &state, QList<QByteArray> &written);

    std::shared_ptr<State> m_state;
    std::thread m_thread; // last: starts once the state is ready
};

} // namespace rill
