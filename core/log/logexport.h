#pragma once

#include "logsnapshot.h"
#include "recordformat.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <atomic>
#include <optional>

namespace rill {

// Items [first, end) of a log.
struct ItemRange
{
    qint64 first = 0;
    qint64 end = 0;
    friend bool operator==(const ItemRange &, const ItemRange &) = default;
};

// Where a save stands, for another thread to show and to cancel.
struct SaveProgress
{
    std::atomic<qint64> done{0};  // of the items' bytes
    std::atomic<qint64> total{0}; // set before the first byte is written
    std::atomic<bool> cancel{false};
};

struct SaveResult
{
    enum class Outcome { Saved, Cancelled, Failed };
    Outcome outcome = Outcome::Failed;
    int error = 0;       // errno of a failure
    QString errorText;   // "/path/to/file: No space left on device"
    qint64 items = 0;    // written
    qint64 fileSize = 0; // of the saved file
};

// The form a file name asks for: .txt text lines, .bin the raw bytes, .jsonl JSON lines (the
// case of the extension does not matter); nothing for any other name.
std::optional<OutputFormat> saveFormatFor(const QString &fileName);
// The three forms as file-dialog filters ("description|pattern" pairs joined by '|').
QString saveFilter();

// Writes the snapshot's items of ranges (in order, each once; every item where ranges is empty)
// to path, in the lines' forms (RecordFormat): text, JSON lines, or the bytes alone, exactly as
// they arrived. The file takes its name only once it is complete and on the disk: it is written
// with no name (or a hidden temporary one) in path's folder and then named, replacing a file of
// that name. So a failure (a full disk, a folder that refuses the file), a cancel or a crash leaves
// no partial file under the name, and an existing file stays as it was.
//
// The raw form copies the bytes inside the kernel (copy_file_range, else sendfile); the text
// forms read the items in large pieces and write in pieces of a few megabytes. Runs on the
// calling thread, for a worker thread; progress may be nullptr.
SaveResult saveLog(const LogSnapshot &snapshot, QList<ItemRange> ranges, const QString &path,
                   OutputFormat format, SaveProgress *progress = nullptr);

// Ranges sorted, overlaps and neighbours joined, and cut to [0, count).
QList<ItemRange> normalizedRanges(QList<ItemRange> ranges, qint64 count);

} // namespace rill

Q_DECLARE_METATYPE(rill::SaveResult)
