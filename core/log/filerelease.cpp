#include "filerelease.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rill {
namespace {

// Closes every descriptor in [from, to] (to -1: all above from); only system calls, as after a
// fork in a program with threads.
void closeRange(int from, int to)
{
    if (to >= 0 && to < from)
        return;
    const unsigned last = to < 0 ? ~0U : unsigned(to);
    if (syscall(SYS_close_range, unsigned(from), last, 0) == 0)
        return;
    const long limit = sysconf(_SC_OPEN_MAX); // no close_range: one at a time
    for (long fd = from; fd < limit && (to < 0 || fd <= to); ++fd)
        close(int(fd));
}

[[noreturn]] void releaseAndEnd(const int *kept, int count, int delayMs)
{
    int next = 0;
    for (int i = 0; i < count; ++i) {
        closeRange(next, kept[i] - 1);
        next = kept[i] + 1;
    }
    closeRange(next, -1);
    if (delayMs > 0) {
        timespec delay{delayMs / 1000, (delayMs % 1000) * 1000000L};
        while (nanosleep(&delay, &delay) != 0) {
        }
    }
    for (int i = 0; i < count; ++i)
        close(kept[i]);
    _exit(0);
}

} // namespace

void releaseElsewhere(const QList<int> &descriptors, int delayMs)
{
    QList<int> kept = descriptors;
    kept.removeAll(-1);
    if (kept.isEmpty())
        return;
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    const int *fds = kept.constData();
    const int count = int(kept.size());

    const pid_t child = fork();
    if (child == 0) {
        // In the child of a program with threads only system calls are safe: a second fork
        // made directly (no fork handlers), so that the child can end at once and the
        // grandchild, left to init, does the slow part.
        const long grandchild = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
        if (grandchild == 0 || grandchild < 0)
            releaseAndEnd(fds, count, delayMs); // no grandchild: the child does it
        _exit(0);
    }
    if (child > 0) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace rill
