#pragma once

class QWidget;

namespace rill {

// Closes the window when the process is asked to end (SIGTERM, SIGINT, SIGHUP: a session
// logging out, kill, Ctrl+C in the terminal), as its close button would: the program then ends
// the way closing its window ends it. The signal only wakes the event loop through a pipe.
void closeOnTerminationSignals(QWidget *window);

} // namespace rill
