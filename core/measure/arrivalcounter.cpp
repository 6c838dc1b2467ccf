/*
 * Passes each stream read or datagram through a StampReader and sends every stamp found to
 * arrived(), which places its sequence against the highest one so far and updates the counts and
 * the jitter. A ring of ReorderWindow bits records which recent sequences have arrived, and
 * m_highest, m_begin and m_restartAt carry the count from one arrival to the next.
 */
#include "arrivalcounter.h"

#include <algorithm>
#include <cmath>

namespace rill {

void ArrivalCounter::stream(const char *data, qsizetype size, qint64 arrivalNs)
{
    m_reader.readStream(data, size, [&](const StampHeader &stamp) { arrived(stamp, arrivalNs); });
}

void ArrivalCounter::datagram(const char *data, qsizetype size, qint64 arrivalNs)
{
    if (const std::optional<StampHeader> stamp = m_reader.readDatagram(data, size))
        arrived(*stamp, arrivalNs);
}

ArrivalCounts ArrivalCounter::counts() const
{
    ArrivalCounts counts = m_counts;
    counts.truncated = m_reader.truncated();
    counts.unstampedBytes = m_reader.unstampedBytes();
    return counts;
}

bool ArrivalCounter::arrivedBefore(qint64 sequence) const
{
    // Taking the remainder of the unsigned value keeps slots consistent for negative unwrapped
    // sequences: -1 maps to bit 1023, word 15.
    const quint64 bit = quint64(sequence) % ReorderWindow;
    return m_arrived[bit / 64] >> (bit % 64) & 1;
}

void ArrivalCounter::markArrived(qint64 sequence)
{
    const quint64 bit = quint64(sequence) % ReorderWindow;
    m_arrived[bit / 64] |= quint64(1) << (bit % 64);
}

void ArrivalCounter::markMissing(qint64 sequence)
{
    const quint64 bit = quint64(sequence) % ReorderWindow;
    m_arrived[bit / 64] &= ~(quint64(1) << (bit % 64));
}

void ArrivalCounter::begin(quint32 sequence)
{
    m_started = true;
    m_highest = sequence;
    // A first arrival of 5 begins at 0 and counts 0 to 4 lost; one of 5000 begins at 5000 with
    // nothing lost.
    m_begin = sequence < quint32(ReorderWindow) ? 0 : qint64(sequence);
    m_arrived.fill(0);
    markArrived(m_highest);
    m_counts.lost += m_highest - m_begin;
    ++m_counts.received;
}

void ArrivalCounter::takeTransit(const StampHeader &stamp, qint64 arrivalNs)
{
    // Modulo 2^64: the two clocks have unrelated starts, and only differences count.
    const quint64 transit = quint64(arrivalNs) - quint64(stamp.sendNs);
    if (m_haveTransit) {
        // The wrapped difference cast to signed gives the change in either direction.
        const double change = double(qint64(transit - m_lastTransit));
        // With J 0 and a change of 1600 ns, J becomes 100.
        m_jitter += (std::abs(change) - m_jitter) / 16;
    }
    m_lastTransit = transit;
    m_haveTransit = true;
}

void ArrivalCounter::arrived(const StampHeader &stamp, qint64 arrivalNs)
{
    // The pending restart is cleared on every arrival, so only the very next one confirms it.
    const bool restart = m_restartAt && *m_restartAt == stamp.sequence;
    m_restartAt.reset();
    if (restart) {
        --m_counts.tooLate;
        ++m_counts.restarts;
        // Recounts the earlier too-late arrival as a first arrival; this one then counts one ahead
        // of it below.
        begin(stamp.sequence - 1);
    } else if (!m_started) {
        begin(stamp.sequence);
        takeTransit(stamp, arrivalNs);
        return;
    }

    // With the highest at 4294967295, sequence 2 gives 3.
    const qint32 ahead = qint32(stamp.sequence - quint32(m_highest));
    if (ahead > 0) {
        if (ahead >= ReorderWindow) {
            m_arrived.fill(0);
        } else {
            // With the highest at 10 and ahead 3, sequences 11 and 12 are marked missing.
            for (qint64 skipped = m_highest + 1; skipped < m_highest + ahead; ++skipped)
                markMissing(skipped);
        }
        m_highest += ahead;
        markArrived(m_highest);
        m_counts.lost += ahead - 1;
        ++m_counts.received;
        takeTransit(stamp, arrivalNs);
        return;
    }
    const qint64 behind = -qint64(ahead);
    if (behind >= ReorderWindow) {
        ++m_counts.tooLate;
        m_restartAt = stamp.sequence + 1;
        return;
    }
    const qint64 sequence = m_highest - behind;
    if (arrivedBefore(sequence)) {
        ++m_counts.duplicated;
        return;
    }
    markArrived(sequence);
    ++m_counts.received;
    ++m_counts.reordered;
    // Sequences before the count began were never counted lost.
    if (sequence >= m_begin)
        --m_counts.lost;
    takeTransit(stamp, arrivalNs);
}

} // namespace rill
