#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <memory>
#include <vector>

namespace rill {

// The items of a list box: byte strings, each kept exactly as added, packed one after another
// into large blocks (12 bytes of bookkeeping per item), so a log of millions of items stays
// small. The blocks are mapped from the system directly, so gigabytes of log neither fragment
// the heap that everything else allocates from nor linger in it once cleared. Added items are inserted into views in batches, once per pass of the event
// loop, so a flood of arrivals costs one view update per batch rather than one per item.
//
// The display shows bytes as Latin-1 characters with control characters written as escapes
// (\r, \n, \t, \0, \xHH), readable in any font; ItemBytesRole gives the bytes themselves.
class ByteListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    static constexpr int ItemBytesRole = Qt::UserRole + 1;
    static constexpr int DisplayLimit = 4096; // longer items are cut short on screen only

    explicit ByteListModel(QObject *parent = nullptr);

    void addItem(const QByteArray &bytes);
    void addItem(const QString &text); // Latin-1, one byte per character
    void clear();

    // Items added so far, including those not yet shown in views.
    qsizetype count() const { return qsizetype(m_items.size()); }
    QByteArray item(qsizetype index) const;
    QString itemText(qsizetype index) const { return QString::fromLatin1(item(index)); }

    // Inserts the pending items into views now rather than at the next pass of the event loop.
    void flush();

    // The visible form of some bytes, as the display shows them.
    static QString visibleText(const QByteArray &bytes);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    struct Item
    {
        quint32 offset; // into the block
        quint32 block;
        quint32 size;
    };
    class Block
    {
    public:
        explicit Block(qsizetype capacity);
        ~Block();
        Block(const Block &) = delete;
        Block &operator=(const Block &) = delete;
        char *data() const { return m_data; }
        qsizetype capacity() const { return m_capacity; }
        qsizetype used = 0;

    private:
        char *m_data;
        qsizetype m_capacity;
    };
    static constexpr qsizetype BlockSize = 32 << 20;

    const char *itemData(const Item &entry) const
    {
        return m_blocks[entry.block]->data() + entry.offset;
    }

    // The last block takes new items; an item larger than a block gets one of its own.
    std::vector<std::unique_ptr<Block>> m_blocks;
    std::vector<Item> m_items;
    qsizetype m_shownRows = 0;
    bool m_flushQueued = false;
};

} // namespace rill
