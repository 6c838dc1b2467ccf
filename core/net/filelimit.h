#pragma once

namespace rill {

// Raises the process's soft limit on open files to its hard limit, so a server can hold as
// many connections as the system lets it. Returns the soft limit now in force.
long raiseOpenFileLimit();

} // namespace rill
