#include "stdinlines.h"

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace rill {

StdinLines::StdinLines(int fd, TakeLine takeLine, QObject *parent)
    : QObject(parent),
      m_fd(fd),
      m_takeLine(std::move(takeLine)),
      m_notifier(new QSocketNotifier(fd, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &StdinLines::readSome);
    // A program started in the background of a shell (rillhost ... &) must not be stopped when
    // it reads its terminal: the read fails instead (EIO) and is tried again later, so lines are
    // read once the job is brought to the foreground.
    std::signal(SIGTTIN, SIG_IGN);
    if (::fcntl(fd, F_GETFL) < 0) { // no standard input at all
        m_notifier->setEnabled(false);
        m_stopped = true;
    }
}

void StdinLines::resume()
{
    if (!m_waiting || m_stopped)
        return;
    m_waiting = false;
    pump();
}

void StdinLines::stop()
{
    m_stopped = true;
    m_notifier->setEnabled(false);
}

void StdinLines::readSome()
{
    if (m_stopped || m_waiting)
        return;
    const qsizetype held = m_buffer.size() - m_start;
    m_buffer.remove(0, m_start);
    m_start = 0;
    m_buffer.resize(held + ReadSize);
    ssize_t got;
    do {
        got = ::read(m_fd, m_buffer.data() + held, size_t(ReadSize));
    } while (got < 0 && errno == EINTR);
    const int error = got < 0 ? errno : 0;
    m_buffer.resize(held + qMax<ssize_t>(got, 0));
    if (error == EIO && ::isatty(m_fd)) {
        // A terminal that belongs to the foreground job: look again in a while.
        m_notifier->setEnabled(false);
        QTimer::singleShot(BackgroundRetryMs, this, [this] {
            if (!m_stopped && !m_waiting)
                m_notifier->setEnabled(true);
        });
        return;
    }
    if (got <= 0 && error != EAGAIN) {
        m_ended = true;
        m_notifier->setEnabled(false);
    }
    pump();
}

void StdinLines::pump()
{
    while (!m_stopped) {
        const qsizetype end = m_buffer.indexOf('\n', m_start);
        qsizetype lineEnd = -1;
        qsizetype next = -1;
        if (end >= 0 && end - m_start <= MaxLine) {
            lineEnd = end > m_start && m_buffer.at(end - 1) == '\r' ? end - 1 : end;
            next = end + 1;
        } else if (m_buffer.size() - m_start >= MaxLine) {
            lineEnd = next = m_start + MaxLine; // a piece of a long line
        } else if (m_ended && m_buffer.size() > m_start) {
            lineEnd = next = m_buffer.size(); // the last line, without a line end
        }
        if (lineEnd < 0)
            break;
        if (!m_takeLine(QByteArray(m_buffer.constData() + m_start, lineEnd - m_start))) {
            m_waiting = true;
            m_notifier->setEnabled(false);
            return;
        }
        m_start = next;
    }
    if (m_stopped)
        return;
    if (m_ended) {
        m_stopped = true;
        Q_EMIT finished();
        return;
    }
    m_notifier->setEnabled(true);
}

} // namespace rill
