/*
 * Saves a snapshot's items to a file. saveLog normalizes the ranges, sums their bytes for progress
 * and opens an OutputFile. It then writes with writeRaw (the bytes as they are) or writeLines
 * (RecordFormat text or JSON lines) and finally commits. OutputFile keeps the data nameless or
 * under a hidden name until commit names it, and its destructor removes whatever is left after any
 * earlier return. SaveProgress is shared with another thread: done grows as bytes go out, and
 * cancel is checked between chunks.
 */
#include "logexport.h"

#include "descriptorio.h"
#include "logstore.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rill {

namespace {

// 4 MiB of formatted text; 64 MiB of raw bytes.
constexpr qsizetype WriteChunk = 4 << 20;      // text written in pieces of about this size
constexpr qint64 RawChunk = qint64(64) << 20; // raw bytes copied between looks at Cancel

QString errorText(const QString &path, int error)
{
    return path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

QByteArray hiddenName(const QByteArray &folder, const QByteArray &base)
{
    // The hidden name lies in the target's own folder, so the later rename stays on one file
    // system. It ends in a random 32-bit number written in base 36.
    return folder + "/." + base + ".rill-" + QByteArray::number(QRandomGenerator::global()->generate(), 36);
}

// The file being written: with no name where the file system allows (it vanishes with its
// descriptor, whatever happens), else under a hidden name, removed on failure.
class OutputFile
{
public:
    OutputFile(const QString &path)
        : m_path(QFile::encodeName(QFileInfo(path).absoluteFilePath())),
          m_folder(QFile::encodeName(QFileInfo(path).absolutePath())),
          m_base(QFile::encodeName(QFileInfo(path).fileName()))
    {
        // O_TMPFILE is tried only when /proc/self/fd is reachable, because commit names the file
        // through that path.
        if (::access("/proc/self/fd", X_OK) == 0) {
            m_fd = ::open(m_folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            // EISDIR, EOPNOTSUPP and EINVAL mean the file system has no nameless files, so hidden
            // names are tried. Any other error (e.g. EACCES) ends here with m_error set.
            if (m_fd >= 0 || (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL)) {
                m_error = m_fd < 0 ? errno : 0;
                return;
            }
        }
        // Up to 100 hidden names are tried, moving on only while each one already exists.
        for (int attempt = 0; attempt < 100; ++attempt) {
            m_temporary = hiddenName(m_folder, m_base);
            m_fd = ::open(m_temporary.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            if (m_fd >= 0 || errno != EEXIST)
                break;
        }
        m_error = m_fd < 0 ? errno : 0;
        if (m_fd < 0)
            m_temporary.clear();
    }

    // Closing a nameless file discards it, and a hidden one is unlinked, so any return before
    // commit leaves no file. After a successful commit m_fd is -1 and m_temporary is empty, so
    // nothing is undone.
    ~OutputFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_temporary.isEmpty())
            ::unlink(m_temporary.constData());
    }

    int fd() const { return m_fd; }
    int error() const { return m_error; }

    // Puts the complete file on the disk and gives it its name; 0 or the errno of the failure.
    int commit()
    {
        // EINVAL and EROFS, a file that cannot be synced, are not treated as failures.
        if (::fdatasync(m_fd) != 0 && errno != EINVAL && errno != EROFS)
            return errno;
        if (m_temporary.isEmpty()) {
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
            // Linking /proc/self/fd/N with AT_SYMLINK_FOLLOW gives the nameless file a name. This
            // fails with EEXIST rather than replace an existing file.
            if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, m_path.constData(), AT_SYMLINK_FOLLOW) == 0)
                return closeFile();
            if (errno != EEXIST)
                return errno;
            // A file of that name is replaced in one step: a link under a hidden name, renamed.
            for (int attempt = 0; attempt < 100; ++attempt) {
                m_temporary = hiddenName(m_folder, m_base);
                if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, m_temporary.constData(),
                             AT_SYMLINK_FOLLOW) == 0)
                    break;
                const int error = errno;
                m_temporary.clear();
                if (error != EEXIST)
                    return error;
            }
            // All 100 hidden names were taken.
            if (m_temporary.isEmpty())
                return EEXIST;
        }
        // rename replaces an existing file of that name in one step, on both the nameless and the
        // hidden-name path.
        if (::rename(m_temporary.constData(), m_path.constData()) != 0)
            return errno;
        // Cleared so the destructor does not unlink the name the file now goes by.
        m_temporary.clear();
        return closeFile();
    }

private:
    int closeFile()
    {
        // m_fd is reset before returning, so the destructor never closes it a second time. EINTR
        // counts as success.
        const int result = ::close(m_fd);
        m_fd = -1;
        return result == 0 || errno == EINTR ? 0 : errno;
    }

    QByteArray m_path;
    QByteArray m_folder;
    QByteArray m_base;
    QByteArray m_temporary;
    int m_fd = -1;
    int m_error = 0;
};

// Sends what has been written to the disk a window at a time, waits for the window before, and
// lets it go from the page cache: a save of gigabytes so neither crowds out the cache (the pages
// of this program and of others) nor piles up gigabytes of unwritten pages, for which the kernel
// would hold up every program that writes, and its end waits for a window at most.
class WriteBehind
{
public:
    static constexpr qint64 Window = qint64(64) << 20;

    explicit WriteBehind(int fd) : m_fd(fd) {}

    void wrote()
    {
        // The current position is the number of bytes written so far, since the writes are
        // sequential.
        const off_t at = ::lseek(m_fd, 0, SEEK_CUR);
        // Example: the first call at 70 MiB starts writing [0, 70 MiB) and has nothing older to
        // wait for. The next call at 140 MiB starts [70, 140 MiB), then waits for [0, 70 MiB) and
        // drops it from the cache.
        if (at < 0 || at - m_current < Window)
            return;
        ::sync_file_range(m_fd, m_current, at - m_current, SYNC_FILE_RANGE_WRITE);
        if (m_current > m_previous) {
            ::sync_file_range(m_fd, m_previous, m_current - m_previous,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE
                                  | SYNC_FILE_RANGE_WAIT_AFTER);
            ::posix_fadvise(m_fd, m_previous, m_current - m_previous, POSIX_FADV_DONTNEED);
        }
        m_previous = m_current;
        m_current = at;
    }

private:
    const int m_fd;
    off_t m_previous = 0;
    off_t m_current = 0;
};

// Where the bytes of items [first, end) lie, end excluded.
bool byteSpan(const LogSnapshot &snapshot, const ItemRange &range, qint64 *begin, qint64 *end)
{
    // The first item's start and the last item's end. This needs first < end, which
    // normalizedRanges ensures.
    qint64 ignored = 0;
    return snapshot.bounds(range.first, begin, &ignored)
        && snapshot.bounds(range.end - 1, &ignored, end);
}

int writeRaw(const LogSnapshot &snapshot, const QList<ItemRange> &ranges, int fd,
             SaveProgress &progress, qint64 *items)
{
    WriteBehind behind(fd);
    for (const ItemRange &range : ranges) {
        qint64 begin = 0;
        qint64 end = 0;
        if (!byteSpan(snapshot, range, &begin, &end))
            return snapshot.error() ? snapshot.error() : EIO;
        for (qint64 at = begin; at < end;) {
            if (progress.cancel.load(std::memory_order_relaxed))
                return ECANCELED;
            const qint64 n = qMin(RawChunk, end - at);
            if (const int error = snapshot.copyBytesTo(fd, at, n))
                return error;
            // The copied bytes are also dropped from the snapshot's cache, so a large save does
            // not fill the cache with them.
            snapshot.dropCachedBytes(at, n);
            behind.wrote();
            at += n;
            progress.done.fetch_add(n, std::memory_order_relaxed);
        }
        *items += range.end - range.first;
    }
    return 0;
}

int writeLines(const LogSnapshot &snapshot, const QList<ItemRange> &ranges, int fd,
               OutputFormat format, SaveProgress &progress, qint64 *items)
{
    RecordFormat record(format);
    // Source fields cached by source number. The cache is emptied wholesale at 4096 entries to
    // bound its size.
    QHash<quint32, RecordFormat::SourceFields> sources;
    QByteArray out;
    // The buffer is flushed only once it has passed WriteChunk, so 1 MiB of headroom is reserved
    // to avoid regrowing it.
    out.reserve(WriteChunk + (1 << 20));
    WriteBehind behind(fd);
    // Writes the buffer, empties it and lets WriteBehind see the new position.
    const auto flush = [&] {
        const int error = writeAll(fd, out.constData(), out.size());
        out.clear();
        behind.wrote();
        return error;
    };
    for (const ItemRange &range : ranges) {
        LogSnapshot::Reader reader(snapshot, range.first, range.end);
        LogSnapshot::Reader::Item item;
        while (reader.next(&item)) {
            auto source = sources.constFind(item.source);
            if (source == sources.cend()) {
                if (sources.size() >= 4096)
                    sources.clear();
                source = sources.insert(item.source, RecordFormat::sourceFields(snapshot.source(item.source)));
            }
            // Each item is written as a head, then its bytes piece by piece, then a tail.
            record.appendArrivalHead(out, item.wallUs, *source, item.size);
            for (QByteArrayView piece = reader.piece(); !piece.isEmpty(); piece = reader.piece()) {
                record.appendArrivalBytes(out, piece);
                progress.done.fetch_add(piece.size(), std::memory_order_relaxed);
                // Flushing inside an item keeps a very large item from growing the buffer without
                // bound.
                if (out.size() >= WriteChunk) {
                    if (progress.cancel.load(std::memory_order_relaxed))
                        return ECANCELED;
                    if (const int error = flush())
                        return error;
                }
            }
            // The item is left unfinished (no tail). The reader's error is returned once the loop
            // ends.
            if (reader.error())
                break;
            record.appendArrivalTail(out);
            ++*items;
            if (out.size() >= WriteChunk) {
                if (progress.cancel.load(std::memory_order_relaxed))
                    return ECANCELED;
                if (const int error = flush())
                    return error;
            }
        }
        if (reader.error())
            return reader.error();
    }
    // Writes whatever is left, possibly nothing.
    return flush();
}

} // namespace

std::optional<OutputFormat> saveFormatFor(const QString &fileName)
{
    // Compared in lower case, so "Log.JSONL" asks for JSON lines.
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == QLatin1String("txt"))
        return OutputFormat::Text;
    if (suffix == QLatin1String("bin"))
        return OutputFormat::Raw;
    if (suffix == QLatin1String("jsonl"))
        return OutputFormat::Json;
    return std::nullopt;
}

QString saveFilter()
{
    return QStringLiteral("Text: time, source, size and bytes, one item a line (*.txt)|*.txt"
                          "|Raw bytes, as they arrived (*.bin)|*.bin"
                          "|JSON lines, one item a line (*.jsonl)|*.jsonl");
}

// Example with count 12: {5,9},{0,3},{3,4},{8,20} clamp to {5,9},{0,3},{3,4},{8,12}. Sorted, they
// become {0,3},{3,4},{5,9},{8,12}, and joined {0,4},{5,12}. Touching ranges join because of <=.
QList<ItemRange> normalizedRanges(QList<ItemRange> ranges, qint64 count)
{
    for (ItemRange &range : ranges) {
        range.first = qBound<qint64>(0, range.first, count);
        range.end = qBound<qint64>(range.first, range.end, count);
    }
    ranges.removeIf([](const ItemRange &range) { return range.first >= range.end; });
    std::sort(ranges.begin(), ranges.end(),
              [](const ItemRange &a, const ItemRange &b) { return a.first < b.first; });
    QList<ItemRange> joined;
    for (const ItemRange &range : std::as_const(ranges)) {
        if (!joined.isEmpty() && range.first <= joined.last().end)
            joined.last().end = qMax(joined.last().end, range.end);
        else
            joined << range;
    }
    return joined;
}

SaveResult saveLog(const LogSnapshot &snapshot, QList<ItemRange> ranges, const QString &path,
                   OutputFormat format, SaveProgress *progress)
{
    SaveProgress ownProgress;
    // A local SaveProgress when none is given, so the code below can always use a reference.
    SaveProgress &watch = progress ? *progress : ownProgress;
    ranges = normalizedRanges(ranges.isEmpty() ? QList<ItemRange>{{0, snapshot.count()}} : ranges,
                              snapshot.count());

    SaveResult result;
    // A cancel is not an error: the outcome is Cancelled, with error 0 and no text.
    const auto fail = [&](int error) {
        result.outcome = error == ECANCELED ? SaveResult::Outcome::Cancelled
                                            : SaveResult::Outcome::Failed;
        result.error = error == ECANCELED ? 0 : error;
        if (result.error)
            result.errorText = errorText(path, error);
        return result;
    };
    if (snapshot.error())
        return fail(snapshot.error());

    // The total is set before the first byte is written, so a watcher can show a fraction from the
    // start.
    qint64 total = 0;
    for (const ItemRange &range : std::as_const(ranges)) {
        qint64 begin = 0;
        qint64 end = 0;
        if (!byteSpan(snapshot, range, &begin, &end))
            return fail(EIO);
        total += end - begin;
    }
    watch.total = total;

    OutputFile file(path);
    if (file.fd() < 0)
        return fail(file.error());
    const int error = format == OutputFormat::Raw
        ? writeRaw(snapshot, ranges, file.fd(), watch, &result.items)
        : writeLines(snapshot, ranges, file.fd(), format, watch, &result.items);
    if (error)
        return fail(error);
    // Catches a cancel set after the writer's last check, e.g. during the final flush.
    if (watch.cancel)
        return fail(ECANCELED);
    struct stat info;
    // Taken before commit, which closes the descriptor.
    result.fileSize = ::fstat(file.fd(), &info) == 0 ? qint64(info.st_size) : 0;
    // On failure the OutputFile's destructor removes the unnamed or hidden file.
    if (const int commitError = file.commit())
        return fail(commitError);
    result.outcome = SaveResult::Outcome::Saved;
    return result;
}

} // namespace rill
