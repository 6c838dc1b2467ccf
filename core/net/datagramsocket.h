#pragma once

#include "posixsocket.h"
#include "readinessengine.h"
#include "sendqueue.h"
#include "socketrole.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <memory>

namespace rill {

class HostResolver;

// A bound UDP socket.
//
// Receiving: recvmmsg takes up to ReceiveBatch datagrams a call into one buffer of slots, and
// each datagram is handed to take() as a slice of that buffer, with no copy and no allocation of
// its own; the buffer is read into again only once no one holds a slice of it (a reader that
// keeps one costs that buffer, and the next read takes a fresh one). Each pass of the engine
// reads at most MaxDatagramsPerPass, and what was read and not taken counts against that bound,
// so reading pauses (an interest change) while a reader holds back; datagrams beyond the
// socket's receive buffer are then dropped and counted by the system (kernelDrops).
// A slice's bytes are not followed by a NUL: read them by their size.
//
// Sending: to the remote host and port set, or, with none, back to the sender of the datagram
// taken last (take), from the local address that datagram came to (IP_PKTINFO / IPV6_PKTINFO),
// so a host with several addresses answers from the one it was asked on, and an answer made
// right after each take goes to that datagram's sender, whoever sent the others of its batch. Datagrams are queued and
// handed to the system SendQueue::DatagramBatch at a time (sendmmsg). A host name is looked up
// once and its first IPv4 address (else its first) kept while the socket is open; datagrams
// wait for the answer, counted as unsent.
//
// Refusals: the errors that the network reports for datagrams sent (ICMP port or host
// unreachable) are read from the socket's error queue as they come and told, with their count,
// through events.datagramsRefused(); a datagram that the system refuses at once (too large, no
// route) is dropped and told as an error; the socket goes on in both cases.
class DatagramSocket final : public SocketRole, private ReadinessHandler
{
public:
    static constexpr int MaxDatagramsPerPass = 256;
    static constexpr int ReceiveBatch = 32;
    static constexpr int MaxDatagramSize = 65536;

    // Binds to port (0: the system chooses) asking for a receive buffer of receiveBuffer bytes;
    // raises 10048 for a busy port.
    DatagramSocket(SocketEvents &events, quint16 port, int receiveBuffer, qint64 queueLimit, SendBudget *budget);
    ~DatagramSocket() override;

    quint16 localPort() const { return m_port; }
    int descriptor() const { return m_fd; }
    int receiveBufferSize() const;
    void setReceiveBuffer(int bytes);
    qint64 kernelDrops() const;

    // SendData on a bound socket: to remoteHost and remotePort where both are set, else back to
    // the last sender.
    void sendDatagram(const QByteArray &data, const QString &remoteHost, int remotePort, HostResolver &resolver);

    void send(const QByteArray &data) override;
    void take(QByteArray &data, qint64 maxLength) override;
    bool hasDataWaiting() const override { return m_next < m_received.size(); }
    qint64 unsentBytes() const override { return m_queue.unsent(); }
    bool hasRoomFor(qint64 bytes) const override { return m_queue.hasRoomFor(bytes); }
    void setSendLimits(qint64 queueLimit, SendBudget *budget) override { m_queue.setLimits(queueLimit, budget); }
    void release(bool deliverQueued) override;

private:
    struct Received
    {
        QByteArray data; // a slice of the receive buffer
        QHostAddress sender;
        quint16 port = 0;
        posix::PacketSource destination; // the local address it came to
    };

    void ready(quint32 events) override;
    // Each returns whether the role may go on (see SocketEvents).
    void readDatagrams();
    bool readErrors();
    bool writeQueued();
    void queueTo(const QByteArray &data, const QHostAddress &address, quint16 port,
                 const posix::PacketSource &from = {});
    void flushUnresolved(const QString &name, const QList<QHostAddress> &found, quint16 port);
    void dropUnresolved();
    void updateInterest();

    SocketEvents &m_events;
    int m_fd = -1;
    int m_family = AF_INET;
    quint16 m_port = 0;
    ReadinessEngine::Watch m_watch;
    SendQueue m_queue;

    QByteArray m_buffer; // ReceiveBatch slots of MaxDatagramSize
    QList<Received> m_received;
    qsizetype m_next = 0; // the first of m_received not yet taken
    qint64 m_dropsSeen = 0;
    // The sender of the last datagram read and the address made from it (made once while the
    // same sender goes on).
    sockaddr_storage m_lastFrom{};
    socklen_t m_lastFromLength = 0;
    QHostAddress m_lastReadSender;
    quint16 m_lastReadPort = 0;
    // Where an answer goes: the sender of the datagram taken last, and where it came to.
    QHostAddress m_lastSender;
    quint16 m_lastSenderPort = 0;
    posix::PacketSource m_lastDestination;

    QList<QByteArray> m_unresolved; // datagrams waiting for the remote host's lookup
    std::unique_ptr<QObject> m_lookup; // the lookup under way: its answer's context
    QString m_resolvedHost;
    QHostAddress m_resolvedAddress;
};

} // namespace rill
