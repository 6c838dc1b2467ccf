/*
 * endInterval reads the interval's summary before merging and clearing it; run() returns a copy
 * with the open interval added, ending nothing.
 */
#include "roundtrips.h"

namespace rill {

LatencySummary RoundTrips::endInterval()
{
    const LatencySummary figures = m_interval.summary();
    m_run.merge(m_interval);
    m_interval.clear();
    return figures;
}

LatencyHistogram RoundTrips::run() const
{
    LatencyHistogram all = m_run;
    all.merge(m_interval);
    return all;
}

void RoundTrips::clear()
{
    m_interval.clear();
    m_run.clear();
}

} // namespace rill
