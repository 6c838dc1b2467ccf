#pragma once

#include "echoservice.h"

#include <QHash>
#include <QSet>
#include <memory>

class QSocketNotifier;

namespace rill {

// Echo requests on a Linux ICMP socket: the unprivileged datagram kind (SOCK_DGRAM/IPPROTO_ICMP,
// allowed by net.ipv4.ping_group_range), whose routers' Time Exceeded and Unreachable answers
// come through the error queue (IP_RECVERR), or else a raw socket (CAP_NET_RAW). Only answers to
// our own requests, matched by identifier and sequence number, count: another program's ping on
// the same machine is never taken for a hop. An error that this host itself reports for a request
// (a local error, or an ICMP error sent from one of its own addresses, as when no neighbour
// answers the address resolution) is no hop: it is reported as refused.
class IcmpEchoSocket : public EchoService
{
    Q_OBJECT
public:
    // reservedRawSocket: a raw ICMP socket opened at start-up with the raw-socket capability,
    // used when the datagram kind is not allowed; the caller keeps it (it is duplicated here).
    explicit IcmpEchoSocket(int reservedRawSocket = -1, QObject *parent = nullptr);
    ~IcmpEchoSocket() override;

    bool open() override;
    void close() override;
    int send(quint32 target, const QByteArray &payload, int ttl) override;
    QString sendError() const override { return m_sendError; }
    void collectAnswers() override { readAnswers(); }

    bool isRaw() const { return m_raw; }

    // Whether this process may open an ICMP datagram socket.
    static bool datagramSocketAllowed();

private:
    void readAnswers();
    void clearPendingError();
    // One waiting message (of the error queue, with flags MSG_ERRQUEUE), its sender and when it
    // arrived; -1 when none waits.
    struct Received
    {
        qsizetype size = -1;
        quint32 from = 0;          // the sender, or the router an error queue entry names
        qint64 arrivedAtNs = 0;    // the kernel's time stamp (CLOCK_REALTIME)
        int localError = 0;        // errno, when this host itself reported the error
    };
    Received receive(char *data, qsizetype capacity, int flags = 0);
    bool isLocalAddress(quint32 address) const;
    void take(const Received &message, quint16 identifier, quint16 sequence);
    void readErrorQueue();
    void readDatagramSocket();
    void readRawSocket();

    int m_reservedRaw;
    int m_fd = -1;
    bool m_raw = false;
    quint16 m_identifier = 0;
    quint16 m_sequence = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QHash<quint16, qint64> m_sentAtNs; // requests not yet answered, CLOCK_REALTIME
    QSet<quint32> m_localAddresses;    // this host's IPv4 addresses when the socket was opened
    QString m_sendError;
};

} // namespace rill
