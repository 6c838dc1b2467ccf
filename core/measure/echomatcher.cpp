/*
 * Keeps a power-of-two ring of send times and states, indexed by sequence modulo its size. stamp()
 * fills the next slot, growing the ring or forgetting the oldest send when the ring is full.
 * echoed() maps an echo's 32-bit sequence back onto the unwrapped ones and updates the states and
 * counts. expire() and giveUpAll() move sends from outstanding to given up. The positions stay in
 * order, m_oldest <= m_firstOutstanding <= m_next, and m_next - m_oldest never exceeds the ring's
 * size.
 */
#include "echomatcher.h"

#include "latencyhistogram.h"

#include <algorithm>
#include <bit>

namespace rill {

// bit_ceil makes the maximum a power of two (1000 gives 1024, 5 gives 16), so doubling from
// InitialWindow lands on it exactly and slot() can mask.
EchoMatcher::EchoMatcher(LatencyHistogram &roundTrips, qint64 timeoutNs, int maxWindow,
                         quint32 firstSequence)
    : m_roundTrips(&roundTrips),
      m_timeoutNs(timeoutNs),
      m_rememberNs(timeoutNs * RememberFactor),
      m_maxWindow(std::bit_ceil(size_t(std::max(maxWindow, InitialWindow)))),
      m_sendNs(size_t(InitialWindow)),
      m_state(size_t(InitialWindow)),
      m_oldest(firstSequence),
      m_next(firstSequence),
      m_firstOutstanding(firstSequence)
{
}

void EchoMatcher::resize(size_t capacity)
{
    std::vector<qint64> sendNs(capacity);
    std::vector<State> state(capacity);
    // Sends are dropped only when capacity is below m_next - m_oldest. expire() never asks for
    // that, since it halves only when a quarter or less is in use.
    const qint64 from = std::max(m_oldest, m_next - qint64(capacity));
    for (qint64 sequence = from; sequence < m_next; ++sequence) {
        // slot() still masks by the old size, so the vectors are replaced only after the copy.
        sendNs[size_t(sequence) & (capacity - 1)] = m_sendNs[slot(sequence)];
        state[size_t(sequence) & (capacity - 1)] = m_state[slot(sequence)];
    }
    m_sendNs = std::move(sendNs);
    m_state = std::move(state);
    m_oldest = from;
    m_firstOutstanding = std::max(m_firstOutstanding, m_oldest);
}

StampHeader EchoMatcher::stamp(quint32 length, qint64 sendNs)
{
    if (m_next - m_oldest == qint64(m_sendNs.size())) {
        State &oldest = m_state[slot(m_oldest)];
        // When full, the ring doubles while its oldest send is younger than the remember time and
        // the maximum allows. Otherwise the oldest send is forgotten, and counted lost if it had
        // no echo.
        if (sendNs - m_sendNs[slot(m_oldest)] < m_rememberNs && m_sendNs.size() < m_maxWindow) {
            resize(m_sendNs.size() * 2);
        } else {
            if (oldest == Outstanding) {
                oldest = GivenUp;
                ++m_counts.lost;
            }
            ++m_oldest;
            m_firstOutstanding = std::max(m_firstOutstanding, m_oldest);
        }
    }
    m_sendNs[slot(m_next)] = sendNs;
    m_state[slot(m_next)] = Outstanding;
    ++m_counts.sent;
    return StampHeader{quint32(m_next++), length, sendNs};
}

void EchoMatcher::streamEchoes(const char *data, qsizetype size, qint64 arrivalNs)
{
    m_reader.readStream(data, size, [&](const StampHeader &stamp) { echoed(stamp, arrivalNs); });
}

void EchoMatcher::datagramEcho(const char *data, qsizetype size, qint64 arrivalNs)
{
    if (const std::optional<StampHeader> stamp = m_reader.readDatagram(data, size))
        echoed(*stamp, arrivalNs);
}

void EchoMatcher::echoed(const StampHeader &stamp, qint64 arrivalNs)
{
    // This works modulo 2^32: after a wrap, with m_next 0x100000002, sequence 0xFFFFFFFF gives
    // back 3 and the unwrapped sequence 0xFFFFFFFF.
    const quint32 back = quint32(m_next) - stamp.sequence; // 1 for the last send
    const qint64 sequence = m_next - qint64(back);
    // A back of 0 is the next sequence, which has not been sent yet; a back over 2^31 is read as
    // ahead of m_next.
    if (back == 0 || back > 0x80000000u || sequence < m_oldest) {
        ++m_counts.unknown;
        return;
    }
    State &state = m_state[slot(sequence)];
    if (state == Answered) {
        ++m_counts.duplicated;
        return;
    }
    if (state == GivenUp) {
        ++m_counts.late;
        --m_counts.lost;
    }
    state = Answered;
    ++m_counts.answered;
    const qint64 sentNs = m_sendNs[slot(sequence)];
    if (stamp.sendNs != sentNs)
        ++m_counts.altered;
    m_roundTrips->record(arrivalNs - sentNs);
}

void EchoMatcher::expire(qint64 nowNs)
{
    // Stops at the first outstanding send that has not timed out, and leaves m_firstOutstanding
    // there for the next call.
    for (; m_firstOutstanding < m_next; ++m_firstOutstanding) {
        State &state = m_state[slot(m_firstOutstanding)];
        if (state != Outstanding)
            continue;
        if (nowNs - m_sendNs[slot(m_firstOutstanding)] < m_timeoutNs)
            break;
        state = GivenUp;
        ++m_counts.lost;
    }
    // Only sends before m_firstOutstanding are forgotten, so no outstanding send is dropped here.
    while (m_oldest < m_firstOutstanding && nowNs - m_sendNs[slot(m_oldest)] >= m_rememberNs)
        ++m_oldest;
    // Memory back once a burst is over.
    const size_t needed = size_t(m_next - m_oldest);
    // A window of 64 with 16 remembered halves to 32; it halves at most once per call.
    if (m_sendNs.size() > size_t(InitialWindow) && needed * 4 <= m_sendNs.size())
        resize(std::max(size_t(InitialWindow), m_sendNs.size() / 2));
}

void EchoMatcher::giveUpAll()
{
    for (; m_firstOutstanding < m_next; ++m_firstOutstanding) {
        State &state = m_state[slot(m_firstOutstanding)];
        if (state == Outstanding) {
            state = GivenUp;
            ++m_counts.lost;
        }
    }
}

EchoCounts EchoMatcher::counts() const
{
    EchoCounts counts = m_counts;
    counts.truncated = m_reader.truncated();
    counts.unstampedBytes = m_reader.unstampedBytes();
    return counts;
}

} // namespace rill
