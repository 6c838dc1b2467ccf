#pragma once

// What the socket control's source files share; not for use outside them.
#include "runtimeerror.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>

class QHostInfo;

namespace rill {

class SocketControl;

namespace socketshared {

extern const QString source;
RuntimeError socketError(int number, const QString &description);
// Connections announced by ConnectionRequest and not yet accepted: descriptors by request id.
QHash<long, int> &pendingConnections();
// Listeners that ran out of file descriptors and wait to accept again.
QList<QPointer<SocketControl>> &pausedListeners();
// The address to use from a name lookup: its first IPv4 address, else its first; null for none.
QHostAddress preferredAddress(const QHostInfo &info);

} // namespace socketshared
} // namespace rill
