#pragma once

#include "echomatcher.h"
#include "latencyhistogram.h"
#include "recordformat.h"

#include <QByteArray>

namespace rill {

// The round-trip figures of a statistics line (an interval's or the run's), in the shell's two
// forms, for StatisticsReporter's addition. Times in microseconds, to the nanosecond:
//   text  "; round trip us min 41.2 p50 52.0 p90 60.1 p99 88.3 p99.9 120.9 max 133.0 mean 53.4
//          sd 7.9 (1000 echoes); echoes sent 1000 answered 1000 lost 0 late 0 duplicated 0
//          unknown 0" (and "altered", "truncated", "unstamped bytes" where not 0);
//          with no echo "; round trip none (0 echoes); ..."
//   json  ,"roundTripUs":{"count":1000,"min":41.2,"p50":52.0,"p90":60.1,"p99":88.3,
//          "p999":120.9,"max":133.0,"mean":53.4,"deviation":7.9},"echoes":{"sent":1000,
//          "answered":1000,"late":0,"lost":0,"duplicated":0,"unknown":0,"altered":0,
//          "truncated":0,"unstampedBytes":0}
//          (with no echo every time is null and count 0)
// The deviation is the sample's (LatencySummary). lost may be below 0 in an interval where more
// late echoes came than sends were given up (EchoCounts).
QByteArray roundTripFields(OutputFormat format, const LatencySummary &roundTrips, const EchoCounts &echoes);

} // namespace rill
