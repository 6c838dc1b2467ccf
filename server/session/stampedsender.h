#pragma once

#include "arrivalcounter.h"
#include "trafficfigures.h"

#include <QtGlobal>
#include <memory>

namespace rill {

// One sender's stamped arrivals (a TCP client, or a UDP sender's address and port), counted
// only once a stamp is seen: until then what it sends costs a look for the stamp's magic and
// nothing else (findMagic over a stream read; four bytes of a datagram), and it holds no
// counter. The first stamp brings an ArrivalCounter (about 300 bytes, arrivalcounter.h), which
// counts from then on; the bytes that came before it count as unstamped.
//
// A stream's header may be split across reads before counting begins: the last bytes of a read
// that may begin a magic (at most three) are kept and read again with the next read.
//
// Times are read from the Clock (monotonic) once per read or datagram, and only while counting.
class StampedSender
{
public:
    void stream(const char *data, qsizetype size);
    void streamEnded();
    void datagram(const char *data, qsizetype size);

    bool isCounting() const { return m_counter != nullptr; }
    // The counter's counts, with the bytes that came before counting began among the unstamped
    // (until then, those alone).
    ArrivalCounts counts() const;
    double jitterNs() const { return m_counter ? m_counter->jitterNs() : 0; }
    // Adds this sender's figures to figures, where it is counting: one more sender, its counts,
    // and its jitter to figures.jitterNs, which is then a sum (of senders' jitter) until the
    // caller divides it by senders.
    void addTo(StampFigures &figures) const;

    // Whether a datagram begins with the magic: the only look an unstamped one costs.
    static bool beginsWithMagic(const char *data, qsizetype size);

private:
    void begin();

    std::unique_ptr<ArrivalCounter> m_counter;
    qint64 m_unstampedBefore = 0; // bytes before counting began, the kept ones not among them
    char m_kept[3] = {};
    quint8 m_keptSize = 0;
};

} // namespace rill
