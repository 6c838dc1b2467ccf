#include "streamlistener.h"

#include "clock.h"
#include "posixsocket.h"
#include "streamconnection.h"

#include <QHash>
#include <QMetaObject>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rill {
namespace {

// Connections announced and not yet accepted, by request id.
QHash<long, StreamListener::Accepted> &pendingConnections()
{
    static QHash<long, StreamListener::Accepted> pending;
    return pending;
}

// Listeners that ran out of file descriptors and wait to accept again.
QList<StreamListener *> &pausedListeners()
{
    static QList<StreamListener *> paused;
    return paused;
}

long nextRequestId()
{
    static long next = 0;
    return ++next;
}

long descriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return long(limit.rlim_cur);
}

} // namespace

void closeSocketDescriptor(int fd)
{
    if (fd < 0)
        return;
    ::close(fd);
    StreamListener::descriptorFreed();
}

StreamListener::StreamListener(SocketEvents &events, quint16 port) : m_events(events)
{
    const int fd = posix::openSocket(AF_UNSPEC, SOCK_STREAM);
    try {
        posix::bindLocal(fd, port, true);
        posix::limitNotSent(fd, StreamConnection::NotSentInSystemLimit); // the connections' own
        if (::listen(fd, SOMAXCONN) != 0)
            throw posix::errorFor(errno);
    } catch (const RuntimeError &) {
        posix::closeDescriptor(fd);
        throw;
    }
    m_fd = fd;
    m_port = posix::localPort(fd);
    m_watch.start(fd, this, EPOLLIN);
}

StreamListener::~StreamListener()
{
    release(false);
}

StreamListener::Accepted StreamListener::takePending(long requestID)
{
    return pendingConnections().take(requestID);
}

bool StreamListener::isPending(long requestID)
{
    return pendingConnections().contains(requestID);
}

void StreamListener::descriptorFreed()
{
    // Later, from the event loop: this may run inside a handler of the listener's own events.
    for (StreamListener *listener : pausedListeners())
        QMetaObject::invokeMethod(listener->m_retryContext.get(), [listener] { listener->resume(); },
                                  Qt::QueuedConnection);
}

void StreamListener::send(const QByteArray &)
{
    throw RuntimeError{ErrorNumber::WrongState, QStringLiteral("Wrong protocol or connection state for SendData"),
                       QStringLiteral("Winsock")};
}

void StreamListener::release(bool)
{
    pausedListeners().removeAll(this);
    m_paused = false;
    m_retryContext.reset();
    m_retry = nullptr;
    m_watch.stop();
    if (m_fd >= 0)
        closeSocketDescriptor(std::exchange(m_fd, -1));
}

void StreamListener::ready(quint32)
{
    acceptConnections();
}

void StreamListener::acceptConnections()
{
    const int listener = m_fd;
    int accepted = 0;
    for (int taken = 0; taken < MaxAcceptsPerPass; ++taken) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peerLength,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pause(); // out of descriptors: try again later, not at once
                return;
            }
            break; // none waits now
        }
        ++accepted;
        const long id = nextRequestId();
        quint16 port = 0;
        QHostAddress address = posix::hostAddress(peer, &port);
        pendingConnections().insert(id, Accepted{fd, std::move(address), port});
        const bool goOn = m_events.connectionRequested(id);
        // A request that no handler accepted is refused.
        if (pendingConnections().contains(id))
            ::close(pendingConnections().take(id).fd);
        if (!goOn || m_fd != listener)
            return;
    }
    // Accepting again: said once a pass has taken connections without running out, so a
    // listener that takes one each time one frees does not say it again and again.
    if (m_saidPaused && accepted > 0) {
        m_saidPaused = false;
        m_events.acceptingChanged(false, descriptorLimit());
    }
}

void StreamListener::pause()
{
    m_paused = true;
    m_watch.setEvents(0);
    if (!m_retryContext) {
        m_retryContext = std::make_unique<QObject>();
        m_retry = Clock::current().createTicker(m_retryContext.get());
        QObject::connect(m_retry, &Ticker::tick, m_retryContext.get(), [this] { resume(); });
    }
    m_retry->start(AcceptRetryMs);
    if (!pausedListeners().contains(this))
        pausedListeners().append(this);
    if (!m_saidPaused) {
        m_saidPaused = true;
        m_events.acceptingChanged(true, descriptorLimit());
    }
}

void StreamListener::resume()
{
    pausedListeners().removeAll(this);
    if (!m_paused)
        return;
    m_paused = false;
    m_retry->stop();
    m_watch.setEvents(EPOLLIN); // told again while connections wait
}

} // namespace rill
