#pragma once

#include "datagrambatch.h"
#include "posixsocket.h"
#include "readinessengine.h"
#include "remotehost.h"
#include "sendqueue.h"
#include "socketrole.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace rill {

class HostResolver;

// A bound UDP socket.
//
// Receiving: recvmmsg takes up to ReceiveBatch datagrams a call into one buffer of slots, and
// each datagram is handed to take() as a slice of that buffer, with no copy and no allocation of
// its own. The buffer is not the socket's: the datagram sockets of a thread share a few
// (ReceiveBuffers), so an idle socket holds none. A buffer is read into again, by any of them,
// only once no one holds a slice of it (a reader that keeps one costs that buffer, and the next
// read takes another). Each pass of the engine
// reads at most MaxDatagramsPerPass, and what was read and not taken counts against that bound,
// so reading pauses (an interest change) while a reader holds back; datagrams beyond the
// socket's receive buffer are then dropped and counted by the system (kernelDrops).
// A slice's bytes are not followed by a NUL: read them by their size.
// The reader hears of them one event per datagram (events.arrived) and takes them one at a time
// (take), or, with batch reading set, one event per call to the system (events.datagramsArrived,
// up to ReceiveBatch datagrams) and takes them all at once (takeAll): the slices then go to the
// reader without an event or a call of its own per datagram. A reader that lets the batch go
// before the next event lets the socket read into the same buffer again.
//
// Sending: to the remote host and port set, or, with none, back to the sender of the datagram
// taken last (take), from the local address that datagram came to (IP_PKTINFO / IPV6_PKTINFO),
// so a host with several addresses answers from the one it was asked on, and an answer made
// right after each take goes to that datagram's sender, whoever sent the others of its batch.
// A datagram with nothing queued ahead of it, nor sent at once since the last pass, is handed to
// the system at once; the others are queued and handed to the system SendQueue::DatagramBatch at a time (sendmmsg) as it takes them.
// What went at once is told (events.sent) at the end of the engine's pass under way (the send
// was made by a handler told in it), else on its next pass, before anything read in it, never
// from inside a send; a datagram the system did not take at once stays first in the queue,
// and the next pass sends it or tells why not, as for any queued one. The remote host text is
// read once for as long as it stays the same. A host name is looked up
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

    // Whether arrivals are told per call to the system and taken by takeAll (see above).
    void setBatchReading(bool on) { m_batchReading = on; }
    // Every datagram waiting, in the order read, into `into` (cleared first; its room is kept
    // by this socket for the next ones). The sender of the last is the peer from then on.
    void takeAll(DatagramBatch &into);
    // Queues data to a sender, from the local address its datagram came to.
    void answer(const QByteArray &data, const QHostAddress &to, quint16 port, const posix::PacketSource &from)
    {
        queueTo(data, to, port, from);
    }

    void send(const QByteArray &data) override;
    void take(QByteArray &data, qint64 maxLength) override;
    bool hasDataWaiting() const override { return m_next < m_waiting.size(); }
    qint64 unsentBytes() const override { return m_queue.unsent(); }
    qint64 untoldBytes() const override { return m_writtenAtOnce; }
    bool hasRoomFor(qint64 bytes) const override { return m_queue.hasRoomFor(bytes); }
    void setSendLimits(qint64 queueLimit, SendBudget *budget) override { m_queue.setLimits(queueLimit, budget); }
    void release(bool deliverQueued) override;

private:
    void ready(quint32 events) override;
    // Each returns whether the role may go on (see SocketEvents).
    void readDatagrams();
    bool readErrors();
    bool writeQueued();
    void writeThrough();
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
    qint64 m_writtenAtOnce = 0; // by a send, not told yet
    bool m_toldAtPassEnd = false; // what went at once is told at the end of the pass under way

    DatagramBatch m_waiting; // read, not yet taken: slices of the receive buffer
    qsizetype m_next = 0; // the first of m_waiting not yet taken
    bool m_batchReading = false;
    // The sender of the last datagram read, where it came to, and the address made from it.
    sockaddr_storage m_lastFrom{};
    socklen_t m_lastFromLength = 0;
    QHostAddress m_lastReadSender;
    quint16 m_lastReadPort = 0;
    posix::PacketSource m_lastReadDestination;
    // Where an answer goes: the sender of the datagram taken last, and where it came to.
    QHostAddress m_lastSender;
    quint16 m_lastSenderPort = 0;
    posix::PacketSource m_lastDestination;

    QList<QByteArray> m_unresolved; // datagrams waiting for the remote host's lookup
    std::unique_ptr<QObject> m_lookup; // the lookup under way: its answer's context
    QString m_resolvedHost;
    QHostAddress m_resolvedAddress;
    // The remote host text read last, and what it was read as.
    QString m_readHostText;
    std::optional<RemoteHost> m_readHost;
};

} // namespace rill
