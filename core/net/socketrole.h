#pragma once

#include "runtimeerror.h"

#include <QByteArray>
#include <QHostAddress>

namespace rill {

class SendBudget;

// What a socket role tells the socket control that owns it (SocketControl turns each into its
// event). Every call that runs the program's handlers returns whether the role may go on: false
// when a handler closed the socket or deleted the control meanwhile, and the role must then
// return at once without touching itself (it is closed, or gone).
class SocketEvents
{
public:
    virtual bool arrived(qint64 bytesWaiting) = 0;
    // Datagrams read by one call to the system, for a reader that takes them together.
    virtual bool datagramsArrived(int count) = 0;
    virtual bool connectionRequested(long requestID) = 0;
    virtual bool sent(qint64 bytes, qint64 remaining) = 0;
    // A connection attempt made it: the role holds a connected stream now.
    virtual bool connected(const QHostAddress &peer, quint16 port) = 0;
    // The peer closed a connection in order; what was read stays for take().
    virtual bool peerClosed() = 0;
    // The socket failed and the role has let its descriptor go: nothing more comes from it.
    virtual bool failed(const RuntimeError &error) = 0;
    // Something the socket was asked to do failed, and the socket goes on (a datagram refused).
    virtual bool errorRaised(const RuntimeError &error) = 0;
    // A datagram that GetData took came from here.
    virtual void setPeer(const QHostAddress &peer, quint16 port) = 0;
    // Datagrams that the far end refused (ICMP "port unreachable" and the like), counted since
    // the last call, and the words for the last of them.
    virtual bool datagramsRefused(qint64 count, const RuntimeError &last) = 0;
    // A listener stopped accepting for want of file descriptors (limit: the process's), or
    // accepts again.
    virtual bool acceptingChanged(bool paused, long limit) = 0;

protected:
    ~SocketEvents() = default;
};

// The small interface that a listener, a stream connection and a datagram socket share behind
// SocketControl. Each raises RuntimeError with Winsock-style numbers for what it cannot do. A role
// is made for one socket's life: closing it means deleting it (the descriptor closes with it),
// except release(), which lets the descriptor go and keeps what was read.
class SocketRole
{
public:
    virtual ~SocketRole() = default;

    // SendData's bytes: queued, never blocking.
    virtual void send(const QByteArray &data) = 0;
    // GetData: what waits (up to maxLength; -1 for all).
    virtual void take(QByteArray &data, qint64 maxLength) = 0;
    virtual bool hasDataWaiting() const { return false; }
    virtual qint64 unsentBytes() const { return 0; }
    // Bytes the system took at once, outside a pass, that the next pass tells as sent.
    virtual qint64 untoldBytes() const { return 0; }
    virtual bool hasRoomFor(qint64 bytes) const = 0;
    // The bound of this socket's own queue, and the budget it shares with others (or none).
    virtual void setSendLimits(qint64 queueLimit, SendBudget *budget) = 0;
    // Lets the descriptor go. With deliverQueued (a peer that closed may read on) what is queued
    // still goes out on its own; otherwise it is dropped. What was read stays for take().
    virtual void release(bool deliverQueued) = 0;
};

} // namespace rill
