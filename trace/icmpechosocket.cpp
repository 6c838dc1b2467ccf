/*
 * Sends IPv4 ICMP echo requests one at a time and waits for the answer whose identifier and
 * sequence match the request. open tries the kernel's ICMP datagram socket first and falls back to
 * a raw socket. Each socket kind is read by its own reader, and every reader passes what it finds
 * to take, which keeps only the first answer to the request now waiting. sendEcho sets the TTL,
 * sends, then waits until an answer arrives, the timeout fires or the wait is cancelled, so open
 * must succeed first.
 */
#include "icmpechosocket.h"

#include "waits.h"

#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rill {
namespace {

// Internet checksum, a one's-complement sum of big-endian 16-bit words, folded and inverted. A
// trailing odd byte counts as a high byte, so 0xab adds 0xab00. For words 0xffff and 0x0002 the
// sum 0x10001 folds to 0x0002 and inverts to 0xfffd.
quint16 checksum(const QByteArray &packet)
{
    quint32 sum = 0;
    for (qsizetype i = 0; i + 1 < packet.size(); i += 2)
        sum += quint16(uchar(packet[i]) << 8 | uchar(packet[i + 1]));
    if (packet.size() % 2)
        sum += quint16(uchar(packet.back()) << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

// The echo header of a request, followed by the payload.
QByteArray echoRequest(quint16 identifier, quint16 sequence, const QByteArray &payload)
{
    QByteArray packet(int(sizeof(icmphdr)), '\0');
    auto *header = reinterpret_cast<icmphdr *>(packet.data());
    header->type = ICMP_ECHO;
    header->un.echo.id = htons(identifier);
    header->un.echo.sequence = htons(sequence);
    packet += payload;
    const quint16 sum = checksum(packet);
    // The header started zeroed, so the checksum field was 0 while summing; the result goes in
    // high byte first because the sum was taken over big-endian words.
    packet[2] = char(sum >> 8);
    packet[3] = char(sum & 0xff);
    return packet;
}

// The echo header that an ICMP message (at offset in data) carries or quotes.
bool echoHeaderAt(const char *data, qsizetype size, qsizetype offset, quint16 &id, quint16 &seq)
{
    // Fails unless a whole echo header fits between offset and size; memcpy copies it without
    // relying on alignment.
    if (offset < 0 || size - offset < qsizetype(sizeof(icmphdr)))
        return false;
    icmphdr header;
    std::memcpy(&header, data + offset, sizeof header);
    id = ntohs(header.un.echo.id);
    seq = ntohs(header.un.echo.sequence);
    return true;
}

} // namespace

IcmpEchoSocket::IcmpEchoSocket() = default;

IcmpEchoSocket::~IcmpEchoSocket()
{
    close();
}

bool IcmpEchoSocket::open()
{
    close();
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    m_raw = false;
    if (m_fd < 0) {
        m_fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
        m_raw = true;
    }
    if (m_fd < 0)
        return false;
    if (m_raw) {
        // A raw socket receives every ICMP message to this host, so a random identifier is what
        // sets this socket's requests apart.
        m_identifier = quint16(QRandomGenerator::global()->generate());
    } else {
        // The kernel gives a datagram socket an identifier of its own and keeps other sockets'
        // answers away from it; read it back to match the quoted headers.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Binding port 0 lets the kernel choose the identifier, which getsockname reports back as
        // the local port.
        bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length);
        m_identifier = ntohs(local.sin_port);
        const int on = 1;
        setsockopt(m_fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readAnswers(); });
    return true;
}

void IcmpEchoSocket::close()
{
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int IcmpEchoSocket::sendEcho(quint32 target, const QByteArray &payload, int ttl, int timeoutMs,
                             EchoReply &reply)
{
    // Returns 1 with reply filled, or 0 when there is no socket, a send fails without an answer,
    // the wait times out or it is cancelled.
    if (m_fd < 0)
        return 0;
    setsockopt(m_fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    // quint16 wraps from 65535 to 0; an answer carrying the previous number no longer matches in
    // take.
    ++m_sequence;
    const QByteArray packet = echoRequest(m_identifier, m_sequence, payload);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = target;
    // Flags are cleared and the clock started before sendto, so an answer read straight after a
    // failed send is accepted and timed from here.
    m_answered = false;
    m_cancelled = false;
    m_sent.start();
    if (sendto(m_fd, packet.constData(), size_t(packet.size()), 0,
               reinterpret_cast<const sockaddr *>(&destination), sizeof destination) < 0) {
        readAnswers(); // an unreachable network may have answered at once
        if (!m_answered)
            return 0;
    }
    bool timedOut = false;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, [&] { timedOut = true; });
    timeout.start(timeoutMs);
    waitWhile([&] { return !m_answered && !timedOut && !m_cancelled; });
    if (!m_answered)
        return 0;
    reply = m_reply;
    return 1;
}

void IcmpEchoSocket::take(quint32 from, quint16 identifier, quint16 sequence)
{
    // The first matching answer wins and later ones leave m_reply as it is.
    if (m_answered || identifier != m_identifier || sequence != m_sequence)
        return; // not an answer to the request now waiting
    m_reply.address = from;
    m_reply.roundTripMs = quint32(m_sent.elapsed());
    m_answered = true;
}

qsizetype IcmpEchoSocket::receive(char *data, qsizetype capacity, quint32 &from)
{
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    // MSG_DONTWAIT makes this return -1 when nothing waits, which ends the callers' read loops.
    const ssize_t size = recvfrom(m_fd, data, size_t(capacity), MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr *>(&sender), &length);
    from = sender.sin_addr.s_addr;
    return size;
}

void IcmpEchoSocket::readAnswers()
{
    if (m_raw) {
        readRawSocket();
    } else {
        readErrorQueue();
        readDatagramSocket();
    }
}

// Time Exceeded and Unreachable answers to a datagram socket's request: the error queue holds
// the router's address (the offender) and our request's echo header.
void IcmpEchoSocket::readErrorQueue()
{
    for (;;) {
        char data[512];
        char control[512];
        iovec part{data, sizeof data};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Each call takes one queued error without blocking; the loop ends once none is left.
        const ssize_t size = recvmsg(m_fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (size < 0)
            return;
        for (cmsghdr *entry = CMSG_FIRSTHDR(&message); entry; entry = CMSG_NXTHDR(&message, entry)) {
            if (entry->cmsg_level != IPPROTO_IP || entry->cmsg_type != IP_RECVERR)
                continue;
            const auto *error = reinterpret_cast<const sock_extended_err *>(CMSG_DATA(entry));
            if (error->ee_origin != SO_EE_ORIGIN_ICMP)
                continue;
            const auto *offender = reinterpret_cast<const sockaddr_in *>(SO_EE_OFFENDER(error));
            // This socket's own identifier is passed, since the header read back is a request this
            // socket sent.
            quint16 id = 0, seq = 0;
            if (echoHeaderAt(data, size, 0, id, seq)) // the request's own echo header
                take(offender->sin_addr.s_addr, m_identifier, seq);
        }
    }
}

void IcmpEchoSocket::readDatagramSocket()
{
    char data[2048];
    quint32 from = 0;
    qsizetype size = 0;
    while ((size = receive(data, sizeof data, from)) >= 0) {
        quint16 id = 0, seq = 0;
        // A datagram socket delivers the ICMP message without its IP header, so the type is the
        // first byte.
        if (size > 0 && uchar(data[0]) == ICMP_ECHOREPLY && echoHeaderAt(data, size, 0, id, seq))
            take(from, m_identifier, seq); // the kernel matched the identifier
    }
}

// A raw socket sees every ICMP message to this host: echo replies, and Time Exceeded or
// Unreachable messages that quote the IP header and echo header of the request.
void IcmpEchoSocket::readRawSocket()
{
    char data[2048];
    quint32 from = 0;
    qsizetype size = 0;
    while ((size = receive(data, sizeof data, from)) >= 0) {
        // The low nibble of the first IP byte gives the header length in 32-bit words: 0x45 gives
        // 20 bytes, putting the ICMP type at data[20].
        const qsizetype header = (uchar(data[0]) & 0x0f) * 4;
        if (size < header + qsizetype(sizeof(icmphdr)))
            continue;
        const uchar type = uchar(data[header]);
        quint16 id = 0, seq = 0;
        if (type == ICMP_ECHOREPLY && echoHeaderAt(data, size, header, id, seq)) {
            take(from, id, seq);
        } else if (type == ICMP_TIME_EXCEEDED || type == ICMP_DEST_UNREACH) {
            // The error's 8-byte ICMP header is followed by the quoted IP header; with 20-byte IP
            // headers, quoted is 28 and inner is 48.
            const qsizetype quoted = header + qsizetype(sizeof(icmphdr));
            if (size > quoted) {
                const qsizetype inner = quoted + (uchar(data[quoted]) & 0x0f) * 4;
                // echoHeaderAt runs first, so data[inner] is known to lie inside the message; only
                // a quoted echo request is taken.
                if (echoHeaderAt(data, size, inner, id, seq) && uchar(data[inner]) == ICMP_ECHO)
                    take(from, id, seq);
            }
        }
    }
}

} // namespace rill
