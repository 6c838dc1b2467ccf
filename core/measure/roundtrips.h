#pragma once

#include "latencyhistogram.h"

namespace rill {

// The round trips of a sender's connections, all of them in one histogram: the connections'
// EchoMatchers record into interval(), and whoever shows figures ends an interval now and then
// (endInterval: its figures, then its values folded into the run's). One reader ends the
// intervals (the statistics lines, or the statistics window), so no interval is counted twice.
//
// Bounds: two histograms (72 KiB) however many connections and however long the run; ending an
// interval walks only the buckets in use.
class RoundTrips
{
public:
    LatencyHistogram &interval() { return m_interval; }
    const LatencyHistogram &interval() const { return m_interval; }

    // The interval's figures; its values go into the run's, and the next interval begins empty.
    LatencySummary endInterval();
    // The whole run's values so far, the current interval's included.
    LatencyHistogram run() const;
    LatencySummary runSummary() const { return run().summary(); }

    void clear();

private:
    LatencyHistogram m_interval;
    LatencyHistogram m_run;
};

} // namespace rill
