/*
 * Wraps the socket system calls and turns errno values into RuntimeError objects carrying
 * Winsock-style numbers. socketAddress and the hostAddress overloads convert between QHostAddress
 * and sockaddr storage: they map IPv4 into IPv6 for dual-stack sockets and back, and turn zones
 * into interface indexes and names. openSocket makes non-blocking sockets, preferring dual-stack
 * IPv6 unless the shared ipv6Allowed flag is off. familyOf lets the later calls choose each
 * family's options. The packet-info and error-queue helpers read and write the ancillary data of
 * datagram sockets.
 */
#include "posixsocket.h"

#include <QString>
#include <cerrno>
#include <cstring>
#include <linux/errqueue.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace rill::posix {
namespace {

const QString source = QStringLiteral("Winsock");
// Shared by every thread's sockets: openSocket reads it, and only setIpv6SocketsAllowed changes
// it.
bool ipv6Allowed = true;

// Winsock numbers that only the system's errors give.
constexpr int TooManyOpenFiles = 10024;
constexpr int NetworkUnreachable = 10051;

// The index of the interface that a zone names (by name or index); 0 for no zone. An interface
// this host does not have raises 10049.
quint32 interfaceIndex(const QString &zone)
{
    if (zone.isEmpty())
        return 0;
    bool numeric = false;
    const uint number = zone.toUInt(&numeric);
    char name[IF_NAMESIZE] = {};
    const QByteArray local = zone.toLocal8Bit();
    // A numeric zone counts only if some interface has that index, and a name must fit IF_NAMESIZE
    // with its terminating NUL. Either failure leaves 0, which as a scope id would mean no scope
    // at all, so it is raised instead.
    const quint32 index = numeric ? (::if_indextoname(number, name) ? number : 0)
                                  : (local.size() < IF_NAMESIZE ? ::if_nametoindex(local.constData()) : 0);
    if (index == 0)
        throw RuntimeError{ErrorNumber::AddressNotAvailable,
                           QStringLiteral("Address not available: this host has no interface '%1'").arg(zone),
                           source};
    return index;
}

RuntimeError raised(int number, const char *description)
{
    return {number, QString::fromLatin1(description), source};
}

} // namespace

RuntimeError errorFor(int errnoValue)
{
    // Several errno values share one number: ECONNRESET and EPIPE both read as a reset. Anything
    // unlisted keeps the system's own text but is numbered as an aborted connection.
    switch (errnoValue) {
    case ECONNRESET:
    case EPIPE:
        return raised(ErrorNumber::ConnectionReset, "Connection reset by peer");
    case ECONNREFUSED:
        return raised(ErrorNumber::ConnectionRefused, "Connection is refused");
    case ECONNABORTED:
        return raised(ErrorNumber::ConnectionAborted, "Connection is aborted");
    case ETIMEDOUT:
        return raised(ErrorNumber::TimedOut, "Connection timed out");
    case EADDRINUSE:
        return raised(ErrorNumber::AddressInUse, "Address in use");
    case EADDRNOTAVAIL:
        return raised(ErrorNumber::AddressNotAvailable, "Address not available");
    case EACCES:
    case EPERM:
        return raised(ErrorNumber::AccessDenied, "Permission denied");
    case ENETUNREACH:
        return raised(NetworkUnreachable, "Network is unreachable");
    case EHOSTUNREACH:
        return raised(ErrorNumber::HostUnreachable, "Host is unreachable");
    case EMFILE:
    case ENFILE:
        return raised(TooManyOpenFiles, "Too many open files");
    case ENOBUFS:
    case ENOMEM:
        return raised(ErrorNumber::NoBufferSpace, "No buffer space available");
    case EAFNOSUPPORT:
        return raised(ErrorNumber::AddressFamilyNotSupported, "Address family not supported");
    default:
        return {ErrorNumber::ConnectionAborted, QString::fromLocal8Bit(std::strerror(errnoValue)),
                source};
    }
}

SocketAddress socketAddress(const QHostAddress &address, quint16 port, int family)
{
    SocketAddress result;
    if (family == AF_INET6) {
        // result starts zeroed, so a null address leaves in6addr_any, the wildcard, with flow info
        // and scope 0.
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&result.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 v4 = htonl(address.toIPv4Address());
            in6->sin6_addr.s6_addr[10] = 0xff;
            in6->sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(&in6->sin6_addr.s6_addr[12], &v4, 4);
        } else if (!address.isNull()) {
            const Q_IPV6ADDR v6 = address.toIPv6Address();
            std::memcpy(in6->sin6_addr.s6_addr, v6.c, 16);
            in6->sin6_scope_id = interfaceIndex(address.scopeId());
        }
        result.length = sizeof(sockaddr_in6);
    } else {
        // A null address counts as IPv4 and becomes INADDR_ANY. For any other address,
        // toIPv4Address reports through isIpv4 whether it has an IPv4 form.
        bool isIpv4 = address.isNull();
        const quint32 v4 = isIpv4 ? INADDR_ANY : address.toIPv4Address(&isIpv4);
        if (!isIpv4)
            throw errorFor(EAFNOSUPPORT);
        auto *in = reinterpret_cast<sockaddr_in *>(&result.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(v4);
        result.length = sizeof(sockaddr_in);
    }
    return result;
}

QHostAddress hostAddress(const sockaddr_storage &address, quint16 *port)
{
    if (port) {
        *port = address.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
    }
    // An IPv4-mapped address is its IPv4 address ("::" is not one, though Qt reads it as 0.0.0.0),
    // made from its last four bytes: one address made for every client of a dual-stack listener.
    if (address.ss_family == AF_INET6
        && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_addr)) {
        quint32 v4;
        std::memcpy(&v4, reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_addr.s6_addr + 12, sizeof v4);
        return QHostAddress(ntohl(v4));
    }
    QHostAddress host(reinterpret_cast<const sockaddr *>(&address));
    if (address.ss_family == AF_INET6) {
        // The link of a link-local address, by the interface's name where it has one.
        const quint32 scope = reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_scope_id;
        char name[IF_NAMESIZE] = {};
        // Scope 0 means no link, so no zone is set. An index that no interface has now keeps its
        // number as text.
        if (scope != 0)
            host.setScopeId(::if_indextoname(scope, name) ? QString::fromLocal8Bit(name)
                                                          : QString::number(scope));
    }
    return host;
}

QHostAddress hostAddress(const sockaddr *address, quint16 *port)
{
    sockaddr_storage storage{};
    // Only the bytes of the family's own structure are copied. Any other family leaves the storage
    // zeroed, and its family 0 gives a null address.
    if (address->sa_family == AF_INET)
        std::memcpy(&storage, address, sizeof(sockaddr_in));
    else if (address->sa_family == AF_INET6)
        std::memcpy(&storage, address, sizeof(sockaddr_in6));
    return hostAddress(storage, port);
}

bool ipv6SocketsAllowed()
{
    return ipv6Allowed;
}

void setIpv6SocketsAllowed(bool allowed)
{
    ipv6Allowed = allowed;
}

int openSocket(int family, int type)
{
    const int flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
    // An explicit IPv6 request fails as on a host without IPv6, while AF_UNSPEC falls back to IPv4
    // quietly.
    if (family == AF_INET6 && !ipv6Allowed)
        throw errorFor(EAFNOSUPPORT);
    if (family == AF_UNSPEC && !ipv6Allowed)
        family = AF_INET;
    if (family == AF_UNSPEC) {
        const int fd = ::socket(AF_INET6, type | flags, 0);
        if (fd >= 0) {
            const int off = 0;
            // Clearing IPV6_V6ONLY lets the socket take IPv4 peers as mapped addresses. If the
            // socket or the option cannot be had, the descriptor is closed and an IPv4 socket is
            // made instead.
            if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0)
                return fd;
            ::close(fd);
        }
        family = AF_INET;
    }
    const int fd = ::socket(family, type | flags, 0);
    if (fd < 0)
        throw errorFor(errno);
    return fd;
}

int familyOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0
            ? address.ss_family
            : AF_INET;
}

void bindLocal(int fd, quint16 port, bool reuseAddress)
{
    if (reuseAddress) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    // A null address becomes the wildcard of the socket's own family, "::" for a dual-stack
    // socket.
    const SocketAddress address = socketAddress(QHostAddress(), port, familyOf(fd));
    if (::bind(fd, address.get(), address.length) != 0)
        throw errorFor(errno);
}

quint16 localPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    quint16 port = 0;
    hostAddress(address, &port);
    return port;
}

int setReceiveBuffer(int fd, int bytes)
{
    // SO_RCVBUFFORCE passes net.core.rmem_max but needs CAP_NET_ADMIN; without it, SO_RCVBUF is
    // tried and the system caps it. Reading the size back gives what was granted, which Linux
    // reports doubled.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return receiveBuffer(fd);
}

int receiveBuffer(int fd)
{
    int size = 0;
    socklen_t length = sizeof size;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : 0;
}

qint64 droppedDatagrams(int fd)
{
    quint32 info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    // The system may fill fewer counters than the array holds, so the length check makes sure the
    // drops counter was among them.
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0
        || length < socklen_t((SK_MEMINFO_DROPS + 1) * sizeof(quint32)))
        return -1;
    return info[SK_MEMINFO_DROPS];
}

qint64 unacknowledgedBytes(int fd)
{
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? qint64(bytes) : -1;
}

QHostAddress peerAddress(int fd, quint16 *port)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Fails for a socket with no peer. The port is zeroed as well, so the caller never reads a
    // stale value.
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (port)
            *port = 0;
        return QHostAddress();
    }
    return hostAddress(address, port);
}

bool limitNotSent(int fd, int bytes)
{
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
}

bool enablePacketInfo(int fd)
{
    // A dual-stack socket tells IPv4 datagrams' addresses mapped into IPv6 as well (and sends
    // from such an address), so one kind of control message a datagram is enough.
    const int on = 1;
    if (familyOf(fd) == AF_INET6)
        return ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
    return ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

PacketSource packetSource(const msghdr &message)
{
    PacketSource source;
    // The CMSG macros take a non-const msghdr; here they only read it.
    auto &header = const_cast<msghdr &>(message);
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // The header's destination, unless it was a broadcast: then the address the system
            // would answer from.
            const quint32 to = ntohl(info.ipi_addr.s_addr);
            source.family = AF_INET;
            // For a multicast or broadcast destination, ipi_spec_dst is used: the local address
            // the system would answer from.
            source.v4 = IN_MULTICAST(to) || to == INADDR_BROADCAST ? info.ipi_spec_dst : info.ipi_addr;
            // If that is still multicast or the wildcard, it cannot be answered from and the
            // source stays unset. A later control message overwrites what an earlier one set.
            if (IN_MULTICAST(ntohl(source.v4.s_addr)) || source.v4.s_addr == INADDR_ANY)
                source.family = AF_UNSPEC;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // Multicast destinations are skipped, as are IPv4-mapped multicast or broadcast ones,
            // leaving whatever an earlier message set.
            if (IN6_IS_ADDR_MULTICAST(&info.ipi6_addr))
                continue;
            if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr)) {
                quint32 v4 = 0;
                std::memcpy(&v4, &info.ipi6_addr.s6_addr[12], 4);
                if (IN_MULTICAST(ntohl(v4)) || v4 == INADDR_BROADCAST)
                    continue;
            }
            source.family = AF_INET6;
            source.v6 = info.ipi6_addr;
            // Only a link-local address needs its interface to be sent from again; for any other,
            // 0 lets routing choose.
            source.interfaceIndex = IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) ? info.ipi6_ifindex : 0;
        }
    }
    return source;
}

size_t sourceControl(const PacketSource &source, char *space)
{
    // space must hold SourceControlSpace bytes aligned for cmsghdr. The returned size is what the
    // sender's msg_controllen takes.
    auto *c = reinterpret_cast<cmsghdr *>(space);
    if (source.family == AF_INET) {
        in_pktinfo info{};
        info.ipi_spec_dst = source.v4;
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        return CMSG_SPACE(sizeof info);
    }
    if (source.family == AF_INET6) {
        in6_pktinfo info{};
        info.ipi6_addr = source.v6;
        info.ipi6_ifindex = source.interfaceIndex;
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        return CMSG_SPACE(sizeof info);
    }
    // An unset source writes nothing, and the datagram goes out with no control data.
    return 0;
}

bool enableErrorQueue(int fd)
{
    const int on = 1;
    // The IPv4 option is set on either family, since a dual-stack socket carries IPv4 datagrams
    // too. On an IPv6 socket the result is true only when both options took.
    bool enabled = ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
    if (familyOf(fd) == AF_INET6)
        enabled = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0 && enabled;
    return enabled;
}

bool readErrorQueue(int fd, int *error, QHostAddress *to, quint16 *port)
{
    sockaddr_storage address{};
    // The queued datagram's payload is not wanted, so one byte of room is given and the rest is
    // truncated.
    char data[1];
    iovec piece{data, sizeof data};
    union {
        cmsghdr header;
        char space[512];
    } control;
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control.space;
    message.msg_controllen = sizeof control.space;
    // With MSG_DONTWAIT an empty queue fails at once with EAGAIN, reported as false like any other
    // failure.
    if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        return false;
    *error = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR)
            || (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
            // Takes the extended error's errno, e.g. ECONNREFUSED for an ICMP port unreachable.
            // With several such messages the last one wins, and *error stays 0 when there are
            // none.
            sock_extended_err extended{};
            std::memcpy(&extended, CMSG_DATA(c), sizeof extended);
            *error = int(extended.ee_errno);
        }
    }
    *to = message.msg_namelen > 0 ? hostAddress(address, port) : QHostAddress();
    return true;
}

int pendingError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears the pending error, so each error is reported once. If the query
    // itself fails, its errno is returned instead.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

void closeDescriptor(int fd)
{
    // A negative descriptor stands for none and is ignored, so callers may call this
    // unconditionally.
    if (fd >= 0)
        ::close(fd);
}

} // namespace rill::posix
