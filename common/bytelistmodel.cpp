/*
 * Keeps list items as copies packed into memory blocks that are mapped straight from the system.
 * addItem appends the bytes to the last block and records their offset, block and size. New items
 * are shown to views by a single queued flush per pass of the event loop. data() reads the text to
 * display straight out of the blocks.
 */
#include "bytelistmodel.h"

#include <cstring>
#include <new>
#include <sys/mman.h>

namespace rill {

ByteListModel::Block::Block(qsizetype capacity) : m_capacity(capacity)
{
    // The block is an anonymous private mapping. A failed mapping is reported as std::bad_alloc,
    // as operator new would report it.
    void *memory = mmap(nullptr, size_t(capacity), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    m_data = static_cast<char *>(memory);
}

ByteListModel::Block::~Block()
{
    munmap(m_data, size_t(m_capacity));
}

ByteListModel::ByteListModel(QObject *parent) : QAbstractListModel(parent) {}

void ByteListModel::addItem(const QString &text)
{
    addItem(text.toLatin1());
}

void ByteListModel::addItem(const QByteArray &bytes)
{
    const qsizetype size = bytes.size();
    // A new block is started when the item does not fit in what is left of the last one, and the
    // remainder of the old block stays unused. An item larger than BlockSize gets a block of
    // exactly its own size.
    if (m_blocks.empty() || m_blocks.back()->used + size > m_blocks.back()->capacity())
        m_blocks.push_back(std::make_unique<Block>(qMax(BlockSize, size)));
    Block &block = *m_blocks.back();
    m_items.push_back({quint32(block.used), quint32(m_blocks.size() - 1), quint32(size)});
    if (size > 0)
        std::memcpy(block.data() + block.used, bytes.constData(), size_t(size));
    block.used += size;

    // Only one flush is queued at a time, so every arrival before it runs joins the same row
    // insertion.
    if (!m_flushQueued) {
        m_flushQueued = true;
        QMetaObject::invokeMethod(this, &ByteListModel::flush, Qt::QueuedConnection);
    }
}

void ByteListModel::flush()
{
    m_flushQueued = false;
    const qsizetype total = count();
    // Nothing is pending, as after a direct flush or a clear made before the queued flush ran.
    if (total <= m_shownRows)
        return;
    // Inserts the rows not yet shown: with 10 rows shown and 15 items, rows 10 to 14 are inserted.
    beginInsertRows(QModelIndex(), int(m_shownRows), int(total - 1));
    m_shownRows = total;
    endInsertRows();
}

void ByteListModel::clear()
{
    beginResetModel();
    m_items.clear();
    // Frees the item table's memory, and clearing the blocks unmaps them.
    m_items.shrink_to_fit();
    m_blocks.clear();
    m_shownRows = 0;
    endResetModel();
}

QByteArray ByteListModel::item(qsizetype index) const
{
    const Item &entry = m_items.at(size_t(index));
    return QByteArray(itemData(entry), entry.size);
}

QString ByteListModel::visibleText(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const uchar byte = uchar(c);
        switch (byte) {
        case '\r':
            text += QLatin1String("\\r");
            break;
        case '\n':
            text += QLatin1String("\\n");
            break;
        case '\t':
            text += QLatin1String("\\t");
            break;
        case '\0':
            text += QLatin1String("\\0");
            break;
        default:
            // Other control bytes and DEL become hex escapes, so 0x1b shows as \x1b.
            if (byte < 0x20 || byte == 0x7f)
                text += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
            else
                text += QChar(byte);
        }
    }
    return text;
}

int ByteListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_shownRows);
}

QVariant ByteListModel::data(const QModelIndex &index, int role) const
{
    // Items added but not yet flushed are invisible to views.
    if (!index.isValid() || index.row() >= m_shownRows)
        return {};
    if (role == ItemBytesRole)
        return item(index.row());
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    const Item &entry = m_items[size_t(index.row())];
    // Only the first DisplayLimit bytes are escaped, read in place without a copy, and an ellipsis
    // marks the cut.
    const qsizetype shown = qMin<qsizetype>(entry.size, DisplayLimit);
    QString text = visibleText(QByteArray::fromRawData(itemData(entry), shown));
    if (shown < entry.size)
        text += QChar(0x2026);
    return text;
}

} // namespace rill
