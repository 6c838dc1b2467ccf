#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace rill {

// The answer to one echo request: who answered (IPv4 address in network byte order), after how
// many microseconds, and how many bytes were read for it. A router whose time-to-live ran out
// answers from its own address.
struct EchoReply
{
    quint32 address = 0;
    quint32 roundTripUs = 0;
    qint32 bytes = 0;

    quint32 roundTripMs() const { return roundTripUs / 1000; }
};

// Sends ICMP echo requests with a chosen time-to-live, many at a time, and reports each answer
// as it arrives, matched to its request by sequence number. Nothing blocks: the answers come as
// signals on the owner's event loop.
class EchoService : public QObject
{
    Q_OBJECT
public:
    // The echo header that goes before the payload of every request.
    static constexpr int EchoHeaderBytes = 8;

    // Why open() failed: NotPermitted when this process may not send ICMP echo requests at all
    // (no ICMP socket of either kind may be made), Failed when a call on the way failed;
    // openError() then names the call and gives the system's words ("setsockopt(IP_RECVERR):
    // Protocol not available").
    enum class OpenFailure { NotPermitted, Failed };

    using QObject::QObject;

    // Opens the service; false when it cannot be opened (openFailure() says why).
    virtual bool open() = 0;
    virtual OpenFailure openFailure() const { return OpenFailure::NotPermitted; }
    virtual QString openError() const { return QString(); }
    // Closes it; no answer is reported afterwards.
    virtual void close() = 0;

    // Sends one echo request to target with the given TTL and payload. Returns the request's
    // sequence number, or -1 when the system refuses the send or a call on the way fails
    // (sendError() says why, naming the call where it is not the send itself).
    virtual int send(quint32 target, const QByteArray &payload, int ttl) = 0;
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
