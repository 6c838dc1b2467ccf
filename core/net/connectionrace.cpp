/*
 * Races non-blocking TCP connects over a host's addresses. The constructor makes one Attempt per
 * address; each Attempt is the readiness handler for its own socket and calls onWritable with its
 * index. startNext opens attempts in order through open() and arms the delay ticker, whose tick
 * starts the next attempt. A port still held by a closing connection is retried by a timer through
 * retry(). m_next, m_over and m_stopped are shared by all of these. loseIfNoneWaits ends the race
 * only when nothing is left open, unstarted or waiting for its port.
 */
#include "connectionrace.h"

#include "clock.h"
#include "posixsocket.h"

#include <QTimer>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace rill {

ConnectionRace::ConnectionRace(const QList<QHostAddress> &addresses, quint16 port, quint16 localPort,
                               int attemptDelayMs, QObject *parent)
    : QObject(parent),
      m_port(port),
      m_localPort(localPort),
      m_attemptDelayMs(qMax(1, attemptDelayMs)),
      m_delay(Clock::current().createTicker(this))
{
    // The first address's attempt is read by firstAddressError() and loseIfNoneWaits(), so at
    // least one address is needed.
    Q_ASSERT(!addresses.isEmpty());
    for (const QHostAddress &address : addresses)
        m_attempts.push_back(std::make_unique<Attempt>(this, m_attempts.size(), address));
    connect(m_delay, &Ticker::tick, this, [this] {
        // The ticker is stopped at once, so each arming starts at most one more attempt.
        m_delay->stop();
        startNext();
    });
}

ConnectionRace::~ConnectionRace()
{
    stop();
}

void ConnectionRace::start()
{
    startNext();
}

void ConnectionRace::stop()
{
    m_over = true;
    // m_stopped alone tells a stop apart from a win or a loss: a loss reported later checks it.
    m_stopped = true;
    // At once, not later: a test's clock that made it may go before this race's deferred end.
    // (stop() never runs inside the delay's own tick.)
    delete std::exchange(m_delay, nullptr);
    for (const std::unique_ptr<Attempt> &attempt : m_attempts)
        close(*attempt);
}

int ConnectionRace::attemptsWaiting() const
{
    int waiting = 0;
    for (const std::unique_ptr<Attempt> &attempt : m_attempts)
        waiting += attempt->fd >= 0 || attempt->localPortHeld ? 1 : 0;
    return waiting;
}

bool ConnectionRace::localPortHeld() const
{
    for (const std::unique_ptr<Attempt> &attempt : m_attempts) {
        if (attempt->localPortHeld)
            return true;
    }
    return false;
}

bool ConnectionRace::open(size_t index)
{
    Attempt &attempt = *m_attempts[index];
    const bool ipv6 = attempt.address.protocol() == QAbstractSocket::IPv6Protocol;
    const int family = ipv6 ? AF_INET6 : AF_INET;
    attempt.localPortHeld = false;
    try {
        attempt.fd = posix::openSocket(family, SOCK_STREAM);
        if (m_localPort != 0) {
            try {
                posix::bindLocal(attempt.fd, m_localPort, true);
            } catch (const RuntimeError &error) {
                // Only a port that is in use is reported again, now naming the port; every other
                // bind error passes through unchanged.
                if (error.number != ErrorNumber::AddressInUse)
                    throw;
                throw RuntimeError{ErrorNumber::AddressInUse,
                                   QStringLiteral("Local port %1 is in use").arg(m_localPort),
                                   error.source};
            }
        }
        const posix::SocketAddress remote = posix::socketAddress(attempt.address, m_port, family);
        // Connected or not, the outcome is known once the socket is writable.
        if (::connect(attempt.fd, remote.get(), remote.length) != 0 && errno != EINPROGRESS) {
            // Not a failure: the attempt is closed, marked held and retried later. Because open()
            // still returns false, startNext goes on to the next address at once, and
            // loseIfNoneWaits sees the attempt as waiting.
            if (errno == EADDRNOTAVAIL && m_localPort != 0) {
                // The four addresses are still those of a connection that is closing.
                close(attempt);
                attempt.localPortHeld = true;
                QTimer::singleShot(LocalPortRetryMs, this, [this, index] { retry(index); });
                return false;
            }
            throw posix::errorFor(errno);
        }
    } catch (const RuntimeError &error) {
        // The error stays on the attempt; the error of the first attempt is what lost() reports.
        attempt.error = error;
        close(attempt);
        return false;
    }
    // The attempt itself is the handler, so its write readiness reaches onWritable(index).
    attempt.watch.start(attempt.fd, &attempt, EPOLLOUT);
    return true;
}

void ConnectionRace::retry(size_t index)
{
    // A retry timer that fires after the race is over, or after the flag was cleared, does
    // nothing.
    if (m_over || !m_attempts[index]->localPortHeld)
        return;
    if (!open(index))
        loseIfNoneWaits(false);
}

// Starts the next address's attempt; one that fails at once is followed by the next at once.
void ConnectionRace::startNext()
{
    while (!m_over && m_next < int(m_attempts.size())) {
        const size_t index = size_t(m_next++);
        // For example, with three addresses where the first cannot open, the second opens with
        // m_next at 2, and the delay is armed because a third remains.
        if (!open(index))
            continue;
        if (m_next < int(m_attempts.size()))
            m_delay->start(m_attemptDelayMs);
        return;
    }
    // m_delay is null once stop() has run.
    if (m_delay)
        m_delay->stop();
    // A later loss is used because startNext also runs inside start(), where no signal may be
    // emitted.
    loseIfNoneWaits(true);
}

void ConnectionRace::onWritable(size_t index)
{
    Attempt &attempt = *m_attempts[index];
    // Readiness that comes after the race is over, or for a closed attempt, is ignored.
    if (m_over || attempt.fd < 0)
        return;
    const int error = posix::pendingError(attempt.fd);
    if (error != 0) {
        attempt.error = posix::errorFor(error);
        close(attempt);
        // The next address at once, rather than after the rest of the delay.
        if (m_next < int(m_attempts.size())) {
            m_delay->stop();
            startNext();
        } else {
            loseIfNoneWaits(false);
        }
        return;
    }
    // The descriptor is taken out of the attempt before stop(), so stop() closes every other
    // socket but not the winner's.
    attempt.watch.stop();
    const int fd = std::exchange(attempt.fd, -1);
    stop();
    Q_EMIT won(fd, attempt.address);
}

void ConnectionRace::close(Attempt &attempt)
{
    attempt.watch.stop();
    if (attempt.fd >= 0)
        posix::closeDescriptor(std::exchange(attempt.fd, -1));
}

void ConnectionRace::loseIfNoneWaits(bool later)
{
    // Any attempt that is open, unstarted or waiting for its port keeps the race going.
    if (m_over || attemptsWaiting() > 0 || m_next < int(m_attempts.size()))
        return;
    m_over = true;
    const RuntimeError error = *m_attempts.front()->error;
    if (!later) {
        Q_EMIT lost(error);
        return;
    }
    // The single shot runs from the event loop; stop() may come before it fires, and m_stopped
    // then silences it.
    QTimer::singleShot(0, this, [this, error] {
        if (!m_stopped)
            Q_EMIT lost(error);
    });
}

} // namespace rill
