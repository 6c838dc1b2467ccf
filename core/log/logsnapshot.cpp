/*
 * Reads items back from a LogStore's shared snapshot parts. The index holds one entry per item,
 * and each entry's end is the offset in the data at which that item's bytes stop, so an item spans
 * from the previous entry's end to its own. bounds, item, details and source each read one or two
 * entries per call. Reader walks a range in order: next() takes the item's entry from a cached
 * block of up to EntriesRead entries, and piece() then hands out that item's bytes from a large
 * reusable buffer.
 */
#include "logsnapshot.h"

#include "logentries.h"
#include "logstore.h"

#include <cerrno>
#include <cstring>

namespace rill {

namespace {
constexpr qsizetype EntrySize = qsizetype(sizeof(IndexEntry));
constexpr qint64 EntriesRead = 65536; // index entries a reader takes at once: 1.5 MiB
} // namespace

LogSnapshot::LogSnapshot() : m_parts(std::make_shared<Parts>()) {}

qint64 LogSnapshot::count() const
{
    return m_parts->count;
}

int LogSnapshot::error() const
{
    // The first part with an error, in the order data, index, sources, decides the result.
    for (const SpillSnapshot *part : {&m_parts->data, &m_parts->index, &m_parts->sources}) {
        if (part->error())
            return part->error();
    }
    return 0;
}

bool LogSnapshot::bounds(qint64 index, qint64 *begin, qint64 *end) const
{
    if (index < 0 || index >= count())
        return false;
    IndexEntry entries[2] = {};
    // Item 0 has no entry before it, so entries[0] stays zeroed (begin 0) and the single entry
    // read lands in entries[1]. With ends 10 and 25 for items 0 and 1, item 1 reads both entries
    // and gets [10, 25).
    const int error = index == 0
        ? m_parts->index.read(0, EntrySize, reinterpret_cast<char *>(&entries[1]))
        : m_parts->index.read((index - 1) * EntrySize, 2 * EntrySize,
                              reinterpret_cast<char *>(entries));
    if (error)
        return false;
    *begin = qint64(entries[0].end);
    *end = qint64(entries[1].end);
    // An end before the begin or past the data rejects the entry, so item() returns empty rather
    // than reading outside the data.
    return *begin <= *end && *end <= m_parts->data.size();
}

QByteArray LogSnapshot::item(qint64 index, qsizetype limit, qint64 *size) const
{
    qint64 begin = 0;
    qint64 end = 0;
    if (!bounds(index, &begin, &end)) {
        if (size)
            *size = 0;
        return {};
    }
    // The full size is reported even when limit trims the copy: an item of 1000 bytes with limit
    // 100 gives 100 bytes and a size of 1000.
    if (size)
        *size = end - begin;
    QByteArray bytes(qsizetype(qMin<qint64>(end - begin, limit)), Qt::Uninitialized);
    if (m_parts->data.read(begin, bytes.size(), bytes.data()) != 0)
        return {};
    return bytes;
}

ItemDetails LogSnapshot::details(qint64 index) const
{
    ItemDetails details;
    IndexEntry entry;
    if (index < 0 || index >= count()
        || m_parts->index.read(index * EntrySize, EntrySize, reinterpret_cast<char *>(&entry)) != 0)
        return details;
    details.wallUs = entry.wallUs;
    details.source = source(entry.source);
    return details;
}

ItemSource LogSnapshot::source(quint32 number) const
{
    SourceEntry entry;
    // Source numbers start at 1, so number n lies at (n - 1) * SourceEntrySize. 0 and numbers past
    // the count captured with the snapshot give an empty source.
    if (number == 0 || number > m_parts->sourceCount
        || m_parts->sources.read(qint64(number - 1) * SourceEntrySize, SourceEntrySize,
                                 reinterpret_cast<char *>(&entry)) != 0)
        return {};
    return itemSource(entry);
}

int LogSnapshot::readBytes(qint64 offset, qsizetype size, char *out) const
{
    return m_parts->data.read(offset, size, out);
}

int LogSnapshot::copyBytesTo(int outFd, qint64 offset, qint64 size) const
{
    return m_parts->data.copyTo(outFd, offset, size);
}

void LogSnapshot::dropCachedBytes(qint64 offset, qint64 size) const
{
    m_parts->data.dropCached(offset, size);
}

LogSnapshot::Reader::Reader(const LogSnapshot &snapshot, qint64 first, qint64 end,
                            qsizetype bufferSize)
    : m_snapshot(snapshot), m_next(qMax<qint64>(0, first)), m_end(qMin(end, snapshot.count())),
      m_buffer(qMax<qsizetype>(4096, bufferSize), Qt::Uninitialized)
{
    // When first is past 0, the entry before it gives where the first item's bytes start. From 0,
    // the zero defaults already say so, and an empty range reads nothing.
    if (m_next > 0 && m_next < m_end) {
        IndexEntry before;
        m_error = snapshot.m_parts->index.read((m_next - 1) * EntrySize, EntrySize,
                                               reinterpret_cast<char *>(&before));
        m_previousEnd = m_itemEnd = m_readTo = qint64(before.end);
    }
}

bool LogSnapshot::Reader::fillEntries()
{
    m_entriesFirst = m_next;
    // Fewer than EntriesRead are taken near m_end, so the cached block never reaches past the
    // range.
    m_entriesCount = qMin(EntriesRead, m_end - m_next);
    m_entries.resize(qsizetype(m_entriesCount * EntrySize));
    m_error = m_snapshot.m_parts->index.read(m_next * EntrySize, m_entries.size(), m_entries.data());
    return m_error == 0;
}

bool LogSnapshot::Reader::next(Item *item)
{
    if (m_error != 0 || m_next >= m_end)
        return false;
    // The block is refilled only once m_next has moved past the cached entries.
    if (m_next >= m_entriesFirst + m_entriesCount && !fillEntries())
        return false;
    IndexEntry entry;
    std::memcpy(&entry, m_entries.constData() + (m_next - m_entriesFirst) * EntrySize, EntrySize);
    m_previousEnd = m_itemEnd;
    // Ends must not decrease and must lie within the data; otherwise the pass stops with EIO, and
    // later calls return false.
    if (qint64(entry.end) < m_previousEnd || qint64(entry.end) > m_snapshot.m_parts->data.size()) {
        m_error = EIO; // an index that contradicts itself
        return false;
    }
    m_itemEnd = qint64(entry.end);
    // The current item's bytes start unread, so bytes of the previous item that piece() did not
    // hand out are skipped.
    m_readTo = m_previousEnd;
    item->index = m_next++;
    item->wallUs = entry.wallUs;
    item->source = entry.source;
    item->size = m_itemEnd - m_previousEnd;
    return true;
}

QByteArrayView LogSnapshot::Reader::piece()
{
    if (m_error != 0 || m_readTo >= m_itemEnd)
        return {};
    const qint64 wanted = m_itemEnd - m_readTo;
    const qint64 bufferEnd = m_bufferStart + m_bufferFill;
    // The buffer is refilled when m_readTo lies outside it, or when the rest of the item runs past
    // the buffer's end while more data follows and that rest fits in one buffer. With an 8 MiB
    // buffer over [0, 8M) and an item [7M, 9M), the 2M rest fits, so the buffer is refilled from
    // 7M and the item comes in one piece. A rest larger than the buffer is served from what is
    // buffered, and the buffer is then refilled piece by piece.
    if (m_readTo < m_bufferStart || m_readTo >= bufferEnd
        || (m_readTo + wanted > bufferEnd && bufferEnd < m_snapshot.m_parts->data.size()
            && wanted <= m_buffer.size())) {
        // Refill from here: as much as the buffer holds, so the items after this one come along.
        if (m_bufferFill > 0)
            m_snapshot.dropCachedBytes(m_bufferStart, m_bufferFill);
        m_bufferStart = m_readTo;
        // Near the end of the data the buffer is only partly filled.
        m_bufferFill = qsizetype(qMin<qint64>(m_buffer.size(),
                                              m_snapshot.m_parts->data.size() - m_readTo));
        m_error = m_snapshot.m_parts->data.read(m_bufferStart, m_bufferFill, m_buffer.data());
        if (m_error != 0) {
            m_bufferFill = 0;
            return {};
        }
    }
    const qint64 available = m_bufferStart + m_bufferFill - m_readTo;
    const qsizetype n = qsizetype(qMin(wanted, available));
    // The view points into m_buffer, so a refill on a later call overwrites it.
    const QByteArrayView piece(m_buffer.constData() + (m_readTo - m_bufferStart), n);
    m_readTo += n;
    return piece;
}

} // namespace rill
