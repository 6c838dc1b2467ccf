#pragma once

#include "diskbudget.h"
#include "itemsource.h"
#include "logsnapshot.h"
#include "spillfile.h"
#include "unlinkedfile.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace rill {

struct LogStoreOptions
{
    QStringList folders = defaultLogFolders(); // tried in order for the files
    FreeSpaceProbe freeSpace = systemFreeSpace;
    qint64 probeEvery = 64 << 20; // bytes taken between two looks at the free space
    qsizetype dataBlockSize = 4 << 20;
    int dataBlocks = 8; // blocks in memory at most, for writes still under way
    qsizetype indexBlockSize = 512 << 10;
    int indexBlocks = 8;
    qsizetype sourceBlockSize = 64 << 10;
    int sourceBlocks = 4;
    qint64 maxItems = std::numeric_limits<int>::max() - 1; // a row stays free for the notice
    // The share of the disk this log draws on, with the program's other logs (null: the
    // program's).
    std::shared_ptr<DiskBudget> budget = DiskBudget::program();
    // Files this large together are freed by a process of their own when the log is cleared or
    // goes (filerelease.h), so that neither the window nor the program's end waits for the file
    // system to free their blocks; releaseDelayMs holds that process back (for tests).
    qint64 releaseElsewhereFrom = qint64(1) << 30;
    int releaseDelayMs = 0;
};

// What is kept of an item beside its bytes: when it arrived and where it came from.
struct ItemDetails
{
    qint64 wallUs = 0; // microseconds since the epoch; 0 where not known
    ItemSource source;
};

// The items of a log: byte strings kept in files that no name refers to, one for the bytes, one
// for each item's end, arrival time and source (IndexEntrySize bytes an item), and one for the
// distinct sources, so a log can grow to the size of the disk while its memory stays within a
// few blocks. A source is written once and named by its number in the items; the numbers of the
// sources seen last are kept in a table of at most SourcesRemembered entries, so a flood from
// ever new senders writes a source again now and then rather than growing the table. The files
// are made with the log, and again when it is cleared, in the first of the folders that takes
// them; where none does, the blocks alone hold the log.
//
// The log stops taking items, and counts those it could not keep, once the free space on the
// disk falls to its reserve, the program's logs together have used their disk budget, a write
// fails, the blocks are full (no file) or the item count reaches its limit. It stays stopped until
// it is cleared, which gives its files' space and its share of the budget back.
//
// A snapshot of the items can be read on another thread while the log goes on (LogSnapshot).
class LogStore
{
public:
    enum class Stop { None, DiskSpaceLow, WriteFailed, MemoryFull, ListFull, BudgetUsed };

    explicit LogStore(LogStoreOptions options = {});
    ~LogStore();

    static constexpr qsizetype IndexEntrySize = 24;
    static constexpr int SourcesRemembered = 4096;

    // False when the item was not kept.
    bool add(const char *data, qsizetype size, const ItemDetails &details = {});
    // An item taken in parts, so that the thread that adds never waits for the disk: begin()
    // admits it whole (false: not kept, counted as add() counts it), appendPart() takes what the
    // blocks take now, at most size, and returns how much (0 while the disk is behind), and
    // end() makes the bytes taken since begin() the next item. Nothing else is added meanwhile;
    // clear() drops an item not ended.
    bool begin(qsizetype size);
    qsizetype appendPart(const char *data, qsizetype size);
    void end(const ItemDetails &details = {});
    void clear(); // closes the files, which gives their space back

    qint64 count() const { return m_count; }
    // Up to limit of the item's first bytes; its full size in size.
    QByteArray item(qint64 index, qsizetype limit = std::numeric_limits<qsizetype>::max(),
                     qint64 *size = nullptr) const;

    // The item's arrival time and source.
    ItemDetails details(qint64 index) const;

    // The items so far, for another thread to read. On the thread that adds.
    LogSnapshot snapshot() const;

    Stop stop() const { return m_stop; }
    qint64 notKept() const { return m_notKept; }
    QString stopReason() const;

    QString folder() const { return m_folder; } // empty while no file is open
    bool writesDirect() const; // the bytes, past the page cache
    qint64 bytesInFiles() const;
    qint64 bytesInMemory() const;
    // What the items' details take (index entries and sources), in files and memory alike.
    qint64 detailBytes() const;

    // Free space left alone for the rest of the system: 1 GiB, or 5 % of a file system smaller
    // than 20 GiB, where a fixed gigabyte would be a large share.
    static qint64 reserve(const DiskSpace &space);

private:
    struct Storage;
    void open();
    Stop admit(qsizetype size);
    quint32 sourceNumber(const ItemSource &source);
    Stop diskAllows(qint64 bytes);
    int writeError() const; // errno of the first failed write to either file, else 0

    const LogStoreOptions m_options;
    std::unique_ptr<Storage> m_storage;
    QString m_folder;
    QString m_fileError; // why no file could be made
    qint64 m_count = 0;
    qint64 m_notKept = 0;
    qint64 m_allowance = 0; // bytes that may be taken before the free space is looked at again
    qint64 m_drawn = 0;     // bytes drawn from the budget since the log was last emptied
    Stop m_stop = Stop::None;
    // Sources written to the sources file, by their key; number 0 is "none".
    QHash<QByteArray, quint32> m_sourceNumbers;
    QByteArray m_lastSourceKey;
    quint32 m_lastSource = 0;
    quint32 m_sourceCount = 0;
};

} // namespace rill
