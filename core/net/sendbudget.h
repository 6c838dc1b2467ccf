#pragma once

#include <QObject>

namespace rill {

// One bound on everything that a group of sockets holds to send (a server's clients and its
// outbound connection together): each socket given this budget counts what it queues against it
// as well as against its own send queue limit, so a hundred peers that do not read cost the
// budget, not a hundred queues. A socket whose queue is empty still takes one send, whatever the
// budget says: a quiet peer is never starved by one that stalls, and the budget is overrun by at
// most one send per socket.
//
// Senders that stream ask first (SocketControl::hasRoomFor) and wait for roomAgain(), raised
// when what is held falls to three quarters of the limit after a sender was told no. Memory is
// given back to the system when the queues drain: once what is held falls to an eighth of the
// limit after it passed half of it, the heap's free pages are returned (malloc_trim where the C
// library keeps freed memory), so a burst into peers that never read leaves no lasting mark.
class SendBudget : public QObject
{
    Q_OBJECT
public:
    // rillhost's budget: everything queued to send across its clients and outbound connection.
    static constexpr qint64 DefaultLimit = qint64(48) << 20;

    explicit SendBudget(qint64 limit = DefaultLimit, QObject *parent = nullptr);

    qint64 limit() const { return m_limit; }
    void setLimit(qint64 bytes);
    qint64 held() const { return m_held; }
    // Whether `bytes` more fit; a no is remembered, and roomAgain() follows once there is room.
    bool hasRoomFor(qint64 bytes) const;

    void charge(qint64 bytes);
    void release(qint64 bytes);

Q_SIGNALS:
    void roomAgain();

private:
    qint64 m_limit;
    qint64 m_held = 0;
    mutable bool m_refused = false;
    bool m_wasHigh = false;
};

} // namespace rill
