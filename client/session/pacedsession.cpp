/*
 * Opens the run's connections, all at once or one by one on a ramp, sends the payload on each and
 * counts what goes out and what comes back, emitting sendingDone() once every connection has
 * finished. start() calls openNext(), and the socket's Connected signal (or a successful UDP bind)
 * leads to opened(). A paced run then keeps each connection's next deadline in the min-heap
 * m_deadlines, which sendPaced() serves on the ticker. An unpaced run uses sendNextInFlight():
 * with stamps it keeps one message in flight, sending the next when the echo arrives in take() or
 * expires in expireEchoes(). The counters, the shared m_message buffer and the m_sending flag
 * belong to the whole run. A connection's phase goes from Connecting to Sending, then to Done when
 * its share is sent or the run stops, or to Ended when it fails, is lost or is closed.
 */
#include "pacedsession.h"

#include "clock.h"
#include "runtimeerror.h"
#include "socketcontrol.h"
#include "stampheader.h"

#include <algorithm>
#include <cstring>

namespace rill {

// One connection of the run, owned through m_connections. The shown code only appends to that
// vector, so the index that the socket's handlers capture keeps naming the same entry.
struct PacedSession::Connection
{
    SocketControl *socket = nullptr;
    std::unique_ptr<EchoMatcher> matcher;
    // Set only for a paced run; otherwise it stays default-constructed and unused.
    Pacer pacer;
    Phase phase = Phase::Connecting;
    qint64 limit = 0;  // messages to send; 0: no limit
    // This counts skipped messages as well, so a limit bounds attempts, not messages that were
    // actually queued.
    qint64 sent = 0;   // messages handed out (skipped ones included)
    qint64 endNs = 0;  // sending ends here (ping-pong with a duration); 0: none
    ItemSource source;
};

namespace {

// A pair's order for a min-heap in std::*_heap, which keeps the greatest first.
bool laterDeadline(const std::pair<qint64, int> &a, const std::pair<qint64, int> &b)
{
    // The std heap functions keep the greatest element first under the comparator, so using > puts
    // the earliest deadline at front(): with deadlines 5 and 3, front() is 3.
    return a.first > b.first;
}

// Runs a step; a raised error's words go to why.
template <typename Step>
bool tryStep(Step &&step, QString &why)
{
    // Only RuntimeError is caught; any other exception passes on to the caller.
    try {
        step();
        return true;
    } catch (const RuntimeError &error) {
        why = error.description;
        return false;
    }
}

} // namespace

// The ramp rate is kept in thousandths: 2.5 connections a second becomes 2500 per 1000 s of
// nanoseconds. Without a ramp the 1-per-1 pacing is never started or taken, since start() and
// tick() both check rampPerSecond first.
PacedSession::PacedSession(const PacedRun &run, QObject *parent)
    : QObject(parent),
      m_run(run),
      m_ramp(run.rampPerSecond > 0 ? quint64(run.rampPerSecond * 1000) : 1,
             run.rampPerSecond > 0 ? quint64(Pacer::NanosecondsPerSecond) * 1000 : 1),
      m_ticker(Clock::current().createTicker(this))
{
    // A run asking for zero or fewer connections still opens one.
    m_run.connections = qMax(1, m_run.connections);
    connect(m_ticker, &Ticker::tick, this, &PacedSession::tick);
    // Each connection's number of messages: its count, and with a pace, the deadlines that fall
    // within the duration, whichever is fewer.
    m_perConnection = m_run.count;
    // If sendsWithin() gives 1000 for the duration and count is 500, each connection sends 500.
    // With count 0 (no limit), it sends 1000.
    if (m_run.paced() && m_run.durationMs > 0) {
        Pacer pacer(m_run.rateMessages, m_run.ratePeriodNs);
        const qint64 within = pacer.sendsWithin(m_run.durationMs * 1000000);
        m_perConnection = m_perConnection > 0 ? qMin(m_perConnection, within) : within;
    }
    // This matches sendNextInFlight(), which ends an unstamped, unpaced connection after its first
    // message.
    if (!m_run.paced() && !m_run.stamp && m_perConnection == 0)
        m_perConnection = 1; // unpaced and unstamped: one message each
}

PacedSession::~PacedSession()
{
    closeAll();
}

void PacedSession::start()
{
    if (m_started)
        return;
    m_started = true;
    m_sending = true;
    const qint64 now = Clock::current().monotonicNanoseconds();
    m_lastExpireNs = now;
    // Reserving ahead does not affect the indices, which are positions in the vector, not
    // addresses.
    m_connections.reserve(size_t(m_run.connections));
    if (m_run.rampPerSecond > 0) {
        m_ramp.start(now);
        openNext(); // the first at once; the rest on the ramp's deadlines
    } else {
        // A handler of connectionFailed run inside openNext() may call stop(), and this check then
        // ends the opening.
        while (int(m_connections.size()) < m_run.connections && m_sending)
            openNext();
    }
    updateTicker();
    // If every connection failed at once (refused Connect or failed bind), the run is already done
    // here.
    checkSendingDone();
}

void PacedSession::openNext()
{
    const int index = int(m_connections.size());
    auto connection = std::make_unique<Connection>();
    connection->limit = m_perConnection;
    if (m_run.paced())
        connection->pacer = Pacer(m_run.rateMessages, m_run.ratePeriodNs);
    auto *socket = new SocketControl(this);
    connection->socket = socket;
    if (m_run.stamp)
        connection->matcher = std::make_unique<EchoMatcher>(m_roundTrips.interval(), m_run.echoTimeoutNs);
    m_connections.push_back(std::move(connection));

    // Only TCP waits for Connected. UDP calls opened() directly below.
    connect(socket, &SocketControl::Connected, this, [this, index] { opened(index); });
    connect(socket, &SocketControl::Error, this,
            [this, index](int number, const QString &description) { failed(index, number, description); });
    connect(socket, &SocketControl::Closed, this, [this, index] { closedByPeer(index); });
    connect(socket, &SocketControl::DataArrival, this, [this, index] { arrival(index); });
    connect(socket, &SocketControl::SendProgress, this, [this](qint64 bytes, qint64) { m_bytesOut += bytes; });
    connect(socket, &SocketControl::DatagramsRefused, this,
            [this](qint64 count, const QString &description) {
                m_datagramsRefused += count;
                m_lastRefusal = description;
            });
    if (m_run.udp) {
        QString why;
        const bool bound = tryStep([&] {
            socket->setProtocol(SocketControl::ProtocolUdp);
            socket->setRemoteHost(m_run.host);
            socket->setRemotePort(m_run.port);
            socket->Bind(0);
        }, why);
        if (bound)
            opened(index);
        else
            failed(index, 0, why);
        return;
    }
    QString why;
    if (!tryStep([&] { socket->Connect(m_run.host, m_run.port); }, why))
        failed(index, 0, why);
}

void PacedSession::opened(int index)
{
    Connection &connection = *m_connections[size_t(index)];
    // A second Connected, or one arriving after failed() or closeAll(), changes nothing.
    if (connection.phase != Phase::Connecting)
        return;
    ++m_counts.opened;
    ++m_counts.open;
    connection.source = ItemSource::fromPeer(ItemSource::Kind::Server, connection.socket->peerAddress(),
                                             connection.socket->peerPort());
    if (m_run.stamp && !m_run.udp)
        connection.socket->setNoDelay(true); // each stamp goes when it is stamped, not after an ACK
    // A connection that opens after stop() counts as open but sends nothing.
    if (!m_sending) {
        connection.phase = Phase::Done;
        return;
    }
    connection.phase = Phase::Sending;
    const qint64 now = Clock::current().monotonicNanoseconds();
    if (m_run.paced()) {
        connection.pacer.start(now);
        // The first deadline is now. sendPaced() serves it at once, along with any other deadlines
        // already due.
        m_deadlines.emplace_back(now, index);
        std::push_heap(m_deadlines.begin(), m_deadlines.end(), laterDeadline);
        sendPaced(now); // the first message goes at once
    } else {
        // Without a pace, the duration becomes an end time. It is checked in sendNextInFlight()
        // and on every expiry tick.
        if (m_run.durationMs > 0)
            connection.endNs = now + m_run.durationMs * 1000000;
        sendNextInFlight(connection, now);
    }
    updateTicker();
}

void PacedSession::failed(int index, int number, const QString &description)
{
    Q_UNUSED(number);
    Connection &connection = *m_connections[size_t(index)];
    // A failure while connecting counts as failed. One after opening counts as lost and decrements
    // open. An Ended connection only reaches checkSendingDone().
    if (connection.phase == Phase::Connecting) {
        ++m_counts.failed;
        connection.phase = Phase::Ended;
        Q_EMIT connectionFailed(index, description);
    } else if (connection.phase != Phase::Ended) {
        if (m_run.udp)
            return; // a datagram socket goes on after an error (a datagram refused at once)
        ++m_counts.lost;
        --m_counts.open;
        connection.phase = Phase::Ended;
        if (connection.matcher)
            connection.matcher->streamEnded();
        Q_EMIT connectionEnded(index, false, description);
    }
    checkSendingDone();
}

void PacedSession::closedByPeer(int index)
{
    Connection &connection = *m_connections[size_t(index)];
    // Data is taken before the phase check, so bytes the peer sent before closing are counted even
    // for an ended connection.
    take(connection, index); // what the peer sent before it closed
    if (connection.phase == Phase::Ended)
        return;
    --m_counts.open;
    // A peer closing after sending has ended is not counted as lost.
    if (m_sending)
        ++m_counts.lost;
    connection.phase = Phase::Ended;
    if (connection.matcher)
        connection.matcher->streamEnded();
    Q_EMIT connectionEnded(index, true, QString());
    checkSendingDone();
}

void PacedSession::arrival(int index)
{
    // Paused data stays in the socket; takeWaitingData() reads it when receiving resumes.
    if (m_receivingPaused)
        return;
    take(*m_connections[size_t(index)], index);
}

void PacedSession::take(Connection &connection, int index)
{
    Q_UNUSED(index);
    SocketControl &socket = *connection.socket;
    QByteArray data;
    for (int datagrams = 0; socket.hasDataWaiting() && datagrams < SocketControl::MaxDatagramsPerPass; ++datagrams) {
        data.clear();
        // A failed or empty read ends the pass.
        if (!skipOnError([&] { socket.GetData(data); }) || data.isEmpty())
            break;
        const qint64 now = Clock::current().monotonicNanoseconds();
        m_bytesIn += data.size();
        ++m_itemsIn;
        // Stamped data goes only to the matcher and is not emitted. Unstamped data is emitted with
        // its source.
        if (connection.matcher) {
            if (m_run.udp)
                connection.matcher->datagramEcho(data.constData(), data.size(), now);
            else
                connection.matcher->streamEchoes(data.constData(), data.size(), now);
        } else {
            if (m_run.udp) // the sender of this datagram
                connection.source = ItemSource::fromPeer(ItemSource::Kind::Server, socket.peerAddress(),
                                                         socket.peerPort());
            Q_EMIT dataReceived(data, connection.source, Clock::current().wallMicroseconds());
        }
        if (!m_run.udp)
            break; // a stream's GetData took everything
    }
    // In an unpaced stamped run, an echo may have freed the in-flight slot, so the next message
    // goes out from here.
    if (connection.matcher && !m_run.paced() && connection.phase == Phase::Sending)
        sendNextInFlight(connection, Clock::current().monotonicNanoseconds());
}

void PacedSession::setReceivingPaused(bool paused)
{
    m_receivingPaused = paused;
    if (!paused)
        takeWaitingData();
}

void PacedSession::takeWaitingData()
{
    // Ended connections are read too, so whatever their sockets still hold is counted.
    for (size_t i = 0; i < m_connections.size(); ++i)
        take(*m_connections[i], int(i));
}

void PacedSession::sendMessages(Connection &connection, qint64 n, qint64 nowNs)
{
    SocketControl &socket = *connection.socket;
    // For example, a 100-byte payload with stamping is StampHeader::Size + 100 bytes per message.
    const qint64 size = (m_run.stamp ? StampHeader::Size : 0) + m_run.payload.size();
    for (qint64 i = 0; i < n; ++i) {
        // This counts before the room check, so a skipped message still uses up the connection's
        // limit.
        ++connection.sent;
        // Without room for the whole message, nothing is queued, so a peer that does not read
        // cannot grow the queue past its bound.
        if (!socket.hasRoomFor(size)) {
            ++m_sendsSkipped;
            continue;
        }
        bool sent;
        if (connection.matcher) {
            // One buffer is shared by every connection and resized per send. The stamp takes the
            // payload's size and the send time from the matcher.
            m_message.resize(size);
            encodeStamp(connection.matcher->stamp(quint32(m_run.payload.size()), nowNs), m_message.data());
            std::memcpy(m_message.data() + StampHeader::Size, m_run.payload.constData(), size_t(m_run.payload.size()));
            sent = skipOnError([&] { socket.SendData(m_message); });
        } else {
            sent = skipOnError([&] { socket.SendData(m_run.payload); });
        }
        if (sent)
            ++m_messagesSent;
        else
            ++m_sendsSkipped;
        // A handler run inside SendData, such as an Error reaching failed(), may have ended the
        // connection, and the loop must then stop sending on it.
        if (connection.phase != Phase::Sending)
            return; // the send ended the connection
    }
}

bool PacedSession::connectionDone(const Connection &connection, qint64 nowNs) const
{
    if (connection.limit > 0 && connection.sent >= connection.limit)
        return true;
    return connection.endNs > 0 && nowNs >= connection.endNs;
}

void PacedSession::sendNextInFlight(Connection &connection, qint64 nowNs)
{
    if (connection.phase != Phase::Sending)
        return;
    // An unstamped connection here has no pace, so it is finished after one message.
    if (connectionDone(connection, nowNs) || (connection.matcher == nullptr && connection.sent > 0)) {
        finishConnection(connection);
        return;
    }
    // Stamped: one message in flight at a time; the next waits for its echo or its expiry.
    if (connection.matcher && connection.matcher->outstanding() > 0)
        return;
    sendMessages(connection, 1, nowNs);
    // With limit 3 and the third message still awaiting its echo, the connection does not finish
    // here. When the echo arrives, take() calls back in and connectionDone() finishes it.
    if (connection.limit > 0 && connection.sent >= connection.limit && connection.phase == Phase::Sending
        && (!connection.matcher || connection.matcher->outstanding() == 0))
        finishConnection(connection);
}

void PacedSession::sendPaced(qint64 nowNs)
{
    // The budget caps the messages of one call across all connections, not per connection.
    qint64 budget = MaxSendsPerTick;
    // The front is the earliest deadline, so the loop stops at the first one still in the future.
    while (!m_deadlines.empty() && m_deadlines.front().first <= nowNs && budget > 0) {
        std::pop_heap(m_deadlines.begin(), m_deadlines.end(), laterDeadline);
        const int index = m_deadlines.back().second;
        m_deadlines.pop_back();
        Connection &connection = *m_connections[size_t(index)];
        // Connections no longer sending simply drop out of the heap.
        if (connection.phase != Phase::Sending)
            continue;
        qint64 want = budget;
        if (connection.limit > 0)
            want = qMin(want, connection.limit - connection.sent);
        const qint64 n = connection.pacer.take(nowNs, want);
        budget -= n;
        sendMessages(connection, n, nowNs);
        // A connection ended by its own sends is not pushed back.
        if (connection.phase != Phase::Sending)
            continue;
        if (connectionDone(connection, nowNs)) {
            finishConnection(connection);
            continue;
        }
        // The connection is pushed back with the pacer's next deadline.
        m_deadlines.emplace_back(connection.pacer.nextDeadlineNs(), index);
        std::push_heap(m_deadlines.begin(), m_deadlines.end(), laterDeadline);
    }
}

void PacedSession::finishConnection(Connection &connection)
{
    // Only a sending connection becomes Done, so repeated calls emit nothing twice.
    if (connection.phase != Phase::Sending)
        return;
    connection.phase = Phase::Done;
    checkSendingDone();
}

void PacedSession::expireEchoes(qint64 nowNs)
{
    for (auto &connection : m_connections) {
        if (!connection->matcher)
            continue;
        const qint64 before = connection->matcher->outstanding();
        connection->matcher->expire(nowNs);
        // When expiry frees an unpaced connection's in-flight slot, the next message goes out.
        // Without this, a lost echo would leave the connection waiting for good.
        if (!m_run.paced() && before > 0 && connection->matcher->outstanding() == 0)
            sendNextInFlight(*connection, nowNs);
    }
}

void PacedSession::tick()
{
    const qint64 now = Clock::current().monotonicNanoseconds();
    if (m_sending && m_run.rampPerSecond > 0 && int(m_connections.size()) < m_run.connections) {
        // The ramp's deadlines: the first connection at its start, then one every 1/R s.
        m_ramp.take(now, m_run.connections);
        // Connections are opened up to the number the ramp has handed out, never past the run's
        // count.
        while (int(m_connections.size()) < qMin<qint64>(m_run.connections, m_ramp.handedOut()) && m_sending)
            openNext();
    }
    if (m_sending && m_run.paced())
        sendPaced(now);
    // Expiry runs every ExpireEveryMs even while the ticker runs at the finer TickMs.
    if (now - m_lastExpireNs >= qint64(ExpireEveryMs) * 1000000) {
        m_lastExpireNs = now;
        expireEchoes(now);
        // A stamped connection waiting for an echo calls nothing else, so its duration's end is
        // caught here.
        if (m_sending && !m_run.paced() && m_run.durationMs > 0) {
            for (auto &connection : m_connections) {
                if (connection->phase == Phase::Sending && connectionDone(*connection, now))
                    finishConnection(*connection);
            }
        }
    }
    updateTicker();
}

void PacedSession::updateTicker()
{
    // Fine ticks while a pace or a ramp has deadlines to keep, else the expiry's.
    const bool fine = m_sending && ((m_run.paced() && !m_deadlines.empty())
                                    || (m_run.rampPerSecond > 0 && int(m_connections.size()) < m_run.connections));
    // The ticker is restarted only when its interval changes, so calling this on every tick does
    // not keep resetting it.
    const int ms = fine ? TickMs : ExpireEveryMs;
    if (ms != m_tickerMs) {
        m_tickerMs = ms;
        m_ticker->start(ms);
    }
}

void PacedSession::checkSendingDone()
{
    if (!m_sending || m_doneSaid)
        return;
    // The run is not done while the ramp still has connections to open.
    if (int(m_connections.size()) < m_run.connections)
        return; // the ramp is still opening
    for (const auto &connection : m_connections) {
        if (connection->phase == Phase::Connecting || connection->phase == Phase::Sending)
            return;
    }
    // m_doneSaid makes sendingDone() go out at most once.
    m_doneSaid = true;
    m_sending = false;
    updateTicker();
    Q_EMIT sendingDone();
}

void PacedSession::stop()
{
    if (!m_sending)
        return;
    m_sending = false;
    // Setting this means a run stopped here never emits sendingDone().
    m_doneSaid = true;
    for (auto &connection : m_connections) {
        // Connecting connections stay as they are. When they open, opened() sees that sending has
        // stopped and marks them Done.
        if (connection->phase == Phase::Sending)
            connection->phase = Phase::Done;
    }
    m_deadlines.clear();
    updateTicker();
}

void PacedSession::giveUpEchoes()
{
    for (auto &connection : m_connections) {
        if (connection->matcher)
            connection->matcher->giveUpAll();
    }
}

void PacedSession::closeAll()
{
    m_sending = false;
    m_deadlines.clear();
    for (auto &connection : m_connections) {
        // Connecting connections were never counted as open, and ended ones were already
        // subtracted.
        if (connection->phase != Phase::Ended && connection->phase != Phase::Connecting)
            --m_counts.open;
        connection->phase = Phase::Ended;
        skipOnError([&] { connection->socket->Close(); });
    }
    m_ticker->stop();
    // Zero differs from both intervals, so a later updateTicker() starts the ticker again.
    m_tickerMs = 0;
}

qint64 PacedSession::outstandingEchoes() const
{
    qint64 outstanding = 0;
    for (const auto &connection : m_connections) {
        if (connection->matcher)
            outstanding += connection->matcher->outstanding();
    }
    return outstanding;
}

qint64 PacedSession::unsentBytes() const
{
    qint64 unsent = 0;
    for (const auto &connection : m_connections) {
        if (connection->phase == Phase::Ended)
            continue;
        unsent += connection->socket->unsentBytes();
        // For TCP, bytes sent but not yet acknowledged count as unsent too; a negative report
        // counts as 0.
        if (!m_run.udp)
            unsent += qMax<qint64>(0, connection->socket->unacknowledgedBytes());
    }
    return unsent;
}

EchoCounts PacedSession::echoCounts() const
{
    EchoCounts counts;
    for (const auto &connection : m_connections) {
        if (connection->matcher)
            counts += connection->matcher->counts();
    }
    return counts;
}

TrafficFigures PacedSession::figures() const
{
    TrafficFigures figures;
    figures.bytesIn = m_bytesIn;
    figures.itemsIn = m_itemsIn;
    figures.bytesOut = m_bytesOut;
    // This counts only messages the socket queued, not skipped ones.
    figures.itemsOut = m_messagesSent;
    if (m_run.udp) {
        figures.datagramsIn = m_itemsIn;
        figures.datagramsOut = m_messagesSent;
        figures.datagramsRefused = m_datagramsRefused;
        qint64 drops = 0;
        for (const auto &connection : m_connections)
            drops += qMax<qint64>(0, connection->socket->kernelDrops());
        figures.kernelDrops = drops;
    }
    figures.sendsSkipped = m_sendsSkipped;
    figures.clientsConnected = -1;
    qint64 queued = 0;
    // Unlike unsentBytes(), this includes ended connections and leaves out unacknowledged bytes.
    for (const auto &connection : m_connections)
        queued += connection->socket->unsentBytes();
    figures.sendQueueBytes = queued;
    return figures;
}

} // namespace rill
