#include "outputstream.h"

#include <QMetaObject>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <utility>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace rill {
namespace {

// Whether fd is the null device, where a write never waits.
bool isNullDevice(int fd)
{
    struct stat given = {}, null = {};
    return fstat(fd, &given) == 0 && S_ISCHR(given.st_mode) && stat("/dev/null", &null) == 0
            && S_ISCHR(null.st_mode) && given.st_rdev == null.st_rdev;
}

} // namespace

OutputStream::OutputStream(int fd, qint64 bound, QObject *parent)
    : QObject(parent), m_state(std::make_shared<State>(fd, qMax<qint64>(1, bound)))
{
    m_state->owner = this;
    std::signal(SIGPIPE, SIG_IGN);
    if (isNullDevice(fd))
        return; // written at once: a thread would add only its wake-ups
    try {
        m_thread = std::thread(&OutputStream::run, m_state);
    } catch (const std::system_error &) {
        // No thread: write() writes itself.
    }
}

OutputStream::~OutputStream()
{
    bool writing;
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->owner = nullptr;
        m_state->stopping = true;
        writing = m_state->writing;
    }
    m_state->wake.notify_all();
    if (!m_thread.joinable())
        return;
    // A writer that is not writing sees the stop before it writes again; one inside a write
    // may wait there for ever (a reader that stalls), and is left to it.
    if (writing)
        m_thread.detach();
    else
        m_thread.join();
}

void OutputStream::write(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    State &s = *m_state;
    if (s.error.load() != 0) {
        s.queued += bytes.size(); // dropped: it counts as not written
        return;
    }
    if (!m_thread.joinable()) {
        writeDirect(bytes);
        return;
    }
    count(bytes.size());
    bool wake;
    {
        // Small pieces are gathered into one, so a stream of short lines is not an array each.
        const std::lock_guard lock(s.mutex);
        wake = noteQueued(bytes.size(), bytes.size());
        if (!s.queue.isEmpty() && s.queue.last().size() < SmallPiece && bytes.size() < SmallPiece)
            s.queue.last().append(bytes);
        else
            s.queue.append(bytes.toByteArray());
    }
    if (wake)
        s.wake.notify_one();
}

void OutputStream::write(const QByteArray &bytes)
{
    if (bytes.size() < SmallPiece) {
        write(QByteArrayView(bytes));
        return;
    }
    State &s = *m_state;
    if (s.error.load() != 0) {
        s.queued += bytes.size();
        return;
    }
    if (!m_thread.joinable()) {
        writeDirect(bytes);
        return;
    }
    // Shared, the array holds its whole room until written: that is what it costs.
    const qint64 charge = qMax(bytes.size(), bytes.capacity());
    count(charge);
    bool wake;
    {
        const std::lock_guard lock(s.mutex);
        wake = noteQueued(bytes.size(), charge);
        s.queue.append(bytes);
    }
    if (wake)
        s.wake.notify_one();
}

void OutputStream::handOver(QByteArray &buffer)
{
    State &s = *m_state;
    if (buffer.size() < SmallPiece || !m_thread.joinable() || s.error.load() != 0) {
        write(QByteArrayView(buffer));
        buffer.resize(0); // keeps its room
        return;
    }
    count(buffer.size());
    bool wake;
    {
        const std::lock_guard lock(s.mutex);
        wake = noteQueued(buffer.size(), buffer.size());
        s.queue.append(std::move(buffer));
        buffer = s.spares.isEmpty() ? QByteArray() : s.spares.takeLast();
    }
    if (wake)
        s.wake.notify_one();
}

// Under mutex: notes bytes queued, and what they were counted as (charge); true when the
// writer should be woken: it sleeps without a time limit (it was idle), or the queue has just
// grown past WakeBytes (it may be gathering). A writer that is writing, or gathering with less
// queued, finds the bytes by itself.
bool OutputStream::noteQueued(qint64 bytes, qint64 charge)
{
    State &s = *m_state;
    s.queued += bytes;
    s.queuedCharge += charge;
    const qint64 before = s.queuedBytes;
    s.queuedBytes += bytes;
    return s.writerIdle || (before < WakeBytes && s.queuedBytes >= WakeBytes);
}

void OutputStream::count(qint64 charge)
{
    // Counted before the writer can see the bytes, so its count never runs below zero.
    State &s = *m_state;
    if (s.pending.fetch_add(charge) + charge > s.bound)
        s.full = true;
}

void OutputStream::writeDirect(QByteArrayView bytes)
{
    State &s = *m_state;
    s.queued += bytes.size();
    s.pending += bytes.size();
    const QByteArray piece = QByteArray::fromRawData(bytes.data(), bytes.size());
    writeAll(s, {&piece, 1}); // written before this returns, with nothing allocated for it
    const std::lock_guard lock(s.mutex);
    noteWritten(s, bytes.size());
    if (s.drainSignal)
        QMetaObject::invokeMethod(this, &OutputStream::drained, Qt::QueuedConnection);
}

bool OutputStream::finish(int timeoutMs)
{
    State &s = *m_state;
    std::unique_lock lock(s.mutex);
    s.finishing = true; // nothing more is gathered
    lock.unlock();
    s.wake.notify_all();
    lock.lock();
    auto done = [&s] { return s.error.load() != 0 || (s.queue.isEmpty() && !s.writing); };
    if (timeoutMs < 0)
        s.idle.wait(lock, done);
    else
        s.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    return s.error.load() == 0 && s.queue.isEmpty() && !s.writing;
}

bool OutputStream::isDrained() const
{
    State &s = *m_state;
    const std::lock_guard lock(s.mutex);
    return s.error.load() != 0 || (s.queue.isEmpty() && !s.writing);
}

void OutputStream::setDrainSignal(bool on)
{
    State &s = *m_state;
    {
        const std::lock_guard lock(s.mutex);
        s.drainSignal = on;
        s.finishing = on; // what waits goes out without gathering more
    }
    s.wake.notify_all();
}

int OutputStream::error() const
{
    return m_state->error.load();
}

qint64 OutputStream::queued() const
{
    return m_state->queued.load();
}

qint64 OutputStream::written() const
{
    return m_state->written.load();
}

const std::atomic<qint64> &OutputStream::pendingCounter() const
{
    return m_state->pending;
}

void OutputStream::run(std::shared_ptr<State> state)
{
    State &s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        // Idle: asleep until a producer queues something (it wakes the writer only then).
        s.writerIdle = true;
        s.wake.wait(lock, [&s] { return s.stopping || !s.queue.isEmpty(); });
        s.writerIdle = false;
        // Busy: a little data waits a moment for more, so a flood of small records costs one
        // write per GatherMs rather than one per pass of the event loop; and after a write the
        // writer gathers again rather than going to sleep, so a steady flood wakes it once per
        // WakeBytes, not once per batch as well. A pause of GatherMs with nothing queued ends it.
        for (;;) {
            s.wake.wait_for(lock, std::chrono::milliseconds(GatherMs),
                            [&s] { return s.stopping || s.finishing || s.queuedBytes >= WakeBytes; });
            if (s.stopping)
                return;
            if (s.queue.isEmpty())
                break;
            QList<QByteArray> batch;
            batch.swap(s.queue);
            const qint64 charge = std::exchange(s.queuedCharge, 0);
            s.queuedBytes = 0;
            s.writing = true;
            lock.unlock();
            const bool written = writeAll(s, {batch.constData(), size_t(batch.size())});
            if (written)
                keepSpares(s, batch);
            batch.clear(); // shared arrays are let go here, off the event loop's thread
            lock.lock();
            s.writing = false;
            if (written)
                noteWritten(s, charge);
            else
                s.queue.clear(); // (later writes are dropped: nothing is counted again)
            s.idle.notify_all();
            if (!written)
                return;
            if (s.queue.isEmpty() && s.drainSignal && s.owner)
                QMetaObject::invokeMethod(s.owner, &OutputStream::drained, Qt::QueuedConnection);
        }
    }
}

bool OutputStream::writeAll(State &s, std::span<const QByteArray> batch)
{
    constexpr int MaxPieces = 64;
    const qsizetype size = qsizetype(batch.size());
    qsizetype next = 0;    // the first piece not yet written whole
    qsizetype offset = 0;  // bytes of that piece already written
    while (next < size) {
        iovec pieces[MaxPieces];
        int count = 0;
        for (qsizetype i = next; i < size && count < MaxPieces; ++i, ++count) {
            const qsizetype skip = i == next ? offset : 0;
            pieces[count] = {const_cast<char *>(batch[i].constData()) + skip, size_t(batch[i].size() - skip)};
        }
        const ssize_t n = ::writev(s.fd, pieces, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            int expected = 0;
            if (s.error.compare_exchange_strong(expected, error)) {
                const std::lock_guard lock(s.mutex);
                if (s.owner) {
                    OutputStream *owner = s.owner;
                    QMetaObject::invokeMethod(owner, [owner, error] { Q_EMIT owner->failed(error); },
                                              Qt::QueuedConnection);
                }
            }
            return false;
        }
        s.written += n;
        qsizetype left = n;
        while (left > 0 && next < size) {
            const qsizetype rest = batch[next].size() - offset;
            if (left >= rest) {
                left -= rest;
                ++next;
                offset = 0;
            } else {
                offset += left;
                left = 0;
            }
        }
        while (next < size && batch[next].isEmpty())
            ++next;
    }
    return true;
}

// Outside mutex: moves the written arrays that are worth keeping, and held here only, to the
// spares (the others are let go by the caller).
void OutputStream::keepSpares(State &s, QList<QByteArray> &written)
{
    QList<QByteArray> keep;
    for (QByteArray &piece : written) {
        if (keep.size() < MaxSpares && piece.isDetached() && piece.capacity() >= SmallPiece
            && piece.capacity() <= MaxSpareCapacity) {
            piece.resize(0); // its room stays
            keep.append(std::move(piece));
        }
    }
    if (keep.isEmpty())
        return;
    const std::lock_guard lock(s.mutex);
    while (!keep.isEmpty() && s.spares.size() < MaxSpares)
        s.spares.append(keep.takeLast());
}

void OutputStream::noteWritten(State &s, qint64 bytes)
{
    const qint64 left = s.pending.fetch_sub(bytes) - bytes;
    if (left <= s.bound / 2 && s.full.exchange(false) && s.owner)
        QMetaObject::invokeMethod(s.owner, &OutputStream::roomAgain, Qt::QueuedConnection);
}

} // namespace rill
