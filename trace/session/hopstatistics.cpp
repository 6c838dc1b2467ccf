/*
 * Keeps one hop's try counts and round-trip figures: addLoss and addAnswer settle a try,
 * addLateAnswer turns an already settled loss into an answer, and take updates last, best, worst
 * and Welford's running mean and squared deviations.
 */
#include "hopstatistics.h"

#include <cmath>

namespace rill {

void HopStatistics::addAnswer(qint64 roundTripUs)
{
    ++m_sent;
    take(roundTripUs);
}

void HopStatistics::addLateAnswer(qint64 roundTripUs)
{
    // Taken only while some settled try lacks an answer, so received never exceeds sent and
    // lossPercent stays between 0 and 100.
    if (m_received < m_sent)
        take(roundTripUs);
}

void HopStatistics::take(qint64 roundTripUs)
{
    ++m_received;
    m_lastUs = roundTripUs;
    // The first answer sets best and worst outright; the zero they start at would otherwise win
    // every qMin.
    m_bestUs = m_received == 1 ? roundTripUs : qMin(m_bestUs, roundTripUs);
    m_worstUs = m_received == 1 ? roundTripUs : qMax(m_worstUs, roundTripUs);
    const double delta = double(roundTripUs) - m_mean;
    m_mean += delta / m_received;
    m_squaredDeviations += delta * (double(roundTripUs) - m_mean);
}

double HopStatistics::lossPercent() const
{
    return m_sent == 0 ? 0.0 : 100.0 * (m_sent - m_received) / m_sent;
}

double HopStatistics::deviationUs() const
{
    return m_received < 2 ? 0.0 : std::sqrt(m_squaredDeviations / (m_received - 1));
}

} // namespace rill
