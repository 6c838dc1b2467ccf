/*
 * Keeps the server's client table as a deque of rows in connect order, plus an index by client
 * number that points at the newest row of each number. connected() appends a row, first trimming
 * closed rows once MaxRecords is reached; ended() and endAll() set a row's end state, and only the
 * first end counts. Trimming and clearClosed() both go through keepOnly(), which rebuilds the
 * index and folds each dropped row's stamp counts into m_droppedStamps, so addStampsTo() still
 * counts them. The paired signals bracket every change so a view can keep its row numbers
 * straight.
 */
#include "clientrecords.h"

namespace rill {

QString ClientRecord::stateText() const
{
    switch (state) {
    case State::Connected:
        return QStringLiteral("connected");
    case State::Closed:
        return QStringLiteral("closed");
    case State::ClosedHere:
        return QStringLiteral("closed here");
    case State::Reset:
        return QStringLiteral("reset");
    case State::Failed:
        return QStringLiteral("error");
    }
    // Reached only if state holds a value outside the enum.
    return QString();
}

ClientRecords::ClientRecords(QObject *parent) : QObject(parent) {}

int ClientRecords::rowOf(int number) const
{
    // A number of 0 or less, or one past the index's end, gives -1, just as a slot whose number
    // has no row does.
    return number > 0 && size_t(number) < m_rowOfNumber.size() ? m_rowOfNumber[size_t(number)] : -1;
}

void ClientRecords::connected(const ItemSource &source, qint64 wallUs)
{
    // A source with no client number gets no row.
    if (source.client <= 0)
        return;
    if (m_records.size() >= size_t(MaxRecords)) {
        // The oldest tenth of the closed rows goes.
        std::vector<bool> keep(m_records.size(), true);
        // With MaxRecords at 100000, up to 10000 closed rows go, taken from the front, which holds
        // the oldest since rows are kept in connect order; connected rows are never dropped.
        int dropping = MaxRecords / 10;
        for (size_t row = 0; row < m_records.size() && dropping > 0; ++row) {
            if (m_records[row].state != ClientRecord::State::Connected) {
                keep[row] = false;
                --dropping;
            }
        }
        keepOnly(keep);
    }
    ClientRecord record;
    record.serial = m_nextSerial++;
    record.number = source.client;
    record.address = source.address;
    record.port = source.port;
    record.connectedUs = wallUs;
    record.lastActivityUs = wallUs;
    // The new row's number is announced before the push, so a view can open the slot first.
    const int row = int(m_records.size());
    Q_EMIT aboutToAdd(row);
    m_records.push_back(std::move(record));
    // The index grows to cover the number and new slots read -1: client 5 with an index of size 3
    // resizes it to 6.
    if (m_rowOfNumber.size() <= size_t(source.client))
        m_rowOfNumber.resize(size_t(source.client) + 1, -1);
    // A number given again now points at the new row; the older row keeps its figures but gets no
    // more.
    m_rowOfNumber[size_t(source.client)] = row;
    Q_EMIT added(row);
}

void ClientRecords::ended(int number, ClientRecord::State state, const QString &detail, qint64 wallUs)
{
    const int row = rowOf(number);
    if (row < 0)
        return;
    ClientRecord &record = m_records[size_t(row)];
    if (record.state != ClientRecord::State::Connected)
        return; // the first end counts (a reset, then its close)
    record.state = state;
    record.detail = detail;
    // endedUs set here marks the row as no longer connected (0 while it is).
    record.endedUs = wallUs;
    record.stamps.streamEnded();
    Q_EMIT stateChanged(row);
}

void ClientRecords::endAll(qint64 wallUs)
{
    for (size_t row = 0; row < m_records.size(); ++row) {
        ClientRecord &record = m_records[row];
        if (record.state == ClientRecord::State::Connected) {
            // ClosedHere tells a server-side close apart from one by the peer (Closed).
            record.state = ClientRecord::State::ClosedHere;
            record.endedUs = wallUs;
            record.stamps.streamEnded();
            Q_EMIT stateChanged(int(row));
        }
    }
}

void ClientRecords::clearClosed()
{
    // Every slot starts false, so only the rows set true below stay.
    std::vector<bool> keep(m_records.size());
    for (size_t row = 0; row < m_records.size(); ++row)
        keep[row] = m_records[row].state == ClientRecord::State::Connected;
    keepOnly(keep);
}

void ClientRecords::keepOnly(const std::vector<bool> &keep)
{
    // Said first because every row number may change.
    Q_EMIT aboutToReset();
    std::deque<ClientRecord> kept;
    for (size_t row = 0; row < m_records.size(); ++row) {
        if (keep[row])
            kept.push_back(std::move(m_records[row]));
        else
            m_records[row].stamps.addTo(m_droppedStamps); // the totals keep what it counted
    }
    m_records = std::move(kept);
    // Cleared, then refilled in row order, so where a number has several kept rows the later,
    // newest one wins; the index already covers every kept number, each having been sized in
    // connected().
    std::fill(m_rowOfNumber.begin(), m_rowOfNumber.end(), -1);
    for (size_t row = 0; row < m_records.size(); ++row)
        m_rowOfNumber[size_t(m_records[row].number)] = int(row);
    Q_EMIT reset();
}

} // namespace rill

namespace rill {

void ClientRecords::addStampsTo(StampFigures &figures) const
{
    // The dropped rows' figures first, field by field, then each live row's.
    figures.senders += m_droppedStamps.senders;
    figures.received += m_droppedStamps.received;
    figures.lost += m_droppedStamps.lost;
    figures.reordered += m_droppedStamps.reordered;
    figures.duplicated += m_droppedStamps.duplicated;
    figures.unstampedBytes += m_droppedStamps.unstampedBytes;
    figures.jitterNs += m_droppedStamps.jitterNs;
    for (const ClientRecord &record : m_records)
        record.stamps.addTo(figures);
}

} // namespace rill
