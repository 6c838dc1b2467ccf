#pragma once

#include <QList>

namespace rill {

// Closing the last descriptor of a file with no name makes the kernel free all its blocks there
// and then: about a second for every 5 GiB here, so a program that ends with a list of 76 GiB
// would take 15 s to end. releaseElsewhere() hands that work to a short-lived process of its
// own: a grandchild that holds only these descriptors (every other one, sockets and pipes
// included, it closes at once, so no peer or reader waits for it) closes them and ends; the
// caller's own closes then free nothing and return at once. The grandchild belongs to init, so
// nobody waits for it. Where no process can be made, nothing happens and the caller's closes do
// the work as before. The call itself takes as long as a fork of the process.
//
// delayMs holds the grandchild back before it closes (for tests, which cannot make a slow file
// system on demand).
void releaseElsewhere(const QList<int> &descriptors, int delayMs = 0);

} // namespace rill
