#include "filerelease.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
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

// In the grandchild: keeps only the files and the pipe's reading end, waits until every writing
// end is gone (the caller has closed its descriptors of the files, or ended), then closes them.
[[noreturn]] void releaseAndEnd(const int *kept, int count, int pipeEnd, int delayMs)
{
    int next = 0;
    for (int i = 0; i < count; ++i) {
        if (next <= pipeEnd && pipeEnd < kept[i]) {
            if (next < pipeEnd)
                closeRange(next, pipeEnd - 1);
            next = pipeEnd + 1;
        }
        closeRange(next, kept[i] - 1);
        next = kept[i] + 1;
    }
    if (next <= pipeEnd) {
        if (next < pipeEnd)
            closeRange(next, pipeEnd - 1);
        next = pipeEnd + 1;
    }
    closeRange(next, -1);
    char byte;
    while (read(pipeEnd, &byte, 1) != 0) { // no one writes: 0 at the end, -1 only on EINTR
        if (errno != EINTR)
            break;
    }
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

int releaseElsewhere(const QList<int> &descriptors, int delayMs)
{
    QList<int> kept = descriptors;
    kept.removeAll(-1);
    if (kept.isEmpty())
        return -1;
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    const int *fds = kept.constData();
    const int count = int(kept.size());

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    // The caller's end, above every file's descriptor.
    const int token = fcntl(ends[1], F_DUPFD_CLOEXEC, kept.last() + 1);
    close(ends[1]);
    if (token < 0) {
        close(ends[0]);
        return -1;
    }
    const int pipeEnd = ends[0];

    const pid_t child = fork();
    if (child == 0) {
        // In the child of a program with threads only system calls are safe: a second fork
        // made directly (no fork handlers), so that the child can end at once and the
        // grandchild, left to init, does the slow part.
        const long grandchild = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
        if (grandchild == 0)
            releaseAndEnd(fds, count, pipeEnd, delayMs);
        _exit(grandchild < 0 ? 1 : 0);
    }
    close(pipeEnd);
    int status = 0;
    if (child > 0) {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        close(token); // no process holds the files: the caller's closes free them
        return -1;
    }
    return token;
}

} // namespace rill
