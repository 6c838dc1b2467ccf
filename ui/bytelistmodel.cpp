/*
 * Keeps byte items in a LogStore and shows them as list rows, in Text or Hex mode. addItem puts a
 * small item straight into the store. A large item, or any item that arrives while others are
 * still waiting, joins m_goingIn, which takeGoingIn feeds into the store in parts from a
 * single-shot timer. Both paths ask m_flushPacing for a flush. flush turns the store's count into
 * inserted rows and adds or updates a trailing notice row once items stop being kept. shownText is
 * static and reads a LogSnapshot, so it needs no model.
 */
#include "bytelistmodel.h"

#include "clock.h"
#include "escaping.h"
#include "hexdump.h"

#include <QDateTime>
#include <QLocale>
#include <QTimer>

#include <QColor>

namespace rill {

ByteListModel::ByteListModel(QObject *parent) : ByteListModel(LogStoreOptions(), parent) {}

ByteListModel::ByteListModel(LogStoreOptions options, QObject *parent)
    : QAbstractListModel(parent), m_store(std::move(options)), m_goingInTimer(new QTimer(this))
{
    // Single-shot, so takeGoingIn starts it again itself only while items are still waiting.
    m_goingInTimer->setSingleShot(true);
    connect(m_goingInTimer, &QTimer::timeout, this, &ByteListModel::takeGoingIn);
}

void ByteListModel::addItem(const QString &text)
{
    addItem(text.toLatin1());
}

void ByteListModel::addItem(const QByteArray &bytes)
{
    addItem(bytes, ItemSource(), Clock::current().wallMicroseconds());
}

void ByteListModel::addItem(const QByteArray &bytes, const ItemSource &source, qint64 wallUs)
{
    // Once anything waits, every later item queues behind it, even a small one, so the store
    // receives items in the order they were added: a 10 MiB item followed by a 5-byte one keeps
    // that order.
    if (bytes.size() > LargeItemSize || !m_goingIn.empty()) {
        m_goingIn.push_back(GoingIn{bytes, ItemDetails{wallUs, source}});
        // A pass that is already due is left alone rather than started again.
        if (!m_goingInTimer->isActive())
            m_goingInTimer->start(0);
        return;
    }
    m_store.add(bytes.constData(), bytes.size(), ItemDetails{wallUs, source});
    // Pacing folds many requests into one flush, so a burst of items becomes one row insertion.
    m_flushPacing.request();
}

// One pass: the first item waiting takes what the store takes now, up to PartSize; an item all
// in is counted, and small items behind it go in at once. Back at the next pass while something
// is left, a little later while the disk is behind.
void ByteListModel::takeGoingIn()
{
    qsizetype budget = PartSize;
    bool diskBehind = false;
    while (!m_goingIn.empty() && budget > 0) {
        GoingIn &first = m_goingIn.front();
        // A taken value of -1 means the store has not yet been asked to take this item; begin is
        // given its full size first.
        if (first.taken < 0) {
            if (!m_store.begin(first.bytes.size())) { // not kept: counted by the store
                m_goingIn.pop_front();
                continue;
            }
            first.taken = 0;
        }
        // The store may take fewer bytes than it is offered; n is what it took, and it may be
        // zero.
        const qsizetype n = m_store.appendPart(first.bytes.constData() + first.taken,
                                               qMin(budget, first.bytes.size() - first.taken));
        first.taken += n;
        budget -= n;
        if (first.taken < first.bytes.size()) {
            // The item is unfinished while budget is left only if the store took less than it was
            // offered. Example: 20 MiB remain and the store takes 8 MiB, so budget is 0 and the
            // next pass comes at once. If it takes 3 MiB instead, 5 MiB of budget is left, and the
            // next pass waits DiskWaitMs.
            diskBehind = n == 0 || budget > 0;
            break;
        }
        // The item is counted only here, once all of its bytes are in, so its row appears at a
        // later flush.
        m_store.end(first.details);
        m_goingIn.pop_front();
    }
    // Also requested when the store refused an item, so the notice row picks up the new not-kept
    // count.
    m_flushPacing.request();
    if (!m_goingIn.empty())
        m_goingInTimer->start(diskBehind ? DiskWaitMs : 0);
}

void ByteListModel::flush()
{
    m_flushPacing.ran();
    const qsizetype total = count();
    // Rows are only ever appended: with 10 shown and 13 kept, rows 10 to 12 are inserted.
    if (total > m_shownRows) {
        beginInsertRows(QModelIndex(), int(m_shownRows), int(total - 1));
        m_shownRows = total;
        endInsertRows();
    }
    const qint64 notKept = m_store.notKept();
    if (notKept == m_noticeCount)
        return;
    // The store takes nothing more until cleared, so the notice stays the last row.
    const int row = int(m_shownRows);
    // The first change inserts the notice row right after the item rows; later changes only
    // refresh its text.
    if (!m_noticeShown) {
        beginInsertRows(QModelIndex(), row, row);
        m_noticeShown = true;
        m_noticeCount = notKept;
        endInsertRows();
    } else {
        m_noticeCount = notKept;
        emit dataChanged(index(row), index(row));
    }
}

void ByteListModel::clear()
{
    beginResetModel();
    // Waiting items, including one partly in the store, go with the store, and the timer stops
    // with them.
    m_goingIn.clear();
    m_goingInTimer->stop();
    m_store.clear();
    m_shownRows = 0;
    m_noticeShown = false;
    m_noticeCount = 0;
    endResetModel();
    emit cleared();
}

void ByteListModel::setDisplayMode(DisplayMode mode)
{
    if (mode == m_displayMode)
        return;
    m_displayMode = mode;
    // Only the item rows change; the notice text does not depend on the mode.
    if (m_shownRows > 0)
        emit dataChanged(index(0), index(int(m_shownRows - 1)), {Qt::DisplayRole, Qt::ToolTipRole});
}

QByteArray ByteListModel::shownText(const LogSnapshot &snapshot, const QList<ItemRange> &ranges,
                                    DisplayMode mode, qint64 limit, qint64 *items)
{
    QByteArray text;
    qint64 taken = 0;
    QByteArray line;
    // The ranges are normalized against the snapshot's count before any item is read.
    for (const ItemRange &range : normalizedRanges(ranges, snapshot.count())) {
        LogSnapshot::Reader reader(snapshot, range.first, range.end);
        LogSnapshot::Reader::Item item;
        while (reader.next(&item)) {
            // An item's own text first: one that would pass the limit is left out whole.
            line.clear();
            if (mode == DisplayMode::Hex) {
                QByteArray bytes;
                // Reading stops once the bytes pass limit, so a huge item is not read far beyond
                // what could fit.
                for (QByteArrayView piece = reader.piece(); !piece.isEmpty() && bytes.size() <= limit;
                     piece = reader.piece())
                    bytes += piece;
                appendHexLine(line, bytes);
            } else {
                for (QByteArrayView piece = reader.piece(); !piece.isEmpty() && line.size() <= limit;
                     piece = reader.piece())
                    appendEscapedUtf8(line, piece);
            }
            // After the first item, each item also costs one newline.
            const qint64 needed = line.size() + (taken > 0 ? 1 : 0);
            // Example with limit 10: "abc" is taken (3 bytes); "defghij" needs 8, and 3 + 8 > 10,
            // so the result is "abc" with one item. If the first line alone is 15 bytes, its first
            // 10 bytes are returned as one item.
            if (text.size() + needed > limit) {
                if (taken == 0) { // alone too long: its first part
                    text = line.left(qsizetype(limit));
                    taken = 1;
                }
                if (items)
                    *items = taken;
                return text;
            }
            if (taken > 0)
                text += '\n';
            text += line;
            ++taken;
        }
    }
    if (items)
        *items = taken;
    return text;
}

QByteArray ByteListModel::item(qsizetype index) const
{
    return m_store.item(index);
}

QString ByteListModel::noticeText(qint64 notKept, const QString &reason)
{
    // noticeText(1, "disk space low") gives "1 item not kept: disk space low"; any other count
    // uses "items".
    return QStringLiteral("%1 %2 not kept: %3")
        .arg(notKept)
        .arg(notKept == 1 ? QStringLiteral("item") : QStringLiteral("items"), reason);
}

QString ByteListModel::visibleText(const QByteArray &bytes)
{
    return escapedText(bytes);
}

QString ByteListModel::detailsText(const ItemDetails &details, qint64 size)
{
    const QString separator = QStringLiteral(" \u00b7 ");
    QStringList parts;
    // A wallUs of 0 means no arrival time is known, and the time is left out.
    if (details.wallUs != 0) {
        // The local time of day comes from milliseconds; the fraction is appended as six digits
        // from wallUs % 1000000, which gives ".123456".
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(details.wallUs / 1000);
        parts << time.toString(QStringLiteral("HH:mm:ss.")) + QString::number(details.wallUs % 1000000).rightJustified(6, u'0');
    }
    if (details.source.kind != ItemSource::Kind::Unknown)
        parts << details.source.kindText();
    if (const QString peer = details.source.peerText(); !peer.isEmpty())
        parts << peer;
    // The English locale groups the digits, so 1448 becomes "1,448 bytes".
    parts << QLocale(QLocale::English).toString(size) + (size == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    return parts.join(separator);
}

int ByteListModel::rowCount(const QModelIndex &parent) const
{
    // The item rows, plus one row when the notice is showing.
    return parent.isValid() ? 0 : int(m_shownRows) + (m_noticeShown ? 1 : 0);
}

QVariant ByteListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    if (isNoticeRow(index.row())) {
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
            return noticeText(m_noticeCount, m_store.stopReason());
        if (role == Qt::ForegroundRole)
            return QColor(Qt::darkRed);
        return {};
    }
    // The whole item, never cut at DisplayLimit.
    if (role == ItemBytesRole)
        return item(index.row());
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    qint64 size = 0;
    if (m_displayMode == DisplayMode::Hex && role == Qt::ToolTipRole) {
        // Reads at most HexToolTipLimit bytes; size receives the item's full size, and an ellipsis
        // marks a dump that was cut.
        const QByteArray shown = m_store.item(index.row(), HexToolTipLimit, &size);
        QString dump = hexDump(shown);
        if (shown.size() < size)
            dump += u'\n' + QString(QChar(0x2026));
        return detailsText(m_store.details(index.row()), size) + u'\n' + dump;
    }
    // Up to DisplayLimit bytes are read for the row; size is the whole item's length.
    QByteArray shown = m_store.item(index.row(), DisplayLimit, &size);
    // The CR LF that ends a line of the program's own is the end of the line, not an escape;
    // the item keeps it.
    if (m_displayMode == DisplayMode::Text && shown.size() == size && shown.endsWith("\r\n")
        && m_store.details(index.row()).source.kind == ItemSource::Kind::Status)
        shown.chop(2);
    QString text = m_displayMode == DisplayMode::Hex ? hexLine(shown) : visibleText(shown);
    if (size > DisplayLimit) // cut short on screen
        text += QChar(0x2026);
    if (role == Qt::ToolTipRole)
        return detailsText(m_store.details(index.row()), size) + u'\n' + text;
    return text;
}

} // namespace rill
