#pragma once

#include "echomatcher.h"
#include "latencyhistogram.h"

#include <QWidget>
#include <deque>

class QBarCategoryAxis;
class QBarSeries;
class QBarSet;
class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QValueAxis;

namespace rill {

// The round trips of a sender's stamped messages, for its statistics window: the figures of the
// whole run (minimum, p50, p90, p99, p99.9, maximum, mean, deviation, in microseconds) and the
// echoes' counts (sent, answered, lost, late, duplicated); a chart of each interval's p50 and
// p99 over the last HistorySeconds; and the run's histogram, one bar per doubling of the round
// trip (from 16 µs to 33 µs, empty doublings between the shortest and the longest too), so that a long tail shows as bars on the right (Qt Charts).
//
// To screen readers each figure is a label named by its heading and read with it ("Round trip
// p99: 88.3 µs"); each chart's view has a name and a description that says in words what it
// draws (its last points, its bars), and takes the keyboard's focus, so the charts are read as
// the other figures are.
//
// Cost: addInterval() keeps one point a second (HistorySeconds at most); the charts are drawn
// only while shown, from the history and a histogram's buckets in use.
class RoundTripPanel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int HistorySeconds = 300;

    explicit RoundTripPanel(QWidget *parent = nullptr);
    ~RoundTripPanel() override;

    // An interval's figures, at monotonicMs (Clock): a point of the chart where it has echoes.
    void addInterval(qint64 monotonicMs, const LatencySummary &interval);
    // The run's figures, histogram and counts; written while shown.
    void showRun(const LatencyHistogram &run, const EchoCounts &echoes);

    QChart *chart() const { return m_chart; }
    QChart *histogramChart() const { return m_histogramChart; }
    QChartView *chartView() const { return m_chartView; }
    QChartView *histogramView() const { return m_histogramView; }
    QLineSeries *p50Series() const { return m_p50; }
    QLineSeries *p99Series() const { return m_p99; }
    QBarSet *histogramBars() const { return m_bars; }
    // The figure labels, by their headings ("p99", "Lost").
    QLabel *figure(const QString &heading) const;

    // "52.0 µs", "1.25 ms", "3.40 s".
    static QString timeText(double nanoseconds);
    // "131 µs", "2.1 ms": a histogram bar's bounds.
    static QString shortTimeText(double nanoseconds);

private:
    void redrawChart();

    struct Point
    {
        qint64 monotonicMs;
        double p50Us;
        double p99Us;
    };
    std::deque<Point> m_history;
    QList<QLabel *> m_figures;
    QChart *m_chart;
    QChartView *m_chartView;
    QLineSeries *m_p50;
    QLineSeries *m_p99;
    QValueAxis *m_time;
    QValueAxis *m_micros;
    QChart *m_histogramChart;
    QChartView *m_histogramView;
    QBarSeries *m_histogramSeries;
    QBarSet *m_bars;
    QBarCategoryAxis *m_buckets;
    QValueAxis *m_counts;
};

} // namespace rill
