#pragma once

#include "countfields.h"
#include "echomatcher.h"
#include "itemsource.h"
#include "pacer.h"
#include "roundtrips.h"
#include "trafficfigures.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

namespace rill {

class SocketControl;
class Ticker;

// What a paced run is asked to do.
struct PacedRun
{
    QString host;        // the host text, as given (readRemoteHost reads it)
    quint16 port = 0;
    bool udp = false;    // datagrams from a socket of each connection's own, else TCP
    int connections = 1;
    double rampPerSecond = 0; // connections opened a second; 0: all at once
    QByteArray payload;  // each message's bytes (after the stamp)
    bool stamp = false;  // each message begins with a stamp; echoes are matched, not shown
    // The pace of each connection's messages: rateMessages every ratePeriodNs (Pacer); 0: none,
    // so each connection sends one message and, stamped, the next once its echo came back (or
    // was given up): one message in flight.
    quint64 rateMessages = 0;
    quint64 ratePeriodNs = 0;
    qint64 count = 0;      // messages a connection sends; 0: no limit
    qint64 durationMs = 0; // each connection sends for this long from when it is open; 0: none
    qint64 echoTimeoutNs = EchoMatcher::DefaultTimeoutNs;

    bool paced() const { return rateMessages > 0 && ratePeriodNs > 0; }
};

// What a paced run's connections add up to.
struct PacedCounts
{
    qint64 opened = 0;  // connections made (TCP) or sockets bound (UDP)
    qint64 failed = 0;  // connections that could not be made
    qint64 lost = 0;    // connections reset, failed or closed by the peer after they were made
    qint64 open = 0;    // gauge: connections open now
};

// rillsend's run of many connections at a steady pace: N connections (TCP, or UDP sockets each
// sending to the host and port), opened all at once or rampPerSecond a second, each sending the
// payload on absolute deadlines (Pacer: t0 + k * period / messages from the moment it is open,
// several sends per tick where the rate exceeds the tick, no drift), until its count or its time
// (the number of deadlines within the duration, exactly) is reached or stop() is called. Without
// a pace each connection sends one message, or stamped, one at a time: the next as soon as the
// echo of the last came back or was given up (ping-pong, as sockperf and netperf's request and
// response tests measure).
//
// Stamped: each message is a stamp header (stampheader.h) and the payload; each connection's
// EchoMatcher reads what comes back (a stream's bytes re-framed by the headers' lengths, or one
// stamp a datagram) and measures every round trip on this program's monotonic clock (Clock) into
// one histogram that the connections share (roundTrips()); echo counts add up over the
// connections (echoCounts()). Unstamped: what comes back is reported by dataReceived().
//
// Pacing runs on one ticker of TickMs; each tick takes only the connections whose deadline has
// come (a heap by deadline), at most MaxSendsPerTick sends in all (the rest are still due, and go
// at the next tick, so a slow pass costs smoothness, never sends). A send that finds the
// connection's send queue without room is skipped and counted (sendsSkipped), never queued
// beyond the bound. Every ExpireEveryMs the matchers give up sends older than the echo time-out.
//
// Connections that cannot be made are counted (failed) and told by connectionFailed(); the run
// goes on with the others. A connection the peer resets, or closes, ends (connectionEnded()).
// sendingDone() comes once every connection has sent what it was to send, or has ended.
//
// Bounds: per connection a SocketControl and, stamped, an EchoMatcher (under a kilobyte at a few
// messages a second outstanding); the histograms are shared; nothing grows with the run's length.
class PacedSession : public QObject
{
    Q_OBJECT
public:
    static constexpr int TickMs = 1;
    static constexpr int ExpireEveryMs = 100;
    static constexpr qint64 MaxSendsPerTick = 8192;

    explicit PacedSession(const PacedRun &run, QObject *parent = nullptr);
    ~PacedSession() override;

    const PacedRun &run() const { return m_run; }

    // Opens the connections (or the first of the ramp) and starts sending on each once it is open.
    void start();
    // No more sends; the connections stay open for what comes back.
    void stop();
    bool isSending() const { return m_sending; }
    // Sends given up while their echo is still outstanding; the run is over.
    void giveUpEchoes();
    // Closes every connection.
    void closeAll();

    // Stamped messages sent and not yet answered or given up, over all connections.
    qint64 outstandingEchoes() const;
    // Bytes queued and not yet taken by the system, and (TCP) not yet acknowledged by the peer.
    qint64 unsentBytes() const;

    // What comes back is left in the sockets while paused (each stops reading once its chunk is
    // full, so TCP holds the peer back); resuming takes what waits.
    void setReceivingPaused(bool paused);
    bool receivingPaused() const { return m_receivingPaused; }
    void takeWaitingData();

    RoundTrips &roundTrips() { return m_roundTrips; }
    EchoCounts echoCounts() const;
    PacedCounts connectionCounts() const { return m_counts; }
    TrafficFigures figures() const;
    qint64 messagesSent() const { return m_messagesSent; }
    qint64 sendsSkipped() const { return m_sendsSkipped; }
    // Datagrams the network refused (ICMP port or host unreachable), and the words for the last.
    qint64 datagramsRefused() const { return m_datagramsRefused; }
    QString lastRefusal() const { return m_lastRefusal; }
    // The messages a connection is to send (0: no limit).
    qint64 messagesPerConnection() const { return m_perConnection; }

Q_SIGNALS:
    void dataReceived(const QByteArray &data, const rill::ItemSource &source, qint64 wallUs);
    void connectionFailed(int index, const QString &description);
    // A connection that was made ended: the peer closed it (closedByPeer) or it failed.
    void connectionEnded(int index, bool closedByPeer, const QString &description);
    void sendingDone();

private:
    struct Connection;
    enum class Phase { Connecting, Sending, Done, Ended };

    void tick();
    void openNext();
    void opened(int index);
    void failed(int index, int number, const QString &description);
    void closedByPeer(int index);
    void endConnection(int index);
    void arrival(int index);
    void take(Connection &connection, int index);
    // Sends up to n messages on the connection; returns how many went (the rest were skipped).
    void sendMessages(Connection &connection, qint64 n, qint64 nowNs);
    void sendNextInFlight(Connection &connection, qint64 nowNs);
    void sendPaced(qint64 nowNs);
    void expireEchoes(qint64 nowNs);
    void finishConnection(Connection &connection);
    void checkSendingDone();
    // Whether the connection's sending is over by its count or its time.
    bool connectionDone(const Connection &connection, qint64 nowNs) const;
    void updateTicker();

    PacedRun m_run;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::vector<std::pair<qint64, int>> m_deadlines; // a min-heap: (next deadline, connection)
    RoundTrips m_roundTrips;
    Pacer m_ramp;
    Ticker *m_ticker;
    int m_tickerMs = 0;
    qint64 m_lastExpireNs = 0;
    qint64 m_perConnection = 0;
    bool m_started = false;
    bool m_sending = false;
    bool m_doneSaid = false;
    bool m_receivingPaused = false;
    PacedCounts m_counts;
    qint64 m_messagesSent = 0;
    qint64 m_sendsSkipped = 0;
    qint64 m_bytesIn = 0;
    qint64 m_itemsIn = 0;
    qint64 m_bytesOut = 0;
    qint64 m_datagramsRefused = 0;
    QString m_lastRefusal;
    QByteArray m_message;     // a stamped message being put together
};

} // namespace rill
