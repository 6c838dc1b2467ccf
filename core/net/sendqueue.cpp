/*
 * Keeps the bytes a socket still owes the system as a list of pieces, with their total in m_unsent
 * kept in step with a shared budget. Every change of that total goes through count(), which
 * charges growth to the budget and releases shrinkage from it when one is set. push and
 * pushDatagram add pieces; writeStream and writeDatagrams hand them to send or sendmmsg and pop
 * what was taken; dropFirst and clear discard them. Each of these paths ends in count(), so the
 * budget's held() always includes exactly this queue's unsent().
 */
#include "sendqueue.h"

#include "sendbudget.h"

#include <cerrno>
#include <sys/socket.h>

namespace rill {

SendQueue::SendQueue(qint64 limit, SendBudget *budget) : m_limit(limit), m_budget(budget) {}

SendQueue::SendQueue(SendQueue &&other) noexcept
    : m_pieces(std::move(other.m_pieces)),
      m_sentOfFirst(std::exchange(other.m_sentOfFirst, 0)),
      m_unsent(std::exchange(other.m_unsent, 0)),
      m_limit(other.m_limit),
      m_budget(other.m_budget)
{
    // The moved-from queue is left with no pieces and zero unsent, so its destructor's clear()
    // releases 0 bytes and the budget charge stays with the new queue alone.
    other.m_pieces.clear();
}

SendQueue::~SendQueue()
{
    // Releases whatever is still counted as unsent, held bytes included, so a queue that goes away
    // leaves no charge on the budget.
    clear();
}

void SendQueue::count(qint64 bytes)
{
    m_unsent += bytes;
    // m_budget is a QPointer, so a budget deleted first is simply skipped here.
    if (!m_budget)
        return;
    // The sign picks the call: count(-600) releases 600 and count(250) charges 250, while zero
    // leaves the budget untouched.
    if (bytes > 0)
        m_budget->charge(bytes);
    else if (bytes < 0)
        m_budget->release(-bytes);
}

bool SendQueue::hasRoomFor(qint64 bytes) const
{
    // Tested on the count, not on the pieces, so held bytes also make the queue non-empty. A 100
    // MiB send into a queue with a 64 MiB limit goes in whole when nothing is counted.
    if (m_unsent == 0)
        return true;
    // The budget is asked only when this queue's own limit allows, so only a budget refusal arms
    // its roomAgain().
    return m_unsent + bytes <= m_limit && (!m_budget || m_budget->hasRoomFor(bytes));
}

void SendQueue::setLimits(qint64 limit, SendBudget *budget)
{
    m_limit = limit;
    // With the same budget only the limit changes. Otherwise the unsent bytes are released from
    // the old budget and charged to the new one, so each budget carries only what its own sockets
    // hold.
    if (budget == m_budget)
        return;
    if (m_budget)
        m_budget->release(m_unsent);
    m_budget = budget;
    if (m_budget)
        m_budget->charge(m_unsent);
}

void SendQueue::push(QByteArray data)
{
    const qint64 size = data.size();
    // A stream send joins the last piece only while that piece is under JoinedSendSize and is no
    // datagram (to.length is 0). A 60 KiB piece plus a 10 KiB send becomes 70 KiB, and the next
    // send starts a new piece, so a piece can exceed JoinedSendSize by one send.
    if (!m_pieces.isEmpty() && m_pieces.last().data.size() < JoinedSendSize && !m_pieces.last().to.length)
        m_pieces.last().data.append(data);
    else
        m_pieces.append({std::move(data), {}, {}});
    count(size);
}

void SendQueue::pushDatagram(QByteArray data, const posix::SocketAddress &to, const posix::PacketSource &from)
{
    const qint64 size = data.size();
    // Each datagram is its own piece and is never joined, so datagram boundaries are kept.
    m_pieces.append({std::move(data), to, from});
    count(size);
}

void SendQueue::popFront()
{
    m_pieces.removeFirst();
    // The sent offset belonged to the piece just removed; the new first piece starts unsent.
    m_sentOfFirst = 0;
    if (m_pieces.isEmpty())
        m_pieces = QList<Piece>(); // an idle socket holds no room for pieces
}

qint64 SendQueue::dropFirst()
{
    if (m_pieces.isEmpty())
        return 0;
    // Only the part not yet sent is dropped and released: a 1000-byte piece of which 400 went
    // returns 600.
    const qint64 size = m_pieces.first().data.size() - m_sentOfFirst;
    popFront();
    count(-size);
    return size;
}

bool SendQueue::forgetSourceOfFirst()
{
    // False when there is nothing to change, so the caller knows a retry without the source would
    // not differ.
    if (m_pieces.isEmpty() || !m_pieces.first().from.isSet())
        return false;
    m_pieces.first().from = {};
    return true;
}

void SendQueue::clear()
{
    // Brings m_unsent to zero through count(), so the budget is released before the pieces go.
    count(-m_unsent);
    m_pieces = QList<Piece>();
    m_sentOfFirst = 0;
}

qint64 SendQueue::writeStream(int fd, int &error)
{
    qint64 written = 0;
    error = 0;
    // The pass can end up to one send beyond MaxWritePerPass, since the check comes before each
    // send.
    while (!m_pieces.isEmpty() && written < MaxWritePerPass) {
        const QByteArray &data = m_pieces.first().data;
        const ssize_t sent = ::send(fd, data.constData() + m_sentOfFirst, size_t(data.size() - m_sentOfFirst),
                                    MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN or EWOULDBLOCK means the system is full for now: the pass ends with error
            // left at 0.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                error = errno;
            break;
        }
        written += sent;
        m_sentOfFirst += sent;
        // A partial send only advances the offset; the piece stays first until all of it is taken.
        if (m_sentOfFirst == data.size())
            popFront();
    }
    // One release for the whole pass, so the budget sees a single change per call.
    count(-written);
    return written;
}

qint64 SendQueue::writeDatagrams(int fd, int &error)
{
    qint64 written = 0;
    error = 0;
    // Rebuilt on each loop pass from at most DatagramBatch (64) leading pieces, all on the stack.
    mmsghdr messages[DatagramBatch];
    iovec pieces[DatagramBatch];
    union Control {
        cmsghdr header;
        char space[posix::SourceControlSpace];
    } controls[DatagramBatch];
    while (!m_pieces.isEmpty() && written < MaxWritePerPass) {
        const int batch = int(qMin<qsizetype>(m_pieces.size(), DatagramBatch));
        for (int i = 0; i < batch; ++i) {
            const Piece &piece = m_pieces.at(i);
            pieces[i] = {const_cast<char *>(piece.data.constData()), size_t(piece.data.size())};
            msghdr &header = messages[i].msg_hdr;
            // Zeroed so that pieces without a source keep null control fields.
            header = {};
            header.msg_name = const_cast<sockaddr *>(piece.to.get());
            header.msg_namelen = piece.to.length;
            header.msg_iov = &pieces[i];
            header.msg_iovlen = 1;
            if (piece.from.isSet()) {
                header.msg_control = controls[i].space;
                header.msg_controllen = posix::sourceControl(piece.from, controls[i].space);
            }
        }
        const int sent = ::sendmmsg(fd, messages, unsigned(batch), MSG_NOSIGNAL);
        // sendmmsg fails outright only when its first datagram could not go, so an error here
        // belongs to m_pieces.first().
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                error = errno; // the caller tells whether the first datagram goes (dropFirst)
            break;
        }
        qint64 bytes = 0;
        // The first `sent` pieces are exactly the ones the system took, each whole, so their full
        // sizes are counted.
        for (int i = 0; i < sent; ++i) {
            bytes += m_pieces.first().data.size();
            popFront();
        }
        count(-bytes);
        written += bytes;
        if (sent < batch)
            continue; // the one after the last sent tells why it was not: sent again, or its error
    }
    return written;
}

} // namespace rill
