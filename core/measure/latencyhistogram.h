#pragma once

#include <QtGlobal>
#include <algorithm>
#include <bit>
#include <vector>

namespace rill {

// What a histogram of latencies says, in nanoseconds: the figures that the statistics lines,
// records and windows show. With no value recorded, count is 0 and every figure 0.
struct LatencySummary
{
    qint64 count = 0;
    qint64 minimum = 0;
    qint64 p50 = 0;
    qint64 p90 = 0;
    qint64 p99 = 0;
    qint64 p999 = 0;
    qint64 maximum = 0;
    double mean = 0;
    // The standard deviation of a sample (over count - 1, as trace's report gives it); 0 for
    // fewer than two values.
    double deviation = 0;
    qint64 clamped = 0;   // values outside [0, HighestValue], recorded as the nearest end
};

// Latencies (round trips) in nanoseconds, kept as counts in buckets whose width grows with the
// value, as HdrHistogram keeps them: every value from 0 to 255 ns has a bucket of its own;
// above, each doubling of the value (256-511, 512-1023, ...) is cut into 128 buckets of equal
// width. A bucket's width is at most 1/128 of its lowest value, and a value is read back as the
// middle of its bucket, so every figure read from the buckets (the percentiles) is within 1/256
// (0.4 %) of the recorded value it stands for, from 1 ns to HighestValue (2^42 - 1 ns, 73
// minutes).
//
// The minimum, maximum and mean are exact, and the deviation as good: they come from the values
// themselves (their sum and the sum of their squares, in 128-bit integers, which hold 2^44
// values of up to HighestValue: 20 days at ten million a second), not from the buckets; the
// deviation is worked out from the sums in long double, whose rounding leaves it within
// mean * 2^-31. A percentile is the nearest rank's (the
// smallest recorded value that at least that share of the values do not exceed), read as its
// bucket's middle and kept within [minimum, maximum].
//
// A value below 0 or above HighestValue is recorded as 0 or HighestValue and counted in
// clamped(); every figure then reads it as that end. Round trips on a monotonic clock are never
// below 0, and a sender gives up on an echo long before an hour.
//
// Bounds: BucketCount counters (36 KiB), allocated once when the histogram is made; recording
// allocates nothing and costs a few nanoseconds (a bit scan, a shift, a multiplication, a few
// additions and two comparisons). Merging, clearing and reading the figures walk only the
// buckets between the minimum's and the maximum's, so a per-interval histogram folded into a
// per-run one once a second costs next to nothing: record into the interval's, and at the end
// of each interval read its summary(), merge() it into the run's and clear() it.
class LatencyHistogram
{
public:
    static constexpr int SubBuckets = 128; // buckets per doubling of the value
    static constexpr int MagnitudeBits = 42;
    static constexpr qint64 HighestValue = (qint64(1) << MagnitudeBits) - 1;
    static constexpr int BucketCount = (MagnitudeBits - 6) * SubBuckets; // 4608

    LatencyHistogram();

    void record(qint64 nanoseconds)
    {
        quint64 value = quint64(nanoseconds);
        if (nanoseconds < 0 || nanoseconds > HighestValue) [[unlikely]] {
            value = nanoseconds < 0 ? 0 : quint64(HighestValue);
            ++m_clamped;
        }
        ++m_counts[size_t(bucketOf(value))];
        ++m_count;
        m_sum += value;
        m_sumOfSquares += Wide(value) * value;
        if (value < m_minimum)
            m_minimum = value;
        if (value > m_maximum)
            m_maximum = value;
    }

    // Adds the other's values to these, as if they had been recorded here.
    void merge(const LatencyHistogram &other);
    // Forgets every value.
    void clear();

    qint64 count() const { return qint64(m_count); }
    bool isEmpty() const { return m_count == 0; }
    qint64 clamped() const { return qint64(m_clamped); }
    qint64 minimum() const { return m_count ? qint64(m_minimum) : 0; }
    qint64 maximum() const { return qint64(m_maximum); }
    double mean() const;
    double deviation() const;
    // The value at the percentile (0 to 100; 0 gives the minimum, 100 the maximum); 0 when empty.
    qint64 valueAtPercentile(double percent) const;
    // Every figure of LatencySummary.
    LatencySummary summary() const;

    // The buckets that hold values, lowest first: f(lowest, highest, count), values in ns.
    template <typename F>
    void forEachBucket(F &&f) const
    {
        if (m_count == 0)
            return;
        for (int i = bucketOf(m_minimum), last = bucketOf(m_maximum); i <= last; ++i) {
            if (const quint64 n = m_counts[size_t(i)])
                f(bucketLowest(i), bucketHighest(i), qint64(n));
        }
    }

    // The bucket of a value in [0, HighestValue], and the values a bucket holds.
    static int bucketOf(quint64 value)
    {
        const int shift = std::max(int(std::bit_width(value)) - 8, 0);
        return (shift << 7) + int(value >> shift);
    }
    static qint64 bucketLowest(int bucket);
    static qint64 bucketHighest(int bucket);

private:
    __extension__ typedef unsigned __int128 Wide;

    // The value that stands for a bucket's values: its middle, kept within [minimum, maximum].
    qint64 standIn(int bucket) const;
    // The smallest rank (1 to count) whose value reaches the percentile.
    static quint64 rankOf(double percent, quint64 count);

    std::vector<quint64> m_counts;
    quint64 m_count = 0;
    quint64 m_clamped = 0;
    quint64 m_minimum = ~quint64(0);
    quint64 m_maximum = 0;
    Wide m_sum = 0;
    Wide m_sumOfSquares = 0;
};

} // namespace rill
