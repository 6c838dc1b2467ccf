#pragma once

#include <QHostAddress>
#include <QString>

namespace rill {

// Shuts down the sending side of this process's TCP connection to peer:port (shutdown with
// SHUT_WR), so that the peer reads the end of input after what was sent, and may still answer.
// The socket control offers no such call yet: the connection's descriptor is found among the
// process's own (/proc/self/fd) by its peer, which a run without a window has one connection to.
// Returns false with the system's words when no such connection is there or the call fails.
bool shutdownSendingTo(const QHostAddress &peer, quint16 port, QString *why);

} // namespace rill
