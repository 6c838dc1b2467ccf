#pragma once

#include <QtGlobal>

namespace rill {

// The deadlines of sends at a steady rate, messages every periodNs (a rate of messages a second
// is (rate, 1e9); a bit rate of B bits a second in messages of S bytes is (B, 8 * S * 1e9)):
// send k (0, 1, 2, ...) is due at start + floor(k * periodNs / messages), on absolute deadlines
// from the start, so a late tick does not push later sends back and nothing drifts: a caller
// woken late takes every send due since (several per tick where the rate exceeds the ticks), and
// over any span the number handed out is exact. Integer arithmetic throughout (128 bits), so a
// rate of 10^9 a second or one a day is as exact as 1000 a second.
//
// Bounds: a few words; no allocation; due() costs one division.
class Pacer
{
public:
    static constexpr qint64 NanosecondsPerSecond = 1000000000;

    // messages and periodNs at least 1.
    Pacer(quint64 messages = 1, quint64 periodNs = NanosecondsPerSecond);

    // Sends from now on: the first is due at startNs.
    void start(qint64 startNs);
    qint64 startNs() const { return m_startNs; }

    // The number of sends due at nowNs (deadline at or before it) not handed out yet, at most
    // limit (the rest stay due); they count as handed out.
    qint64 take(qint64 nowNs, qint64 limit);
    // Sends handed out so far.
    qint64 handedOut() const { return m_handedOut; }
    // The deadline of the next send not handed out.
    qint64 nextDeadlineNs() const { return deadlineNs(m_handedOut); }
    // The deadline of send k.
    qint64 deadlineNs(qint64 k) const;
    // How many sends have their deadline within [start, start + spanNs): the count a run of
    // that length makes.
    qint64 sendsWithin(qint64 spanNs) const;

private:
    // Sends whose deadline is at or before start + elapsedNs.
    qint64 dueBy(qint64 elapsedNs) const;

    quint64 m_messages;
    quint64 m_periodNs;
    qint64 m_startNs = 0;
    qint64 m_handedOut = 0;
};

} // namespace rill
