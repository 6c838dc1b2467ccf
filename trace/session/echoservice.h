#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

namespace rill {

// The answer to one echo request: who answered (an IPv4 or IPv6 address), after how many
// microseconds, how many bytes were read for it, and what it said. A router whose time-to-live
// (hop limit) ran out answers from its own address with Time Exceeded, the destination with its
// echo reply; both simply answer the hop. A Destination Unreachable message says instead that
// the request cannot reach its target, and its code says why (ICMP's codes for IPv4, ICMPv6's
// for IPv6).
struct EchoReply
{
    QHostAddress address;
    quint32 roundTripUs = 0;
    qint32 bytes = 0;
    bool unreachable = false;
    int unreachableCode = 0;

    quint32 roundTripMs() const { return roundTripUs / 1000; }
};

// Sends ICMP or ICMPv6 echo requests with a chosen time-to-live, many at a time, and reports each
// answer as it arrives, matched to its request by sequence number. Nothing blocks: the answers
// come as signals on the owner's event loop. One service speaks one family, chosen when it opens.
class EchoService : public QObject
{
    Q_OBJECT
public:
    // The echo header that goes before the payload of every request (ICMP and ICMPv6 alike).
    static constexpr int EchoHeaderBytes = 8;

    // Why open() failed: NotPermitted when this process may not send echo requests of the family
    // at all (no ICMP socket of either kind may be made), Failed when a call on the way failed;
    // openError() then names the call and gives the system's words ("setsockopt(IP_RECVERR):
    // Protocol not available").
    enum class OpenFailure { NotPermitted, Failed };

    using QObject::QObject;

    // Opens the service for IPv4 or IPv6 targets; false when it cannot be opened (openFailure()
    // says why).
    virtual bool open(QAbstractSocket::NetworkLayerProtocol family) = 0;
    virtual OpenFailure openFailure() const { return OpenFailure::NotPermitted; }
    virtual QString openError() const { return QString(); }
    // Closes it; no answer is reported afterwards.
    virtual void close() = 0;

    // Sends one echo request to target (of the family opened) with the given TTL and payload.
    // Returns the request's sequence number, or -1 when the system refuses the send or a call on
    // the way fails (sendError() says why, naming the call where it is not the send itself).
    virtual int send(const QHostAddress &target, const QByteArray &payload, int ttl) = 0;
    virtual QString sendError() const = 0;

    // Reports the answers that have already arrived, before a wait is declared over.
    virtual void collectAnswers() {}

Q_SIGNALS:
    void answered(int sequence, const rill::EchoReply &reply);
    // This host itself could not deliver a request (no neighbour answered its address
    // resolution, say): the error came from here, not from a router on the path. sequence is
    // the request's, or -1 when the error names none; reason is the system's error text.
    void refused(int sequence, const QString &reason);
};

} // namespace rill
