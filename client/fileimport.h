#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <optional>

namespace rill {

// Reads a whole regular file without holding up the window: the reading runs on a thread of its
// own while window events run, and its result is taken in turn with them. Opening never waits
// (a pipe with no writer does not block it), and only a regular file is read: a device such as
// /dev/zero, a pipe or a folder gives nothing, as do a file that cannot be opened or read and one
// larger than half the memory the system has available. Setting `cancelled` (the window closing)
// ends the reading early, with nothing.
std::optional<QByteArray> readRegularFile(const QString &fileName, const std::atomic<bool> &cancelled);

} // namespace rill
