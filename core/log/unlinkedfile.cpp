#include "unlinkedfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace rill {

namespace {

constexpr long TmpfsMagic = 0x01021994;
constexpr long RamfsMagic = 0x858458f6;

QString failure(const QString &folder, int error)
{
    return folder + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

int openNamedThenUnlinked(const QByteArray &folder)
{
    QByteArray path = folder + "/rillstone-log-XXXXXX";
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (unlink(path.constData()) != 0) {
        const int error = errno;
        close(fd); // a file that cannot be unlinked would outlive the program: not used
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

int openUnlinkedFile(const QString &folder, QString *error, UnlinkedFileMethod method)
{
    const QByteArray path = QFile::encodeName(folder);
    int fd = -1;
    if (method == UnlinkedFileMethod::Anonymous) {
        fd = open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // EISDIR: the kernel has no O_TMPFILE; EOPNOTSUPP: the file system has not.
        if (fd < 0 && (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL))
            fd = openNamedThenUnlinked(path);
    } else {
        fd = openNamedThenUnlinked(path);
    }
    if (fd < 0 && error)
        *error = failure(folder, errno);
    return fd;
}

int openForDirectWrites(int fd)
{
    // Through /proc, as a file with no name has no other path; a descriptor of its own, as
    // O_DIRECT on fd itself would also apply to its reads.
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
    return open(path.constData(), O_WRONLY | O_DIRECT | O_CLOEXEC);
}

bool isMemoryBackedFolder(const QString &folder)
{
    // By the file system's type, not by the path: /tmp is a disk on many systems, and a folder
    // elsewhere may be a memory file system.
    struct statfs info;
    if (statfs(QFile::encodeName(folder).constData(), &info) != 0)
        return false;
    return long(info.f_type) == TmpfsMagic || long(info.f_type) == RamfsMagic;
}

QStringList defaultLogFolders()
{
    QStringList candidates;
    const QString cacheHome = qEnvironmentVariable("XDG_CACHE_HOME");
    if (QDir::isAbsolutePath(cacheHome)) // a relative value is invalid and ignored
        candidates << cacheHome;
    const QString homeCache = QDir::homePath() + QStringLiteral("/.cache");
    if (QFileInfo(homeCache).isDir())
        candidates << homeCache;
    candidates << QStringLiteral("/var/tmp");

    QStringList folders;
    for (const QString &folder : std::as_const(candidates)) {
        if (!isMemoryBackedFolder(folder) && !folders.contains(folder))
            folders << folder;
    }
    return folders;
}

} // namespace rill
