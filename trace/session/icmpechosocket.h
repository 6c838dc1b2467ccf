#pragma once

#include "echoservice.h"

#include <QHash>
#include <QSet>
#include <memory>

class QSocketNotifier;

namespace rill {

// Raw ICMP sockets opened at start-up with the raw-socket capability, one for each family that
// the datagram kind does not allow (-1: none).
struct RawIcmpSockets
{
    int ipv4 = -1;
    int ipv6 = -1;
};

// Echo requests on a Linux ICMP socket, IPv4 (ICMP) or IPv6 (ICMPv6): the unprivileged datagram
// kind (SOCK_DGRAM with IPPROTO_ICMP or IPPROTO_ICMPV6, allowed for both families by
// net.ipv4.ping_group_range), whose routers' answers come through the error queue (IP_RECVERR,
// IPV6_RECVERR), or else a raw socket (CAP_NET_RAW). Only answers to our own requests, matched by
// identifier and sequence number, count: another program's ping on the same machine is never
// taken for a hop. An error that this host itself reports for a request (a local error, or an
// ICMP error sent from one of its own addresses, as when no neighbour answers the address
// resolution) is no hop: it is reported as refused.
//
// Only two kinds of message answer a hop besides the echo reply: Time Exceeded and Destination
// Unreachable (with its code). Redirect, Source Quench, Parameter Problem and Packet Too Big
// messages, which a router may send while it still forwards the request, are passed over: the
// answer that follows them counts. On the raw IPv4 socket a message whose ICMP checksum is
// wrong is dropped (the kernel checks the checksums of ICMPv6 and of the datagram kind itself).
//
// Every call that the socket needs is checked: a socket that cannot be bound, that would not
// report routers' answers (IP_RECVERR) or whose time-to-live cannot be set is not used; open()
// or send() fails, naming the call and giving the system's words. Round trips come from the
// kernel's time stamps of the arrivals, measured against the monotonic clock as well, so that a
// step of the wall clock between a request and its answer gives no false time.
class IcmpEchoSocket : public EchoService
{
    Q_OBJECT
public:
    // reserved: raw sockets opened at start-up with the raw-socket capability, used when the
    // datagram kind is not allowed; the caller keeps them (each is duplicated here).
    explicit IcmpEchoSocket(RawIcmpSockets reserved = {}, QObject *parent = nullptr);
    ~IcmpEchoSocket() override;

    bool open(QAbstractSocket::NetworkLayerProtocol family) override;
    OpenFailure openFailure() const override { return m_openFailure; }
    QString openError() const override { return m_openError; }
    void close() override;
    int send(const QHostAddress &target, const QByteArray &payload, int ttl) override;
    QString sendError() const override { return m_sendError; }
    void collectAnswers() override { readAnswers(); }

    bool isRaw() const { return m_raw; }

    // Whether this process may open an ICMP datagram socket of the family (AF_INET, AF_INET6).
    static bool datagramSocketAllowed(int family);

    // The round trip of an answer, in nanoseconds: from the wall-clock times of the request and
    // of the kernel's stamp of the answer, unless the wall clock was stepped in between (a
    // negative time, or one longer than the monotonic clock has run since the request): then
    // the time the monotonic clock has run since the request.
    static qint64 roundTripNs(qint64 sentWallNs, qint64 arrivedWallNs, qint64 sentMonotonicNs,
                              qint64 nowMonotonicNs);

    // Whether an ICMP message (no IP header) carries a right checksum.
    static bool checksumIsRight(const char *message, qsizetype size);

private:
    bool fail(const char *call, int error);
    void readAnswers();
    void clearPendingError();
    // One waiting message (of the error queue, with flags MSG_ERRQUEUE), its sender and when it
    // arrived; -1 when none waits.
    struct Received
    {
        qsizetype size = -1;
        QHostAddress from;         // the sender, or the router an error queue entry names
        qint64 arrivedAtNs = 0;    // the kernel's time stamp (CLOCK_REALTIME)
        qint64 readAtMonotonicNs = 0;
        int localError = 0;        // errno, when this host itself reported the error
        bool icmpError = false;    // an error queue entry from an ICMP or ICMPv6 message
        int icmpType = -1;         // of that message
        int icmpCode = 0;
        bool unreachable = false;  // a Destination Unreachable answer (of icmpCode)
    };
    Received receive(char *data, qsizetype capacity, int flags = 0);
    bool isLocalAddress(const QHostAddress &address) const;
    void take(const Received &message, quint16 identifier, quint16 sequence);
    void readErrorQueue();
    void readDatagramSocket();
    void readRawSocket();
    void readRawIpv6Socket();

    // When a request went out, on both clocks.
    struct SentAt
    {
        qint64 wallNs;      // CLOCK_REALTIME, as the kernel stamps arrivals
        qint64 monotonicNs; // CLOCK_MONOTONIC
    };

    RawIcmpSockets m_reserved;
    int m_fd = -1;
    bool m_raw = false;
    bool m_ipv6 = false;
    int m_ttl = -1; // the socket's time-to-live as last set
    quint16 m_identifier = 0;
    quint16 m_sequence = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QHash<quint16, SentAt> m_sentAt; // requests not yet answered
    OpenFailure m_openFailure = OpenFailure::NotPermitted;
    QString m_openError;
    QSet<QHostAddress> m_localAddresses; // this host's addresses when the socket was opened
    QString m_sendError;
};

} // namespace rill
