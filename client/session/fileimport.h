#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>

namespace rill {

// What reading a file gave: its bytes, or why there are none.
struct FileRead
{
    bool ok = false;
    QByteArray bytes;
    QString error; // "No such file or directory", "not a regular file", ... when !ok
    bool systemFault = false; // failed for want of a thread, not for anything of the file's
};

// Reads a whole regular file without holding up the event loop: the reading runs on a thread of
// its own while events run, and its result is taken in turn with them. Opening never waits (a
// pipe with no writer does not block it), and only a regular file is read: a device such as
// /dev/zero, a pipe or a folder gives nothing, as do a file that cannot be opened or read and one
// larger than half the memory the system has available. Setting `cancelled` (the program ending)
// ends the reading early, with nothing. Where no thread can be started for the reading (the
// process is at its limit of threads or memory), it gives nothing and says so; it never ends the
// program.
FileRead readRegularFile(const QString &fileName, const std::atomic<bool> &cancelled);

} // namespace rill
