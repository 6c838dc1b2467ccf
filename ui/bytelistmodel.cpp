#include "bytelistmodel.h"

#include "clock.h"
#include "escaping.h"

#include <QDateTime>
#include <QLocale>

#include <QColor>

namespace rill {

ByteListModel::ByteListModel(QObject *parent) : ByteListModel(LogStoreOptions(), parent) {}

ByteListModel::ByteListModel(LogStoreOptions options, QObject *parent)
    : QAbstractListModel(parent), m_store(std::move(options))
{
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
    m_store.add(bytes.constData(), bytes.size(), ItemDetails{wallUs, source});
    queueFlush();
}

void ByteListModel::queueFlush()
{
    if (!m_flushQueued) {
        m_flushQueued = true;
        QMetaObject::invokeMethod(this, &ByteListModel::flush, Qt::QueuedConnection);
    }
}

void ByteListModel::flush()
{
    m_flushQueued = false;
    const qsizetype total = count();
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
    m_store.clear();
    m_shownRows = 0;
    m_noticeShown = false;
    m_noticeCount = 0;
    endResetModel();
}

QByteArray ByteListModel::item(qsizetype index) const
{
    return m_store.item(index);
}

QString ByteListModel::noticeText(qint64 notKept, const QString &reason)
{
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
    if (details.wallUs != 0) {
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(details.wallUs / 1000);
        parts << time.toString(QStringLiteral("HH:mm:ss.")) + QString::number(details.wallUs % 1000000).rightJustified(6, u'0');
    }
    if (details.source.kind != ItemSource::Kind::Unknown)
        parts << details.source.kindText();
    if (const QString peer = details.source.peerText(); !peer.isEmpty())
        parts << peer;
    parts << QLocale(QLocale::English).toString(size) + (size == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    return parts.join(separator);
}

int ByteListModel::rowCount(const QModelIndex &parent) const
{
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
    if (role == ItemBytesRole)
        return item(index.row());
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    qint64 size = 0;
    const QByteArray shown = m_store.item(index.row(), DisplayLimit, &size);
    QString text = visibleText(shown);
    if (shown.size() < size)
        text += QChar(0x2026);
    if (role == Qt::ToolTipRole)
        return detailsText(m_store.details(index.row()), size) + u'\n' + text;
    return text;
}

} // namespace rill
