#include "streamconnection.h"

#include "clock.h"
#include "connectionrace.h"
#include "hostresolver.h"
#include "posixsocket.h"
#include "remotehost.h"
#include "streamlistener.h"

#include <QCoreApplication>
#include <QTimer>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace rill {
namespace {

const QString Source = QStringLiteral("Winsock");

// Stream buffers handed whole to readers, kept here to be read into again once every reader
// has let go of them: the same few buffers go round, warm in the caches, rather than new pages
// being faulted in and zeroed for every chunk. A buffer still held elsewhere is left to its holder.
QList<QByteArray> &spareBuffers()
{
    static QList<QByteArray> spares;
    return spares;
}

QByteArray streamBuffer(qint64 size)
{
    QList<QByteArray> &spares = spareBuffers();
    for (qsizetype i = 0; i < spares.size(); ++i) {
        if (spares[i].isDetached()) {
            QByteArray buffer = spares.takeAt(i);
            buffer.resize(size); // within its capacity: neither moved nor filled
            return buffer;
        }
    }
    return QByteArray(size, Qt::Uninitialized);
}

void keepForReuse(const QByteArray &handedOut)
{
    QList<QByteArray> &spares = spareBuffers();
    spares.append(handedOut);
    if (spares.size() > StreamConnection::MaxSpareBuffers)
        spares.removeFirst();
}

// A closed connection's queued data going out on its own, after which the descriptor closes.
// Owned by the application, so one still draining when the program ends is closed with it.
class Drain : public QObject, private ReadinessHandler
{
public:
    Drain(int fd, SendQueue queue) : m_fd(fd), m_queue(std::move(queue))
    {
        setParent(QCoreApplication::instance());
        m_watch.start(fd, this, EPOLLOUT);
        QTimer::singleShot(StreamConnection::DrainTimeoutMs, this, [this] { finish(); });
    }
    ~Drain() override
    {
        m_watch.stop();
        closeSocketDescriptor(m_fd);
    }

private:
    void ready(quint32) override
    {
        int error = 0;
        m_queue.writeStream(m_fd, error);
        if (error != 0 || m_queue.isEmpty())
            finish();
    }
    void finish()
    {
        m_watch.stop();
        m_queue.clear();
        deleteLater();
    }

    int m_fd;
    SendQueue m_queue;
    ReadinessEngine::Watch m_watch;
};

} // namespace

// The context of the lookup, the race and the time limit: their answers come to it, and none
// comes once it is gone.
struct StreamConnection::Connecting : QObject
{
    ConnectionRace *race = nullptr;
    Ticker *timeout = nullptr;
    Target target;
};

StreamConnection::StreamConnection(SocketEvents &events, int fd, const QHostAddress &peer, quint16 peerPort,
                                   qint64 queueLimit, SendBudget *budget)
    : m_events(events), m_fd(fd), m_reading(true), m_queue(queueLimit, budget), m_peerAddress(peer),
      m_peerPort(peerPort)
{
    m_watch.start(fd, this, EPOLLIN);
}

StreamConnection::StreamConnection(SocketEvents &events, const Target &target, qint64 queueLimit,
                                   SendBudget *budget)
    : m_events(events), m_queue(queueLimit, budget), m_connecting(std::make_unique<Connecting>())
{
    Connecting &connecting = *m_connecting;
    connecting.target = target;
    // On the Clock's ticker, so tests run the time-out in program time.
    connecting.timeout = Clock::current().createTicker(&connecting);
    QObject::connect(connecting.timeout, &Ticker::tick, &connecting, [this] {
        const Connecting &now = *m_connecting;
        // A chosen local port still held by an earlier connection to this peer, which is
        // closing, is what kept the attempt back. Each text is put in as it is.
        if (now.race && now.race->localPortHeld()) {
            fail({ErrorNumber::AddressInUse,
                  QStringLiteral("Local port ") + QString::number(now.target.localPort)
                          + QStringLiteral(" is still held by an earlier connection to ") + now.target.host
                          + QStringLiteral(" port ") + QString::number(now.target.port)
                          + QStringLiteral(", which is closing"),
                  Source});
            return;
        }
        // The first address's own error, when it has one: the later ones are still waiting.
        const std::optional<RuntimeError> first = now.race ? now.race->firstAddressError() : std::nullopt;
        fail(first ? *first : RuntimeError{ErrorNumber::TimedOut, QStringLiteral("Connection timed out"), Source});
    });
    connecting.timeout->start(ConnectTimeoutMs);
    QString why;
    const std::optional<RemoteHost> host = readRemoteHost(target.host, PortWithHost::Refused, &why);
    if (!host) {
        failLater({ErrorNumber::InvalidArgument, invalidHostText(target.host, why), Source});
        return;
    }
    if (target.port == 0) {
        // Nothing can be reached on port 0; report it like any failed attempt.
        failLater({ErrorNumber::AddressNotAvailable, QStringLiteral("Address not available"), Source});
        return;
    }
    if (host->isAddress()) {
        race({host->address});
        return;
    }
    HostResolver &resolver = target.resolver ? *target.resolver : HostResolver::system();
    // The answer comes to the context, so none comes once connecting is over.
    resolver.lookUp(host->lookupName, &connecting, [this](const HostAddresses &found) {
        if (!m_connecting || m_connecting->race)
            return;
        if (found.addresses.isEmpty())
            fail({ErrorNumber::HostNotFound,
                  found.failure.isEmpty() ? QStringLiteral("Host not found") : found.failure, Source});
        else
            race(found.addresses);
    });
}

StreamConnection::~StreamConnection()
{
    endConnecting();
    delete m_drain.data(); // its descriptor closes now
    release(false);
}

void StreamConnection::race(const QList<QHostAddress> &addresses)
{
    Connecting &connecting = *m_connecting;
    connecting.race = new ConnectionRace(addresses, connecting.target.port, connecting.target.localPort,
                                         connecting.target.attemptDelayMs, &connecting);
    QObject::connect(connecting.race, &ConnectionRace::won, &connecting, [this](int fd) {
        endConnecting();
        adopt(fd);
        m_events.connected(m_peerAddress, m_peerPort);
    });
    QObject::connect(connecting.race, &ConnectionRace::lost, &connecting,
                     [this](const RuntimeError &error) { fail(error); });
    connecting.race->start();
}

// Closes what connecting still has open, at once. The race goes later, since this may run in its
// signal; the time limit's ticker and the context go now (nothing touches the ticker after its
// tick, and Qt lets a slot's receiver go inside the slot).
void StreamConnection::endConnecting()
{
    if (!m_connecting)
        return;
    std::unique_ptr<Connecting> connecting = std::move(m_connecting);
    if (ConnectionRace *race = connecting->race) {
        race->disconnect(connecting.get());
        race->stop();
        race->setParent(QCoreApplication::instance()); // goes with the program if not before
        race->deleteLater();
    }
}

void StreamConnection::adopt(int fd)
{
    m_fd = fd;
    m_reading = true;
    posix::limitNotSent(fd, NotSentInSystemLimit);
    m_peerAddress = posix::peerAddress(fd, &m_peerPort);
    m_watch.start(fd, this, EPOLLIN);
}

bool StreamConnection::setNoDelay(bool on)
{
    const int value = on ? 1 : 0;
    return m_fd >= 0 && ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

void StreamConnection::failLater(const RuntimeError &error)
{
    QTimer::singleShot(0, m_connecting.get(), [this, error] { fail(error); });
}

void StreamConnection::fail(const RuntimeError &error)
{
    endConnecting();
    release(false); // nothing more goes out on a failed connection, nor is taken from it
    m_readStart = m_readEnd = 0;
    if (!m_buffer.isNull())
        keepForReuse(std::exchange(m_buffer, QByteArray()));
    m_events.failed(error);
}

qint64 StreamConnection::unacknowledgedBytes() const
{
    return m_fd >= 0 ? posix::unacknowledgedBytes(m_fd) : -1;
}

void StreamConnection::updateInterest()
{
    const bool room = m_readEnd < ReadChunkSize;
    const bool toWrite = !m_queue.isEmpty() || (m_writtenAtOnce > 0 && !m_toldAtPassEnd) || m_writeThroughError != 0;
    m_watch.setEvents((m_reading && room ? EPOLLIN : 0u) | (toWrite ? EPOLLOUT : 0u));
}

void StreamConnection::ready(quint32 events)
{
    if (events == 0)
        m_toldAtPassEnd = false; // this is that call
    // What send() wrote at once is told before anything read in this pass (an answer to it).
    if (m_writtenAtOnce > 0 && m_writeThroughError == 0) {
        const int fd = m_fd;
        if (!tellWrittenAtOnce() || m_fd != fd)
            return;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && m_reading && m_readEnd < ReadChunkSize) {
        const int fd = m_fd;
        if (!readStream() || m_fd != fd)
            return; // closed, failed, or gone
    }
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && (!m_queue.isEmpty() || m_writeThroughError != 0))
        writeQueued();
}

bool StreamConnection::tellWrittenAtOnce()
{
    const qint64 written = std::exchange(m_writtenAtOnce, 0);
    updateInterest();
    return m_events.sent(written, m_queue.unsent());
}

bool StreamConnection::readStream()
{
    // While the reader takes each chunk at once, a pass reads on, up to MaxReadPerPass, so a fast
    // stream costs fewer passes of the event loop; other sockets still get their turn each pass.
    ssize_t got = 0;
    for (qint64 readThisPass = 0;;) {
        if (m_buffer.isNull())
            m_buffer = streamBuffer(ReadChunkSize);
        if (m_readStart == m_readEnd)
            m_readStart = m_readEnd = 0;
        if (m_readEnd == ReadChunkSize) {
            updateInterest(); // full: nothing more is read until take() has taken it
            return true;
        }
        got = ::recv(m_fd, m_buffer.data() + m_readEnd, size_t(ReadChunkSize - m_readEnd), 0);
        if (got <= 0)
            break;
        m_readEnd += got;
        readThisPass += got;
        if (!m_events.arrived(m_readEnd - m_readStart))
            return false;
        if (m_fd < 0)
            return true; // closed by a handler that let the descriptor go
        if (m_readEnd != 0 || got < ReadChunkSize / 2 || readThisPass >= MaxReadPerPass) {
            if (m_readEnd == ReadChunkSize)
                updateInterest();
            return true;
        }
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    if (got < 0) {
        fail(posix::errorFor(errno));
        return false;
    }
    if (m_writeThroughError != 0) {
        // send()'s write took the connection's error (a reset) from the system: it is told as
        // the failure it is, not as an orderly close.
        fail(posix::errorFor(std::exchange(m_writeThroughError, 0)));
        return false;
    }
    // The peer closed its side in order: what it sent before was reported already. Nothing more
    // can arrive; what was read and not taken stays for take().
    m_reading = false;
    updateInterest();
    if (m_readStart == m_readEnd && !m_buffer.isNull())
        keepForReuse(std::exchange(m_buffer, QByteArray()));
    return m_events.peerClosed();
}

void StreamConnection::writeQueued()
{
    int failure = std::exchange(m_writeThroughError, 0);
    const qint64 written = failure != 0 ? 0 : m_queue.writeStream(m_fd, failure) + std::exchange(m_writtenAtOnce, 0);
    if (failure != 0) {
        fail(posix::errorFor(failure));
        return;
    }
    updateInterest();
    if (m_sending == Sending::EndingOnceQueued && m_queue.isEmpty()) {
        m_sending = Sending::Ended;
        if (::shutdown(m_fd, SHUT_WR) != 0) {
            fail(posix::errorFor(errno));
            return;
        }
    }
    if (written > 0)
        m_events.sent(written, m_queue.unsent());
}

void StreamConnection::shutdownSending()
{
    if (m_fd < 0 || m_connecting)
        throw RuntimeError{ErrorNumber::NotConnected, QStringLiteral("Socket is not connected"), Source};
    if (m_sending != Sending::On)
        return;
    if (!m_queue.isEmpty()) {
        m_sending = Sending::EndingOnceQueued; // writeQueued shuts it down once the queue is out
        return;
    }
    if (::shutdown(m_fd, SHUT_WR) != 0)
        throw posix::errorFor(errno);
    m_sending = Sending::Ended;
}

void StreamConnection::send(const QByteArray &data)
{
    if (m_sending != Sending::On)
        throw RuntimeError{ErrorNumber::SendingShutDown, QStringLiteral("Cannot send after socket shutdown"), Source};
    if (!m_queue.hasRoomFor(data.size()))
        throw RuntimeError{ErrorNumber::NoBufferSpace, QStringLiteral("No buffer space available"), Source};
    const bool first = m_queue.isEmpty();
    m_queue.push(data);
    if (first && m_writtenAtOnce == 0 && m_fd >= 0 && !m_connecting && m_writeThroughError == 0)
        writeThrough();
    updateInterest(); // the engine writes out the rest, and tells what went
}

// Hands what was just queued, with nothing ahead of it, to the system at once: a round trip
// waits for no pass of the engine. Nothing is told from here (a handler may be running SendData):
// at the end of the pass under way, or outside one, on the next pass (asking for writability).
void StreamConnection::writeThrough()
{
    int failure = 0;
    m_writtenAtOnce += m_queue.writeStream(m_fd, failure);
    // The write may have taken the connection's pending error from the system, which would not
    // report it again: it is kept for the next pass.
    m_writeThroughError = failure;
    // Inside a pass, what went is told at its end, with no interest change.
    if (failure == 0 && m_writtenAtOnce > 0 && !m_toldAtPassEnd)
        m_toldAtPassEnd = m_watch.tellAtPassEnd();
}

void StreamConnection::take(QByteArray &data, qint64 maxLength)
{
    const qint64 waiting = m_readEnd - m_readStart;
    const qint64 taken = maxLength < 0 ? waiting : qMin(maxLength, waiting);
    if (taken == 0)
        return;
    if (m_readStart == 0 && taken == waiting && taken >= ReadChunkSize / 8) {
        // An eighth full or more: the buffer itself is handed over rather than copied. Its spare
        // room goes with it for as long as the reader holds it, which is not long: the lists
        // copy what they keep, and an output stream counts the whole room against its bound.
        data = std::exchange(m_buffer, QByteArray());
        data.truncate(taken);
        keepForReuse(data);
    } else {
        data = QByteArray(m_buffer.constData() + m_readStart, taken);
    }
    m_readStart += taken;
    if (m_readStart == m_readEnd) {
        // Copied out (a short read): the buffer goes back to the spares rather than to the
        // allocator, so the next read of this socket or another does not fault in new pages.
        if (!m_buffer.isNull())
            keepForReuse(std::exchange(m_buffer, QByteArray()));
        m_readStart = m_readEnd = 0;
        if (m_fd >= 0)
            updateInterest(); // reading resumes once everything was taken
    }
}

qint64 StreamConnection::writeNow()
{
    const qint64 writtenAtOnce = std::exchange(m_writtenAtOnce, 0);
    if (m_fd < 0 || m_queue.isEmpty() || m_writeThroughError != 0)
        return writtenAtOnce;
    int error = 0;
    return writtenAtOnce + m_queue.writeStream(m_fd, error);
}

void StreamConnection::release(bool deliverQueued)
{
    m_reading = false;
    m_watch.stop();
    m_toldAtPassEnd = false;
    if (m_fd < 0)
        return;
    const int fd = std::exchange(m_fd, -1);
    if (deliverQueued && !m_queue.isEmpty()) {
        m_drain = new Drain(fd, std::move(m_queue));
        return;
    }
    m_queue.clear();
    closeSocketDescriptor(fd); // the system sends what it has taken, then the close
}

} // namespace rill
