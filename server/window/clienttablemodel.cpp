/*
 * Presents the session's ClientRecords as table rows, showing only the first m_shown records. New
 * records are not inserted when they arrive: each added signal only asks m_showPacing, which later
 * runs showAdded to insert every waiting row at once. State changes repaint only rows the views
 * already have. A records reset wraps beginResetModel and endResetModel and shows all records at
 * once. data() sends the stamp columns to stampData. For the other columns it returns raw values
 * for Qt::UserRole, which are used for sorting, and formatted text for display. refresh() repaints
 * the traffic figures on the caller's schedule.
 */
#include "clienttablemodel.h"

#include "clientrecords.h"

#include <QDateTime>
#include <QLocale>

namespace rill {

ClientTableModel::ClientTableModel(const ClientRecords &records, QObject *parent)
    : QAbstractTableModel(parent), m_records(records), m_shown(records.count())
{
    connect(&records, &ClientRecords::added, this, [this] { m_showPacing.request(); });
    connect(&records, &ClientRecords::stateChanged, this, [this](int row) {
        // Rows not yet inserted are read fresh when showAdded inserts them, so no signal is needed
        // for them.
        if (row < m_shown) // a row still to be shown comes as it is now
            Q_EMIT dataChanged(index(row, 0), index(row, Columns - 1));
    });
    connect(&records, &ClientRecords::aboutToReset, this, [this] { beginResetModel(); });
    connect(&records, &ClientRecords::reset, this, [this] {
        // Every record is shown after a reset, so a pending showAdded finds nothing to insert.
        m_shown = m_records.count();
        endResetModel();
    });
}

void ClientTableModel::showAdded()
{
    m_showPacing.ran();
    const int count = m_records.count();
    // Also covers a reset that already showed the new rows.
    if (count <= m_shown)
        return;
    // Example: with m_shown 5 and 8 records, rows 5 to 7 are inserted in one insertion.
    beginInsertRows({}, m_shown, count - 1);
    m_shown = count;
    endInsertRows();
}

void ClientTableModel::refresh()
{
    // Only columns from BytesIn onward change over time; Number, Peer, State and ConnectedSince
    // change through stateChanged or not at all.
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0, BytesIn), index(rowCount() - 1, Columns - 1), {Qt::DisplayRole, Qt::UserRole});
}

int ClientTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_shown;
}

int ClientTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : Columns;
}

QString ClientTableModel::timeText(qint64 wallUs)
{
    // A zero or negative time means none was recorded.
    if (wallUs <= 0)
        return QStringLiteral("\u2014");
    // Integer division to milliseconds: 2500 µs gives 2 ms; the time is shown in local time.
    return QDateTime::fromMSecsSinceEpoch(wallUs / 1000).toString(QStringLiteral("HH:mm:ss"));
}

QVariant ClientTableModel::data(const QModelIndex &index, int role) const
{
    // Rows beyond m_shown are not yet known to the views.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const ClientRecord &record = m_records.at(index.row());
    const ItemSource peer = ItemSource::fromClient(record.number, record.address, record.port);
    // Stamp columns handle every role themselves, so this check comes before the role branches.
    if (index.column() >= Stamped)
        return stampData(record, Column(index.column()), role);
    if (role == Qt::UserRole) {
        switch (index.column()) {
        case Number:
            return record.number;
        case Peer:
            return peer.peerText();
        case State:
            return int(record.state);
        case ConnectedSince:
            return record.connectedUs;
        case BytesIn:
            return record.bytesIn;
        case BytesOut:
            return record.bytesOut;
        case LastActivity:
            return record.lastActivityUs;
        }
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        const bool number = index.column() == Number || index.column() == BytesIn || index.column() == BytesOut;
        return QVariant::fromValue(Qt::AlignVCenter | (number ? Qt::AlignRight : Qt::AlignLeft));
    }
    if (role == Qt::ToolTipRole && index.column() == Peer)
        return peer.peerText(); // whole, where the column shows it cut
    if (role == Qt::ToolTipRole && index.column() == State) {
        QString tip = record.stateText();
        if (!record.detail.isEmpty())
            tip += QStringLiteral(": ") + record.detail;
        if (record.endedUs > 0)
            tip += QStringLiteral(" at ") + timeText(record.endedUs);
        return tip;
    }
    if (role != Qt::DisplayRole)
        return {};
    // English grouping keeps the text the same on every system: 1234567 gives "1,234,567".
    const QLocale numbers(QLocale::English);
    switch (index.column()) {
    case Number:
        return record.number;
    case Peer:
        return peer.peerText();
    case State:
        return record.stateText();
    case ConnectedSince:
        return timeText(record.connectedUs);
    case BytesIn:
        return numbers.toString(record.bytesIn);
    case BytesOut:
        return numbers.toString(record.bytesOut);
    case LastActivity:
        return timeText(record.lastActivityUs);
    }
    return {};
}

QVariant ClientTableModel::stampData(const ClientRecord &record, Column column, int role)
{
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::AlignVCenter | Qt::AlignRight);
    if (role != Qt::DisplayRole && role != Qt::UserRole)
        return {};
    // Until the first stamp, every stamp column shows a dash, and UserRole gives -1 so these rows
    // sort below counting rows whose value is 0 or more.
    const bool counting = record.stamps.isCounting();
    if (!counting)
        return role == Qt::UserRole ? QVariant(-1) : QVariant(QStringLiteral("\u2014"));
    const ArrivalCounts counts = record.stamps.counts();
    qint64 value = 0;
    switch (column) {
    case Stamped:
        value = counts.received;
        break;
    case Lost:
        value = counts.lost;
        break;
    case Reordered:
        value = counts.reordered;
        break;
    case Duplicated:
        value = counts.duplicated;
        break;
    case Jitter: {
        // Nanoseconds to milliseconds: 1500000 ns gives "1.500 ms".
        const double ms = record.stamps.jitterNs() / 1e6;
        return role == Qt::UserRole ? QVariant(ms) : QVariant(QString::number(ms, 'f', 3) + QStringLiteral(" ms"));
    }
    case Unstamped:
        value = counts.unstampedBytes;
        break;
    // Only the columns before Stamped reach this, and data() never passes them here.
    default:
        return {};
    }
    if (role == Qt::UserRole)
        return value;
    return QLocale(QLocale::English).toString(value);
}

QVariant ClientTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::UserRole) {
        // The widest text of each column, for its width before any row is there.
        switch (section) {
        case Number:
            // Sample texts only size the columns; they are never shown as values.
            return QStringLiteral("32767");
        case Peer:
            return QStringLiteral("255.255.255.255:65535");
        case State:
            return QStringLiteral("closed here");
        case ConnectedSince:
        case LastActivity:
            return QStringLiteral("00:00:00");
        case BytesIn:
        case BytesOut:
        case Unstamped:
            return QStringLiteral("999,999,999,999");
        case Stamped:
        case Lost:
        case Reordered:
        case Duplicated:
            return QStringLiteral("999,999,999");
        case Jitter:
            return QStringLiteral("9,999.999 ms");
        }
        return {};
    }
    // The vertical header and other roles fall back to the base class.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case Number:
        return QStringLiteral("Client");
    case Peer:
        return QStringLiteral("Peer");
    case State:
        return QStringLiteral("State");
    case ConnectedSince:
        return QStringLiteral("Connected since");
    case BytesIn:
        return QStringLiteral("Bytes in");
    case BytesOut:
        return QStringLiteral("Bytes out");
    case LastActivity:
        return QStringLiteral("Last activity");
    case Stamped:
        return QStringLiteral("Stamped");
    case Lost:
        return QStringLiteral("Lost");
    case Reordered:
        return QStringLiteral("Reordered");
    case Duplicated:
        return QStringLiteral("Duplicated");
    case Jitter:
        return QStringLiteral("Jitter");
    case Unstamped:
        return QStringLiteral("Unstamped bytes");
    }
    return {};
}

} // namespace rill
