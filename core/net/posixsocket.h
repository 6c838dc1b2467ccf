#pragma once

#include "runtimeerror.h"

#include <QHostAddress>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

// The system calls under the socket control: non-blocking sockets, addresses, options and the
// Winsock-style numbers that the programs show for the system's errors.
namespace rill::posix {

// The Winsock-style error for an errno value (ECONNRESET -> 10054 "Connection reset by peer").
RuntimeError errorFor(int errnoValue);

struct SocketAddress
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

// The address in the form a socket of this family takes: an IPv4 address is mapped into IPv6
// for an IPv6 (dual-stack) socket. A null address is the wildcard. An IPv6 address (other than
// an IPv4-mapped one) for an IPv4 socket raises 10047 "Address family not supported": there is
// no IPv4 form of it, and none must be made up (it would read as 0.0.0.0, this host). The zone
// of a link-local address (an interface name or index) becomes the interface's index; one that
// this host does not have raises 10049.
SocketAddress socketAddress(const QHostAddress &address, quint16 port, int family);
// The address of a system address; IPv4 mapped into IPv6 comes back as plain IPv4, and a
// link-local address with its interface's name as its zone (fe80::1%eth0).
QHostAddress hostAddress(const sockaddr_storage &address, quint16 *port = nullptr);
// The same for an address of the system's of either family (one of another family is null).
QHostAddress hostAddress(const sockaddr *address, quint16 *port = nullptr);

// A new non-blocking socket (SOCK_STREAM or SOCK_DGRAM). With family AF_UNSPEC it is a dual-stack
// IPv6 socket where the system has IPv6, else IPv4. Raises the socket's error on failure.
int openSocket(int family, int type);

// Whether IPv6 sockets may be tried (true unless set otherwise). Tests turn them off to see what
// a host without IPv6 does: AF_UNSPEC then gives IPv4 sockets and AF_INET6 fails with
// EAFNOSUPPORT, as on such a host.
bool ipv6SocketsAllowed();
void setIpv6SocketsAllowed(bool allowed);

int familyOf(int fd);

// Binds to the wildcard address and port. reuseAddress lets a TCP port whose old connections
// still wait out their TIME_WAIT be bound again at once.
void bindLocal(int fd, quint16 port, bool reuseAddress);
quint16 localPort(int fd);
// The peer of a connected socket, or a null address.
QHostAddress peerAddress(int fd, quint16 *port = nullptr);

// Asks for a receive buffer of `bytes`: beyond the system's cap (net.core.rmem_max) where the
// process may (CAP_NET_ADMIN), else up to the cap. Returns the size obtained.
int setReceiveBuffer(int fd, int bytes);
int receiveBuffer(int fd);

// Datagrams that the system dropped on this socket because its receive buffer was full, or -1
// where the system does not say.
qint64 droppedDatagrams(int fd);

// Bytes of a TCP socket's send queue that the peer has not acknowledged, sent or not (the
// SIOCOUTQ request), or -1 where the system does not say.
qint64 unacknowledgedBytes(int fd);

// Lets a TCP socket hold at most `bytes` that it has not sent yet (TCP_NOTSENT_LOWAT): it takes
// more, and says it is writable, only below that. What is in flight is not counted.
bool limitNotSent(int fd, int bytes);

// The local address a datagram came to, from its IP_PKTINFO or IPV6_PKTINFO, so that an answer
// goes out from the address the peer asked (a host with several addresses would otherwise answer
// from the one its routes choose, which a connected peer does not take). Family AF_UNSPEC: none.
struct PacketSource
{
    int family = AF_UNSPEC;
    in_addr v4{};
    in6_addr v6{};
    unsigned int interfaceIndex = 0; // kept for a link-local address only
    bool isSet() const { return family != AF_UNSPEC; }
    bool operator==(const PacketSource &other) const
    {
        return family == other.family && interfaceIndex == other.interfaceIndex
                && std::memcmp(&v4, &other.v4, sizeof v4) == 0 && std::memcmp(&v6, &other.v6, sizeof v6) == 0;
    }
};
// The control space that a received datagram's PacketSource needs.
constexpr size_t ReceiveControlSpace = CMSG_SPACE(sizeof(in6_pktinfo));
// The control space that sending from a PacketSource needs.
constexpr size_t SourceControlSpace = CMSG_SPACE(sizeof(in6_pktinfo));
// Asks the system to tell the local address of every datagram from now on (on a dual-stack
// socket IPv4 ones mapped into IPv6); false where it cannot.
bool enablePacketInfo(int fd);
// The local address a received datagram came to (none for a broadcast or multicast one, which
// cannot be answered from).
PacketSource packetSource(const msghdr &message);
// Writes the control data that sends a datagram from source into space (SourceControlSpace
// bytes); returns its length, 0 for none.
size_t sourceControl(const PacketSource &source, char *space);

// Asks the system to queue the errors that the network reports for this socket's datagrams
// (ICMP port or host unreachable) for readErrorQueue(), for both families; false where it cannot.
bool enableErrorQueue(int fd);
// One error from the socket's error queue: its errno (ECONNREFUSED for "port unreachable"), and
// the address the datagram went to. False when the queue is empty.
bool readErrorQueue(int fd, int *error, QHostAddress *to, quint16 *port);

// The pending error of a socket (SO_ERROR), 0 for none.
int pendingError(int fd);

void closeDescriptor(int fd);

} // namespace rill::posix
