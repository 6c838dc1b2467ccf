#pragma once

#include <QtGlobal>

// Whole reads and writes on a file descriptor: each call goes on through short transfers and
// EINTR until all is done, and returns 0 or the errno of the failure (EIO where the system
// transferred nothing without an error). A failure leaves the file as far as it got.
namespace rill {

// Writes size bytes of data at the descriptor's position.
int writeAll(int fd, const char *data, qint64 size);

// Writes size bytes of data at offset; the descriptor's position does not move.
int writeAllAt(int fd, const char *data, qint64 size, qint64 offset);

// Reads size bytes at offset into out; EIO if the file ends before them.
int readAllAt(int fd, char *out, qint64 size, qint64 offset);

} // namespace rill
