/*
 * Stores a batch of datagrams, each holding an index into m_senders, so that a run from one sender
 * shares one entry. A new entry is made only where the address, port or local destination differs
 * from the last. m_bytes keeps the batch's total as datagrams are added, taken or cleared.
 */
#include "datagrambatch.h"

namespace rill {

void DatagramBatch::append(QByteArray data)
{
    // A datagram added with no sender on record gets a default entry, so its index stays valid.
    if (m_senders.isEmpty())
        m_senders.append(Sender{});
    m_bytes += data.size();
    m_datagrams.append({std::move(data), m_senders.size() - 1});
}

void DatagramBatch::append(QByteArray data, const QHostAddress &sender, quint16 port,
                           const posix::PacketSource &destination)
{
    if (m_senders.isEmpty() || m_senders.last().port != port || m_senders.last().address != sender
        || !(m_senders.last().destination == destination))
        m_senders.append({sender, port, destination});
    append(std::move(data));
}

void DatagramBatch::moveTail(qsizetype from, DatagramBatch &into)
{
    // Each moved datagram is appended again with its sender, so runs merge in into. The datagrams
    // before from are cleared as well.
    into.clear();
    for (qsizetype index = from; index < size(); ++index) {
        const Sender &sender = m_senders[m_datagrams[index].sender];
        into.append(std::move(m_datagrams[index].data), sender.address, sender.port, sender.destination);
    }
    clear();
}

QByteArray DatagramBatch::take(qsizetype index)
{
    QByteArray data = std::move(m_datagrams[index].data);
    // The entry keeps its sender and now holds empty bytes.
    m_bytes -= data.size();
    return data;
}

void DatagramBatch::clear()
{
    m_datagrams.clear(); // keeps its room
    m_senders.clear();
    m_bytes = 0;
}

void DatagramBatch::swap(DatagramBatch &other) noexcept
{
    m_datagrams.swap(other.m_datagrams);
    m_senders.swap(other.m_senders);
    std::swap(m_bytes, other.m_bytes);
}

} // namespace rill
