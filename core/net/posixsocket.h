#pragma once

#include "runtimeerror.h"

#include <QHostAddress>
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
// for an IPv6 (dual-stack) socket. A null address is the wildcard.
SocketAddress socketAddress(const QHostAddress &address, quint16 port, int family);
// The address of a system address; IPv4 mapped into IPv6 comes back as plain IPv4.
QHostAddress hostAddress(const sockaddr_storage &address, quint16 *port = nullptr);

// A new non-blocking socket (SOCK_STREAM or SOCK_DGRAM). With family AF_UNSPEC it is a dual-stack
// IPv6 socket where the system has IPv6, else IPv4. Raises the socket's error on failure.
int openSocket(int family, int type);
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

// The pending error of a socket (SO_ERROR), 0 for none.
int pendingError(int fd);

void closeDescriptor(int fd);

} // namespace rill::posix
