#include "logstore.h"

#include "filerelease.h"
#include "logentries.h"

#include <QDebug>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace rill {

namespace {

constexpr qint64 GiB = qint64(1) << 30;

// Closing a file of many gigabytes makes the kernel free all its blocks there and then, which
// takes seconds: large files are freed by a process of their own (filerelease.h), which also
// keeps the program's end from waiting for it, and the rest is done on a thread of its own, so
// the window goes on meanwhile. Where no thread can be had (the process is at its thread or
// memory limit), the storage is released here, on the caller's thread: slower, but nothing is
// lost and nothing aborts.
template<typename Storage>
void releaseInBackground(std::unique_ptr<Storage> storage, const LogStoreOptions &options)
{
    if (!storage || !storage->writer)
        return; // no file, nothing slow
    const qint64 inFiles = storage->data.bytesInFile() + storage->index.bytesInFile()
            + storage->sources.bytesInFile();
    const int releaseToken = inFiles >= options.releaseElsewhereFrom
            ? releaseElsewhere(storage->data.descriptors() + storage->index.descriptors()
                                       + storage->sources.descriptors(),
                               options.releaseDelayMs)
            : -1;
    Storage *released = storage.release();
    const auto release = [released, releaseToken] {
        delete released;
        if (releaseToken >= 0)
            ::close(releaseToken); // now the process of its own frees the files
    };
    try {
        std::thread(release).detach();
    } catch (const std::system_error &) {
        release();
    }
}

} // namespace

// The writer goes last, so it stops before the files it writes to are closed.
struct LogStore::Storage
{
    explicit Storage(const LogStoreOptions &options)
        : data(options.dataBlockSize, options.dataBlocks),
          index(options.indexBlockSize, options.indexBlocks),
          sources(options.sourceBlockSize, options.sourceBlocks)
    {
    }
    SpillFile data;
    SpillFile index;
    SpillFile sources;
    std::unique_ptr<BlockWriter> writer;
};

// The files are made at once, not at the first item: a program that later runs out of file
// descriptors (a server at its open-file limit) still has its log.
static LogStoreOptions withBudget(LogStoreOptions options)
{
    if (!options.budget) // none given: the program's
        options.budget = DiskBudget::program();
    return options;
}

LogStore::LogStore(LogStoreOptions options) : m_options(withBudget(std::move(options)))
{
    open();
}

LogStore::~LogStore()
{
    m_options.budget->giveBack(m_drawn);
    releaseInBackground(std::move(m_storage), m_options);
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
        const int sourcesFd = indexFd < 0 ? -1 : openUnlinkedFile(folder, &error);
        if (sourcesFd >= 0) {
            m_storage->writer = std::move(writer);
            m_storage->data.attach(dataFd, m_storage->writer.get());
            m_storage->index.attach(indexFd, m_storage->writer.get());
            m_storage->sources.attach(sourcesFd, m_storage->writer.get());
            m_folder = folder;
            m_options.budget->measure(folder); // the first log's files fix the program's budget
            return;
        }
        for (const int fd : {dataFd, indexFd}) {
            if (fd >= 0)
                ::close(fd);
        }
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
    releaseInBackground(std::move(m_storage), m_options);
    m_options.budget->giveBack(m_drawn);
    m_drawn = 0;
    m_folder.clear();
    m_fileError.clear();
    m_count = 0;
    m_notKept = 0;
    m_allowance = 0;
    m_stop = Stop::None;
    m_sourceNumbers.clear();
    m_lastSourceKey.clear();
    m_lastSource = 0;
    m_sourceCount = 0;
    open();
}

bool LogStore::add(const char *data, qsizetype size, const ItemDetails &details)
{
    if (m_stop == Stop::None)
        m_stop = admit(size);
    if (m_stop != Stop::None) {
        ++m_notKept;
        return false;
    }
    m_storage->data.append(data, size);
    const IndexEntry entry{quint64(m_storage->data.size()), details.wallUs,
                           sourceNumber(details.source), 0};
    m_storage->index.append(reinterpret_cast<const char *>(&entry), IndexEntrySize);
    ++m_count;
    return true;
}

bool LogStore::begin(qsizetype size)
{
    if (m_stop == Stop::None)
        m_stop = admit(size);
    if (m_stop != Stop::None) {
        ++m_notKept;
        return false;
    }
    return true;
}

qsizetype LogStore::appendPart(const char *data, qsizetype size)
{
    SpillFile &spill = m_storage->data;
    // A file that failed takes no more: the rest goes into memory, as add() puts it there.
    const qsizetype n = spill.writeError() != 0
            ? size
            : qsizetype(qMin<qint64>(size, spill.roomWithoutWaiting()));
    spill.append(data, n);
    return n;
}

void LogStore::end(const ItemDetails &details)
{
    const IndexEntry entry{quint64(m_storage->data.size()), details.wallUs,
                           sourceNumber(details.source), 0};
    m_storage->index.append(reinterpret_cast<const char *>(&entry), IndexEntrySize);
    ++m_count;
}

// The number of a source in the sources file, writing it there if it is not among those
// remembered. Items from one source come in runs, so the last one is checked first.
quint32 LogStore::sourceNumber(const ItemSource &source)
{
    if (source.kind == ItemSource::Kind::Unknown)
        return 0;
    const SourceEntry entry = sourceEntry(source);
    const QByteArray key = QByteArray::fromRawData(reinterpret_cast<const char *>(&entry),
                                                   SourceEntrySize);
    if (m_lastSource != 0 && key == m_lastSourceKey)
        return m_lastSource;
    quint32 number = m_sourceNumbers.value(key);
    if (number == 0) {
        if (m_sourceNumbers.size() >= SourcesRemembered)
            m_sourceNumbers.clear(); // those seen again are written again
        m_storage->sources.append(key.constData(), SourceEntrySize);
        number = ++m_sourceCount;
        m_sourceNumbers.insert(QByteArray(key.constData(), key.size()), number);
    }
    m_lastSourceKey = QByteArray(key.constData(), key.size());
    m_lastSource = number;
    return number;
}

LogStore::Stop LogStore::admit(qsizetype size)
{
    SpillFile &data = m_storage->data;
    SpillFile &index = m_storage->index;
    if (m_count >= m_options.maxItems)
        return Stop::ListFull;
    if (!data.hasRoomFor(size) || !index.hasRoomFor(IndexEntrySize)
        || !m_storage->sources.hasRoomFor(SourceEntrySize)) {
        if (!data.hasFile())
            return Stop::MemoryFull;
        const int error = writeError();
        return error == ENOSPC || error == EDQUOT ? Stop::DiskSpaceLow : Stop::WriteFailed;
    }
    if (data.hasFile())
        return diskAllows(size + IndexEntrySize);
    return Stop::None;
}

qint64 LogStore::reserve(const DiskSpace &space)
{
    return qMin(GiB, space.total / 20);
}

// Looks at the free space, and draws on the budget, only once the bytes allowed by the last look
// are used up, so a flood of small items costs one look per probeEvery bytes rather than one per
// item.
LogStore::Stop LogStore::diskAllows(qint64 bytes)
{
    if (bytes > m_allowance) {
        const std::optional<DiskSpace> space = m_options.freeSpace(m_folder);
        // Bytes still on their way to the files are not counted as used yet.
        qint64 queued = 0;
        for (const SpillFile *file : {&m_storage->data, &m_storage->index, &m_storage->sources})
            queued += file->size() - file->bytesInFile();
        const qint64 allowed = space ? qMin(qMax(m_options.probeEvery, bytes),
                                            space->available - reserve(*space) - queued)
                                     : qMax(m_options.probeEvery, bytes); // a failed write will tell
        if (bytes > allowed)
            return Stop::DiskSpaceLow;
        // What is left of the last allowance was drawn already.
        const qint64 granted = m_options.budget->draw(allowed - m_allowance, bytes - m_allowance);
        if (granted == 0)
            return Stop::BudgetUsed;
        m_drawn += granted;
        m_allowance += granted;
    }
    m_allowance -= bytes;
    return Stop::None;
}

LogSnapshot LogStore::snapshot() const
{
    auto parts = std::make_shared<LogSnapshot::Parts>();
    parts->count = m_count;
    parts->sourceCount = m_sourceCount;
    if (m_storage) {
        parts->data = m_storage->data.snapshot();
        parts->index = m_storage->index.snapshot();
        parts->sources = m_storage->sources.snapshot();
    }
    return LogSnapshot(std::move(parts));
}

QByteArray LogStore::item(qint64 index, qsizetype limit, qint64 *size) const
{
    if (index < 0 || index >= m_count)
        throw std::out_of_range("log item index");
    // Where the item before it ends, and where it ends.
    IndexEntry entries[2] = {};
    if (index == 0)
        m_storage->index.read(0, IndexEntrySize, reinterpret_cast<char *>(&entries[1]));
    else
        m_storage->index.read((index - 1) * IndexEntrySize, 2 * IndexEntrySize,
                              reinterpret_cast<char *>(entries));
    const quint64 bounds[2] = {entries[0].end, entries[1].end};
    const qint64 itemSize = qint64(bounds[1] - bounds[0]);
    if (size)
        *size = itemSize;
    QByteArray bytes(qsizetype(qMin<qint64>(itemSize, limit)), Qt::Uninitialized);
    m_storage->data.read(qint64(bounds[0]), bytes.size(), bytes.data());
    return bytes;
}

ItemDetails LogStore::details(qint64 index) const
{
    if (index < 0 || index >= m_count)
        throw std::out_of_range("log item index");
    IndexEntry entry;
    m_storage->index.read(index * IndexEntrySize, IndexEntrySize, reinterpret_cast<char *>(&entry));
    ItemDetails details;
    details.wallUs = entry.wallUs;
    if (entry.source != 0 && entry.source <= m_sourceCount) {
        SourceEntry source;
        m_storage->sources.read(qint64(entry.source - 1) * SourceEntrySize, SourceEntrySize,
                                reinterpret_cast<char *>(&source));
        details.source = itemSource(source);
    }
    return details;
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
    case Stop::BudgetUsed:
        return QStringLiteral("the lists' share of the disk is used up");
    }
    return {};
}

int LogStore::writeError() const
{
    for (const SpillFile *file : {&m_storage->data, &m_storage->index, &m_storage->sources}) {
        if (const int error = file->writeError())
            return error;
    }
    return 0;
}

bool LogStore::writesDirect() const
{
    return m_storage && m_storage->data.writesDirect();
}

qint64 LogStore::bytesInFiles() const
{
    return m_storage ? m_storage->data.bytesInFile() + m_storage->index.bytesInFile()
                               + m_storage->sources.bytesInFile()
                     : 0;
}

qint64 LogStore::detailBytes() const
{
    return m_storage ? m_storage->index.size() + m_storage->sources.size() : 0;
}

qint64 LogStore::bytesInMemory() const
{
    return m_storage ? m_storage->data.bytesInMemory() + m_storage->index.bytesInMemory()
                               + m_storage->sources.bytesInMemory()
                     : 0;
}

} // namespace rill
