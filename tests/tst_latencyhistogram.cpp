/*
 * Tests LatencyHistogram by recording generated values and checking its figures against the same
 * values sorted: percentiles within 1/256 of the exact nearest-rank value, an exact minimum and
 * maximum, and a mean and deviation computed directly. Other tests check that the buckets tile the
 * range, that values beyond either end are clamped and counted, and that merging and clearing give
 * the same histogram as recording the values together or afresh. valuesOf seeds its generator from
 * the shape, so every run sees the same inputs.
 */
#include "latencyhistogram.h"

#include <QtTest>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace rill;

namespace {

// The distributions valuesOf draws from; a and b mean something different for each shape, as the
// cases below note.
enum class Shape { Constant, Uniform, LogUniform, Exponential, Bimodal, Pareto, BucketEdges };

// Values are in nanoseconds, so Us and Ms scale to microseconds and milliseconds, and Hour is
// 3.6e12.
constexpr qint64 Us = 1000;
constexpr qint64 Ms = 1000 * Us;
constexpr qint64 Hour = 3600LL * 1000 * Ms;

// Values of a shape, the same in every run.
std::vector<qint64> valuesOf(Shape shape, int count, qint64 a, qint64 b)
{
    // Each shape gets its own fixed seed, so two rows of the same shape and count draw identical
    // sequences.
    std::mt19937_64 random(20261213 + int(shape));
    std::vector<qint64> values;
    values.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        qint64 v = 0;
        switch (shape) {
        case Shape::Constant:
            v = a;
            break;
        case Shape::Uniform:
            v = std::uniform_int_distribution<qint64>(a, b)(random);
            break;
        case Shape::LogUniform:
            // The draw is uniform in log space, so each decade between a and b gets an equal
            // share; a must be above 0, because log(0) is minus infinity.
            v = qint64(std::exp(std::uniform_real_distribution<double>(std::log(double(a)), std::log(double(b)))(random)));
            break;
        case Shape::Exponential:
            // A rate of 1/a gives a mean of a; truncating to qint64 rounds toward 0.
            v = qint64(std::exponential_distribution<double>(1.0 / double(a))(random));
            break;
        case Shape::Bimodal: // a one time in a hundred, b otherwise, each spread by 10 %
            v = (random() % 100 == 0 ? b : a) * std::uniform_int_distribution<qint64>(90, 110)(random) / 100;
            break;
        case Shape::Pareto: // from a, shape 1.1: a heavy tail, cut at b
            // Inverse-transform sampling: 1 - u lies in (0, 1], so the result is at least a, and u
            // near 1 gives very large values, which b caps.
            v = std::min<qint64>(
                b, qint64(double(a) / std::pow(1.0 - std::uniform_real_distribution<double>(0, 1)(random), 1 / 1.1)));
            break;
        case Shape::BucketEdges: { // the lowest and highest value of buckets across the range
            // Picks a bucket uniformly and then one of its two edges, so edge values from every
            // part of the range are read back.
            const int bucket = int(random() % LatencyHistogram::BucketCount);
            v = random() % 2 ? LatencyHistogram::bucketLowest(bucket) : LatencyHistogram::bucketHighest(bucket);
            break;
        }
        }
        values.push_back(v);
    }
    return values;
}

// The exact nearest-rank percentile num/den of sorted values, in whole numbers.
qint64 exactPercentile(const std::vector<qint64> &sorted, qint64 num, qint64 den)
{
    const qint64 n = qint64(sorted.size());
    // The rank is ceil(n * num / den), at least 1. For n = 1001 at 999/1000: (1000999 - 1 + 999) /
    // 1000 = 1000, giving sorted[999]. For n = 10: 10989 / 1000 = 10, the maximum. num = 0 gives
    // rank 1, the minimum.
    const qint64 rank = std::max<qint64>(1, (n * num + den - 1) / den);
    return sorted[size_t(rank - 1)];
}

// The histogram's promise: within 1/256 of the value it stands for.
bool withinBound(qint64 read, qint64 exact)
{
    // Multiplying instead of dividing keeps the check in integers: exact 256000 allows a read of
    // 255000 to 257000, and exact 0 demands a read of 0.
    return std::abs(read - exact) * 256 <= exact;
}

// Gathers (lowest, highest, count) in the order forEachBucket visits, so two histograms' buckets
// can be compared with one QCOMPARE.
QList<std::tuple<qint64, qint64, qint64>> bucketsOf(const LatencyHistogram &histogram)
{
    QList<std::tuple<qint64, qint64, qint64>> buckets;
    histogram.forEachBucket([&](qint64 lowest, qint64 highest, qint64 count) {
        buckets.append({lowest, highest, count});
    });
    return buckets;
}

// Compares every field, so a merged or reused histogram must give the same summary as one built by
// recording the values directly.
void compareSummaries(const LatencySummary &a, const LatencySummary &b)
{
    QCOMPARE(a.count, b.count);
    QCOMPARE(a.minimum, b.minimum);
    QCOMPARE(a.p50, b.p50);
    QCOMPARE(a.p90, b.p90);
    QCOMPARE(a.p99, b.p99);
    QCOMPARE(a.p999, b.p999);
    QCOMPARE(a.maximum, b.maximum);
    QCOMPARE(a.mean, b.mean);
    QCOMPARE(a.deviation, b.deviation);
    QCOMPARE(a.clamped, b.clamped);
}

} // namespace

// Needed so Shape can be a QTest data column and be read with QFETCH.
Q_DECLARE_METATYPE(Shape)

class LatencyHistogramTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void againstSortedValues_data();
    void againstSortedValues();
    void everyBucketWithinBound();
    void edges_data();
    void edges();
    void mergeIsRecordingTogether();
    void intervalsFoldIntoRun();
};

void LatencyHistogramTest::againstSortedValues_data()
{
    QTest::addColumn<Shape>("shape");
    QTest::addColumn<int>("count");
    QTest::addColumn<qint64>("a");
    QTest::addColumn<qint64>("b");

    // Constant uses only a, and Exponential uses only a as its mean; BucketEdges ignores both a
    // and b.
    QTest::newRow("constant 42 us") << Shape::Constant << 1000 << 42 * Us << qint64(0);
    QTest::newRow("one value") << Shape::Uniform << 1 << 10 * Us << 20 * Us;
    QTest::newRow("two values") << Shape::Uniform << 2 << 10 * Us << 20 * Us;
    QTest::newRow("ten values: p99.9 is the maximum") << Shape::Uniform << 10 << Us << Ms;
    QTest::newRow("1001 values: ranks of 99.9 % not whole") << Shape::Uniform << 1001 << Us << Ms;
    QTest::newRow("uniform 0-255 ns: exact buckets") << Shape::Uniform << 10000 << qint64(0) << qint64(255);
    QTest::newRow("uniform 200-300 ns: exact into wide") << Shape::Uniform << 10000 << qint64(200) << qint64(300);
    QTest::newRow("uniform 1 us-10 ms") << Shape::Uniform << 100000 << Us << 10 * Ms;
    QTest::newRow("log-uniform 1 ns-1 h") << Shape::LogUniform << 100000 << qint64(1) << Hour;
    QTest::newRow("exponential, mean 50 us") << Shape::Exponential << 100000 << 50 * Us << qint64(0);
    QTest::newRow("bimodal 20 us, 1 % at 5 ms") << Shape::Bimodal << 100000 << 20 * Us << 5 * Ms;
    // Capping at HighestValue keeps the whole Pareto tail inside the range, which the clamped() ==
    // 0 check relies on.
    QTest::newRow("Pareto tail from 10 us") << Shape::Pareto << 100000 << 10 * Us << LatencyHistogram::HighestValue;
    QTest::newRow("bucket edges across the range") << Shape::BucketEdges << 20000 << qint64(0) << qint64(0);
    QTest::newRow("an hour, a few ns apart") << Shape::Uniform << 10000 << Hour << Hour + 3;
}

// Every percentile within the bound of the exact one (nearest rank of the sorted values); the
// minimum and maximum exact; the mean and deviation as computed from the values themselves.
void LatencyHistogramTest::againstSortedValues()
{
    QFETCH(Shape, shape);
    QFETCH(int, count);
    QFETCH(qint64, a);
    QFETCH(qint64, b);
    std::vector<qint64> values = valuesOf(shape, count, a, b);
    LatencyHistogram histogram;
    for (qint64 v : values)
        histogram.record(v);
    // Sorting after recording gives exactPercentile its order and the exact minimum and maximum at
    // the ends.
    std::sort(values.begin(), values.end());

    QCOMPARE(histogram.count(), qint64(count));
    QCOMPARE(histogram.clamped(), 0);
    QCOMPARE(histogram.minimum(), values.front());
    QCOMPARE(histogram.maximum(), values.back());

    const struct
    {
        qint64 num, den;
    } percentiles[] = {{0, 1}, {1, 4}, {1, 2}, {3, 4}, {9, 10}, {99, 100}, {999, 1000}, {9999, 10000}, {1, 1}};
    for (const auto &p : percentiles) {
        // For example, 999/1000 becomes 99.9, the percent that valueAtPercentile takes.
        const double percent = 100.0 * double(p.num) / double(p.den);
        const qint64 exact = exactPercentile(values, p.num, p.den);
        const qint64 read = histogram.valueAtPercentile(percent);
        if (!withinBound(read, exact))
            QFAIL(qPrintable(QStringLiteral("p%1: %2, exactly %3").arg(percent).arg(read).arg(exact)));
    }

    const LatencySummary summary = histogram.summary();
    QCOMPARE(summary.count, qint64(count));
    QCOMPARE(summary.minimum, values.front());
    QCOMPARE(summary.maximum, values.back());
    QCOMPARE(summary.p50, histogram.valueAtPercentile(50));
    QCOMPARE(summary.p90, histogram.valueAtPercentile(90));
    QCOMPARE(summary.p99, histogram.valueAtPercentile(99));
    QCOMPARE(summary.p999, histogram.valueAtPercentile(99.9));
    QVERIFY(withinBound(summary.p999, exactPercentile(values, 999, 1000)));

    // Long double keeps the reference sums precise; the mean is found first and the squared
    // deviations from it second.
    long double sum = 0;
    for (qint64 v : values)
        sum += v;
    const long double mean = sum / count;
    long double squares = 0;
    for (qint64 v : values)
        squares += (v - mean) * (v - mean);
    // Sample deviation with n - 1; a single value has deviation 0 instead of dividing by zero.
    const double deviation = count > 1 ? double(std::sqrt(squares / (count - 1))) : 0.0;
    // Tolerance relative to the mean, 1e-12 of it.
    QVERIFY2(std::abs(summary.mean - double(mean)) <= 1e-12 * double(mean),
             qPrintable(QString::number(summary.mean - double(mean))));
    // As the header says: the sums' rounding leaves at most mean * 2^-31 of deviation.
    QVERIFY2(std::abs(summary.deviation - deviation) <= 1e-9 * deviation + double(mean) * std::ldexp(1.0, -31),
             qPrintable(QStringLiteral("%1, exactly %2").arg(summary.deviation).arg(deviation)));
}

// Each value read back within the bound, wherever it falls: both ends and the middle of every
// bucket, kept from the minimum and maximum's exactness by a smaller and a larger value beside
// it. The buckets cover the range without gaps or overlaps.
void LatencyHistogramTest::everyBucketWithinBound()
{
    // One histogram, cleared before each value, so every check sees exactly three recorded values.
    LatencyHistogram histogram;
    for (int bucket = 0; bucket < LatencyHistogram::BucketCount; ++bucket) {
        const qint64 lowest = LatencyHistogram::bucketLowest(bucket);
        const qint64 highest = LatencyHistogram::bucketHighest(bucket);
        // Both edges must map back to their own bucket, and the next bucket must start one past
        // this one's highest value: no gaps, no overlaps.
        QCOMPARE(LatencyHistogram::bucketOf(quint64(lowest)), bucket);
        QCOMPARE(LatencyHistogram::bucketOf(quint64(highest)), bucket);
        if (bucket + 1 < LatencyHistogram::BucketCount)
            QCOMPARE(LatencyHistogram::bucketLowest(bucket + 1), highest + 1);
        // The midpoint is lowest plus half the width, which keeps the sum within range. With 0, v
        // and HighestValue recorded, the 50th percentile is rank 2, which is v, and it is read
        // from v's bucket, not from the exact minimum or maximum.
        for (const qint64 v : {lowest, lowest + (highest - lowest) / 2, highest}) {
            histogram.clear();
            histogram.record(0);
            histogram.record(v);
            histogram.record(LatencyHistogram::HighestValue);
            const qint64 read = histogram.valueAtPercentile(50);
            if (!withinBound(read, v))
                QFAIL(qPrintable(QStringLiteral("%1 read as %2").arg(v).arg(read)));
        }
    }
    QCOMPARE(LatencyHistogram::bucketLowest(0), 0);
    QCOMPARE(LatencyHistogram::bucketHighest(LatencyHistogram::BucketCount - 1), LatencyHistogram::HighestValue);
    QVERIFY(LatencyHistogram::HighestValue >= Hour);
}

void LatencyHistogramTest::edges_data()
{
    QTest::addColumn<QList<qint64>>("values");
    QTest::addColumn<qint64>("minimum");
    QTest::addColumn<qint64>("p50");
    QTest::addColumn<qint64>("maximum");
    QTest::addColumn<double>("mean");
    QTest::addColumn<qint64>("clamped");

    const qint64 top = LatencyHistogram::HighestValue;
    // An empty histogram reports 0 for every figure and percentile.
    QTest::newRow("empty") << QList<qint64>{} << qint64(0) << qint64(0) << qint64(0) << 0.0 << qint64(0);
    QTest::newRow("one value") << QList<qint64>{123457} << qint64(123457) << qint64(123457) << qint64(123457)
                               << 123457.0 << qint64(0);
    QTest::newRow("0 ns") << QList<qint64>{0} << qint64(0) << qint64(0) << qint64(0) << 0.0 << qint64(0);
    QTest::newRow("1 ns") << QList<qint64>{1, 1, 1} << qint64(1) << qint64(1) << qint64(1) << 1.0 << qint64(0);
    QTest::newRow("the top of the range") << QList<qint64>{top} << top << top << top << double(top) << qint64(0);
    // Both values count as clamped and are recorded as the top, so the mean is double(top).
    QTest::newRow("beyond the top: read as the top") << QList<qint64>{top + 1, std::numeric_limits<qint64>::max()}
                                                     << top << top << top << double(top) << qint64(2);
    // The two negative values become 0: the mean is (0 + 0 + 10) / 3, and p50 is rank 2 of {0, 0,
    // 10}, which is 0.
    QTest::newRow("below 0: read as 0") << QList<qint64>{-1, std::numeric_limits<qint64>::min(), 10}
                                        << qint64(0) << qint64(0) << qint64(10) << 10.0 / 3 << qint64(2);
    // With two values, p50 is rank 1, the lower one.
    QTest::newRow("both ends of the range") << QList<qint64>{0, top} << qint64(0) << qint64(0) << top
                                            << double(top) / 2 << qint64(0);
}

void LatencyHistogramTest::edges()
{
    QFETCH(QList<qint64>, values);
    QFETCH(qint64, minimum);
    QFETCH(qint64, p50);
    QFETCH(qint64, maximum);
    QFETCH(double, mean);
    QFETCH(qint64, clamped);
    LatencyHistogram histogram;
    for (qint64 v : values)
        histogram.record(v);
    const LatencySummary summary = histogram.summary();
    QCOMPARE(summary.count, qint64(values.size()));
    QCOMPARE(summary.minimum, minimum);
    QCOMPARE(summary.p50, p50);
    QCOMPARE(summary.maximum, maximum);
    QCOMPARE(summary.mean, mean);
    QCOMPARE(summary.clamped, clamped);
    // Percentiles 0 and 100 must give exactly the minimum and maximum, also when the histogram is
    // empty.
    QCOMPARE(histogram.valueAtPercentile(0), minimum);
    QCOMPARE(histogram.valueAtPercentile(100), maximum);
    if (values.size() <= 1 || minimum == maximum)
        QCOMPARE(summary.deviation, 0.0);
    // Bucket counts must add up to every value recorded, clamped ones included, so clamped values
    // also land in a bucket.
    qint64 inBuckets = 0;
    histogram.forEachBucket([&](qint64, qint64, qint64 count) { inBuckets += count; });
    QCOMPARE(inBuckets, qint64(values.size()));
}

// Values recorded in three histograms and merged read exactly as the same values recorded in
// one, bucket by bucket and figure by figure; merging an empty one changes nothing.
void LatencyHistogramTest::mergeIsRecordingTogether()
{
    // Log-uniform from 1 ns to an hour gives each part a share of the values.
    const std::vector<qint64> values = valuesOf(Shape::LogUniform, 30000, 1, Hour);
    LatencyHistogram together;
    LatencyHistogram parts[3];
    for (size_t i = 0; i < values.size(); ++i) {
        together.record(values[i]);
        // The parts cover different spans of the range, so merging adds buckets on both sides.
        parts[values[i] < 1000 ? 0 : values[i] < 100 * Ms ? 1 : 2].record(values[i]);
    }
    // A clamped value in one part checks that the clamped count and the bucket at 0 survive
    // merging.
    together.record(-5);
    parts[1].record(-5);

    LatencyHistogram merged;
    // Merging an empty histogram into an empty one keeps it empty; the order 1, 0, empty, 2 checks
    // that merge order does not matter.
    merged.merge(LatencyHistogram());
    QVERIFY(merged.isEmpty());
    merged.merge(parts[1]);
    merged.merge(parts[0]);
    merged.merge(LatencyHistogram());
    merged.merge(parts[2]);
    compareSummaries(merged.summary(), together.summary());
    QCOMPARE(bucketsOf(merged), bucketsOf(together));
}

// The run's histogram gathers each interval's, and each interval reads only its own values: a
// cleared histogram keeps nothing from before, wherever its values fell.
void LatencyHistogramTest::intervalsFoldIntoRun()
{
    // The intervals include a constant one and an empty one, so merging and clearing an empty
    // interval is also covered.
    const std::vector<qint64> intervals[] = {
        valuesOf(Shape::Uniform, 5000, 10 * Us, 20 * Us),
        valuesOf(Shape::Uniform, 5000, Ms, 2 * Ms),
        valuesOf(Shape::Constant, 10, 50, 0),
        {},
        valuesOf(Shape::Exponential, 5000, 300 * Us, 0),
    };
    LatencyHistogram interval;
    LatencyHistogram run;
    LatencyHistogram everything;
    // interval is reused across iterations while alone is new each time; equal figures show that
    // clear() left nothing behind.
    for (const std::vector<qint64> &values : intervals) {
        LatencyHistogram alone;
        for (qint64 v : values) {
            interval.record(v);
            alone.record(v);
            everything.record(v);
        }
        compareSummaries(interval.summary(), alone.summary());
        QCOMPARE(bucketsOf(interval), bucketsOf(alone));
        // The interval must be merged into run before it is cleared, or its values would be lost
        // from the run.
        run.merge(interval);
        interval.clear();
        QVERIFY(interval.isEmpty());
        QVERIFY(bucketsOf(interval).isEmpty());
    }
    compareSummaries(run.summary(), everything.summary());
    QCOMPARE(bucketsOf(run), bucketsOf(everything));
}

// Runs the tests without creating a GUI application.
QTEST_GUILESS_MAIN(LatencyHistogramTest)
#include "tst_latencyhistogram.moc"
