#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>

#include "posixsocket.h"

namespace rill {

// Datagrams read from one socket and handed to a reader at once, in the order they came, each
// with its sender. The bytes are as the socket read them (a datagram socket's are slices of its
// receive buffer, shared rather than copied; see DatagramSocket), so a reader that only looks at
// them and lets the batch go copies nothing per datagram. A run of datagrams from one sender
// shares one sender entry: a flood from one peer makes its address once per batch, not per
// datagram. A run is one sender's datagrams to one local address.
//
// A batch is reused: clear() keeps its room, and swap() trades it with another's, so a socket
// and its reader hand datagrams back and forth without allocating.
class DatagramBatch
{
public:
    qsizetype size() const { return m_datagrams.size(); }
    bool isEmpty() const { return m_datagrams.isEmpty(); }
    // The bytes of all the datagrams together.
    qint64 totalBytes() const { return m_bytes; }

    const QByteArray &data(qsizetype index) const { return m_datagrams[index].data; }
    const QHostAddress &sender(qsizetype index) const { return m_senders[m_datagrams[index].sender].address; }
    quint16 senderPort(qsizetype index) const { return m_senders[m_datagrams[index].sender].port; }
    // The local address datagram index came to (where an answer to it goes out from).
    const posix::PacketSource &destination(qsizetype index) const
    {
        return m_senders[m_datagrams[index].sender].destination;
    }
    // Whether datagram index came from the same sender as the one before it (false for the
    // first): a reader that makes something of the sender makes it again only where this is false.
    bool sameSenderAsPrevious(qsizetype index) const
    {
        return index > 0 && m_datagrams[index].sender == m_datagrams[index - 1].sender;
    }

    // Adds a datagram from the sender of the last one added.
    void append(QByteArray data);
    // Adds a datagram from a sender, or to a local address, that may differ from the last one's.
    void append(QByteArray data, const QHostAddress &sender, quint16 port,
                const posix::PacketSource &destination = {});
    // Moves the datagrams from index on to the end of into, which is cleared first.
    void moveTail(qsizetype from, DatagramBatch &into);
    // Takes the datagram at index out of the batch (its bytes; the entry stays, empty).
    QByteArray take(qsizetype index);

    void clear();
    void swap(DatagramBatch &other) noexcept;

private:
    struct Sender
    {
        QHostAddress address;
        quint16 port = 0;
        posix::PacketSource destination;
    };
    struct Datagram
    {
        QByteArray data;
        qsizetype sender = 0;
    };

    QList<Datagram> m_datagrams;
    QList<Sender> m_senders;
    qint64 m_bytes = 0;
};

} // namespace rill
