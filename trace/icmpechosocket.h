#pragma once

#include "echoservice.h"

#include <QElapsedTimer>
#include <memory>

class QSocketNotifier;

namespace rill {

// Echo requests on a Linux ICMP socket: the unprivileged datagram kind (SOCK_DGRAM/IPPROTO_ICMP,
// allowed by net.ipv4.ping_group_range), whose routers' Time Exceeded and Unreachable answers
// come through the error queue (IP_RECVERR), or else a raw socket (CAP_NET_RAW). Only answers to
// our own request, matched by identifier and sequence number, count: another program's ping on
// the same machine is never taken for a hop.
class IcmpEchoSocket : public EchoService
{
public:
    IcmpEchoSocket();
    ~IcmpEchoSocket() override;

    bool open() override;
    void close() override;
    int sendEcho(quint32 target, const QByteArray &payload, int ttl, int timeoutMs,
                 EchoReply &reply) override;
    void cancel() override { m_cancelled = true; }

    bool isRaw() const { return m_raw; }

private:
    void readAnswers();
    // One waiting message and its sender; -1 when none waits.
    qsizetype receive(char *data, qsizetype capacity, quint32 &from);
    void take(quint32 from, quint16 identifier, quint16 sequence);
    void readErrorQueue();
    void readDatagramSocket();
    void readRawSocket();

    int m_fd = -1;
    bool m_raw = false;
    quint16 m_identifier = 0;
    quint16 m_sequence = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QElapsedTimer m_sent;
    bool m_answered = false;
    bool m_cancelled = false;
    EchoReply m_reply;
};

} // namespace rill
