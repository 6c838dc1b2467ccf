#pragma once

#include "pacedcall.h"

#include <QAbstractTableModel>

namespace rill {

class ClientRecords;
struct ClientRecord;

// The statistics window's table of rillhost's TCP clients, over the session's ClientRecords: a
// row per client since start or the last Clear, connected or closed, with its number, peer (the
// whole text in its tool tip, as the column may cut it: PeerDelegate), state (a reset or error
// with the system's words in its tool tip), when it connected, its bytes in and
// out and its last activity, and the counts of its stamped arrivals. Rows come and change state as the clients connect, close and reset;
// the figures are written when refresh() is called (the window's once a second), so a flood costs
// the table nothing. Rows added come in at the end of the pass of the event loop that added
// them, in the order the clients connected, all of them in one insertion, and while they keep
// coming at most once every ShowIntervalMs: a connect storm costs the views (a new layout and a
// repaint each) a few dozen insertions a second, not one a client. Qt::UserRole gives each cell's value for sorting (numbers as numbers, times
// as microseconds), and each column's widest text in the horizontal header.
class ClientTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column {
        Number, Peer, State, ConnectedSince, BytesIn, BytesOut, LastActivity,
        // Its stamped arrivals ("—" until a stamp is seen): stamps received, lost, reordered,
        // duplicated, the jitter in milliseconds, and bytes in no stamp.
        Stamped, Lost, Reordered, Duplicated, Jitter, Unstamped,
        Columns
    };

    static constexpr int ShowIntervalMs = 40;

    explicit ClientTableModel(const ClientRecords &records, QObject *parent = nullptr);

    // The figures of every row, as they are now.
    void refresh();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // "12:03:04" for a time stamp (local time), "—" for none.
    static QString timeText(qint64 wallUs);

private:
    static QVariant stampData(const ClientRecord &record, Column column, int role);
    void showAdded(); // the rows added since the last time, in one insertion

    const ClientRecords &m_records;
    int m_shown = 0; // the rows the views know of: the first of the records
    PacedCall m_showPacing{this, ShowIntervalMs, [this] { showAdded(); }}; // inserting added rows
};

} // namespace rill
