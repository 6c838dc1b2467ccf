#pragma once

#include "stampedsender.h"
#include "trafficfigures.h"

#include <QHostAddress>
#include <QObject>
#include <array>
#include <map>

namespace rill {

// The stamped datagrams of the UDP listener's senders, counted per sender's address and port
// (StampedSender). A datagram that does not begin with the stamp's magic costs a four-byte look
// while no sender is counted; once one is, each datagram is told to its sender (the last
// sender's entry is kept at hand, so a flood from one costs no lookup).
//
// Bounds: at most MaxSenders senders are counted (about 350 bytes each once counting); stamped
// datagrams from senders beyond them are not counted by sender but in uncountedDatagrams, and
// said once (warning). Senders stay for the session's life, so what a sender that went quiet
// was counted stays in the totals.
class DatagramSenders : public QObject
{
    Q_OBJECT
public:
    static constexpr int MaxSenders = 4096;

    using QObject::QObject;

    void datagram(const QHostAddress &sender, quint16 port, const char *data, qsizetype size);
    // Adds every counted sender's figures to figures (StampedSender::addTo: the jitter summed).
    void addTo(StampFigures &figures) const;
    int senders() const { return int(m_senders.size()); }
    // The sender's counter, or nullptr where it is not counted.
    const StampedSender *find(const QHostAddress &sender, quint16 port) const;

Q_SIGNALS:
    // "Stamped datagrams from more than 4096 senders: those of the others are not counted"
    void warning(const QString &line);

private:
    using Key = std::array<quint8, 18>; // the IPv6 (or mapped IPv4) address and the port
    static Key keyOf(const QHostAddress &sender, quint16 port);

    std::map<Key, StampedSender> m_senders;
    Key m_lastKey{};
    StampedSender *m_last = nullptr;
    qint64 m_uncounted = 0;
};

} // namespace rill
