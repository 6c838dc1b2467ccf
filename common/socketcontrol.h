#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;
class QTimer;

namespace rill {

// An event-driven TCP/UDP endpoint: one per connection, listener or datagram socket.
// Operations that cannot be done raise RuntimeError with a Winsock-style number (10048 for a
// busy port); failures that come later are reported by the Error event. Characters are bytes
// one to one (Latin-1), so every byte value round-trips.
class SocketControl : public QObject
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

    // How long a TCP connection attempt may stay in Connecting.
    static constexpr int ConnectTimeoutMs = 20000;
    // Datagrams reported per pass of the event loop.
    static constexpr int MaxDatagramsPerPass = 256;
    // The most a TCP socket reads from the system per pass of the event loop.
    static constexpr qint64 ReadChunkSize = 256 * 1024;
    // The most data a socket holds that the system has not taken yet. A single send larger than
    // this is still taken whole into an empty queue.
    static constexpr qint64 SendQueueLimit = qint64(64) << 20;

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
    qint64 unsentBytes() const;
    // Whether SendData would take this many bytes now. Senders that stream (a loop, a burst)
    // ask first and wait for SendProgress when the answer is no.
    bool hasRoomFor(qint64 bytes) const;
    // Takes what is waiting: for TCP everything (or up to maxLength), for UDP one datagram.
    void GetData(QString &data, qint64 maxLength = -1);
    void GetData(QByteArray &data, qint64 maxLength = -1);
    // Ends whatever the socket is doing; State becomes Closed. Data already sent still goes out.
    void Close();

Q_SIGNALS:
    void DataArrival(qint64 bytesTotal);
    void ConnectionRequest(long requestID);
    void Closed(); // the peer closed the connection
    void Error(int number, const QString &description);
    // The system took bytesSent more bytes; bytesRemaining are still queued.
    void SendProgress(qint64 bytesSent, qint64 bytesRemaining);

private:
    struct Datagram
    {
        QByteArray data;
        QHostAddress sender;
        quint16 port;
    };

    void requireState(int state, const char *operation) const;
    void adopt(QTcpSocket *socket);
    void fail(int number, const QString &description);
    void onConnected();
    void onTcpReadyRead();
    void onTcpError();
    void onPeerClosed();
    void onNewConnections();
    void onUdpReadyRead();
    void sendDatagram(const QByteArray &data);
    void flushUnresolvedDatagrams(const QHostAddress &address);
    void releaseSockets();

    int m_protocol = ProtocolTcp;
    int m_localPort = 0;
    QString m_remoteHost;
    int m_remotePort = 0;
    int m_state = StateClosed;

    QTcpSocket *m_tcp = nullptr;
    QTcpServer *m_server = nullptr;
    QUdpSocket *m_udp = nullptr;
    QTimer *m_connectTimeout = nullptr;

    QQueue<Datagram> m_datagrams;
    QHostAddress m_lastSender;
    quint16 m_lastSenderPort = 0;
    QList<QByteArray> m_unresolved; // datagrams waiting for the remote host's name lookup
    int m_lookupId = -1;
};

} // namespace rill
