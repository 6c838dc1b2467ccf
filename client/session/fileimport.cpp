#include "fileimport.h"

#include "waits.h"

#include <QFile>
#include <QScopeGuard>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <system_error>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace rill {
namespace {

// Read between two looks at the cancel flag.
constexpr qsizetype ChunkSize = qsizetype(16) << 20;

// MemAvailable of /proc/meminfo in bytes, or -1 where the system does not say.
qint64 availableMemory()
{
    QFile info(QStringLiteral("/proc/meminfo"));
    if (!info.open(QIODevice::ReadOnly))
        return -1;
    for (QByteArray line = info.readLine(); !line.isEmpty(); line = info.readLine()) {
        if (line.startsWith("MemAvailable:")) {
            bool ok = false;
            const qint64 kib = line.mid(13).trimmed().split(' ').value(0).toLongLong(&ok);
            return ok ? kib * 1024 : -1;
        }
    }
    return -1;
}

QString systemError(int errnoValue)
{
    return QString::fromLocal8Bit(std::strerror(errnoValue));
}

FileRead failure(const QString &why)
{
    return {false, QByteArray(), why};
}

FileRead readWhole(const QByteArray &path, const std::atomic<bool> &cancelled)
{
    // Non-blocking, so that opening a pipe does not wait for a writer; the descriptor's own
    // kind then decides, not the name's.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failure(systemError(errno));
    const auto closeFile = qScopeGuard([fd] { ::close(fd); });
    struct stat status = {};
    if (::fstat(fd, &status) != 0)
        return failure(systemError(errno));
    if (!S_ISREG(status.st_mode))
        return failure(QStringLiteral("not a regular file"));
    const qint64 available = availableMemory();
    const qint64 limit = available < 0 ? std::numeric_limits<qint64>::max() : available / 2;
    const QString tooLarge = QStringLiteral("larger than half the memory available");
    if (status.st_size > limit)
        return failure(tooLarge);
    QByteArray data;
    try {
        data.resize(status.st_size);
        qsizetype filled = 0;
        for (;;) {
            if (cancelled)
                return failure(QStringLiteral("cancelled"));
            char *into = data.data() + filled;
            qsizetype room = qMin(ChunkSize, data.size() - filled);
            char more[4096];
            if (room == 0) {
                // All it held when opened is read. Read on (a file still growing, or one of the
                // system's files that give their size as 0), as long as memory allows.
                into = more;
                room = sizeof more;
            }
            const ssize_t n = ::read(fd, into, size_t(room));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return failure(systemError(errno));
            if (n == 0)
                break;
            if (into == more) {
                if (filled + ChunkSize > limit)
                    return failure(tooLarge);
                data.resize(filled + ChunkSize);
                std::memcpy(data.data() + filled, more, size_t(n));
            }
            filled += n;
        }
        data.truncate(filled);
    } catch (const std::bad_alloc &) {
        return failure(QStringLiteral("not enough memory to hold it"));
    }
    return {true, std::move(data), QString()};
}

} // namespace

FileRead readRegularFile(const QString &fileName, const std::atomic<bool> &cancelled)
{
    FileRead result;
    bool finished = false;
    QObject receiver;
    // The result comes back as a queued call, so the events queued before it always run first,
    // however quickly the file is read.
    std::thread reader;
    try {
        reader = std::thread([&, path = QFile::encodeName(fileName)] {
            FileRead read = readWhole(path, cancelled);
            QMetaObject::invokeMethod(
                    &receiver, [&, read = std::move(read)]() mutable {
                        result = std::move(read);
                        finished = true;
                    },
                    Qt::QueuedConnection);
        });
    } catch (const std::system_error &error) {
        FileRead none = failure(QStringLiteral("no thread could be started to read it: %1")
                                        .arg(systemError(error.code().value())));
        none.systemFault = true;
        return none;
    }
    waitWhile([&] { return !finished; });
    reader.join();
    return result;
}

} // namespace rill
