#pragma once

#include <QtGlobal>

namespace rill {

// The round trips of one hop's tries in a report: how many tries were settled (answered, or
// given up after their wait), how many of them answered, and the latest, average, best and worst
// round trip with its standard deviation (of a sample: the sum of squared deviations over n - 1,
// 0 for fewer than two answers), all in microseconds. A try given up for lost that answers after
// all, while the report still runs, counts as answered. Constant size, whatever the number of
// tries (the mean and the deviation are kept by Welford's running sums).
class HopStatistics
{
public:
    // A try settled without an answer.
    void addLoss() { ++m_sent; }
    // A try answered in time.
    void addAnswer(qint64 roundTripUs);
    // A try counted lost before that has answered after all.
    void addLateAnswer(qint64 roundTripUs);

    int sent() const { return m_sent; }
    int received() const { return m_received; }
    // The share of settled tries that no answer came for, 0 to 100; 0 before any try settled.
    double lossPercent() const;
    qint64 lastUs() const { return m_lastUs; }
    qint64 bestUs() const { return m_bestUs; }
    qint64 worstUs() const { return m_worstUs; }
    double averageUs() const { return m_mean; }
    double deviationUs() const;

private:
    void take(qint64 roundTripUs);

    int m_sent = 0;
    int m_received = 0;
    qint64 m_lastUs = 0;
    qint64 m_bestUs = 0;
    qint64 m_worstUs = 0;
    double m_mean = 0;
    double m_squaredDeviations = 0;
};

} // namespace rill
