#pragma once

#include <QString>
#include <QStringList>

namespace rill {

// How a file with no name is made in a folder.
enum class UnlinkedFileMethod {
    Anonymous,         // O_TMPFILE: the file never has a name; falls back to the next where unsupported
    NamedThenUnlinked, // a named file, unlinked as soon as it is open
};

// Opens a new file for reading and writing in folder that no name refers to: it disappears,
// with its disk space, when the descriptor is closed, also when the program dies. Returns the
// descriptor, or -1 with "folder: reason" in error.
int openUnlinkedFile(const QString &folder, QString *error,
                     UnlinkedFileMethod method = UnlinkedFileMethod::Anonymous);

// A second descriptor of the open file fd, for writes with O_DIRECT; -1 where the file system
// has no direct I/O.
int openForDirectWrites(int fd);

// The folders for a log that spills to disk, best first: $XDG_CACHE_HOME, ~/.cache if it exists,
// then /var/tmp. Folders on a file system that lives in memory (tmpfs, ramfs) are passed over,
// wherever they are mounted: a log there would take the very memory it is kept on disk to spare.
QStringList defaultLogFolders();

// Whether a folder is on a file system kept in memory (tmpfs, ramfs), told by the file system's
// type (statfs), not by its path.
bool isMemoryBackedFolder(const QString &folder);

} // namespace rill
