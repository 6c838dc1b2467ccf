#pragma once

#include "countfields.h"
#include "stampreader.h"

#include <QtGlobal>
#include <array>
#include <optional>

namespace rill {

// One sender's stamped arrivals as a receiver counts them. Counters only grow, but lost (which
// goes down when a late message arrives) and tooLate (when a restart is confirmed): so an
// interval's counts (now - then) may hold a negative lost. Senders' counts add up (+=) to a
// session's (countfields.h).
struct ArrivalCounts
{
    qint64 received = 0;   // stamped messages that arrived, each sequence once, late ones included
    qint64 lost = 0;       // sequences in the counted range that have not arrived (yet)
    qint64 reordered = 0;  // arrivals behind the highest sequence arrived before them
    qint64 duplicated = 0; // arrivals of a sequence that had arrived already
    qint64 tooLate = 0;    // arrivals ReorderWindow or more behind the highest: not told apart
    qint64 restarts = 0;   // times the sender was found to have started its sequence again
    qint64 truncated = 0;  // stamped messages cut short (StampReader)
    qint64 unstampedBytes = 0; // bytes that belong to no stamp (StampReader)

    static constexpr qint64 ArrivalCounts::*Fields[] = {
        &ArrivalCounts::received, &ArrivalCounts::lost, &ArrivalCounts::reordered,
        &ArrivalCounts::duplicated, &ArrivalCounts::tooLate, &ArrivalCounts::restarts,
        &ArrivalCounts::truncated, &ArrivalCounts::unstampedBytes};

    friend bool operator==(const ArrivalCounts &, const ArrivalCounts &) = default;
};

// Counts the stamped messages that arrive from one sender (a TCP connection, or a UDP sender's
// address and port): each stream read or datagram goes through a StampReader, and each stamp
// found is counted by its sequence number and timed against its send time.
//
// Sequence numbers are 32 bits and wrap; each is read as the one nearest the highest sequence
// arrived so far (at most 2^31 ahead or behind), so the counts go on across a wrap. The count
// begins at the first arrival: at sequence 0 when the first arrival's sequence is below
// ReorderWindow (a sender starts at 0, so those before it were lost, or are late), else at the
// first arrival's sequence (a sender already under way, or one that starts elsewhere).
//
//   - An arrival ahead of the highest: the sequences skipped are counted lost at once.
//   - An arrival behind the highest, within ReorderWindow, that had not arrived: counted
//     received and reordered, and no longer lost. So "lost" is what has not arrived so far, as
//     iperf3 and RFC 3550 count it; it goes down by one for each late arrival, and what is lost
//     at the end of a run is what never came. received + lost is the number of sequences from
//     where the count began to the highest (plus the late ones from before that).
//   - An arrival of a sequence already arrived, within ReorderWindow: duplicated.
//   - An arrival ReorderWindow or more behind the highest cannot be told from a duplicate: it is
//     counted tooLate, neither received nor taken off lost. If the next arrival is the one after
//     it, the sender has started again (a new run from the same address and port): from the
//     first of the two the count goes on as at a first arrival (restarts; that one moves from
//     tooLate to received). As RFC 3550 (A.1) does, two in a row are needed, so a stray old
//     message restarts nothing.
//
// The jitter is RFC 3550's interarrival jitter (6.4.1, A.8) in nanoseconds: for each arrival
// counted received, D is the change of transit time (arrival time minus send time; the two
// clocks need not agree, as their offset cancels) from the arrival before it in order of
// arrival, not of sequence, and J += (|D| - J) / 16. Duplicates and arrivals too late do not
// take part.
//
// Times are nanoseconds on this program's monotonic clock (Clock::monotonicNanoseconds), read
// by the caller once per read or batch of datagrams.
//
// Bounds: ReorderWindow bits of what has arrived behind the highest, and a StampReader: about
// 300 bytes a sender, whatever the run's length; nothing is allocated after construction.
class ArrivalCounter
{
public:
    static constexpr int ReorderWindow = 1024;

    // A stream's next bytes, read at arrivalNs.
    void stream(const char *data, qsizetype size, qint64 arrivalNs);
    void streamEnded() { m_reader.streamEnded(); }
    // One datagram, read at arrivalNs.
    void datagram(const char *data, qsizetype size, qint64 arrivalNs);
    // One stamp found elsewhere.
    void arrived(const StampHeader &stamp, qint64 arrivalNs);

    ArrivalCounts counts() const;
    double jitterNs() const { return m_jitter; }

private:
    static constexpr int Words = ReorderWindow / 64;

    // Counts sequence as the first arrival of a count.
    void begin(quint32 sequence);
    void takeTransit(const StampHeader &stamp, qint64 arrivalNs);
    bool arrivedBefore(qint64 sequence) const;
    void markArrived(qint64 sequence);
    void markMissing(qint64 sequence);

    StampReader m_reader;
    ArrivalCounts m_counts;
    std::array<quint64, Words> m_arrived = {}; // bit (sequence mod ReorderWindow)
    qint64 m_highest = 0;  // the highest sequence arrived, unwrapped
    qint64 m_begin = 0;    // where the count began, unwrapped
    bool m_started = false;
    std::optional<quint32> m_restartAt; // the sequence that would confirm a restart
    quint64 m_lastTransit = 0;
    bool m_haveTransit = false;
    double m_jitter = 0;
};

} // namespace rill
