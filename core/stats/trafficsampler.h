#pragma once

#include "trafficfigures.h"

#include <QObject>
#include <deque>
#include <functional>

namespace rill {

class Ticker;

// A session's figures read once a second (SampleIntervalMs, on the Clock's ticker, so tests run
// it in virtual time) for the statistics window: the rates of the last second each way, the
// totals since start and since the last Clear, and the history of the byte rates over the last
// HistorySeconds for the chart. The figures are read from the session with the reading given
// (a session's figures(), the same figures as the command line's statistics lines), so both
// always agree.
//
// Counters only grow, but a session may start them again (trace counts each run anew; a datagram
// socket opened again counts its drops from 0): a counter that reads lower than at the last
// sample is taken as started again, and the totals go on from where they were.
//
// Bounds: the history holds HistorySeconds samples at most; a sample costs one reading of the
// figures, so a flood costs this nothing beyond that reading once a second.
class TrafficSampler : public QObject
{
    Q_OBJECT
public:
    using Reading = std::function<TrafficFigures()>;

    static constexpr int SampleIntervalMs = 1000;
    static constexpr int HistorySeconds = 300;

    struct Sample
    {
        qint64 monotonicMs = 0; // when it was taken (Clock::monotonicMilliseconds)
        double bytesInPerSecond = 0;
        double bytesOutPerSecond = 0;
    };

    // Reads the figures once now (the start of the counts) and then every second.
    explicit TrafficSampler(Reading reading, QObject *parent = nullptr);

    // Reads the figures now; the ticker does this every second.
    void sample();
    // Starts the counts "since Clear" again from now (the figures are read first).
    void markCleared();

    // The figures since start: counters carried over restarts, gauges as last read.
    const TrafficFigures &total() const { return m_total; }
    // The counters since the last Clear (since start when none); gauges as in total().
    TrafficFigures sinceClear() const;
    // When the last Clear was (Clock::wallMicroseconds), 0 for none.
    qint64 clearedWallUs() const { return m_clearedWallUs; }
    // The rates of the last interval between two samples.
    const TrafficRates &rates() const { return m_rates; }
    // The byte rates of the last HistorySeconds, oldest first.
    const std::deque<Sample> &history() const { return m_history; }
    qint64 samples() const { return m_samples; }

Q_SIGNALS:
    void sampled();
    void cleared();

private:
    // The totals as they would be with these figures read now.
    TrafficFigures carriedTotal(const TrafficFigures &now) const;
    TrafficFigures since(const TrafficFigures &total) const;

    Reading m_reading;
    Ticker *m_ticker;
    TrafficFigures m_lastRead; // as the session gave them
    TrafficFigures m_total;
    TrafficFigures m_clearBase;
    TrafficRates m_rates;
    qint64 m_lastMonotonicMs = 0;
    qint64 m_clearedWallUs = 0;
    qint64 m_samples = 0;
    std::deque<Sample> m_history;
};

} // namespace rill
