/*
 * Feeds a descriptor's contents to the take callback one chunk at a time. Four flags (paused,
 * stopped, ended, scheduled) decide whether a read may run. Reads on a regular file are driven by
 * a zero-delay timer, and reads on anything else by a socket notifier. openFile vets a path before
 * a reader is built on its descriptor.
 */
#include "payloadreader.h"

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rill {

PayloadReader::PayloadReader(int fd, bool ownsFd, Take take, QObject *parent)
    : QObject(parent), m_fd(fd), m_ownsFd(ownsFd), m_take(std::move(take))
{
    struct stat status = {};
    // This is checked once, here, and it fixes which of the two read paths start() and resume()
    // use.
    m_regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

PayloadReader::~PayloadReader()
{
    delete m_notifier;
    if (m_ownsFd)
        ::close(m_fd);
}

int PayloadReader::openFile(const QByteArray &path, QString *why, bool *empty)
{
    // Never waits to open: a FIFO with no writer is refused below, not waited for.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        *why = QStringLiteral("not a regular file");
        return -1;
    }
    // The O_NONBLOCK flag was only there so the open would not wait. Clearing it leaves the
    // returned descriptor blocking, like the shell's own descriptors.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *empty = status.st_size == 0;
    return fd;
}

void PayloadReader::start()
{
    // A regular file always reports itself readable, so a notifier on it would fire on every pass
    // of the loop. A single-shot timer paces it instead.
    if (m_regular) {
        schedule();
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read);
    connect(m_notifier, &QSocketNotifier::activated, this, &PayloadReader::readChunk);
}

void PayloadReader::pause()
{
    m_paused = true;
    if (m_notifier)
        m_notifier->setEnabled(false);
}

void PayloadReader::resume()
{
    // Once reading has stopped or reached the end, resume does nothing, so a late call cannot
    // restart it.
    if (!m_paused || m_stopped || m_ended)
        return;
    m_paused = false;
    if (m_notifier)
        m_notifier->setEnabled(true);
    else
        schedule();
}

void PayloadReader::stop()
{
    m_stopped = true;
    if (m_notifier)
        m_notifier->setEnabled(false);
}

void PayloadReader::schedule()
{
    // At most one timer is pending at a time, so repeated pause and resume calls do not queue
    // duplicate reads.
    if (m_scheduled)
        return;
    m_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_scheduled = false;
        readChunk();
    });
}

void PayloadReader::readChunk()
{
    // A notifier activation or a queued timer can still arrive after pause, stop or the end of
    // input; this check drops it.
    if (m_paused || m_stopped || m_ended)
        return;
    QByteArray chunk(ChunkSize, Qt::Uninitialized);
    ssize_t n;
    do {
        n = ::read(m_fd, chunk.data(), size_t(chunk.size()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return; // (a descriptor someone else made non-blocking) the next readiness
        m_stopped = true;
        if (m_notifier)
            m_notifier->setEnabled(false);
        Q_EMIT failed(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    // A zero-byte read is the end of input. Setting m_ended blocks every later read, so finished
    // is emitted only once.
    if (n == 0) {
        m_ended = true;
        if (m_notifier)
            m_notifier->setEnabled(false);
        Q_EMIT finished();
        return;
    }
    chunk.truncate(n);
    m_bytesRead += n;
    m_take(std::move(chunk));
    // The take callback may have called pause or stop, so this is checked again before the next
    // read is queued. A non-regular descriptor waits for its notifier instead.
    if (m_regular && !m_paused && !m_stopped)
        schedule();
}

} // namespace rill
