/*
 * Carries a session's counters across samples. Each tick adds each counter's growth since the raw
 * reading in m_lastRead to a running total. It then derives the rates from the change in that
 * total over the monotonic time between ticks. A Clear stores the carried total as a base that
 * since() subtracts.
 */
#include "trafficsampler.h"

#include "clock.h"

namespace rill {
namespace {

// The counter's growth since the last reading; a counter that reads lower was started again,
// and all of it is new.
qint64 growth(qint64 last, qint64 now)
{
    // A negative reading is a figure that does not apply (-1), and it adds nothing.
    if (now < 0)
        return 0;
    // Last 100, now 130 adds 30; last 100, now 20 is a restart and adds 20; last -1, now 5 adds 5.
    return now >= last ? now - qMax<qint64>(last, 0) : now;
}

} // namespace

TrafficSampler::TrafficSampler(Reading reading, QObject *parent)
    : QObject(parent), m_reading(std::move(reading)), m_ticker(Clock::current().createTicker(this))
{
    connect(m_ticker, &Ticker::tick, this, &TrafficSampler::sample);
    m_lastRead = m_reading();
    m_total = m_lastRead;
    m_lastMonotonicMs = Clock::current().monotonicMilliseconds();
    m_ticker->start(SampleIntervalMs);
}

TrafficFigures TrafficSampler::carriedTotal(const TrafficFigures &now) const
{
    TrafficFigures total = m_total;
    total.bytesIn += growth(m_lastRead.bytesIn, now.bytesIn);
    total.itemsIn += growth(m_lastRead.itemsIn, now.itemsIn);
    total.bytesOut += growth(m_lastRead.bytesOut, now.bytesOut);
    total.itemsOut += growth(m_lastRead.itemsOut, now.itemsOut);
    total.datagramsIn += growth(m_lastRead.datagramsIn, now.datagramsIn);
    total.datagramsOut += growth(m_lastRead.datagramsOut, now.datagramsOut);
    total.sendsSkipped += growth(m_lastRead.sendsSkipped, now.sendsSkipped);
    // Drops apply while a datagram socket is open; once counted, they stay in the total.
    if (now.kernelDrops >= 0 || total.kernelDrops >= 0)
        total.kernelDrops = qMax<qint64>(total.kernelDrops, 0) + growth(m_lastRead.kernelDrops, now.kernelDrops);
    total.clientsConnected = now.clientsConnected;
    total.sendQueueBytes = now.sendQueueBytes;
    total.stamps = now.stamps; // the session's own since start, as they stand
    return total;
}

void TrafficSampler::sample()
{
    const TrafficFigures now = m_reading();
    // The old total is kept so the rates measure this interval's growth, restarts included.
    const TrafficFigures before = m_total;
    m_total = carriedTotal(now);
    m_lastRead = now;
    const qint64 nowMs = Clock::current().monotonicMilliseconds();
    // 5000 more bytes in over 1250 ms gives 4000 bytes a second; an elapsed time of zero or less
    // gives all-zero rates.
    m_rates = ratesBetween(before, m_total, double(nowMs - m_lastMonotonicMs) / 1000.0);
    m_lastMonotonicMs = nowMs;
    ++m_samples;
    m_history.push_back({nowMs, m_rates.bytesInPerSecond, m_rates.bytesOutPerSecond});
    // 300 * 1000 / 1000 keeps 300 samples, and the oldest go first.
    while (m_history.size() > size_t(HistorySeconds * 1000 / SampleIntervalMs))
        m_history.pop_front();
    Q_EMIT sampled();
}

void TrafficSampler::markCleared()
{
    // Only the counts start again; the rates and the history go on.
    m_clearBase = carriedTotal(m_reading());
    m_clearedWallUs = Clock::current().wallMicroseconds();
    Q_EMIT cleared();
}

TrafficFigures TrafficSampler::sinceClear() const
{
    // Right after a Clear the base is at or above m_total, so the clamp in since() reads 0 until
    // the next sample.
    return since(m_total);
}

TrafficFigures TrafficSampler::since(const TrafficFigures &total) const
{
    TrafficFigures figures = total;
    // Differences are clamped at 0, and a base of -1 counts as 0.
    const auto minus = [](qint64 value, qint64 base) { return qMax<qint64>(0, value - qMax<qint64>(base, 0)); };
    figures.bytesIn = minus(total.bytesIn, m_clearBase.bytesIn);
    figures.itemsIn = minus(total.itemsIn, m_clearBase.itemsIn);
    figures.bytesOut = minus(total.bytesOut, m_clearBase.bytesOut);
    figures.itemsOut = minus(total.itemsOut, m_clearBase.itemsOut);
    figures.datagramsIn = minus(total.datagramsIn, m_clearBase.datagramsIn);
    figures.datagramsOut = minus(total.datagramsOut, m_clearBase.datagramsOut);
    figures.sendsSkipped = minus(total.sendsSkipped, m_clearBase.sendsSkipped);
    // kernelDrops stays -1 in the result while the total has none to count.
    if (total.kernelDrops >= 0)
        figures.kernelDrops = minus(total.kernelDrops, m_clearBase.kernelDrops);
    return figures;
}

} // namespace rill
