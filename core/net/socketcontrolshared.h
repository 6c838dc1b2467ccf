#pragma once

// What the socket control's source files share; not for use outside them.
#include "runtimeerror.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>

namespace rill {

class SocketControl;

namespace socketshared {

extern const QString source;
RuntimeError socketError(int number, const QString &description);
// Connections announced by ConnectionRequest and not yet accepted: descriptors by request id.
QHash<long, int> &pendingConnections();
// Listeners that ran out of file descriptors and wait to accept again.
QList<QPointer<SocketControl>> &pausedListeners();
// Where datagrams to a name go: its first IPv4 address, else its first; null for none. (A
// datagram gets no answer that would tell a dead address from a live one, so the name's IPv4
// address, where it has one, is taken as it always was.)
QHostAddress datagramAddress(const QList<QHostAddress> &found);
// 10022 with the words for a host text that is no host (readRemoteHost's why).
RuntimeError invalidHost(const QString &text, const QString &why);

} // namespace socketshared
} // namespace rill
