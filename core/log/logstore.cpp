#include "logstore.h"

#include <QDebug>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <sys/statvfs.h>
#include <unistd.h>

namespace rill {

namespace {

constexpr qsizetype EntrySize = sizeof(quint64); // where an item ends in the byte file
constexpr qint64 GiB = qint64(1) << 30;

// Closing a file of many gigabytes makes the kernel free all its blocks there and then, which
// takes seconds: it is done on a thread of its own, so the window goes on meanwhile. Where no
// thread can be had (the process is at its thread or memory limit), the storage is released
// here, on the caller's thread: slower, but nothing is lost and nothing aborts.
template<typename Storage>
void releaseInBackground(std::unique_ptr<Storage> storage)
{
    if (!storage || !storage->writer)
        return; // no file, nothing slow
    Storage *released = storage.release();
    try {
        std::thread([released] { delete released; }).detach();
    } catch (const std::system_error &) {
        delete released;
    }
}

} // namespace

std::optional<DiskSpace> systemFreeSpace(const QString &folder)
{
    struct statvfs info;
    if (statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return std::nullopt;
    return DiskSpace{qint64(info.f_bavail) * qint64(info.f_frsize),
                     qint64(info.f_blocks) * qint64(info.f_frsize)};
}

// The writer goes last, so it stops before the files it writes to are closed.
struct LogStore::Storage
{
    explicit Storage(const LogStoreOptions &options)
        : data(options.dataBlockSize, options.dataBlocks),
          index(options.indexBlockSize, options.indexBlocks)
    {
    }
    SpillFile data;
    SpillFile index;
    std::unique_ptr<BlockWriter> writer;
};

// The files are made at once, not at the first item: a program that later runs out of file
// descriptors (a server at its open-file limit) still has its log.
LogStore::LogStore(LogStoreOptions options) : m_options(std::move(options))
{
    open();
}

LogStore::~LogStore()
{
    releaseInBackground(std::move(m_storage));
}

void LogStore::open()
{
    m_storage = std::make_unique<Storage>(m_options);
    // The files need the writer's thread; without one, the blocks alone hold the log.
    std::unique_ptr<BlockWriter> writer;
    try {
        writer = std::make_unique<BlockWriter>();
    } catch (const std::system_error &error) {
        m_fileError = QStringLiteral("no thread to write it: %1").arg(QString::fromLocal8Bit(error.what()));
    }
    for (const QString &folder : writer ? m_options.folders : QStringList()) {
        QString error;
        const int dataFd = openUnlinkedFile(folder, &error);
        const int indexFd = dataFd < 0 ? -1 : openUnlinkedFile(folder, &error);
        if (indexFd >= 0) {
            m_storage->writer = std::move(writer);
            m_storage->data.attach(dataFd, m_storage->writer.get());
            m_storage->index.attach(indexFd, m_storage->writer.get());
            m_folder = folder;
            return;
        }
        if (dataFd >= 0)
            ::close(dataFd);
        if (m_fileError.isEmpty())
            m_fileError = error;
    }
    if (m_fileError.isEmpty())
        m_fileError = QStringLiteral("no folder to put it in");
    qWarning("A log is kept in memory, at most %lld bytes: no file for it (%s)",
             static_cast<long long>(m_options.dataBlockSize) * m_options.dataBlocks,
             qPrintable(m_fileError));
}

void LogStore::clear()
{
    releaseInBackground(std::move(m_storage));
    m_folder.clear();
    m_fileError.clear();
    m_count = 0;
    m_notKept = 0;
    m_allowance = 0;
    m_stop = Stop::None;
    open();
}

bool LogStore::add(const char *data, qsizetype size)
{
    if (m_stop == Stop::None)
        m_stop = admit(size);
    if (m_stop != Stop::None) {
        ++m_notKept;
        return false;
    }
    m_storage->data.append(data, size);
    const quint64 end = quint64(m_storage->data.size());
    m_storage->index.append(reinterpret_cast<const char *>(&end), EntrySize);
    ++m_count;
    return true;
}

LogStore::Stop LogStore::admit(qsizetype size)
{
    SpillFile &data = m_storage->data;
    SpillFile &index = m_storage->index;
    if (m_count >= m_options.maxItems)
        return Stop::ListFull;
    if (!data.hasRoomFor(size) || !index.hasRoomFor(EntrySize)) {
        if (!data.hasFile())
            return Stop::MemoryFull;
        const int error = writeError();
        return error == ENOSPC || error == EDQUOT ? Stop::DiskSpaceLow : Stop::WriteFailed;
    }
    if (data.hasFile() && !diskAllows(size + EntrySize))
        return Stop::DiskSpaceLow;
    return Stop::None;
}

qint64 LogStore::reserve(const DiskSpace &space)
{
    return qMin(GiB, space.total / 20);
}

// Looks at the free space only once the bytes allowed by the last look are used up, so a flood
// of small items costs one look per probeEvery bytes rather than one per item.
bool LogStore::diskAllows(qint64 bytes)
{
    if (bytes > m_allowance) {
        const std::optional<DiskSpace> space = m_options.freeSpace(m_folder);
        // Bytes still on their way to the files are not counted as used yet.
        const qint64 queued = (m_storage->data.size() - m_storage->data.bytesInFile())
                              + (m_storage->index.size() - m_storage->index.bytesInFile());
        m_allowance = space ? qMin(qMax(m_options.probeEvery, bytes),
                                   space->available - reserve(*space) - queued)
                            : m_options.probeEvery; // unknown: a failed write will tell
        if (bytes > m_allowance)
            return false;
    }
    m_allowance -= bytes;
    return true;
}

QByteArray LogStore::item(qint64 index, qsizetype limit, qint64 *size) const
{
    if (index < 0 || index >= m_count)
        throw std::out_of_range("log item index");
    quint64 bounds[2] = {0, 0}; // where the item before it ends, and where it ends
    if (index == 0)
        m_storage->index.read(0, EntrySize, reinterpret_cast<char *>(&bounds[1]));
    else
        m_storage->index.read((index - 1) * EntrySize, 2 * EntrySize,
                              reinterpret_cast<char *>(bounds));
    const qint64 itemSize = qint64(bounds[1] - bounds[0]);
    if (size)
        *size = itemSize;
    QByteArray bytes(qsizetype(qMin<qint64>(itemSize, limit)), Qt::Uninitialized);
    m_storage->data.read(qint64(bounds[0]), bytes.size(), bytes.data());
    return bytes;
}

QString LogStore::stopReason() const
{
    switch (m_stop) {
    case Stop::None:
        return {};
    case Stop::DiskSpaceLow:
        return QStringLiteral("disk space low");
    case Stop::WriteFailed:
        return QStringLiteral("log file not written (%1)")
            .arg(QString::fromLocal8Bit(std::strerror(writeError())));
    case Stop::MemoryFull:
        return QStringLiteral("memory limit reached (no log file: %1)").arg(m_fileError);
    case Stop::ListFull:
        return QStringLiteral("list full");
    }
    return {};
}

int LogStore::writeError() const
{
    const int dataError = m_storage->data.writeError();
    return dataError ? dataError : m_storage->index.writeError();
}

bool LogStore::writesDirect() const
{
    return m_storage && m_storage->data.writesDirect();
}

qint64 LogStore::bytesInFiles() const
{
    return m_storage ? m_storage->data.bytesInFile() + m_storage->index.bytesInFile() : 0;
}

qint64 LogStore::bytesInMemory() const
{
    return m_storage ? m_storage->data.bytesInMemory() + m_storage->index.bytesInMemory() : 0;
}

} // namespace rill
