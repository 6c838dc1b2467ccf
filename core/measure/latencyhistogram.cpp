/*
 * Turns buckets back into values and derives the figures. Merging and clearing touch only the
 * buckets between the minimum's and the maximum's, the only ones record() makes non-zero. The mean
 * and deviation come from the exact sums. A percentile takes the nearest rank and walks the
 * cumulative bucket counts to it.
 */
#include "latencyhistogram.h"

#include <cmath>
#include <cstring>

namespace rill {

LatencyHistogram::LatencyHistogram() : m_counts(size_t(BucketCount), 0) {}

qint64 LatencyHistogram::bucketLowest(int bucket)
{
    // Each bucket below 256 holds the single value of its number.
    if (bucket < 2 * SubBuckets)
        return bucket;
    // Inverts bucketOf: a bucket is (shift + 1) * 128 plus the low seven bits of the shifted
    // value. 1000 has shift 2 and bucket 506, and 506 gives back (122 + 128) << 2 = 1000, with
    // 1003 as its highest.
    const int shift = (bucket >> 7) - 1;
    return qint64((bucket & (SubBuckets - 1)) + SubBuckets) << shift;
}

qint64 LatencyHistogram::bucketHighest(int bucket)
{
    if (bucket < 2 * SubBuckets)
        return bucket;
    const int shift = (bucket >> 7) - 1;
    return bucketLowest(bucket) + (qint64(1) << shift) - 1;
}

void LatencyHistogram::merge(const LatencyHistogram &other)
{
    if (other.m_count == 0)
        return;
    for (int i = bucketOf(other.m_minimum), last = bucketOf(other.m_maximum); i <= last; ++i)
        m_counts[size_t(i)] += other.m_counts[size_t(i)];
    m_count += other.m_count;
    m_clamped += other.m_clamped;
    m_sum += other.m_sum;
    m_sumOfSquares += other.m_sumOfSquares;
    // The empty minimum is all ones, so an empty histogram takes the other's.
    m_minimum = std::min(m_minimum, other.m_minimum);
    m_maximum = std::max(m_maximum, other.m_maximum);
}

void LatencyHistogram::clear()
{
    if (m_count != 0) {
        const int first = bucketOf(m_minimum);
        const int last = bucketOf(m_maximum);
        std::memset(&m_counts[size_t(first)], 0, size_t(last - first + 1) * sizeof(quint64));
    }
    m_count = 0;
    m_clamped = 0;
    m_minimum = ~quint64(0);
    m_maximum = 0;
    m_sum = 0;
    m_sumOfSquares = 0;
}

double LatencyHistogram::mean() const
{
    if (m_count == 0)
        return 0;
    return double(static_cast<long double>(m_sum) / static_cast<long double>(m_count));
}

double LatencyHistogram::deviation() const
{
    if (m_count < 2)
        return 0;
    // (sum of squares - sum^2 / n) / (n - 1), in long double from the exact sums: the two terms
    // are close when the values are, but their rounding (2^-64 of n * mean^2) leaves at most
    // mean * 2^-31 of deviation, far below the buckets' resolution.
    const long double n = static_cast<long double>(m_count);
    const long double sum = static_cast<long double>(m_sum);
    const long double variance = (static_cast<long double>(m_sumOfSquares) - sum * sum / n) / (n - 1);
    // Rounding can leave a tiny negative variance when all values are equal; it reads as 0.
    return variance > 0 ? double(std::sqrt(variance)) : 0.0;
}

quint64 LatencyHistogram::rankOf(double percent, quint64 count)
{
    // This test also sends NaN to rank 1.
    if (!(percent > 0))
        return 1;
    if (percent >= 100)
        return count;
    // p / 100 * count, rounded up; a product that is a whole number but for the rounding of
    // p (99.9 is not exact in binary) is taken as that number.
    const long double exact = static_cast<long double>(percent) / 100 * static_cast<long double>(count);
    // 99.9 % of 1000 gives 999 plus a rounding error, taken as 999; 50 % of 3 gives 1.5, rounded
    // up to 2.
    const long double nearest = std::nearbyint(exact);
    long double rank = std::fabs(exact - nearest) <= 1e-9L * std::max<long double>(1, exact)
        ? nearest
        : std::ceil(exact);
    // A tiny percentile can round to rank 0, which is lifted to 1.
    return std::clamp<quint64>(quint64(rank), 1, count);
}

qint64 LatencyHistogram::standIn(int bucket) const
{
    const qint64 lowest = bucketLowest(bucket);
    // Bucket 506 (1000 to 1003) gives 1001; the clamp keeps an edge bucket's figure within the
    // recorded range.
    const qint64 middle = lowest + (bucketHighest(bucket) - lowest) / 2;
    return std::clamp(middle, qint64(m_minimum), qint64(m_maximum));
}

qint64 LatencyHistogram::valueAtPercentile(double percent) const
{
    if (m_count == 0)
        return 0;
    const quint64 rank = rankOf(percent, m_count);
    // The first and last ranks are read exactly, without the buckets.
    if (rank == 1)
        return qint64(m_minimum);
    if (rank == m_count)
        return qint64(m_maximum);
    quint64 seen = 0;
    const int last = bucketOf(m_maximum);
    for (int i = bucketOf(m_minimum); i <= last; ++i) {
        seen += m_counts[size_t(i)];
        if (seen >= rank)
            return standIn(i);
    }
    return qint64(m_maximum);
}

LatencySummary LatencyHistogram::summary() const
{
    LatencySummary s;
    if (m_count == 0)
        return s;
    s.count = qint64(m_count);
    s.minimum = qint64(m_minimum);
    s.maximum = qint64(m_maximum);
    s.mean = mean();
    s.deviation = deviation();
    s.clamped = qint64(m_clamped);

    s.p50 = valueAtPercentile(50);
    s.p90 = valueAtPercentile(90);
    s.p99 = valueAtPercentile(99);
    s.p999 = valueAtPercentile(99.9);
    return s;
}

} // namespace rill
