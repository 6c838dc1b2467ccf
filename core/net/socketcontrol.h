#pragma once

#include "connectionrace.h"
#include "datagramsocket.h"
#include "sendbudget.h"
#include "socketrole.h"
#include "streamconnection.h"
#include "streamlistener.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <vector>

namespace rill {

class HostResolver;
class SendBudget;
class SocketControlArray;

// An event-driven TCP/UDP endpoint: one per connection, listener or datagram socket.
// Operations that cannot be done raise RuntimeError with a Winsock-style number (10048 for a
// busy port); failures that come later are reported by the Error event (10054 for a connection
// that the peer reset; an orderly close by the peer is the Closed event). Characters are bytes
// one to one (Latin-1), so every byte value round-trips.
//
// It is the facade that the windows and sessions use; what the socket does is its role's, one
// class each in core/net behind one small interface (SocketRole): a listener (StreamListener),
// a stream connection (StreamConnection) or a datagram socket (DatagramSocket), made by Listen,
// Connect or Accept, or Bind, and deleted by Close. All of them are told of readiness by the
// program's one readiness engine (ReadinessEngine, epoll), never by a notifier per socket.
//
// Under load: a socket with data waiting is read on every pass of the event loop, a bounded
// amount per pass (a stream up to 1 MiB while its reader takes each chunk, MaxDatagramsPerPass
// datagrams, taken from the system DatagramBatch at a time); what was read and not yet taken by
// GetData is bounded too (the socket stops reading until it is taken), and so is what waits to
// be sent (SendQueueLimit, and a budget shared with other sockets where one is set).
//
// Remote hosts (RemoteHost, Connect's host) are read as readRemoteHost reads them: an IPv4 or
// IPv6 address (bare, in brackets, link-local with its interface) or a name, international
// names in their ASCII form. A host text that is no host fails with 10022 and words that say
// what is wrong, and nothing is sent. A name is looked up to all its addresses (the resolver,
// a seam), and a connection races them in the resolver's order (ConnectionRace): State stays
// Connecting until one answers or all have failed, within ConnectTimeoutMs; the error, if all
// fail, is the first address's. Texts are put into messages as they are given, "%1" and all.
//
// It drives the system's non-blocking sockets itself rather than through QTcpSocket and
// QUdpSocket: those read a connection reset as an orderly close (a reset must be the Error
// event), and the reads, queues and closes under load are this control's to bound.
class SocketControl : public QObject, private SocketEvents
{
    Q_OBJECT
public:
    enum StateCode {
        StateClosed = 0,
        StateOpen = 1,
        StateListening = 2,
        StateConnectionPending = 3,
        StateResolvingHost = 4,
        StateHostResolved = 5,
        StateConnecting = 6,
        StateConnected = 7,
        StateClosing = 8,
        StateError = 9,
    };
    enum ProtocolCode { ProtocolTcp = 0, ProtocolUdp = 1 };

    // How long a TCP connection attempt may stay in Connecting, the name's lookup and every
    // address's attempt included.
    static constexpr int ConnectTimeoutMs = StreamConnection::ConnectTimeoutMs;
    // How often an attempt from a chosen local port tries again while an earlier connection
    // from that port to the same peer is still closing.
    static constexpr int LocalPortRetryMs = ConnectionRace::LocalPortRetryMs;
    // Datagrams read per pass of the event loop, and the most read and not yet taken.
    static constexpr int MaxDatagramsPerPass = DatagramSocket::MaxDatagramsPerPass;
    // Datagrams taken from the system by one call (recvmmsg), into a buffer of 32 slots of the
    // largest datagram (2 MiB of address space, of which only the pages that datagrams fill are
    // ever touched) that the datagram sockets of a thread share: an idle socket holds none.
    static constexpr int DatagramBatch = DatagramSocket::ReceiveBatch;
    // The most a TCP socket reads from the system and holds until GetData takes it.
    static constexpr qint64 ReadChunkSize = StreamConnection::ReadChunkSize;
    // Sends on a stream shorter than this are joined in the send queue.
    static constexpr qint64 JoinedSendSize = SendQueue::JoinedSendSize;
    // The most data a socket holds that the system has not taken yet. A single send larger than
    // this is still taken whole into an empty queue.
    static constexpr qint64 SendQueueLimit = qint64(64) << 20;
    // The receive buffer a datagram socket asks for, so a burst waits in the system rather than
    // being dropped there.
    static constexpr int DatagramReceiveBuffer = 8 << 20;
    // The longest a connection that the peer closed goes on sending what was queued for it.
    static constexpr int DrainTimeoutMs = StreamConnection::DrainTimeoutMs;
    // Bytes that a connection lets the system hold that it has not sent yet (TCP_NOTSENT_LOWAT),
    // beside those in flight; the rest waits in this control's queue, which Close() drops.
    static constexpr int NotSentInSystemLimit = StreamConnection::NotSentInSystemLimit;
    // A listener that runs out of file descriptors stops accepting and tries again this much
    // later (or as soon as one of these sockets closes).
    static constexpr int AcceptRetryMs = StreamListener::AcceptRetryMs;

    explicit SocketControl(QObject *parent = nullptr);
    ~SocketControl() override;

    int Protocol() const { return m_protocol; }
    void setProtocol(int protocol); // only on a closed socket
    int LocalPort() const { return m_localPort; }
    void setLocalPort(int port);
    QString RemoteHost() const { return m_remoteHost; }
    void setRemoteHost(const QString &host);
    int RemotePort() const { return m_remotePort; }
    void setRemotePort(int port);
    int State() const { return m_state; }

    // This machine's first non-loopback IPv4 address, or 127.0.0.1.
    static QString LocalIP();

    // TCP: starts connecting and returns at once; State is Connecting until Connected or Error.
    // A LocalPort other than 0 is bound first, with address reuse, so it can be used again at
    // once after an earlier connection on it closed. While that earlier connection, to the same
    // peer, is still closing, the system refuses the same four addresses: the attempt tries
    // again every LocalPortRetryMs (on loopback the system lets them go within a second or two),
    // and fails with 10048, saying so, if they are still held at ConnectTimeoutMs. A local port
    // that another socket holds (a listener) fails at once, with 10048 and the port named.
    // A host given by name is looked up and its addresses raced as above; a host text that is
    // no host, or port 0, fail (Error) at once.
    void Connect();
    void Connect(const QString &remoteHost, double remotePort);
    // TCP: listens on LocalPort for connections, reported by ConnectionRequest.
    void Listen();
    // UDP: binds to the given local port (text read as a number; none lets the system choose).
    void Bind();
    void Bind(int localPort);
    void Bind(const QString &localPort);
    // Takes over the connection of a ConnectionRequest; this control must be closed.
    void Accept(long requestID);
    // Queues the text's characters as bytes; never blocks, never drops. Data that does not fit
    // the send queue (hasRoomFor) raises error 10055 and nothing of it is queued.
    void SendData(const QString &data);
    void SendData(const QByteArray &data);
    // Bytes handed to SendData that the system has not taken yet.
    qint64 unsentBytes() const { return m_role ? m_role->unsentBytes() : 0; }
    // Bytes the system has taken whose SendProgress is still to come (on the next pass).
    qint64 untoldBytes() const { return m_role ? m_role->untoldBytes() : 0; }
    // Connections: bytes handed to the system that the peer has not acknowledged yet (sent or
    // not), read from the system at each call; -1 without a connection's descriptor (not
    // connected, or closed by the peer and released). With unsentBytes() 0 as well, 0 means the
    // peer's system has everything that was sent.
    qint64 unacknowledgedBytes() const;
    // Connections: ends the sending side once what is queued has gone out (shutdown, SHUT_WR),
    // so the peer reads the end of the stream after the last byte sent; the socket stays
    // connected and reads what the peer still sends until it closes. SendData afterwards raises
    // 10058; a socket that is not connected raises 10057.
    void shutdownSending();
    // A connected TCP socket sends small writes at once (TCP_NODELAY) rather than holding them
    // while data is in flight (Nagle); false where there is no connection.
    bool setNoDelay(bool on);
    // The bound on unsent data, SendQueueLimit unless set otherwise for this socket.
    qint64 sendQueueLimit() const { return m_sendQueueLimit; }
    void setSendQueueLimit(qint64 bytes);
    // The budget this socket shares with others for what it holds to send (SendBudget), or
    // none (nullptr, the default). Not owned; a budget that goes first is simply no more asked.
    void setSendBudget(SendBudget *budget);
    SendBudget *sendBudget() const { return m_budget; }
    // Whether SendData would take this many bytes now. Senders that stream (a loop, a burst)
    // ask first and wait for SendProgress when the answer is no.
    bool hasRoomFor(qint64 bytes) const;
    // Takes what is waiting: for TCP everything (or up to maxLength), for UDP one datagram.
    void GetData(QString &data, qint64 maxLength = -1);
    void GetData(QByteArray &data, qint64 maxLength = -1);
    // Datagram sockets read by a reader that takes what arrives in batches: with this set, the
    // datagrams read by one call to the system (up to DatagramBatch) are told by one
    // DatagramsArrived event rather than a DataArrival each, and takeDatagrams takes all that
    // wait at once, as slices of the socket's buffer. GetData still takes one at a time. Off by
    // default; it stays set across Close and Bind.
    void setDatagramBatches(bool on);
    bool datagramBatches() const { return m_datagramBatches; }
    // Every datagram waiting, into `into` (cleared first; see rill::DatagramBatch). The peer is the
    // sender of the last from then on. Nothing on a socket that is not a bound datagram socket.
    void takeDatagrams(rill::DatagramBatch &into);
    // Sends data to the sender of datagram index of a batch this socket took, from the local
    // address that datagram came to, as SendData answers the one taken last (the same errors).
    void answerDatagram(const QByteArray &data, const rill::DatagramBatch &batch, qsizetype index);
    // Whether GetData would take something now. A reader that stopped taking data (its output
    // is full) asks this when it goes on, since the socket stops reading, and so raises no
    // DataArrival, while what it read waits to be taken.
    bool hasDataWaiting() const;
    // The other end: the peer of a connection (from the moment it is connected), or the sender
    // of the datagram that GetData took last. Null (port 0) where there is none.
    QHostAddress peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    // Ends whatever the socket is doing, at once; State becomes Closed. What this control still
    // queues is dropped and the descriptor is closed: the system sends what it had already taken,
    // then the close, as with any close. That is never more than NotSentInSystemLimit bytes not
    // yet on their way, so a slow reader sees the close soon after the last of the data in
    // flight. A connection that the peer closed and that still delivers its queue (see Closed)
    // stops doing so.
    void Close();

    // Datagram sockets: the receive buffer that the system gave (it asks for
    // DatagramReceiveBuffer), and the datagrams that the system dropped because it was full
    // (-1 where the system does not count them), from the socket's own count, read at each call
    // (SO_MEMINFO; no count rides on the datagrams read, which would cost every one of them
    // under a flood). 0 on a socket that is not bound.
    int receiveBufferSize() const;
    qint64 kernelDrops() const;
    // The receive buffer this datagram socket asks for, DatagramReceiveBuffer unless set
    // otherwise; set on a bound socket, it applies at once (the system may round it).
    int requestedReceiveBuffer() const { return m_requestedReceiveBuffer; }
    void setRequestedReceiveBuffer(int bytes);
    // Listeners: accepting is paused until file descriptors free up.
    bool acceptingPaused() const;

    // Where names are looked up: the system's resolver unless set (nullptr sets it back). Not
    // owned: it must outlive this socket's lookups.
    void setResolver(HostResolver *resolver) { m_resolver = resolver; }
    HostResolver &resolver() const;
    // How long one address's connection attempt waits before the next address is tried beside
    // it (ConnectionRace::DefaultAttemptDelayMs unless set; at least 1).
    void setConnectAttemptDelay(int ms) { m_attemptDelayMs = qMax(1, ms); }
    int connectAttemptDelay() const { return m_attemptDelayMs; }

Q_SIGNALS:
    // A connection attempt (Connect) made it: State is Connected now.
    void Connected();
    void DataArrival(qint64 bytesTotal);
    // With datagram batches set: count more datagrams wait (see setDatagramBatches).
    void DatagramsArrived(int count);
    void ConnectionRequest(long requestID);
    // A listener stopped accepting for want of file descriptors (paused, with the process's
    // limit on them; -1 for none), once each time that begins; and accepts again (not paused),
    // once a connection was taken after that. Clients wait in the system's queue meanwhile.
    void AcceptingChanged(bool paused, long descriptorLimit);
    // Datagrams sent from this socket that the network refused (ICMP port or host unreachable),
    // as the system reports them: count since the last event, and the words for the last one
    // ("Connection is refused: 127.0.0.1 port 9").
    void DatagramsRefused(qint64 count, const QString &description);
    // The peer closed the connection in order. Nothing more can arrive, and the descriptor goes
    // once the handlers have run (which may still SendData: State is Closing, and what they send
    // goes out with what was queued); what was queued for the peer still goes out on its own (it may
    // read on), for at most DrainTimeoutMs, also once this control is gone, unless Close() ends it.
    void Closed();
    void Error(int number, const QString &description);
    // The system took bytesSent more bytes; bytesRemaining are still queued.
    void SendProgress(qint64 bytesSent, qint64 bytesRemaining);

private:
    friend class SocketControlArray;

    // SocketEvents: what the role tells, turned into this control's events.
    bool arrived(qint64 bytesWaiting) override;
    bool datagramsArrived(int count) override;
    bool connectionRequested(long requestID) override;
    bool sent(qint64 bytes, qint64 remaining) override;
    bool connected(const QHostAddress &peer, quint16 port) override;
    bool peerClosed() override;
    bool failed(const RuntimeError &error) override;
    bool errorRaised(const RuntimeError &error) override;
    void setPeer(const QHostAddress &peer, quint16 port) override;
    bool datagramsRefused(qint64 count, const RuntimeError &last) override;
    bool acceptingChanged(bool paused, long limit) override;
    // Raises an event: the array's (with this element's index) where this is an element of one,
    // then its own. Returns false when the control is gone, closed, or holds another role now.
    template <typename EmitOfArray, typename EmitOwn>
    bool report(EmitOfArray &&emitOfArray, EmitOwn &&emitOwn);

    SocketEvents &events() { return *this; }
    void requireState(int state, const char *operation) const;
    // Deletes the role, or, while one of its events runs, closes it and deletes it later.
    void dropRole();

    int m_protocol = ProtocolTcp;
    int m_localPort = 0;
    QString m_remoteHost;
    int m_remotePort = 0;
    int m_state = StateClosed;

    std::unique_ptr<SocketRole> m_role;
    std::vector<std::unique_ptr<SocketRole>> m_retired; // closed inside their own events
    int m_reporting = 0; // role events under way
    bool m_peerClosing = false; // the Closed event is under way: SendData still queues
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    HostResolver *m_resolver = nullptr;
    int m_attemptDelayMs;
    qint64 m_sendQueueLimit = SendQueueLimit;
    QPointer<SendBudget> m_budget;
    int m_requestedReceiveBuffer = DatagramReceiveBuffer;
    bool m_datagramBatches = false;
    SocketControlArray *m_array = nullptr; // the array this is an element of, if any
    int m_arrayIndex = 0;
};

} // namespace rill
