#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace rill {

// The answer to one echo request: who answered (IPv4 address in network byte order) and after
// how many milliseconds. A router whose time-to-live ran out answers from its own address.
struct EchoReply
{
    quint32 address = 0;
    quint32 roundTripMs = 0;
};

// Sends ICMP echo requests with a chosen time-to-live, one at a time.
class EchoService
{
public:
    virtual ~EchoService() = default;

    // Opens the service; false when this process may not send ICMP echo requests.
    virtual bool open() = 0;
    virtual void close() = 0;

    // Sends one echo request to target with the given TTL and payload and waits up to
    // timeoutMs for its answer, letting window events run meanwhile. Returns the number of
    // answers stored in reply: 1, or 0 on time-out or cancel().
    virtual int sendEcho(quint32 target, const QByteArray &payload, int ttl, int timeoutMs,
                         EchoReply &reply) = 0;

    // Ends a waiting sendEcho at once (the window is closing).
    virtual void cancel() = 0;
};

} // namespace rill
