/*
 * Runs the system's write, pwrite and pread through one template loop. The loop repeats the call
 * until all bytes have moved, retries on EINTR and steps the pointer, count and offset on by each
 * call's result.
 */
#include "descriptorio.h"

#include <cerrno>
#include <unistd.h>

namespace rill {
namespace {

// Each call asks for at most 1 GiB; the loop goes on with the rest.
constexpr qint64 LargestTransfer = qint64(1) << 30; // the system moves at most ~2 GiB a call

// Runs transfer(pointer, size, offset) until size bytes are moved; 0 or the errno.
template<typename Pointer, typename Transfer>
int transferAll(Pointer data, qint64 size, qint64 offset, Transfer transfer)
{
    while (size > 0) {
        const ssize_t n = transfer(data, size_t(qMin(size, LargestTransfer)), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A call that moves nothing would otherwise loop forever; for pread it means the file
        // ended early.
        if (n == 0)
            return EIO;
        data += n;
        size -= n;
        offset += n;
    }
    return 0;
}

} // namespace

int writeAll(int fd, const char *data, qint64 size)
{
    // The offset is ignored here: write() moves the descriptor's own position.
    return transferAll(data, size, 0, [fd](const char *p, size_t n, qint64) { return ::write(fd, p, n); });
}

int writeAllAt(int fd, const char *data, qint64 size, qint64 offset)
{
    return transferAll(data, size, offset,
                       [fd](const char *p, size_t n, qint64 at) { return ::pwrite(fd, p, n, off_t(at)); });
}

int readAllAt(int fd, char *out, qint64 size, qint64 offset)
{
    return transferAll(out, size, offset,
                       [fd](char *p, size_t n, qint64 at) { return ::pread(fd, p, n, off_t(at)); });
}

} // namespace rill
