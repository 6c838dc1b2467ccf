#pragma once

// What the socket control's source files share; not for use outside them.
#include "runtimeerror.h"

#include <QHash>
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

} // namespace socketshared
} // namespace rill
