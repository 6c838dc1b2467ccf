#include "clienttablemodel.h"

#include "clientrecords.h"

#include <QDateTime>
#include <QLocale>

namespace rill {

ClientTableModel::ClientTableModel(const ClientRecords &records, QObject *parent)
    : QAbstractTableModel(parent), m_records(records)
{
    connect(&records, &ClientRecords::aboutToAdd, this, [this](int row) { beginInsertRows({}, row, row); });
    connect(&records, &ClientRecords::added, this, [this] { endInsertRows(); });
    connect(&records, &ClientRecords::stateChanged, this, [this](int row) {
        Q_EMIT dataChanged(index(row, 0), index(row, Columns - 1));
    });
    connect(&records, &ClientRecords::aboutToReset, this, [this] { beginResetModel(); });
    connect(&records, &ClientRecords::reset, this, [this] { endResetModel(); });
}

void ClientTableModel::refresh()
{
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0, BytesIn), index(rowCount() - 1, LastActivity), {Qt::DisplayRole, Qt::UserRole});
}

int ClientTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_records.count();
}

int ClientTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : Columns;
}

QString ClientTableModel::timeText(qint64 wallUs)
{
    if (wallUs <= 0)
        return QStringLiteral("\u2014");
    return QDateTime::fromMSecsSinceEpoch(wallUs / 1000).toString(QStringLiteral("HH:mm:ss"));
}

QVariant ClientTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const ClientRecord &record = m_records.at(index.row());
    const ItemSource peer = ItemSource::fromClient(record.number, record.address, record.port);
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

QVariant ClientTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::UserRole) {
        // The widest text of each column, for its width before any row is there.
        switch (section) {
        case Number:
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
            return QStringLiteral("999,999,999,999");
        }
        return {};
    }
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
    }
    return {};
}

} // namespace rill
