#pragma once

#include "countfields.h"
#include "stampreader.h"

#include <QtGlobal>
#include <vector>

namespace rill {

class LatencyHistogram;

// A sender's stamped messages and their echoes. Counters only grow, but lost (which goes down
// when a late echo comes back): so an interval's counts (now - then) may hold a negative lost.
// Connections' counts add up (+=) to a session's (countfields.h).
struct EchoCounts
{
    qint64 sent = 0;       // stamps handed out
    qint64 answered = 0;   // echoes matched to their send, each send once, late ones included
    qint64 late = 0;       // of the answered, those that came back after being given up
    qint64 lost = 0;       // sends given up whose echo has not come back (yet)
    qint64 duplicated = 0; // echoes of a send that was answered already
    qint64 unknown = 0;    // echoes of a sequence never sent, or of a send no longer remembered
    qint64 altered = 0;    // of the answered, those whose echo carried another send time
    qint64 truncated = 0;  // echoes cut short (StampReader)
    qint64 unstampedBytes = 0; // bytes that came back in no stamp (StampReader)

    static constexpr qint64 EchoCounts::*Fields[] = {
        &EchoCounts::sent, &EchoCounts::answered, &EchoCounts::late, &EchoCounts::lost,
        &EchoCounts::duplicated, &EchoCounts::unknown, &EchoCounts::altered,
        &EchoCounts::truncated, &EchoCounts::unstampedBytes};

    friend bool operator==(const EchoCounts &, const EchoCounts &) = default;
};

// Stamps one connection's or socket's messages and matches the echoes that come back to them by
// sequence number: the round trip, the echo's arrival time minus the send time remembered here
// (both on this program's monotonic clock; no agreement with the peer's clock is needed), goes
// into the histogram given, which the sender's connections share.
//
// Sequences start at 0 and go up by one per stamp; an echo's 32-bit sequence is read as the most
// recent send it can be (at most 2^31 back). A send stays outstanding until its echo comes back
// or it is given up: by expire() once timeoutNs have passed since it was sent, by giveUpAll()
// at the end of a run, or when the window of remembered sends is at its maximum and it is the
// oldest; a given-up send counts lost. An echo that comes back after its send was given up,
// while the send is still remembered, is answered after all: counted late and answered, its
// round trip recorded, and lost goes down by one, as the receivers count late arrivals. An echo
// with the right sequence and another send time (a peer or path that rewrote the header) counts
// altered, and its round trip is still measured from the time remembered here.
//
// A send is remembered for twice the time-out after it was sent (RememberFactor), as far as the
// window's maximum allows, so a late or duplicate echo within that time is told as such; an
// echo of a send forgotten, or of a sequence not sent yet, counts unknown.
//
// Times are nanoseconds on this program's monotonic clock (Clock::monotonicNanoseconds), read
// by the caller: at the send for stamp(), once per read or batch of datagrams for the echoes.
// expire() is called now and then (every statistics interval, say, and more often for a
// quicker count of the lost).
//
// Bounds: the window of remembered sends (a send time and a state each: 9 bytes) starts at
// InitialWindow and doubles while its oldest send is still to be remembered, up to the maximum
// given (DefaultMaxWindow: 576 KiB); expire() halves it again while a quarter of it or less is
// still remembered. So a connection sending ten messages a second holds under a kilobyte here,
// and a flood whose echoes stall at most the maximum.
class EchoMatcher
{
public:
    static constexpr qint64 DefaultTimeoutNs = 2'000'000'000;
    static constexpr int InitialWindow = 16;
    static constexpr int DefaultMaxWindow = 65536;
    static constexpr int RememberFactor = 2;

    // maxWindow is rounded up to a power of two, at least InitialWindow. The first stamp has
    // the sequence firstSequence: 0 as the layout has it; tests start near the wrap.
    explicit EchoMatcher(LatencyHistogram &roundTrips, qint64 timeoutNs = DefaultTimeoutNs,
                         int maxWindow = DefaultMaxWindow, quint32 firstSequence = 0);

    // The header of the next message, of length payload bytes, sent at sendNs.
    StampHeader stamp(quint32 length, qint64 sendNs);

    // Echoes in a stream's next bytes, read at arrivalNs.
    void streamEchoes(const char *data, qsizetype size, qint64 arrivalNs);
    void streamEnded() { m_reader.streamEnded(); }
    // One datagram's echo, read at arrivalNs.
    void datagramEcho(const char *data, qsizetype size, qint64 arrivalNs);
    // One echo's stamp, found elsewhere.
    void echoed(const StampHeader &stamp, qint64 arrivalNs);

    // Gives up the sends made timeoutNs or longer before nowNs that have no echo yet.
    void expire(qint64 nowNs);
    // Gives up every outstanding send: the run is over.
    void giveUpAll();

    EchoCounts counts() const;
    // Sends neither answered nor given up.
    qint64 outstanding() const { return m_counts.sent - m_counts.answered - m_counts.lost; }
    // Sends that can be remembered now.
    int window() const { return int(m_sendNs.size()); }

private:
    enum State : quint8 { Outstanding, Answered, GivenUp };

    size_t slot(qint64 sequence) const { return size_t(sequence) & (m_sendNs.size() - 1); }
    // Keeps the sends from max(m_oldest, m_next - capacity) on, in a window of that capacity.
    void resize(size_t capacity);

    LatencyHistogram *m_roundTrips;
    qint64 m_timeoutNs;
    qint64 m_rememberNs;
    size_t m_maxWindow;
    StampReader m_reader;
    EchoCounts m_counts;
    std::vector<qint64> m_sendNs; // by sequence modulo the window's size
    std::vector<State> m_state;
    qint64 m_oldest = 0; // the oldest send remembered
    qint64 m_next = 0;   // the next send's sequence, unwrapped
    qint64 m_firstOutstanding = 0; // no outstanding send before this one
};

} // namespace rill
