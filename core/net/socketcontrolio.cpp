// The socket control's reading and writing: bounded reads per pass of the event loop, the
// datagram queue, the send queue, and the drain of a closed connection.
#include "socketcontrol.h"
#include "socketcontrolshared.h"

#include "hostresolver.h"
#include "posixsocket.h"
#include "remotehost.h"

#include "runtimeerror.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace rill {
namespace {

using namespace socketshared;

// Connections taken from a listener per pass of the event loop.
constexpr int MaxAcceptsPerPass = 64;
// Bytes read from one stream per pass of the event loop, at most.
constexpr qint64 MaxReadPerPass = 1 << 20;
// Bytes written to one socket per pass of the event loop.
constexpr qint64 MaxWritePerPass = 4 << 20;
// The largest datagram (IPv4 UDP payload is at most 65,507 bytes).
constexpr int MaxDatagramSize = 65536;

// Stream buffers handed whole to readers (GetData), kept here to be read into again once every
// reader has let go of them: the same few buffers go round, warm in the caches, rather than new
// pages being faulted in and zeroed for every chunk. At most MaxSpareBuffers are kept, however
// many sockets there are; a buffer still held elsewhere is left to its holder.
constexpr int MaxSpareBuffers = 24;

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
    if (spares.size() > MaxSpareBuffers)
        spares.removeFirst();
}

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
        QTimer::singleShot(SocketControl::DrainTimeoutMs, this, &Drain::finish);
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

QObject *SocketControl::drainAndClose(int fd, QQueue<Outgoing> queue, qint64 sentOfFirst)
{
    QQueue<QByteArray> data;
    for (Outgoing &item : queue)
        data.enqueue(std::move(item.data));
    // Owned by the application, so one still draining when the program ends is closed with it.
    auto *drain = new Drain(fd, std::move(data), sentOfFirst);
    drain->setParent(QCoreApplication::instance());
    return drain;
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
    // While the reader takes each chunk at once, a pass reads on, up to MaxReadPerPass, so a fast
    // stream costs fewer passes of the event loop; other sockets still get their turn each pass.
    QPointer<SocketControl> reader(this);
    const int readFd = m_fd;
    ssize_t got = 0;
    for (qint64 readThisPass = 0;;) {
        if (m_streamBuffer.isNull())
            m_streamBuffer = streamBuffer(ReadChunkSize);
        if (m_readStart == m_readEnd)
            m_readStart = m_readEnd = 0;
        if (m_readEnd == ReadChunkSize) {
            // Full: nothing more is read until GetData takes what is there.
            m_readNotifier->setEnabled(false);
            return;
        }
        got = ::recv(m_fd, m_streamBuffer.data() + m_readEnd, size_t(ReadChunkSize - m_readEnd), 0);
        if (got <= 0)
            break;
        m_readEnd += got;
        readThisPass += got;
        Q_EMIT DataArrival(m_readEnd - m_readStart);
        // On only when the chunk filled the buffer (more likely waits), the reader took it all,
        // and the socket is still this one and open.
        if (!reader || m_fd != readFd || m_state != StateConnected || m_readEnd != 0
            || got < ReadChunkSize / 2 || readThisPass >= MaxReadPerPass)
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
        releaseDescriptor(true); // the peer may read on: what was queued for it still goes
}

void SocketControl::readDatagrams()
{
    // One buffer of DatagramBatch slots, each as large as a datagram can be; the pages that no
    // datagram reaches are never touched, so small datagrams cost little memory.
    if (!m_readBuffer)
        m_readBuffer = std::make_unique_for_overwrite<char[]>(qint64(DatagramBatch) * MaxDatagramSize);
    QPointer<SocketControl> alive(this);
    const int fd = m_fd;
    // Every pass reads up to a bounded number; the notifier brings the next pass while more
    // waits. Datagrams not yet taken count against the bound, so nothing piles up here.
    int budget = MaxDatagramsPerPass - int(m_datagrams.size());
    if (budget <= 0) {
        m_readNotifier->setEnabled(false); // GetData enables it again
        return;
    }
    union Control {
        cmsghdr header;
        char space[CMSG_SPACE(sizeof(quint32))];
    };
    mmsghdr messages[DatagramBatch];
    iovec pieces[DatagramBatch];
    sockaddr_storage senders[DatagramBatch];
    Control controls[DatagramBatch];
    while (budget > 0) {
        const int batch = qMin(budget, DatagramBatch);
        for (int i = 0; i < batch; ++i) {
            pieces[i] = {m_readBuffer.get() + qint64(i) * MaxDatagramSize, size_t(MaxDatagramSize)};
            messages[i].msg_hdr = {};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i].space;
            messages[i].msg_hdr.msg_controllen = sizeof controls[i].space;
        }
        const int got = ::recvmmsg(fd, messages, unsigned(batch), MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return; // nothing more waits, or an error of an earlier send (ICMP): keep reading
        }
        if (got == 0)
            return;
        budget -= got;
        for (int i = 0; i < got; ++i) {
            msghdr &header = messages[i].msg_hdr;
            for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    quint32 drops = 0;
                    std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                    m_dropsSeen = qMax<qint64>(m_dropsSeen, drops);
                }
            }
            Datagram datagram;
            datagram.data = QByteArray(static_cast<const char *>(pieces[i].iov_base),
                                       qsizetype(messages[i].msg_len));
            // A flood comes from one sender or a few: its address is made once, not per datagram.
            const socklen_t length = messages[i].msg_hdr.msg_namelen;
            if (length != m_lastFromLength || std::memcmp(&senders[i], &m_lastFrom, length) != 0) {
                m_lastFromLength = length;
                std::memcpy(&m_lastFrom, &senders[i], length);
                m_lastFromAddress = posix::hostAddress(senders[i], &m_lastFromPort);
            }
            datagram.sender = m_lastFromAddress;
            datagram.port = m_lastFromPort;
            m_datagrams.enqueue(std::move(datagram));
        }
        m_lastSender = m_datagrams.last().sender;
        m_lastSenderPort = m_datagrams.last().port;
        // One event per datagram, as each one is an arrival of its own.
        for (int i = 0; i < got; ++i) {
            Q_EMIT DataArrival(qint64(messages[i].msg_len));
            if (!alive || m_fd != fd)
                return; // a handler closed the socket
        }
        if (got < batch)
            return; // the system holds nothing more for now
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
    // A connection's own descriptor comes here only once connected (ConnectionRace makes it).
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
    QString why;
    const std::optional<rill::RemoteHost> host = readRemoteHost(m_remoteHost, PortWithHost::Refused, &why);
    if (!host)
        throw invalidHost(m_remoteHost, why);
    if (host->isAddress()) {
        sendDatagramTo(data, host->address);
        return;
    }
    if (m_resolvedHost == m_remoteHost && !m_resolvedAddress.isNull()) {
        sendDatagramTo(data, m_resolvedAddress);
        return;
    }
    // A host name: keep the datagrams until its address is known. They count as unsent, so a
    // sender that asks for room (hasRoomFor) waits for a slow lookup.
    if (!hasRoomFor(data.size()))
        throw socketError(ErrorNumber::NoBufferSpace, QStringLiteral("No buffer space available"));
    m_unresolved.append(data);
    m_unsent += data.size();
    if (m_lookingUp)
        return;
    m_lookingUp = true;
    const quint64 attempt = m_connectAttempt;
    const QString name = m_remoteHost;
    resolver().lookUp(host->lookupName, this, [this, attempt, name](const HostAddresses &found) {
        if (attempt != m_connectAttempt)
            return; // closed meanwhile: the datagrams went with it
        m_lookingUp = false;
        if (found.addresses.isEmpty()) {
            dropUnresolvedDatagrams();
            Q_EMIT Error(ErrorNumber::HostNotFound, found.failure.isEmpty() ? QStringLiteral("Host not found")
                                                                           : found.failure);
            return;
        }
        flushUnresolvedDatagrams(name, found.addresses);
    });
}

void SocketControl::sendDatagramTo(const QByteArray &data, const QHostAddress &address)
{
    queue(data, posix::socketAddress(address, static_cast<quint16>(m_remotePort), posix::familyOf(m_fd)));
}

void SocketControl::dropUnresolvedDatagrams()
{
    for (const QByteArray &data : std::exchange(m_unresolved, {}))
        m_unsent -= data.size();
}

void SocketControl::flushUnresolvedDatagrams(const QString &name, const QList<QHostAddress> &found)
{
    if (m_fd < 0 || m_state != StateOpen) {
        dropUnresolvedDatagrams();
        return;
    }
    // An IPv4 socket (a host without IPv6) takes the name's IPv4 address or nothing.
    QHostAddress address;
    if (posix::familyOf(m_fd) == AF_INET) {
        for (const QHostAddress &candidate : found) {
            if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
                address = candidate;
                break;
            }
        }
    } else {
        address = datagramAddress(found);
    }
    if (address.isNull()) {
        dropUnresolvedDatagrams();
        const RuntimeError error = posix::errorFor(EAFNOSUPPORT);
        Q_EMIT Error(error.number, error.description);
        return;
    }
    m_resolvedHost = name;
    m_resolvedAddress = address;
    const QList<QByteArray> datagrams = m_unresolved;
    dropUnresolvedDatagrams(); // queued again below, each in its turn
    for (const QByteArray &data : datagrams)
        skipOnError([&] { sendDatagramTo(data, address); });
}

bool SocketControl::hasDataWaiting() const
{
    return m_protocol == ProtocolUdp ? !m_datagrams.isEmpty() : m_readEnd > m_readStart;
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
        Datagram datagram = m_datagrams.dequeue();
        data = std::move(datagram.data);
        m_peerAddress = datagram.sender;
        m_peerPort = datagram.port;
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
    if (m_readStart == 0 && taken == waiting && taken >= ReadChunkSize / 8) {
        // An eighth full or more: the buffer itself is handed over rather than copied. Its spare
        // room goes with it for as long as the reader holds it, which is not long: the lists
        // copy what they keep, and an output stream counts the whole room against its bound.
        data = std::exchange(m_streamBuffer, QByteArray());
        data.truncate(taken);
        keepForReuse(data);
    } else {
        data = QByteArray(m_streamBuffer.constData() + m_readStart, taken);
    }
    m_readStart += taken;
    if (m_readStart == m_readEnd) {
        // Copied out (a short read): the buffer goes back to the spares rather than to the
        // allocator, so the next read of this socket or another does not fault in new pages.
        if (!m_streamBuffer.isNull())
            keepForReuse(std::exchange(m_streamBuffer, QByteArray()));
        m_readStart = m_readEnd = 0;
    }
    // Reading resumes once everything was taken (after the peer's close there is nothing more).
    if (m_readStart == m_readEnd && m_state == StateConnected && m_readNotifier
        && !m_readNotifier->isEnabled())
        m_readNotifier->setEnabled(true);
}

} // namespace rill
