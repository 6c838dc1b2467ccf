#pragma once

#include "posixsocket.h"

#include <QByteArray>
#include <QPointer>
#include <QList>

namespace rill {

class SendBudget;

// What a socket holds to send and the system has not taken yet: stream bytes (short sends joined
// into pieces of up to JoinedSendSize, so many lines cost their bytes, not an array each) or
// whole datagrams, each with where it goes and, for an answer, the local address it goes out
// from. Bounded by its own limit and by a budget shared with other sockets (SendBudget), both
// asked by hasRoomFor(); an empty queue takes one send whatever its size. Moving a queue (to the
// drain of a closed connection) moves its charge on the budget with it.
class SendQueue
{
public:
    static constexpr qint64 JoinedSendSize = 64 * 1024;
    // Bytes written to one socket per pass of the event loop.
    static constexpr qint64 MaxWritePerPass = 4 << 20;
    // Datagrams handed to the system by one call (sendmmsg).
    static constexpr int DatagramBatch = 64;

    SendQueue(qint64 limit, SendBudget *budget);
    SendQueue(SendQueue &&other) noexcept;
    SendQueue &operator=(SendQueue &&) = delete;
    ~SendQueue();

    qint64 unsent() const { return m_unsent; }
    bool isEmpty() const { return m_pieces.isEmpty(); }
    bool hasRoomFor(qint64 bytes) const;
    void setLimits(qint64 limit, SendBudget *budget);

    void push(QByteArray data);
    void pushDatagram(QByteArray data, const posix::SocketAddress &to, const posix::PacketSource &from);
    // Bytes counted as unsent that are not queued here yet (datagrams waiting for a name's
    // address), and their end.
    void hold(qint64 bytes) { count(bytes); }
    void unhold(qint64 bytes) { count(-bytes); }

    // Writes what the system takes now, up to MaxWritePerPass. Returns the bytes written; error
    // is the errno of a send that failed (nothing more is written then), else 0.
    qint64 writeStream(int fd, int &error);
    // The same for datagrams, a batch at a time; writing stops at a datagram that the system
    // refuses (too large, no route; or an error the network reported for an earlier one), whose
    // errno is error: the caller drops it (dropFirst) or tries again.
    qint64 writeDatagrams(int fd, int &error);
    // Drops the first piece (what of it is not sent yet); returns its bytes.
    qint64 dropFirst();
    // The first datagram goes out from the address the system chooses after all; false when it
    // had none of its own.
    bool forgetSourceOfFirst();
    void clear();

private:
    struct Piece
    {
        QByteArray data;
        posix::SocketAddress to;    // datagrams only
        posix::PacketSource from;   // datagrams only: an answer's local address, or none
    };
    void count(qint64 bytes);
    void popFront();

    QList<Piece> m_pieces; // a QList: nothing allocated while empty
    qint64 m_sentOfFirst = 0; // bytes of the first stream piece the system took already
    qint64 m_unsent = 0;
    qint64 m_limit;
    QPointer<SendBudget> m_budget;
};

} // namespace rill
