/*
 * Counts one sender's stamped arrivals, but only after the stamp magic is first seen. Until then
 * each read or datagram is only searched for the magic, and its bytes add to m_unstampedBefore. A
 * stream can split the magic across reads, so the last bytes that may start one (up to three) are
 * held in m_kept and searched again together with the next read. Once the magic is found, begin()
 * creates the counter, and every later call goes straight to it. counts() and addTo() merge the
 * counter's figures with the bytes that came before it.
 */
#include "stampedsender.h"

#include "clock.h"

#include <cstring>

namespace rill {
namespace {

constexpr char Magic[4] = {char(StampHeader::Magic >> 24), char((StampHeader::Magic >> 16) & 0xFF),
                           char((StampHeader::Magic >> 8) & 0xFF), char(StampHeader::Magic & 0xFF)};

qint64 nowNs()
{
    return Clock::current().monotonicNanoseconds();
}

} // namespace

bool StampedSender::beginsWithMagic(const char *data, qsizetype size)
{
    return size >= 4 && std::memcmp(data, Magic, 4) == 0;
}

void StampedSender::begin()
{
    // Called only while m_counter is null, so no earlier counts are lost.
    m_counter = std::make_unique<ArrivalCounter>();
}

void StampedSender::stream(const char *data, qsizetype size)
{
    if (m_counter) {
        m_counter->stream(data, size, nowNs());
        return;
    }
    if (size <= 0)
        return;
    // A magic that began in the bytes kept from the last read.
    bool found = false;
    if (m_keptSize > 0) {
        // Three kept bytes plus at most three from data fill all six.
        char joined[6];
        const int fromData = int(qMin<qsizetype>(3, size));
        std::memcpy(joined, m_kept, m_keptSize);
        std::memcpy(joined + m_keptSize, data, size_t(fromData));
        // Example: two kept bytes and a read of 5 give fromData 3, so the search covers 5 joined
        // bytes.
        found = findMagic(joined, m_keptSize + fromData) != nullptr;
    }
    found = found || findMagic(data, size) != nullptr;
    if (found) {
        begin();
        const qint64 now = nowNs();
        if (m_keptSize > 0)
            m_counter->stream(m_kept, m_keptSize, now);
        m_counter->stream(data, size, now);
        return;
    }
    // Keeps the longest end of what came that may begin a magic.
    const qsizetype total = m_keptSize + size;
    char tail[3];
    // Example: one kept byte and a read of 10 give total 11, and tail takes positions 8 to 10,
    // which are data[7..9].
    const int tailSize = int(qMin<qsizetype>(3, total));
    // The last tailSize bytes of kept + data.
    for (int i = 0; i < tailSize; ++i) {
        const qsizetype at = total - tailSize + i; // position in kept + data
        tail[i] = at < m_keptSize ? m_kept[at] : data[at - m_keptSize];
    }
    int keep = tailSize;
    // Drops leading bytes until the rest is a whole magic prefix; keep 0 means nothing can start
    // one.
    while (keep > 0 && magicPrefixLength(tail + tailSize - keep, keep) < keep)
        --keep;
    m_unstampedBefore += total - keep;
    std::memcpy(m_kept, tail + tailSize - keep, size_t(keep));
    m_keptSize = quint8(keep);
}

void StampedSender::streamEnded()
{
    if (m_counter)
        m_counter->streamEnded();
    else {
        // No further read can complete a magic, so the kept bytes count as unstamped.
        m_unstampedBefore += m_keptSize;
        m_keptSize = 0;
    }
}

void StampedSender::datagram(const char *data, qsizetype size)
{
    if (!m_counter) {
        if (!beginsWithMagic(data, size)) {
            m_unstampedBefore += size;
            return;
        }
        begin();
    }
    m_counter->datagram(data, size, nowNs());
}

ArrivalCounts StampedSender::counts() const
{
    ArrivalCounts counts;
    if (m_counter)
        counts = m_counter->counts();
    counts.unstampedBytes += m_unstampedBefore;
    return counts;
}

} // namespace rill

namespace rill {

void StampedSender::addTo(StampFigures &figures) const
{
    // Senders not yet counting add nothing, not even to senders.
    if (!m_counter)
        return;
    const ArrivalCounts counts = this->counts();
    ++figures.senders;
    figures.received += counts.received;
    figures.lost += counts.lost;
    figures.reordered += counts.reordered;
    figures.duplicated += counts.duplicated;
    figures.unstampedBytes += counts.unstampedBytes;
    figures.jitterNs += m_counter->jitterNs();
}

} // namespace rill
