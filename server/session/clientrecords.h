#pragma once

#include "itemsource.h"
#include "stampedsender.h"
#include "trafficfigures.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <deque>
#include <vector>

namespace rill {

// One TCP client of the server as the statistics window's table shows it.
struct ClientRecord
{
    enum class State { Connected, Closed, ClosedHere, Reset, Failed };

    quint64 serial = 0; // 1 for the first client the session took, never used again
    int number = 0;     // the server's number for it (client n)
    QHostAddress address;
    quint16 port = 0;
    State state = State::Connected;
    QString detail;        // the system's words for a reset or an error
    qint64 connectedUs = 0; // wall-clock microseconds
    qint64 endedUs = 0;     // when it closed, 0 while connected
    qint64 lastActivityUs = 0; // its last arrival or the last bytes the system took for it
    qint64 bytesIn = 0;
    qint64 itemsIn = 0;
    qint64 bytesOut = 0;
    StampedSender stamps; // its stamped arrivals, counted once a stamp is seen

    // "connected", "closed", "closed here", "reset", "error"
    QString stateText() const;
};

// The server's TCP clients since start or the last clear, connected and closed, in the order
// they connected: the bookkeeping behind the statistics window's client table. The session feeds
// it (connected, ended, bytes in and out, and what came in for its stamp count); it raises an event for every row added or whose state
// changed, and none for bytes, which a reader takes when it refreshes (a flood costs a few
// additions an arrival, no signal).
//
// A client's number may be given again once it has closed: the figures of a number go to the
// newest row that has it.
//
// Bounds: at most MaxRecords rows; past it the oldest closed rows go (a tenth of them at a time,
// said by rowsDropped), so a server that is connected to all day keeps a bounded table.
class ClientRecords : public QObject
{
    Q_OBJECT
public:
    static constexpr int MaxRecords = 100000;

    explicit ClientRecords(QObject *parent = nullptr);

    int count() const { return int(m_records.size()); }
    const ClientRecord &at(int row) const { return m_records[size_t(row)]; }
    // The newest row of client n, or -1.
    int rowOf(int number) const;

    void connected(const ItemSource &source, qint64 wallUs);
    void ended(int number, ClientRecord::State state, const QString &detail, qint64 wallUs);
    // Every connected client was closed by the server itself (Stop, the window closing).
    void endAll(qint64 wallUs);
    void noteIn(int number, const QByteArray &data, qint64 wallUs)
    {
        if (ClientRecord *record = current(number)) {
            record->bytesIn += data.size();
            ++record->itemsIn;
            record->lastActivityUs = wallUs;
            record->stamps.stream(data.constData(), data.size());
        }
    }
    void noteOut(int number, qint64 bytes, qint64 wallUs)
    {
        if (ClientRecord *record = current(number)) {
            record->bytesOut += bytes;
            record->lastActivityUs = wallUs;
        }
    }
    // Drops the closed rows; connected clients stay, with their figures.
    void clearClosed();
    // The stamped arrivals of every client since start, the rows dropped since included
    // (StampedSender::addTo: the jitter summed).
    void addStampsTo(StampFigures &figures) const;

Q_SIGNALS:
    void aboutToAdd(int row);
    void added(int row);
    void stateChanged(int row);
    // Rows went (clearClosed, the bound): every row number may have changed.
    void aboutToReset();
    void reset();

private:
    ClientRecord *current(int number)
    {
        const int row = rowOf(number);
        return row < 0 ? nullptr : &m_records[size_t(row)];
    }
    void keepOnly(const std::vector<bool> &keep);

    // In blocks, not one array: a row added never moves the others nor copies the table whole,
    // which a connect storm of thousands of clients would do again and again.
    std::deque<ClientRecord> m_records;
    std::vector<int> m_rowOfNumber; // by client number, -1 for none
    quint64 m_nextSerial = 1;
    StampFigures m_droppedStamps; // of the rows dropped
};

} // namespace rill
