// The socket control's reading and writing: bounded reads per pass of the event loop, the
// datagram queue, the send queue, and the drain of a closed connection.
#include "socketcontrol.h"
#include "socketcontrolshared.h"

#include "runtimeerror.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace rill {
namespace {

using namespace socketshared;

// Connections taken from a listener per pass of the event loop.
constexpr int MaxAcceptsPerPass = 64;
// Bytes written to one socket per pass of the event loop.
constexpr qint64 MaxWritePerPass = 4 << 20;
// The largest datagram (IPv4 UDP payload is at most 65,507 bytes).
constexpr int MaxDatagramSize = 65536;
// How long a closed connection may take to send what was queued on it.
constexpr int DrainTimeoutMs = 30000;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

long nextRequestId()
{
    static long next = 0;
    return ++next;
}

// Writes as much of the queue as the system takes now, up to MaxWritePerPass. Returns the bytes
// written; error is the errno of a send that failed, else 0.
template <typename Queue, typename Item>
qint64 writeFrom(int fd, Queue &queue, qint64 &sentOfFirst, Item &&itemOf, int &error)
{
    qint64 written = 0;
    error = 0;
    while (!queue.isEmpty() && written < MaxWritePerPass) {
        const auto &[data, to] = itemOf(queue.head());
        const char *from = data.constData() + sentOfFirst;
        const size_t length = size_t(data.size() - sentOfFirst);
        const ssize_t sent = to ? ::sendto(fd, from, length, MSG_NOSIGNAL, to->get(), to->length)
                                : ::send(fd, from, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (!wouldBlock(errno))
                error = errno;
            break;
        }
        written += sent;
        sentOfFirst += sent;
        if (sentOfFirst == data.size() || to) { // a datagram goes whole or not at all
            queue.dequeue();
            sentOfFirst = 0;
        }
    }
    return written;
}

// A closed connection's queued data going out on its own, after which the descriptor closes.
class Drain : public QObject
{
public:
    Drain(int fd, QQueue<QByteArray> queue, qint64 sentOfFirst)
        : m_fd(fd), m_queue(std::move(queue)), m_sentOfFirst(sentOfFirst), m_notifier(fd, QSocketNotifier::Write)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &Drain::write);
        QTimer::singleShot(DrainTimeoutMs, this, &Drain::finish);
    }
    ~Drain() override { ::close(m_fd); }

private:
    void write()
    {
        int error = 0;
        writeFrom(m_fd, m_queue, m_sentOfFirst, [](const QByteArray &data) {
            return std::pair<const QByteArray &, const posix::SocketAddress *>(data, nullptr);
        }, error);
        if (error != 0 || m_queue.isEmpty())
            finish();
    }
    void finish()
    {
        m_notifier.setEnabled(false);
        deleteLater();
    }

    int m_fd;
    QQueue<QByteArray> m_queue;
    qint64 m_sentOfFirst;
    QSocketNotifier m_notifier;
};

} // namespace

void SocketControl::drainAndClose(int fd, QQueue<Outgoing> queue, qint64 sentOfFirst)
{
    if (queue.isEmpty()) {
        ::close(fd); // the system sends what it holds, then closes in order
        return;
    }
    QQueue<QByteArray> data;
    for (Outgoing &item : queue)
        data.enqueue(std::move(item.data));
    // Owned by the application, so one still draining when the program ends is closed with it.
    auto *drain = new Drain(fd, std::move(data), sentOfFirst);
    drain->setParent(QCoreApplication::instance());
}

void SocketControl::onReadable()
{
    if (m_listening)
        acceptConnections();
    else if (m_protocol == ProtocolUdp)
        readDatagrams();
    else
        readStream();
}

void SocketControl::readStream()
{
    // Held only while bytes wait for GetData, and never zeroed, so a connection that sends a few
    // bytes, or none, costs a page at most: a server keeps every client's control for good.
    if (!m_readBuffer)
        m_readBuffer = std::make_unique_for_overwrite<char[]>(ReadChunkSize);
    if (m_readStart == m_readEnd)
        m_readStart = m_readEnd = 0;
    if (m_readEnd == ReadChunkSize) {
        // Full: nothing more is read until GetData takes what is there.
        m_readNotifier->setEnabled(false);
        return;
    }
    const ssize_t got = ::recv(m_fd, m_readBuffer.get() + m_readEnd, size_t(ReadChunkSize - m_readEnd), 0);
    if (got > 0) {
        m_readEnd += got;
        Q_EMIT DataArrival(m_readEnd - m_readStart);
        return;
    }
    if (got < 0 && (errno == EINTR || wouldBlock(errno)))
        return;
    if (got < 0) {
        const RuntimeError error = posix::errorFor(errno);
        fail(error.number, error.description);
        return;
    }
    // The peer closed its side in order: what it sent before was reported already. Nothing more
    // can arrive, and SendData needs a connected socket, so the descriptor goes at once (after
    // what was queued for the peer): a server whose clients come and go keeps none of theirs.
    // What was read and not taken stays for GetData.
    m_readNotifier->setEnabled(false);
    if (m_state != StateConnected)
        return;
    m_state = StateClosing;
    QPointer<SocketControl> alive(this);
    const int fd = m_fd;
    Q_EMIT Closed();
    if (alive && m_fd == fd && m_state == StateClosing)
        releaseDescriptor();
}

void SocketControl::readDatagrams()
{
    if (!m_readBuffer)
        m_readBuffer = std::make_unique_for_overwrite<char[]>(MaxDatagramSize);
    QPointer<SocketControl> alive(this);
    const int fd = m_fd;
    // Every pass reads up to a bounded number; the notifier brings the next pass while more
    // waits. Datagrams not yet taken count against the bound, so nothing piles up here.
    int budget = MaxDatagramsPerPass - int(m_datagrams.size());
    if (budget <= 0) {
        m_readNotifier->setEnabled(false); // GetData enables it again
        return;
    }
    while (budget-- > 0) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t size = ::recvfrom(fd, m_readBuffer.get(), MaxDatagramSize, 0,
                                        reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (size < 0) {
            if (errno == EINTR)
                continue;
            return; // nothing more waits, or an error of an earlier send (ICMP): keep reading
        }
        Datagram datagram;
        datagram.data = QByteArray(m_readBuffer.get(), size);
        datagram.sender = posix::hostAddress(from, &datagram.port);
        m_lastSender = datagram.sender;
        m_lastSenderPort = datagram.port;
        m_datagrams.enqueue(std::move(datagram));
        Q_EMIT DataArrival(size);
        if (!alive || m_fd != fd)
            return; // a handler closed the socket
    }
}

void SocketControl::acceptConnections()
{
    QPointer<SocketControl> alive(this);
    const int listener = m_fd;
    for (int taken = 0; taken < MaxAcceptsPerPass; ++taken) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pauseAccepting(); // out of descriptors: try again later, not at once
            return;
        }
        const long id = nextRequestId();
        pendingConnections().insert(id, fd);
        Q_EMIT ConnectionRequest(id);
        // A request that no handler accepted is refused.
        if (pendingConnections().contains(id))
            ::close(pendingConnections().take(id));
        if (!alive || m_fd != listener)
            return;
    }
}

void SocketControl::onWritable()
{
    if (m_state == StateConnecting) {
        const int error = posix::pendingError(m_fd);
        if (error != 0) {
            const RuntimeError failure = posix::errorFor(error);
            fail(failure.number, failure.description);
            return;
        }
        delete m_connectTimeout;
        m_connectTimeout = nullptr;
        m_state = StateConnected;
        m_readNotifier->setEnabled(true);
        m_writeNotifier->setEnabled(!m_sendQueue.isEmpty());
        return;
    }
    writeQueued();
}

void SocketControl::writeQueued()
{
    int failure = 0;
    const qint64 written = writeFrom(m_fd, m_sendQueue, m_sentOfFirst, [](const Outgoing &item) {
        return std::pair<const QByteArray &, const posix::SocketAddress *>(
                item.data, item.to.length ? &item.to : nullptr);
    }, failure);
    m_unsent -= written;
    if (failure != 0) {
        const RuntimeError error = posix::errorFor(failure);
        if (m_protocol != ProtocolUdp) {
            fail(error.number, error.description);
            return;
        }
        // A datagram that the system refuses (no route, too large) is dropped and reported.
        m_unsent -= m_sendQueue.dequeue().data.size();
        Q_EMIT Error(error.number, error.description);
        return;
    }
    if (m_sendQueue.isEmpty() && m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    if (written > 0)
        Q_EMIT SendProgress(written, m_unsent);
}

void SocketControl::queue(QByteArray data, const posix::SocketAddress &to)
{
    if (!hasRoomFor(data.size()))
        throw socketError(ErrorNumber::NoBufferSpace, QStringLiteral("No buffer space available"));
    m_unsent += data.size();
    // Short sends on a stream share a piece of the queue, so many lines cost their bytes, not an
    // array each: the queue's limit then bounds its memory too.
    if (!to.length && !m_sendQueue.isEmpty() && m_sendQueue.last().data.size() < JoinedSendSize
        && !m_sendQueue.last().to.length)
        m_sendQueue.last().data.append(data);
    else
        m_sendQueue.enqueue({std::move(data), to});
    m_writeNotifier->setEnabled(true); // the event loop writes it out
}

bool SocketControl::hasRoomFor(qint64 bytes) const
{
    return m_unsent == 0 || m_unsent + bytes <= m_sendQueueLimit;
}

void SocketControl::SendData(const QString &data)
{
    SendData(data.toLatin1());
}

void SocketControl::SendData(const QByteArray &data)
{
    if (m_protocol == ProtocolUdp && m_state == StateOpen) {
        sendDatagram(data);
        return;
    }
    requireState(StateConnected, "SendData");
    queue(data);
}

void SocketControl::sendDatagram(const QByteArray &data)
{
    if (m_remoteHost.isEmpty() || m_remotePort == 0) {
        if (m_lastSender.isNull())
            throw socketError(ErrorNumber::NoRemoteEnd,
                              QStringLiteral("No remote end: no host is set for this socket "
                                             "and no datagram has been received on it yet"));
        queue(data, posix::socketAddress(m_lastSender, m_lastSenderPort, posix::familyOf(m_fd)));
        return;
    }
    const QHostAddress address(m_remoteHost);
    if (!address.isNull()) {
        sendDatagramTo(data, address);
        return;
    }
    // A host name: keep the datagrams until its address is known.
    if (!hasRoomFor(data.size()))
        throw socketError(ErrorNumber::NoBufferSpace, QStringLiteral("No buffer space available"));
    m_unresolved.append(data);
    if (m_lookupId >= 0)
        return;
    m_lookupId = QHostInfo::lookupHost(m_remoteHost, this, [this](const QHostInfo &info) {
        m_lookupId = -1;
        const QHostAddress found = preferredAddress(info);
        if (found.isNull()) {
            m_unresolved.clear();
            Q_EMIT Error(ErrorNumber::HostNotFound, QStringLiteral("Host not found"));
            return;
        }
        flushUnresolvedDatagrams(found);
    });
}

void SocketControl::sendDatagramTo(const QByteArray &data, const QHostAddress &address)
{
    queue(data, posix::socketAddress(address, static_cast<quint16>(m_remotePort), posix::familyOf(m_fd)));
}

void SocketControl::flushUnresolvedDatagrams(const QHostAddress &address)
{
    const QList<QByteArray> datagrams = std::exchange(m_unresolved, {});
    if (m_fd < 0 || m_state != StateOpen)
        return;
    for (const QByteArray &data : datagrams)
        skipOnError([&] { sendDatagramTo(data, address); });
}

void SocketControl::GetData(QString &data, qint64 maxLength)
{
    QByteArray bytes;
    GetData(bytes, maxLength);
    data = QString::fromLatin1(bytes);
}

void SocketControl::GetData(QByteArray &data, qint64 maxLength)
{
    data.clear();
    if (m_protocol == ProtocolUdp) {
        if (m_datagrams.isEmpty())
            return;
        data = m_datagrams.dequeue().data;
        if (maxLength >= 0 && data.size() > maxLength)
            data.truncate(maxLength);
        if (m_readNotifier && !m_readNotifier->isEnabled())
            m_readNotifier->setEnabled(true);
        return;
    }
    if (m_state == StateClosed || m_state == StateError)
        throw socketError(ErrorNumber::NotConnected, QStringLiteral("Socket is not connected"));
    const qint64 waiting = m_readEnd - m_readStart;
    const qint64 taken = maxLength < 0 ? waiting : qMin(maxLength, waiting);
    if (taken == 0)
        return;
    data = QByteArray(m_readBuffer.get() + m_readStart, taken);
    m_readStart += taken;
    if (m_readStart == m_readEnd) {
        m_readBuffer.reset();
        m_readStart = m_readEnd = 0;
    }
    // Reading resumes once everything was taken (after the peer's close there is nothing more).
    if (m_readStart == m_readEnd && m_state == StateConnected && m_readNotifier
        && !m_readNotifier->isEnabled())
        m_readNotifier->setEnabled(true);
}

} // namespace rill
