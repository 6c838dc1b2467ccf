#pragma once

#include <QIcon>

namespace rill {

// The lookup and trace window's own icon: a route of hops to a target, at 16 and 32 pixels.
QIcon traceIcon();

} // namespace rill
