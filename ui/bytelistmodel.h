#pragma once

#include "logexport.h"
#include "logstore.h"
#include "pacedcall.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <deque>

class QTimer;

namespace rill {

// The items of a list box: byte strings, each kept exactly as added, in a LogStore that spills
// them to disk, so a log of any length costs the program only a few blocks of memory. Added
// items are inserted into views in batches: on the next pass of the event loop, and while items
// keep coming, at most once every FlushIntervalMs, so a flood of arrivals costs a view a few dozen
// updates (and repaints) a second rather than one per item or per pass, and rows still appear
// sooner than an eye can tell.
//
// The display shows bytes as Latin-1 characters with control characters written as escapes
// (\r, \n, \t, \0, \xHH) and a backslash doubled, readable in any font and never ambiguous;
// ItemBytesRole gives the bytes themselves. A line that the program writes itself (source
// "status") shows without the CR LF that ends it, which stays in the item's bytes for Copy and
// Save. Each item keeps when it arrived and where it came from; its tool tip gives them, with its
// size, above its bytes.
//
// In hex view, a row shows the item as one line of a hex dump, "0000  68 65 6c 6c 6f 0d 0a
// hello..", and its tool tip the dump in lines of 16 bytes under the details.
//
// Once the store stops taking items (disk space low, for one), a last row, after the items,
// says how many were not kept and why, and keeps the number up to date.
//
// An item larger than LargeItemSize (a send of a gigabyte) is kept without holding the thread
// that adds it: the bytes it was given are shared, not copied, and go into the store a part at a
// time from the event loop, PartSize at most per pass and only as fast as the disk takes them;
// the item is counted and shown once all of it is in. Items added meanwhile wait behind it, in
// order. Clearing the list drops them too.
class ByteListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    static constexpr int ItemBytesRole = Qt::UserRole + 1;
    static constexpr int DisplayLimit = 4096; // longer items are cut short on screen only
    // The hex dump of a tool tip stops after this many bytes (64 lines), to fit a screen.
    static constexpr int HexToolTipLimit = 1024;
    // The shortest time between two insertions of items into views.
    static constexpr int FlushIntervalMs = 40;
    static constexpr qsizetype LargeItemSize = 8 << 20;
    static constexpr qsizetype PartSize = 8 << 20;
    // How soon a large item tries again while the disk is behind.
    static constexpr int DiskWaitMs = 2;

    enum class DisplayMode { Text, Hex };

    explicit ByteListModel(QObject *parent = nullptr);
    explicit ByteListModel(LogStoreOptions options, QObject *parent = nullptr);

    // An item that arrived now, from nowhere in particular.
    void addItem(const QByteArray &bytes);
    void addItem(const QString &text); // Latin-1, one byte per character
    // An item with its arrival time (microseconds since the epoch) and source.
    void addItem(const QByteArray &bytes, const ItemSource &source, qint64 wallUs);
    void clear(); // then emits cleared()

    DisplayMode displayMode() const { return m_displayMode; }
    void setDisplayMode(DisplayMode mode);

    // Items kept so far, including those not yet shown in views (and not those still going in).
    qsizetype count() const { return qsizetype(m_store.count()); }
    // Items added that are still going into the store.
    qsizetype itemsGoingIn() const { return qsizetype(m_goingIn.size()); }
    // The rows that are items, in views now; a notice row may follow them.
    int itemRows() const { return int(m_shownRows); }
    QByteArray item(qsizetype index) const;
    QString itemText(qsizetype index) const { return QString::fromLatin1(item(index)); }

    // Items not kept since the list was last emptied, and the store that keeps the rest.
    qint64 notKept() const { return m_store.notKept(); }
    const LogStore &store() const { return m_store; }
    // The items so far, shown or not yet, for another thread to read.
    LogSnapshot snapshot() const { return m_store.snapshot(); }

    // Inserts the pending items into views now rather than at the next pass of the event loop.
    void flush();

    // The visible form of some bytes, as the display shows them.
    static QString visibleText(const QByteArray &bytes);
    // An item's details as its tool tip gives them above its bytes:
    // "12:03:04.123456 · client 3 · 127.0.0.1:51234 · 1,448 bytes".
    static QString detailsText(const ItemDetails &details, qint64 size);
    // The last row's text once items are not kept, e.g. "3 items not kept: disk space low".
    static QString noticeText(qint64 notKept, const QString &reason);

    // The items of ranges as rows show them in mode, whole, one a line (UTF-8), as long as the
    // text stays within limit bytes; an item that alone is longer is cut at the limit. The items
    // it holds go to items. Safe on any thread.
    static QByteArray shownText(const LogSnapshot &snapshot, const QList<ItemRange> &ranges,
                                DisplayMode mode, qint64 limit, qint64 *items = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

Q_SIGNALS:
    void cleared();

private:
    struct GoingIn
    {
        QByteArray bytes; // shared with whoever added them
        ItemDetails details;
        qsizetype taken = -1; // bytes in the store; -1 before the store admitted the item
    };
    void takeGoingIn();
    bool isNoticeRow(int row) const { return m_noticeShown && row == m_shownRows; }

    LogStore m_store;
    std::deque<GoingIn> m_goingIn;
    QTimer *m_goingInTimer;
    qsizetype m_shownRows = 0;
    bool m_noticeShown = false;
    qint64 m_noticeCount = 0; // the number the notice row shows
    PacedCall m_flushPacing{this, FlushIntervalMs, [this] { flush(); }}; // inserting items into views
    DisplayMode m_displayMode = DisplayMode::Text;
};

} // namespace rill
