#pragma once

#include <QList>

namespace rill {

// Closing the last descriptor of a file with no name makes the kernel free all its blocks there
// and then: about a second for every 4 GiB here, so a program that ends with a list of 76 GiB
// would take 15 s to end. releaseElsewhere() hands that work to a short-lived process of its
// own: a grandchild that holds only these descriptors (every other one, sockets and pipes
// included, it closes at once, so no peer or reader waits for it) and closes them once the
// caller has let go of its own. The grandchild belongs to init, so nobody waits for it.
//
// The caller closes its descriptors of the files, then the descriptor returned: the grandchild
// waits for that (the end of a pipe), so its closes are the last and the caller's free nothing
// and return at once. The returned descriptor is numbered above all those given, so a process
// that ends without closing anything lets the files go before it (the system closes a
// process's descriptors in ascending order). -1 where no process or pipe can be had: nothing
// happens, and the caller's closes do the work as before. The call takes as long as a fork.
//
// delayMs holds the grandchild back before it closes (for tests, which cannot make a slow file
// system on demand).
[[nodiscard]] int releaseElsewhere(const QList<int> &descriptors, int delayMs = 0);

} // namespace rill
