/*
 * Counts stamped datagrams per sender. A sender's address and port become an 18-byte key into a
 * map of StampedSender. datagram() skips unstamped data cheaply while no sender is counted, keeps
 * the last sender's entry to skip the lookup, and only a stamped datagram adds a sender, up to
 * MaxSenders.
 */
#include "datagramsenders.h"

#include <cstring>

namespace rill {

DatagramSenders::Key DatagramSenders::keyOf(const QHostAddress &sender, quint16 port)
{
    Key key{};
    // toIPv6Address() gives an IPv4 address in its mapped IPv6 form, so every address fills the
    // same 16 bytes.
    const Q_IPV6ADDR address = sender.toIPv6Address();
    std::memcpy(key.data(), address.c, 16);
    // The port goes in high byte first, so keys order by address and then by port.
    key[16] = quint8(port >> 8);
    key[17] = quint8(port & 0xFF);
    return key;
}

void DatagramSenders::datagram(const QHostAddress &sender, quint16 port, const char *data, qsizetype size)
{
    // While the map is empty, only a datagram that begins with the magic goes on.
    if (m_senders.empty() && !StampedSender::beginsWithMagic(data, size))
        return; // nothing stamped so far: the one look
    const Key key = keyOf(sender, port);
    // The same sender as last time reuses m_last with no map lookup.
    if (!m_last || key != m_lastKey) {
        auto found = m_senders.find(key);
        if (found == m_senders.end()) {
            if (!StampedSender::beginsWithMagic(data, size))
                return; // a sender not counted sends what is no stamp
            if (int(m_senders.size()) >= MaxSenders) {
                // Only the first uncounted datagram raises the warning; the rest are just counted.
                if (m_uncounted++ == 0)
                    Q_EMIT warning(QStringLiteral("Stamped datagrams from more than %1 senders: those of the "
                                                  "others are not counted")
                                           .arg(MaxSenders));
                return;
            }
            // A std::map insert leaves other entries where they are, so pointers held in m_last
            // stay good.
            found = m_senders.emplace(key, StampedSender()).first;
        }
        m_lastKey = key;
        m_last = &found->second;
    }
    m_last->datagram(data, size);
}

void DatagramSenders::addTo(StampFigures &figures) const
{
    for (const auto &[key, sender] : m_senders)
        sender.addTo(figures);
    figures.uncountedDatagrams += m_uncounted;
}

const StampedSender *DatagramSenders::find(const QHostAddress &sender, quint16 port) const
{
    const auto found = m_senders.find(keyOf(sender, port));
    return found == m_senders.end() ? nullptr : &found->second;
}

} // namespace rill
