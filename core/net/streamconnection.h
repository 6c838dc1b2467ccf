#pragma once

#include "readinessengine.h"
#include "sendqueue.h"
#include "socketrole.h"

#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <QString>
#include <memory>

namespace rill {

class ConnectionRace;
class HostResolver;
class Ticker;

// One TCP connection: accepted by a listener, or made by connecting to a host text and port.
//
// Connecting: the host text is read as readRemoteHost reads it (a text that is no host fails
// with 10022 and its words); a name is looked up (the resolver, a seam) and its addresses raced
// (ConnectionRace); everything within ConnectTimeoutMs, after which the first address's own error,
// or the local port still held by a closing connection, or "Connection timed out" is the failure.
// Port 0 fails with 10049. Every failure comes from the event loop, never inside the constructor.
//
// Reading: on each pass of the engine, while the reader takes each chunk at once, up to
// MaxReadPerPass; what was read and not taken is at most ReadChunkSize, and reading pauses (an
// interest change on the engine) until take() has taken it all. The read buffer is held only
// while bytes wait, so an idle connection costs its few hundred bytes and no buffer; buffers
// handed to readers whole come back to a shared spare list (at most MaxSpareBuffers of them,
// whatever the number of connections).
//
// Writing: send() with nothing queued ahead, nor written at once since the last pass, hands the
// bytes to the system at once (non-blocking)
// and queues only what it did not take; what is queued (SendQueue: its own limit and a shared
// budget) goes out as the system takes it, at most SendQueue::MaxWritePerPass per pass. Bytes
// written at once are told (events.sent) on the engine's next pass, before anything read in it,
// never from inside send(); so is a failure of that write. The system itself holds at most
// NotSentInSystemLimit bytes not yet on their way (TCP_NOTSENT_LOWAT). shutdownSending() ends
// the sending side (SHUT_WR) once the queue has gone, and reading goes on. release(true), for a peer
// that closed its side, hands the descriptor and the queue to a drain that delivers the queue on
// its own for at most DrainTimeoutMs and then closes.
class StreamConnection final : public SocketRole, private ReadinessHandler
{
public:
    static constexpr int ConnectTimeoutMs = 20000;
    static constexpr qint64 ReadChunkSize = 256 * 1024;
    static constexpr qint64 MaxReadPerPass = 1 << 20;
    static constexpr int MaxSpareBuffers = 24;
    static constexpr int NotSentInSystemLimit = 128 * 1024;
    static constexpr int DrainTimeoutMs = 30000;

    struct Target
    {
        QString host;        // the host text, as given
        quint16 port = 0;    // 0: nothing can be reached
        quint16 localPort = 0;
        int attemptDelayMs = 250;
        HostResolver *resolver = nullptr;
    };

    // An accepted connection, with its peer: connected at once. The listener has set what the
    // connection inherits (the bound on unsent bytes).
    StreamConnection(SocketEvents &events, int fd, const QHostAddress &peer, quint16 peerPort,
                     qint64 queueLimit, SendBudget *budget);
    // Starts connecting to target; events.connected() or events.failed() come later.
    StreamConnection(SocketEvents &events, const Target &target, qint64 queueLimit, SendBudget *budget);
    ~StreamConnection() override;

    QHostAddress peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    // Bytes the peer has not acknowledged (SIOCOUTQ), -1 without a descriptor.
    qint64 unacknowledgedBytes() const;
    // Small writes go out at once rather than wait for what is in flight (TCP_NODELAY), for a
    // sender that measures round trips; returns whether the system took it.
    bool setNoDelay(bool on);

    void send(const QByteArray &data) override;
    void take(QByteArray &data, qint64 maxLength) override;
    bool hasDataWaiting() const override { return m_readEnd > m_readStart; }
    qint64 unsentBytes() const override { return m_queue.unsent(); }
    qint64 untoldBytes() const override { return m_writtenAtOnce; }
    bool hasRoomFor(qint64 bytes) const override { return m_queue.hasRoomFor(bytes); }
    void setSendLimits(qint64 queueLimit, SendBudget *budget) override { m_queue.setLimits(queueLimit, budget); }
    void release(bool deliverQueued) override;
    // Ends the sending side once what is queued has gone out (shutdown with SHUT_WR): the peer
    // reads the end of the stream after the last byte sent, and may still answer, which this
    // connection reads, on the same descriptor, until the peer closes. A send after it raises
    // 10058; a connection not made yet raises 10057, and a system's refusal its error.
    void shutdownSending();
    // Writes what of the queue the system takes now, without events (before a release that
    // hands the rest to a drain); returns the bytes written.
    qint64 writeNow();
    // A drain under way (the peer closed, and the queue goes out on its own) goes on after this
    // connection is deleted; otherwise deleting it ends the drain too (Close).
    void keepDraining() { m_drain = nullptr; }

private:
    void ready(quint32 events) override;
    void adopt(int fd); // a connection this one made
    void race(const QList<QHostAddress> &addresses);
    void endConnecting();
    void fail(const RuntimeError &error);
    void failLater(const RuntimeError &error);
    // Each returns whether the role may go on (see SocketEvents).
    bool readStream();
    void writeQueued();
    void writeThrough();
    // Tells the bytes written at once and not told yet; returns whether the role may go on.
    bool tellWrittenAtOnce();
    void updateInterest();

    SocketEvents &m_events;
    int m_fd = -1;
    bool m_reading = false; // the peer may still send
    enum class Sending { On, EndingOnceQueued, Ended } m_sending = Sending::On;
    ReadinessEngine::Watch m_watch;
    SendQueue m_queue;
    qint64 m_writtenAtOnce = 0; // by send(), not told yet
    int m_writeThroughError = 0; // send()'s own write failed: told on the next pass
    bool m_toldAtPassEnd = false; // what went at once is told at the end of the pass under way
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    // Bytes read and not yet taken: m_buffer[m_readStart, m_readEnd).
    QByteArray m_buffer;
    qint64 m_readStart = 0;
    qint64 m_readEnd = 0;
    QPointer<QObject> m_drain;

    // While connecting: what the lookup, the race and the time limit hang on (their context),
    // gone once connected or failed.
    struct Connecting;
    std::unique_ptr<Connecting> m_connecting;
};

} // namespace rill
