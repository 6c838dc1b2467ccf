#pragma once

#include "clock.h"

#include <QList>

class VirtualTicker;

// Program time for tests: installed on construction, it drives every ticker, timer and
// wall-clock wait created afterwards. advance() runs minutes of program time in milliseconds,
// firing due ticks in order. Waits with a deadline advance time by themselves; waits without
// one (a socket's state) block on real events. The wall clock can be set (setNow) apart from the
// monotonic clock, which only advance() moves.
class VirtualClock : public rill::Clock
{
public:
    explicit VirtualClock(const QDateTime &start = QDateTime(QDate(2026, 12, 13), QTime(10, 0)));
    ~VirtualClock() override;

    QDateTime now() const override;
    qint64 wallMicroseconds() const override;
    // Program time since the clock was made; setNow() does not move it.
    qint64 monotonicNanoseconds() const override { return m_nowMs * 1000000; }
    rill::Ticker *createTicker(QObject *parent) override;
    void letEventsRun(const QDateTime &deadline) override;

    void advance(qint64 ms);
    void setNow(const QDateTime &now); // jumps without firing anything
    qint64 elapsedMs() const { return m_nowMs; }

private:
    friend class VirtualTicker;
    void advanceTo(qint64 targetMs);
    VirtualTicker *nextDue(qint64 limitMs) const;

    QDateTime m_start;
    qint64 m_nowMs = 0;
    quint64 m_sequence = 0;
    QList<VirtualTicker *> m_tickers;
};
