#include "outputstream.h"

#include <QMetaObject>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <unistd.h>

namespace rill {

OutputStream::OutputStream(int fd, qint64 bound, QObject *parent)
    : QObject(parent), m_fd(fd), m_bound(qMax<qint64>(1, bound))
{
    std::signal(SIGPIPE, SIG_IGN);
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
        m_pending += bytes.size();
        writeAll(bytes.toByteArray());
        noteWritten(bytes.size());
        return;
    }
    // Counted before the writer can see the bytes, so its count never runs below zero.
    if (m_pending.fetch_add(bytes.size()) + bytes.size() > m_bound)
        m_full = true;
    {
        const std::lock_guard lock(m_mutex);
        m_queue.append(bytes);
    }
    m_wake.notify_one();
}

bool OutputStream::finish(int timeoutMs)
{
    std::unique_lock lock(m_mutex);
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
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.isEmpty(); });
        if (m_stopping)
            return;
        QByteArray batch;
        batch.swap(m_queue);
        m_writing = true;
        lock.unlock();
        const bool written = writeAll(batch);
        lock.lock();
        m_writing = false;
        if (written)
            noteWritten(batch.size());
        else
            m_queue.clear();
        m_idle.notify_all();
        if (!written)
            return;
    }
}

bool OutputStream::writeAll(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, data, size_t(left));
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
        data += n;
        left -= n;
    }
    return true;
}

void OutputStream::noteWritten(qint64 bytes)
{
    const qint64 left = m_pending.fetch_sub(bytes) - bytes;
    if (left <= m_bound / 2 && m_full.exchange(false))
        QMetaObject::invokeMethod(this, &OutputStream::roomAgain, Qt::QueuedConnection);
}

} // namespace rill
