#pragma once

#include "itemsource.h"
#include "spillfile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <limits>
#include <memory>

namespace rill {

struct ItemDetails;

// The items of a LogStore up to the moment it was taken, for a thread of its own to read (to
// save them, say) while the store goes on taking items, or is cleared: the item count, a
// descriptor of each of the store's files (their space stays in use while a snapshot holds
// them), and a copy of what was still in memory, at most the store's few blocks. Taking one
// costs that copy, a few milliseconds; copies of a snapshot share its parts.
class LogSnapshot
{
public:
    LogSnapshot(); // no items

    qint64 count() const;
    // errno where the store's files could not be held (no descriptor to spare), else 0; the
    // reads fail with it.
    int error() const;

    // Where the item's bytes lie among all the items' bytes, end excluded; false on a read error.
    bool bounds(qint64 index, qint64 *begin, qint64 *end) const;
    // Up to limit of the item's first bytes, its size in size; empty on a read error.
    QByteArray item(qint64 index, qsizetype limit = std::numeric_limits<qsizetype>::max(),
                    qint64 *size = nullptr) const;
    ItemDetails details(qint64 index) const;
    ItemSource source(quint32 number) const; // the source numbered so in the index, 0 for none

    // The items' bytes [offset, offset + size): read into out, or appended to the file outFd
    // (see SpillSnapshot). 0, or the errno of the failure.
    int readBytes(qint64 offset, qsizetype size, char *out) const;
    int copyBytesTo(int outFd, qint64 offset, qint64 size) const;
    void dropCachedBytes(qint64 offset, qint64 size) const; // see SpillSnapshot::dropCached

    // Reads items [first, end) in order, the index and the bytes in large pieces, so a pass over
    // millions of items costs a few reads per megabyte rather than two per item. An item larger
    // than the reader's buffer comes in pieces.
    class Reader
    {
    public:
        struct Item
        {
            qint64 index = -1;
            qint64 wallUs = 0;
            quint32 source = 0; // see source()
            qint64 size = 0;
        };

        Reader(const LogSnapshot &snapshot, qint64 first, qint64 end,
               qsizetype bufferSize = 8 << 20);

        // The next item's details; false at the end or on a read error (error()).
        bool next(Item *item);
        // The next piece of the current item's bytes, empty once they are all read (or on a read
        // error). A piece stays valid until the next call.
        QByteArrayView piece();
        int error() const { return m_error; }

    private:
        bool fillEntries();

        const LogSnapshot &m_snapshot;
        qint64 m_next;
        const qint64 m_end;
        QByteArray m_entries; // index entries [m_entriesFirst, ...)
        qint64 m_entriesFirst = 0;
        qint64 m_entriesCount = 0;
        qint64 m_previousEnd = 0; // where the current item starts
        qint64 m_itemEnd = 0;
        qint64 m_readTo = 0; // how far the current item's bytes have been handed out
        QByteArray m_buffer; // bytes [m_bufferStart, m_bufferStart + m_bufferFill)
        qint64 m_bufferStart = 0;
        qsizetype m_bufferFill = 0;
        int m_error = 0;
    };

private:
    friend class LogStore;
    struct Parts
    {
        qint64 count = 0;
        quint32 sourceCount = 0;
        SpillSnapshot data;
        SpillSnapshot index;
        SpillSnapshot sources;
    };
    explicit LogSnapshot(std::shared_ptr<const Parts> parts) : m_parts(std::move(parts)) {}
    std::shared_ptr<const Parts> m_parts;
};

} // namespace rill
