#pragma once

#include <functional>

class QObject;

namespace rill {

// Calls handler on context's event loop, with the signal's number, each time the process is
// asked to end: SIGTERM, SIGINT (Ctrl+C in the terminal) or SIGHUP (the terminal or session
// going away). The signal itself only writes a byte to a socket pair that the event loop
// watches, so the handler runs as an ordinary event, never inside the signal. Installing again
// replaces the handler. A handler that wants a second signal to end the process at once counts
// them itself.
void onTerminationSignals(QObject *context, std::function<void(int signal)> handler);

} // namespace rill
