#include "datagramsocket.h"

#include "hostresolver.h"
#include "receivebuffers.h"
#include "remotehost.h"
#include "streamlistener.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace rill {
namespace {

const QString Source = QStringLiteral("Winsock");

// Datagrams from this size on are copied into an array of their own rather than handed out as
// a slice: a copy costs little beside their size, and a reader that keeps one keeps only it.
constexpr qsizetype OwnArrayFrom = 16 * 1024;

// What the datagram sockets of this thread read into: one buffer of ReceiveBatch slots serves
// them all while their readers let go of what they were handed.
ReceiveBuffers &receiveBuffers()
{
    thread_local ReceiveBuffers buffers(qsizetype(DatagramSocket::ReceiveBatch) * DatagramSocket::MaxDatagramSize);
    return buffers;
}

// The bytes [offset, offset + length) of buffer as an array that shares buffer's memory (the
// buffer lives as long as any slice of it does).
QByteArray sliceOf(QByteArray &buffer, qsizetype offset, qsizetype length)
{
    QByteArray::DataPointer shared = buffer.data_ptr(); // a copy: one more holder
    shared.ptr += offset;
    shared.size = length;
    return QByteArray(std::move(shared));
}

// Where datagrams to a name go: its first IPv4 address, else its first; an IPv4 socket takes the
// name's IPv4 address or nothing. (A datagram gets no answer that would tell a dead address from
// a live one, so the name's IPv4 address, where it has one, is taken as it always was.)
QHostAddress datagramAddress(const QList<QHostAddress> &found, bool ipv4Only)
{
    for (const QHostAddress &candidate : found) {
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol)
            return candidate;
    }
    return found.isEmpty() || ipv4Only ? QHostAddress() : found.first();
}

bool refusalFromNetwork(int error)
{
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN;
}

} // namespace

DatagramSocket::DatagramSocket(SocketEvents &events, quint16 port, int receiveBuffer, qint64 queueLimit,
                               SendBudget *budget)
    : m_events(events), m_queue(queueLimit, budget)
{
    const int fd = posix::openSocket(AF_UNSPEC, SOCK_DGRAM);
    posix::setReceiveBuffer(fd, receiveBuffer);
    posix::enablePacketInfo(fd);
    posix::enableErrorQueue(fd);
    try {
        // No address reuse: datagram sockets leave nothing behind to wait out, and with reuse
        // two programs could share the port without either hearing that it is in use.
        posix::bindLocal(fd, port, false);
    } catch (const RuntimeError &) {
        posix::closeDescriptor(fd);
        throw;
    }
    m_fd = fd;
    m_family = posix::familyOf(fd);
    m_port = posix::localPort(fd);
    m_watch.start(fd, this, EPOLLIN);
}

DatagramSocket::~DatagramSocket()
{
    release(false);
}

void DatagramSocket::release(bool)
{
    m_lookup.reset(); // an answer still on its way goes nowhere
    dropUnresolved();
    m_queue.clear();
    m_watch.stop();
    m_toldAtPassEnd = false;
    if (m_fd >= 0)
        closeSocketDescriptor(std::exchange(m_fd, -1));
}

int DatagramSocket::receiveBufferSize() const
{
    return m_fd >= 0 ? posix::receiveBuffer(m_fd) : 0;
}

void DatagramSocket::setReceiveBuffer(int bytes)
{
    if (m_fd >= 0)
        posix::setReceiveBuffer(m_fd, bytes);
}

qint64 DatagramSocket::kernelDrops() const
{
    if (m_fd < 0)
        return 0;
    return posix::droppedDatagrams(m_fd);
}

void DatagramSocket::updateInterest()
{
    if (m_fd < 0)
        return;
    const bool room = m_waiting.size() - m_next < MaxDatagramsPerPass;
    const bool toWrite = !m_queue.isEmpty() || (m_writtenAtOnce > 0 && !m_toldAtPassEnd);
    m_watch.setEvents((room ? EPOLLIN : 0u) | (toWrite ? EPOLLOUT : 0u));
}

void DatagramSocket::ready(quint32 events)
{
    const int fd = m_fd;
    if (events == 0)
        m_toldAtPassEnd = false; // this is that call
    if (m_writtenAtOnce > 0) {
        // What went at once is told before anything this pass reads (a refusal of it, an answer).
        const qint64 written = std::exchange(m_writtenAtOnce, 0);
        updateInterest();
        if (!m_events.sent(written, m_queue.unsent()) || m_fd != fd)
            return;
    }
    if (events & EPOLLERR) {
        if (!readErrors() || m_fd != fd)
            return;
    }
    if ((events & EPOLLOUT) && (!m_queue.isEmpty() || m_writtenAtOnce > 0)) {
        if (!writeQueued() || m_fd != fd)
            return;
    }
    if (events & EPOLLIN)
        readDatagrams();
}

// Reads the errors the network reported for datagrams sent; returns whether the socket may go on.
bool DatagramSocket::readErrors()
{
    qint64 count = 0;
    int error = 0;
    QHostAddress to;
    quint16 port = 0;
    int last = 0;
    QHostAddress lastTo;
    quint16 lastPort = 0;
    while (m_fd >= 0 && posix::readErrorQueue(m_fd, &error, &to, &port)) {
        if (error == 0)
            continue;
        ++count;
        last = error;
        lastTo = to;
        lastPort = port;
    }
    if (count == 0)
        return true;
    RuntimeError words = posix::errorFor(last);
    if (!lastTo.isNull())
        words.description += QStringLiteral(": ") + lastTo.toString() + QStringLiteral(" port ")
                             + QString::number(lastPort);
    return m_events.datagramsRefused(count, words);
}

void DatagramSocket::readDatagrams()
{
    const int fd = m_fd;
    // Every pass reads up to a bounded number; datagrams not yet taken count against the bound,
    // so nothing piles up here.
    if (m_next == m_waiting.size()) {
        m_waiting.clear(); // keeps its room
        m_next = 0;
    }
    int budget = MaxDatagramsPerPass - int(m_waiting.size() - m_next);
    union Control {
        cmsghdr header;
        char space[posix::ReceiveControlSpace];
    };
    mmsghdr messages[ReceiveBatch];
    iovec pieces[ReceiveBatch];
    sockaddr_storage senders[ReceiveBatch];
    Control controls[ReceiveBatch];
    while (budget > 0) {
        // A buffer that no one holds a slice of, shared with the thread's other sockets: it is
        // read into and sliced before any handler runs (one may read another socket).
        QByteArray &buffer = receiveBuffers().freeBuffer();
        const int batch = qMin(budget, ReceiveBatch);
        for (int i = 0; i < batch; ++i) {
            pieces[i] = {buffer.data() + qsizetype(i) * MaxDatagramSize, size_t(MaxDatagramSize)};
            msghdr &header = messages[i].msg_hdr;
            header = {};
            header.msg_name = &senders[i];
            header.msg_namelen = sizeof senders[i];
            header.msg_iov = &pieces[i];
            header.msg_iovlen = 1;
            header.msg_control = controls[i].space;
            header.msg_controllen = sizeof controls[i].space;
        }
        const int got = ::recvmmsg(fd, messages, unsigned(batch), MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (refusalFromNetwork(errno)) {
                // An error reported for a datagram sent: it waits in the error queue.
                if (!readErrors() || m_fd != fd)
                    return;
                continue;
            }
            break; // nothing more waits
        }
        if (got == 0)
            break;
        budget -= got;
        qint64 sizes[ReceiveBatch];
        for (int i = 0; i < got; ++i) {
            const msghdr &header = messages[i].msg_hdr;
            const qsizetype length = qsizetype(messages[i].msg_len);
            sizes[i] = length;
            QByteArray data = length >= OwnArrayFrom
                    ? QByteArray(static_cast<const char *>(pieces[i].iov_base), length)
                    : sliceOf(buffer, qsizetype(i) * MaxDatagramSize, length);
            const posix::PacketSource destination = posix::packetSource(header);
            // A flood comes from one sender or a few: its address is made once, not per datagram.
            const socklen_t fromLength = header.msg_namelen;
            const bool newSender = fromLength != m_lastFromLength
                                   || std::memcmp(&senders[i], &m_lastFrom, fromLength) != 0;
            if (newSender) {
                m_lastFromLength = fromLength;
                std::memcpy(&m_lastFrom, &senders[i], fromLength);
                m_lastReadSender = posix::hostAddress(senders[i], &m_lastReadPort);
            }
            // What waits ends with the last sender's datagrams, if anything waits; a run is one
            // sender's datagrams to one local address.
            if (newSender || destination != m_lastReadDestination || m_waiting.isEmpty()) {
                m_lastReadDestination = destination;
                m_waiting.append(std::move(data), m_lastReadSender, m_lastReadPort, destination);
            } else {
                m_waiting.append(std::move(data));
            }
        }
        if (m_batchReading) {
            if (!m_events.datagramsArrived(got) || m_fd != fd)
                return; // a handler closed the socket
        } else {
            // One event per datagram, as each one is an arrival of its own. Sizes are told from
            // what was read: a handler may take more than its own datagram, or all that waits.
            for (int i = 0; i < got; ++i) {
                if (!m_events.arrived(sizes[i]) || m_fd != fd)
                    return;
            }
        }
        if (got < batch)
            break; // the system holds nothing more for now
    }
    updateInterest();
}

void DatagramSocket::take(QByteArray &data, qint64 maxLength)
{
    data.clear();
    if (m_next == m_waiting.size())
        return;
    const qsizetype index = m_next++;
    data = m_waiting.take(index);
    // An answer made now goes to this datagram's sender, from where it came to.
    m_lastSender = m_waiting.sender(index);
    m_lastSenderPort = m_waiting.senderPort(index);
    m_lastDestination = m_waiting.destination(index);
    m_events.setPeer(m_lastSender, m_lastSenderPort);
    if (maxLength >= 0 && data.size() > maxLength)
        data.truncate(maxLength);
    if (m_next == m_waiting.size()) {
        m_waiting.clear();
        m_next = 0;
    }
    if (!(m_watch.events() & EPOLLIN))
        updateInterest(); // there is room to read again
}

void DatagramSocket::takeAll(DatagramBatch &into)
{
    if (m_next == 0) {
        into.clear();
        into.swap(m_waiting); // the reader's room is this socket's for the next ones
    } else {
        m_waiting.moveTail(m_next, into);
    }
    m_next = 0;
    if (!into.isEmpty()) {
        // An answer made now goes to the last one's sender, from where it came to.
        const qsizetype last = into.size() - 1;
        m_lastSender = into.sender(last);
        m_lastSenderPort = into.senderPort(last);
        m_lastDestination = into.destination(last);
        m_events.setPeer(m_lastSender, m_lastSenderPort);
    }
    if (!(m_watch.events() & EPOLLIN))
        updateInterest(); // there is room to read again
}

void DatagramSocket::send(const QByteArray &data)
{
    sendDatagram(data, QString(), 0, HostResolver::system());
}

void DatagramSocket::sendDatagram(const QByteArray &data, const QString &remoteHost, int remotePort,
                                  HostResolver &resolver)
{
    if (remoteHost.isEmpty() || remotePort == 0) {
        if (m_lastSender.isNull())
            throw RuntimeError{ErrorNumber::NoRemoteEnd,
                               QStringLiteral("No remote end: no host is set for this socket and no "
                                              "datagram has been received on it yet"),
                               Source};
        // The answer goes out from where the last datagram came to.
        queueTo(data, m_lastSender, m_lastSenderPort, m_lastDestination);
        return;
    }
    const quint16 port = quint16(remotePort);
    // A sender sends to the same host text datagram after datagram: it is read once.
    if (remoteHost != m_readHostText || !m_readHost) {
        QString why;
        std::optional<RemoteHost> read = readRemoteHost(remoteHost, PortWithHost::Refused, &why);
        if (!read)
            throw RuntimeError{ErrorNumber::InvalidArgument, invalidHostText(remoteHost, why), Source};
        m_readHost = std::move(read);
        m_readHostText = remoteHost;
    }
    const std::optional<RemoteHost> &host = m_readHost;
    if (host->isAddress()) {
        queueTo(data, host->address, port);
        return;
    }
    if (m_resolvedHost == remoteHost && !m_resolvedAddress.isNull()) {
        queueTo(data, m_resolvedAddress, port);
        return;
    }
    // A host name: the datagrams wait until its address is known. They count as unsent, so a
    // sender that asks for room (hasRoomFor) waits for a slow lookup.
    if (!m_queue.hasRoomFor(data.size()))
        throw RuntimeError{ErrorNumber::NoBufferSpace, QStringLiteral("No buffer space available"), Source};
    m_unresolved.append(data);
    m_queue.hold(data.size());
    if (m_lookup)
        return;
    m_lookup = std::make_unique<QObject>();
    resolver.lookUp(host->lookupName, m_lookup.get(), [this, name = remoteHost, port](const HostAddresses &found) {
        QObject *answered = m_lookup.release(); // this is its answer: it goes once it is over
        answered->setParent(QCoreApplication::instance());
        answered->deleteLater();
        if (found.addresses.isEmpty()) {
            dropUnresolved();
            m_events.errorRaised({ErrorNumber::HostNotFound,
                                  found.failure.isEmpty() ? QStringLiteral("Host not found") : found.failure,
                                  Source});
            return;
        }
        flushUnresolved(name, found.addresses, port);
    });
}

void DatagramSocket::dropUnresolved()
{
    for (const QByteArray &data : std::exchange(m_unresolved, {}))
        m_queue.unhold(data.size());
}

void DatagramSocket::flushUnresolved(const QString &name, const QList<QHostAddress> &found, quint16 port)
{
    const QHostAddress address = datagramAddress(found, m_family == AF_INET);
    if (address.isNull()) {
        dropUnresolved();
        m_events.errorRaised(posix::errorFor(EAFNOSUPPORT));
        return;
    }
    m_resolvedHost = name;
    m_resolvedAddress = address;
    const QList<QByteArray> datagrams = m_unresolved;
    dropUnresolved(); // queued again below, each in its turn
    for (const QByteArray &data : datagrams)
        skipOnError([&] { queueTo(data, address, port); });
}

void DatagramSocket::queueTo(const QByteArray &data, const QHostAddress &address, quint16 port,
                             const posix::PacketSource &from)
{
    if (!m_queue.hasRoomFor(data.size()))
        throw RuntimeError{ErrorNumber::NoBufferSpace, QStringLiteral("No buffer space available"), Source};
    const bool first = m_queue.isEmpty();
    m_queue.pushDatagram(data, posix::socketAddress(address, port, m_family), from);
    if (first && m_writtenAtOnce == 0 && m_fd >= 0)
        writeThrough();
    updateInterest(); // the engine writes out the rest, and tells what went
}

// Hands the datagram just queued, with nothing ahead of it, to the system at once: a round trip
// waits for no pass of the engine. Once per pass: the datagrams after it, until what went is
// told, are queued and go together (a burst costs one call to the system, as before). Nothing
// is told from here (a handler may be running SendData): inside a pass, what went is told at its
// end, with no interest change; outside one, on the next pass (asking for writability). A
// datagram that the system refuses stays first in the queue, and the next pass sends it again
// or drops it and tells why (an error the network reported for an earlier datagram, taken by
// this send, waits in the error queue and is read there).
void DatagramSocket::writeThrough()
{
    int failure = 0;
    m_writtenAtOnce += m_queue.writeDatagrams(m_fd, failure);
    if (m_writtenAtOnce > 0 && !m_toldAtPassEnd)
        m_toldAtPassEnd = m_watch.tellAtPassEnd();
}

bool DatagramSocket::writeQueued()
{
    const int fd = m_fd;
    int failure = 0;
    qint64 written = std::exchange(m_writtenAtOnce, 0) + m_queue.writeDatagrams(fd, failure);
    if (failure != 0 && refusalFromNetwork(failure)) {
        // The error may be the network's report on an earlier datagram, taken by this send: then
        // it waits in the error queue, and this datagram goes again.
        if (!readErrors())
            return false;
        if (m_fd != fd)
            return true;
        int again = 0;
        written += m_queue.writeDatagrams(fd, again);
        failure = again;
    }
    if (failure == EINVAL && m_queue.forgetSourceOfFirst()) {
        // The address it came to cannot be sent from (a subnet's broadcast address): the answer
        // goes out from the one the routes choose.
        int again = 0;
        written += m_queue.writeDatagrams(fd, again);
        failure = again;
    }
    RuntimeError refused;
    if (failure != 0) {
        // A datagram that the system refuses (no route, too large) is dropped and reported.
        m_queue.dropFirst();
        refused = posix::errorFor(failure);
    }
    updateInterest();
    if (written > 0) {
        if (!m_events.sent(written, m_queue.unsent()))
            return false;
        if (m_fd != fd)
            return true;
    }
    return failure == 0 || m_events.errorRaised(refused);
}

} // namespace rill
