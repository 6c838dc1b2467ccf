#include "icmpechosocket.h"

#include "posixsocket.h"

#include <QRandomGenerator>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rill {
namespace {

quint16 checksum(const char *data, qsizetype size)
{
    quint32 sum = 0;
    for (qsizetype i = 0; i + 1 < size; i += 2)
        sum += quint16(uchar(data[i]) << 8 | uchar(data[i + 1]));
    if (size % 2)
        sum += quint16(uchar(data[size - 1]) << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

// The echo header of a request, followed by the payload. ICMPv6 checksums cover the addresses
// too; the kernel fills them in.
QByteArray echoRequest(bool ipv6, quint16 identifier, quint16 sequence, const QByteArray &payload)
{
    QByteArray packet(int(sizeof(icmphdr)), '\0');
    auto *header = reinterpret_cast<icmphdr *>(packet.data());
    header->type = ipv6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    header->un.echo.id = htons(identifier);
    header->un.echo.sequence = htons(sequence);
    packet += payload;
    if (!ipv6) {
        const quint16 sum = checksum(packet.constData(), packet.size());
        packet[2] = char(sum >> 8);
        packet[3] = char(sum & 0xff);
    }
    return packet;
}

// The echo header that an ICMP message (at offset in data) carries or quotes.
bool echoHeaderAt(const char *data, qsizetype size, qsizetype offset, quint16 &id, quint16 &seq)
{
    if (offset < 0 || size - offset < qsizetype(sizeof(icmphdr)))
        return false;
    icmphdr header;
    std::memcpy(&header, data + offset, sizeof header);
    id = ntohs(header.un.echo.id);
    seq = ntohs(header.un.echo.sequence);
    return true;
}

qint64 nanosecondsOf(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

qint64 realtimeNs()
{
    return nanosecondsOf(CLOCK_REALTIME);
}

qint64 monotonicNs()
{
    return nanosecondsOf(CLOCK_MONOTONIC);
}

QString systemWords(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

bool permissionError(int error)
{
    return error == EPERM || error == EACCES;
}

// The error a datagram socket's error queue gives for an ICMP error message, as the kernel
// converts it; for the raw socket, which reads the messages themselves.
int errorOfIcmp(uchar type, uchar code)
{
    if (type != ICMP_DEST_UNREACH)
        return EHOSTUNREACH; // Time Exceeded
    switch (code) {
    case ICMP_NET_UNREACH:
    case ICMP_NET_UNKNOWN:
    case ICMP_NET_ANO:
    case ICMP_NET_UNR_TOS:
        return ENETUNREACH;
    case ICMP_PROT_UNREACH:
        return ENOPROTOOPT;
    case ICMP_PORT_UNREACH:
        return ECONNREFUSED;
    case ICMP_FRAG_NEEDED:
        return EMSGSIZE;
    case ICMP_SR_FAILED:
        return EOPNOTSUPP;
    case ICMP_HOST_UNKNOWN:
        return EHOSTDOWN;
    case ICMP_HOST_ISOLATED:
        return ENONET;
    default:
        return EHOSTUNREACH;
    }
}

// The same for ICMPv6.
int errorOfIcmp6(uchar type, uchar code)
{
    if (type != ICMP6_DST_UNREACH)
        return EHOSTUNREACH; // Time Exceeded
    switch (code) {
    case ICMP6_DST_UNREACH_NOROUTE:
        return ENETUNREACH;
    case ICMP6_DST_UNREACH_ADMIN:
    case 5: // source address failed ingress/egress policy
    case 6: // reject route to destination
        return EACCES;
    case ICMP6_DST_UNREACH_NOPORT:
        return ECONNREFUSED;
    default:
        return EHOSTUNREACH;
    }
}

QHostAddress withoutScope(QHostAddress address)
{
    address.setScopeId(QString());
    return address;
}

QSet<QHostAddress> localAddresses()
{
    QSet<QHostAddress> addresses;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_addr && (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6))
            addresses.insert(withoutScope(posix::hostAddress(entry->ifa_addr)));
    }
    freeifaddrs(list);
    return addresses;
}

int openDatagramSocket(int family)
{
    return socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  family == AF_INET6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
}

} // namespace

IcmpEchoSocket::IcmpEchoSocket(RawIcmpSockets reserved, QObject *parent)
    : EchoService(parent), m_reserved(reserved)
{
}

IcmpEchoSocket::~IcmpEchoSocket()
{
    close();
}

qint64 IcmpEchoSocket::roundTripNs(qint64 sentWallNs, qint64 arrivedWallNs,
                                   qint64 sentMonotonicNs, qint64 nowMonotonicNs)
{
    const qint64 elapsed = qMax<qint64>(0, nowMonotonicNs - sentMonotonicNs);
    const qint64 stamped = arrivedWallNs - sentWallNs;
    return stamped < 0 || stamped > elapsed ? elapsed : stamped;
}

bool IcmpEchoSocket::checksumIsRight(const char *message, qsizetype size)
{
    return size >= 4 && checksum(message, size) == 0;
}

bool IcmpEchoSocket::datagramSocketAllowed(int family)
{
    const int fd = openDatagramSocket(family);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool IcmpEchoSocket::open(QAbstractSocket::NetworkLayerProtocol family)
{
    close();
    m_openFailure = OpenFailure::Failed;
    m_openError.clear();
    m_ipv6 = family == QAbstractSocket::IPv6Protocol;
    const int domain = m_ipv6 ? AF_INET6 : AF_INET;
    const int reservedRaw = m_ipv6 ? m_reserved.ipv6 : m_reserved.ipv4;
    m_fd = openDatagramSocket(domain);
    const int datagramError = m_fd < 0 ? errno : 0;
    m_raw = m_fd < 0;
    if (m_raw && reservedRaw >= 0) {
        m_fd = fcntl(reservedRaw, F_DUPFD_CLOEXEC, 0);
        if (m_fd < 0)
            return fail("fcntl(F_DUPFD_CLOEXEC)", errno);
    } else if (m_raw) {
        m_fd = socket(domain, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      m_ipv6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
        if (m_fd < 0) {
            const int rawError = errno;
            // Neither kind is allowed: the usual case, for which the user is told what to do.
            // Any other reason is the datagram socket's own.
            const bool refused = permissionError(datagramError) && permissionError(rawError);
            fail("socket", refused ? rawError : datagramError);
            m_openFailure = refused ? OpenFailure::NotPermitted : OpenFailure::Failed;
            return false;
        }
    }
    const int on = 1;
    if (m_raw) {
        m_identifier = quint16(QRandomGenerator::global()->generate());
        if (m_ipv6) {
            // Only the messages that answer a probe: no neighbour or router discovery.
            icmp6_filter filter;
            ICMP6_FILTER_SETBLOCKALL(&filter);
            ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
            ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
            if (setsockopt(m_fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0)
                return fail("setsockopt(ICMP6_FILTER)", errno);
        }
        char stale[2048]; // what a reserved socket took in between traces
        while (recv(m_fd, stale, sizeof stale, MSG_DONTWAIT) >= 0) {
        }
    } else {
        // The kernel gives a datagram socket an identifier of its own and keeps other sockets'
        // answers away from it; read it back to match the quoted headers.
        sockaddr_storage local{};
        local.ss_family = sa_family_t(domain);
        socklen_t length = m_ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&local), length) != 0)
            return fail("bind", errno);
        if (getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
            return fail("getsockname", errno);
        m_identifier = m_ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port);
        // Without it the routers' answers never reach this socket: every hop would be silent.
        if (m_ipv6 ? setsockopt(m_fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) != 0
                   : setsockopt(m_fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0)
            return fail(m_ipv6 ? "setsockopt(IPV6_RECVERR)" : "setsockopt(IP_RECVERR)", errno);
    }
    // The kernel stamps each arrival, so a round trip does not include the time this program
    // took to get to the message. Where it cannot, the time of reading stands in.
    setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    m_sequence = 0;
    m_ttl = -1;
    m_sentAt.clear();
    m_localAddresses = localAddresses();
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &IcmpEchoSocket::readAnswers);
    return true;
}

// Ends an open() that cannot go on: the socket is closed and the call named.
bool IcmpEchoSocket::fail(const char *call, int error)
{
    m_openError = QStringLiteral("%1: %2").arg(QLatin1String(call), systemWords(error));
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    return false;
}

void IcmpEchoSocket::close()
{
    if (m_notifier) {
        // The service may be closed from a handler of its own answered signal.
        m_notifier->setEnabled(false);
        m_notifier.release()->deleteLater();
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_sentAt.clear();
}

int IcmpEchoSocket::send(const QHostAddress &target, const QByteArray &payload, int ttl)
{
    if (m_fd < 0) {
        m_sendError = systemWords(EBADF);
        return -1;
    }
    if (target.protocol() != (m_ipv6 ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol)) {
        m_sendError = systemWords(EAFNOSUPPORT);
        return -1;
    }
    if (target == QHostAddress(QHostAddress::AnyIPv4) || target == QHostAddress(QHostAddress::AnyIPv6)) {
        // Linux would send to the unspecified address as to this host; it names no destination.
        m_sendError = systemWords(EDESTADDRREQ);
        return -1;
    }
    if (ttl != m_ttl) {
        const int set = m_ipv6 ? setsockopt(m_fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl)
                               : setsockopt(m_fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
        if (set != 0) {
            m_ttl = -1;
            m_sendError = QLatin1String(m_ipv6 ? "setsockopt(IPV6_UNICAST_HOPS): " : "setsockopt(IP_TTL): ")
                    + systemWords(errno);
            return -1;
        }
        m_ttl = ttl;
    }
    const quint16 sequence = ++m_sequence;
    const QByteArray packet = echoRequest(m_ipv6, m_identifier, sequence, payload);
    posix::SocketAddress destination;
    try {
        destination = posix::socketAddress(target, 0, m_ipv6 ? AF_INET6 : AF_INET);
    } catch (const RuntimeError &error) { // the zone's interface is gone
        m_sendError = error.description;
        return -1;
    }
    m_sentAt.insert(sequence, {realtimeNs(), monotonicNs()});
    for (int attempt = 1;; ++attempt) {
        // An ICMP error answering an earlier request (a router's Time Exceeded) is also noted on
        // a datagram socket as a pending error, which would fail the next send. It is cleared
        // first; one that comes in between fails this send once, clearing itself, so a failed
        // send is made again. A refusal of the system's fails every time.
        if (!m_raw)
            clearPendingError();
        if (sendto(m_fd, packet.constData(), size_t(packet.size()), 0,
                   destination.get(), destination.length) >= 0)
            break;
        const int error = errno;
        if (!m_raw && attempt < 3)
            continue;
        m_sendError = systemWords(error);
        m_sentAt.remove(sequence);
        return -1;
    }
    return sequence;
}

void IcmpEchoSocket::clearPendingError()
{
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
}

bool IcmpEchoSocket::isLocalAddress(const QHostAddress &address) const
{
    return address.isLoopback() || m_localAddresses.contains(withoutScope(address));
}

void IcmpEchoSocket::take(const Received &message, quint16 identifier, quint16 sequence)
{
    if (identifier != m_identifier)
        return; // another program's
    const auto sent = m_sentAt.constFind(sequence);
    if (sent == m_sentAt.cend())
        return; // not ours, or answered already
    if (message.localError != 0) {
        m_sentAt.erase(sent);
        Q_EMIT refused(sequence, systemWords(message.localError));
        return;
    }
    EchoReply reply;
    reply.address = message.from;
    reply.roundTripUs = quint32(roundTripNs(sent->wallNs, message.arrivedAtNs, sent->monotonicNs,
                                            message.readAtMonotonicNs)
                                / 1000);
    reply.bytes = qint32(message.size);
    reply.unreachable = message.unreachable;
    reply.unreachableCode = message.icmpCode;
    m_sentAt.erase(sent);
    Q_EMIT answered(sequence, reply);
}

IcmpEchoSocket::Received IcmpEchoSocket::receive(char *data, qsizetype capacity, int flags)
{
    Received message;
    for (int attempt = 0; attempt < 2; ++attempt) {
        sockaddr_storage sender{};
        char control[512];
        iovec part{data, size_t(capacity)};
        msghdr header{};
        header.msg_name = &sender;
        header.msg_namelen = sizeof sender;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        message.size = recvmsg(m_fd, &header, flags | MSG_DONTWAIT);
        if (message.size < 0) {
            // A pending socket error (an ICMP error reported on the socket) fails one read,
            // which clears it, and leaves the queued messages behind it: read once more.
            if (errno == EAGAIN || errno == EWOULDBLOCK || (flags & MSG_ERRQUEUE))
                return message;
            continue;
        }
        message.from = posix::hostAddress(sender);
        message.readAtMonotonicNs = monotonicNs();
        message.arrivedAtNs = realtimeNs(); // unless the kernel stamped it
        for (cmsghdr *entry = CMSG_FIRSTHDR(&header); entry; entry = CMSG_NXTHDR(&header, entry)) {
            if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp;
                std::memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
                message.arrivedAtNs = qint64(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
            } else if ((entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_RECVERR)
                       || (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_RECVERR)) {
                sock_extended_err error;
                std::memcpy(&error, CMSG_DATA(entry), sizeof error);
                const auto *offender = SO_EE_OFFENDER(reinterpret_cast<const sock_extended_err *>(CMSG_DATA(entry)));
                if (error.ee_origin == SO_EE_ORIGIN_ICMP || error.ee_origin == SO_EE_ORIGIN_ICMP6) {
                    message.icmpError = true;
                    message.icmpType = error.ee_type;
                    message.icmpCode = error.ee_code;
                    message.from = posix::hostAddress(offender);
                    if (isLocalAddress(message.from))
                        message.localError = int(error.ee_errno);
                } else if (error.ee_origin == SO_EE_ORIGIN_LOCAL) {
                    message.localError = int(error.ee_errno);
                } else {
                    message.size = 0; // no answer of a node
                }
            }
        }
        return message;
    }
    return message;
}

void IcmpEchoSocket::readAnswers()
{
    if (m_fd < 0)
        return;
    if (m_raw && m_ipv6) {
        readRawIpv6Socket();
    } else if (m_raw) {
        readRawSocket();
    } else {
        readErrorQueue();
        readDatagramSocket();
    }
}

// Time Exceeded and Unreachable answers to a datagram socket's request: the error queue holds
// the router's address (the offender), the message's type and code, and our request's echo
// header. Other ICMP errors (a Redirect, say) answer no hop: the router forwarded the request.
void IcmpEchoSocket::readErrorQueue()
{
    char data[512];
    Received message;
    while (m_fd >= 0 && (message = receive(data, sizeof data, MSG_ERRQUEUE)).size >= 0) {
        if (message.icmpError) {
            const int timeExceeded = m_ipv6 ? ICMP6_TIME_EXCEEDED : ICMP_TIME_EXCEEDED;
            const int unreachable = m_ipv6 ? ICMP6_DST_UNREACH : ICMP_DEST_UNREACH;
            if (message.icmpType != timeExceeded && message.icmpType != unreachable)
                continue;
            message.unreachable = message.icmpType == unreachable;
        }
        quint16 id = 0, seq = 0;
        if (message.size > 0 && echoHeaderAt(data, message.size, 0, id, seq))
            take(message, m_identifier, seq); // the request's own echo header
        else if (message.localError != 0) // a local error that quotes no request
            Q_EMIT refused(-1, systemWords(message.localError));
    }
}

void IcmpEchoSocket::readDatagramSocket()
{
    char data[2048];
    Received message;
    const uchar echoReply = m_ipv6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY;
    while (m_fd >= 0 && (message = receive(data, sizeof data)).size >= 0) {
        quint16 id = 0, seq = 0;
        if (message.size > 0 && uchar(data[0]) == echoReply && echoHeaderAt(data, message.size, 0, id, seq))
            take(message, m_identifier, seq); // the kernel matched the identifier
    }
}

// A raw socket sees every ICMP message to this host: echo replies, and Time Exceeded or
// Unreachable messages that quote the IP header and echo header of the request. Nothing has
// checked their checksums: a message whose checksum is wrong was damaged on the way, and counts
// for nothing.
void IcmpEchoSocket::readRawSocket()
{
    char data[2048];
    Received message;
    while (m_fd >= 0 && (message = receive(data, sizeof data)).size >= 0) {
        const qsizetype size = message.size;
        const qsizetype header = size > 0 ? (uchar(data[0]) & 0x0f) * 4 : 0;
        if (size < header + qsizetype(sizeof(icmphdr)) || !checksumIsRight(data + header, size - header))
            continue;
        const uchar type = uchar(data[header]);
        quint16 id = 0, seq = 0;
        if (type == ICMP_ECHOREPLY && echoHeaderAt(data, size, header, id, seq)) {
            take(message, id, seq);
        } else if (type == ICMP_TIME_EXCEEDED || type == ICMP_DEST_UNREACH) {
            const qsizetype quoted = header + qsizetype(sizeof(icmphdr));
            if (size > quoted) {
                const qsizetype inner = quoted + (uchar(data[quoted]) & 0x0f) * 4;
                const uchar code = uchar(data[header + 1]);
                if (isLocalAddress(message.from))
                    message.localError = errorOfIcmp(type, code);
                message.unreachable = type == ICMP_DEST_UNREACH;
                message.icmpCode = code;
                if (echoHeaderAt(data, size, inner, id, seq) && uchar(data[inner]) == ICMP_ECHO)
                    take(message, id, seq);
            }
        }
    }
}

// A raw ICMPv6 socket gets the messages without the IPv6 header, their checksums checked by the
// kernel; its filter lets only echo replies, Time Exceeded and Unreachable messages through.
// The errors quote the request's IPv6 header (40 bytes) and then its echo header.
void IcmpEchoSocket::readRawIpv6Socket()
{
    constexpr qsizetype QuotedHeader = sizeof(icmp6_hdr) + 40;
    char data[2048];
    Received message;
    while (m_fd >= 0 && (message = receive(data, sizeof data)).size >= 0) {
        const qsizetype size = message.size;
        if (size < qsizetype(sizeof(icmp6_hdr)))
            continue;
        const uchar type = uchar(data[0]);
        quint16 id = 0, seq = 0;
        if (type == ICMP6_ECHO_REPLY && echoHeaderAt(data, size, 0, id, seq)) {
            take(message, id, seq);
        } else if ((type == ICMP6_TIME_EXCEEDED || type == ICMP6_DST_UNREACH) && size > QuotedHeader
                   && (uchar(data[sizeof(icmp6_hdr)]) >> 4) == 6
                   && uchar(data[sizeof(icmp6_hdr) + 6]) == IPPROTO_ICMPV6
                   && uchar(data[QuotedHeader]) == ICMP6_ECHO_REQUEST) {
            const uchar code = uchar(data[1]);
            if (isLocalAddress(message.from))
                message.localError = errorOfIcmp6(type, code);
            message.unreachable = type == ICMP6_DST_UNREACH;
            message.icmpCode = code;
            if (echoHeaderAt(data, size, QuotedHeader, id, seq))
                take(message, id, seq);
        }
    }
}

} // namespace rill
