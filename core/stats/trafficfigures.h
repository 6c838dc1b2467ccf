#pragma once

#include <QtGlobal>

namespace rill {

// The stamped arrivals that a receiver counted (core/measure's ArrivalCounter), all senders
// together: counters that only grow, but lost, which goes down as late messages arrive. senders
// is 0, and every count with it, until a stamp has been seen.
struct StampFigures
{
    qint64 senders = 0;        // senders whose stamps are counted
    qint64 received = 0;       // stamped messages arrived, each sequence once
    qint64 lost = 0;           // sequences not arrived (yet)
    qint64 reordered = 0;      // arrivals behind the highest sequence before them
    qint64 duplicated = 0;     // arrivals of a sequence arrived already
    qint64 unstampedBytes = 0; // bytes in no stamp, from the senders counted
    double jitterNs = 0;       // RFC 3550 interarrival jitter, the senders' mean
    qint64 uncountedDatagrams = 0; // stamped datagrams of senders beyond the bound on senders
};

// What a session has moved since it started, as counters that only grow (but the gauges at the
// end): the figures of the command line's statistics lines and of the statistics window, each
// way. A figure that does not apply to a session is -1.
struct TrafficFigures
{
    qint64 bytesIn = 0;      // bytes received
    qint64 itemsIn = 0;      // arrivals: one per read of a stream, one per datagram
    qint64 bytesOut = 0;     // bytes the system has taken to send
    qint64 itemsOut = 0;     // sends queued (a payload, a line, a datagram)
    qint64 datagramsIn = 0;  // of the arrivals, those that were datagrams
    qint64 datagramsOut = 0; // of the sends, those that were datagrams
    qint64 sendsSkipped = 0; // sends not made because the send queue was full
    qint64 kernelDrops = -1; // datagrams the system dropped for want of buffer (datagram sockets)
    qint64 datagramsRefused = -1; // datagrams sent that the network refused (datagram sockets)

    StampFigures stamps; // stamped arrivals (a server)

    int clientsConnected = -1;  // gauge: connected clients (servers)
    qint64 sendQueueBytes = 0;  // gauge: bytes queued and not yet taken by the system
};

// Rates between two readings of the same counters, per second.
struct TrafficRates
{
    double bytesInPerSecond = 0;
    double itemsInPerSecond = 0;
    double bytesOutPerSecond = 0;
    double itemsOutPerSecond = 0;
    double datagramsInPerSecond = 0;
    double datagramsOutPerSecond = 0;
};

inline TrafficRates ratesBetween(const TrafficFigures &earlier, const TrafficFigures &later,
                                 double seconds)
{
    if (seconds <= 0)
        return {};
    return {double(later.bytesIn - earlier.bytesIn) / seconds,
            double(later.itemsIn - earlier.itemsIn) / seconds,
            double(later.bytesOut - earlier.bytesOut) / seconds,
            double(later.itemsOut - earlier.itemsOut) / seconds,
            double(later.datagramsIn - earlier.datagramsIn) / seconds,
            double(later.datagramsOut - earlier.datagramsOut) / seconds};
}

} // namespace rill
