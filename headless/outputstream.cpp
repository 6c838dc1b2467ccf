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
    : QObject(parent), m_fd(fd), m_bound(qMax<qint64>(1, bound))
{
    std::signal(SIGPIPE, SIG_IGN);
    if (isNullDevice(fd))
        return; // written at once: a thread would add only its wake-ups
    try {
        m_thread = std::thread(&OutputStream::run, this);
    } catch (const std::system_error &) {
        // No thread: write() writes itself.
    }
}

OutputStream::~OutputStream()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void OutputStream::write(QByteArrayView bytes)
{
    if (bytes.isEmpty() || m_error.load() != 0)
        return;
    if (!m_thread.joinable()) {
        writeDirect(bytes);
        return;
    }
    count(bytes.size());
    bool wake;
    {
        // Small pieces are gathered into one, so a stream of short lines is not an array each.
        const std::lock_guard lock(m_mutex);
        wake = queued(bytes.size(), bytes.size());
        if (!m_queue.isEmpty() && m_queue.last().size() < SmallPiece && bytes.size() < SmallPiece)
            m_queue.last().append(bytes);
        else
            m_queue.append(bytes.toByteArray());
    }
    if (wake)
        m_wake.notify_one();
}

void OutputStream::write(const QByteArray &bytes)
{
    if (bytes.size() < SmallPiece) {
        write(QByteArrayView(bytes));
        return;
    }
    if (m_error.load() != 0)
        return;
    if (!m_thread.joinable()) {
        writeDirect(bytes);
        return;
    }
    // Shared, the array holds its whole room until written: that is what it costs.
    const qint64 charge = qMax(bytes.size(), bytes.capacity());
    count(charge);
    bool wake;
    {
        const std::lock_guard lock(m_mutex);
        wake = queued(bytes.size(), charge);
        m_queue.append(bytes);
    }
    if (wake)
        m_wake.notify_one();
}

void OutputStream::handOver(QByteArray &buffer)
{
    if (buffer.size() < SmallPiece || !m_thread.joinable() || m_error.load() != 0) {
        write(QByteArrayView(buffer));
        buffer.resize(0); // keeps its room
        return;
    }
    count(buffer.size());
    bool wake;
    {
        const std::lock_guard lock(m_mutex);
        wake = queued(buffer.size(), buffer.size());
        m_queue.append(std::move(buffer));
        buffer = m_spares.isEmpty() ? QByteArray() : m_spares.takeLast();
    }
    if (wake)
        m_wake.notify_one();
}

// Under m_mutex: notes bytes queued, and what they were counted as (charge); true when the
// writer should be woken: it sleeps without a time limit (it was idle), or the queue has just
// grown past WakeBytes (it may be gathering). A writer that is writing, or gathering with less
// queued, finds the bytes by itself.
bool OutputStream::queued(qint64 bytes, qint64 charge)
{
    m_queuedCharge += charge;
    const qint64 before = m_queuedBytes;
    m_queuedBytes += bytes;
    return m_writerIdle || (before < WakeBytes && m_queuedBytes >= WakeBytes);
}

void OutputStream::count(qint64 charge)
{
    // Counted before the writer can see the bytes, so its count never runs below zero.
    if (m_pending.fetch_add(charge) + charge > m_bound)
        m_full = true;
}

void OutputStream::writeDirect(QByteArrayView bytes)
{
    m_pending += bytes.size();
    writeAll({QByteArray::fromRawData(bytes.data(), bytes.size())}); // written before this returns
    noteWritten(bytes.size());
}

bool OutputStream::finish(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    m_finishing = true; // nothing more is gathered
    lock.unlock();
    m_wake.notify_all();
    lock.lock();
    auto done = [this] { return m_error.load() != 0 || (m_queue.isEmpty() && !m_writing); };
    if (timeoutMs < 0)
        m_idle.wait(lock, done);
    else
        m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    return m_error.load() == 0 && m_queue.isEmpty() && !m_writing;
}

void OutputStream::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Idle: asleep until a producer queues something (it wakes the writer only then).
        m_writerIdle = true;
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.isEmpty(); });
        m_writerIdle = false;
        // Busy: a little data waits a moment for more, so a flood of small records costs one
        // write per GatherMs rather than one per pass of the event loop; and after a write the
        // writer gathers again rather than going to sleep, so a steady flood wakes it once per
        // WakeBytes, not once per batch as well. A pause of GatherMs with nothing queued ends it.
        for (;;) {
            m_wake.wait_for(lock, std::chrono::milliseconds(GatherMs),
                            [this] { return m_stopping || m_finishing || m_queuedBytes >= WakeBytes; });
            if (m_stopping)
                return;
            if (m_queue.isEmpty())
                break;
            QList<QByteArray> batch;
            batch.swap(m_queue);
            const qint64 charge = std::exchange(m_queuedCharge, 0);
            m_queuedBytes = 0;
            m_writing = true;
            lock.unlock();
            const bool written = writeAll(batch);
            if (written)
                keepSpares(batch);
            batch.clear(); // shared arrays are let go here, off the event loop's thread
            lock.lock();
            m_writing = false;
            if (written)
                noteWritten(charge);
            else
                m_queue.clear(); // (later writes are dropped: nothing is counted again)
            m_idle.notify_all();
            if (!written)
                return;
        }
    }
}

bool OutputStream::writeAll(const QList<QByteArray> &batch)
{
    constexpr int MaxPieces = 64;
    qsizetype next = 0;    // the first piece not yet written whole
    qsizetype offset = 0;  // bytes of that piece already written
    while (next < batch.size()) {
        iovec pieces[MaxPieces];
        int count = 0;
        for (qsizetype i = next; i < batch.size() && count < MaxPieces; ++i, ++count) {
            const qsizetype skip = i == next ? offset : 0;
            pieces[count] = {const_cast<char *>(batch[i].constData()) + skip, size_t(batch[i].size() - skip)};
        }
        const ssize_t n = ::writev(m_fd, pieces, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            int expected = 0;
            if (m_error.compare_exchange_strong(expected, error))
                QMetaObject::invokeMethod(this, [this, error] { Q_EMIT failed(error); },
                                          Qt::QueuedConnection);
            return false;
        }
        qsizetype left = n;
        while (left > 0 && next < batch.size()) {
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
        while (next < batch.size() && batch[next].isEmpty())
            ++next;
    }
    return true;
}

// Outside m_mutex: moves the written arrays that are worth keeping, and held here only, to the
// spares (the others are let go by the caller).
void OutputStream::keepSpares(QList<QByteArray> &written)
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
    const std::lock_guard lock(m_mutex);
    while (!keep.isEmpty() && m_spares.size() < MaxSpares)
        m_spares.append(keep.takeLast());
}

void OutputStream::noteWritten(qint64 bytes)
{
    const qint64 left = m_pending.fetch_sub(bytes) - bytes;
    if (left <= m_bound / 2 && m_full.exchange(false))
        QMetaObject::invokeMethod(this, &OutputStream::roomAgain, Qt::QueuedConnection);
}

} // namespace rill
