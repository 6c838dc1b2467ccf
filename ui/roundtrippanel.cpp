/*
 * Builds the round-trip panel's widgets once, in the constructor: thirteen labelled figures in a
 * grid, a line chart of p50 and p99 against seconds ago, and a bar chart of the run's histogram.
 * addInterval() keeps a rolling history of per-interval points in microseconds and trims it to
 * HistorySeconds. showRun() writes the run's figures and rebuilds the histogram bars from the
 * buckets, summed per power of two of nanoseconds. Both methods redraw the line chart from the
 * history only while the panel is visible, placing points relative to the clock's current
 * monotonic time.
 */
#include "roundtrippanel.h"

#include "clock.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QGridLayout>
#include <QLabel>
#include <QLineSeries>
#include <QLocale>
#include <QValueAxis>
#include <QVBoxLayout>
#include <bit>

namespace rill {
namespace {

// Counts are grouped in the English form whatever the system locale is, so 12345 becomes "12,345".
const QLocale Numbers(QLocale::English);

// The first eight headings are times and the last five are counts; the constructor's grid and
// showRun() index m_figures by this order.
const char *const FigureHeadings[] = {"Minimum", "p50",  "p90",  "p99",      "p99.9",      "Maximum", "Mean",
                                      "Deviation", "Sent", "Answered", "Lost", "Late", "Duplicated"};

} // namespace

QString RoundTripPanel::shortTimeText(double ns)
{
    // One decimal is shown only below 10 in the chosen unit: 2131 ns gives "2.1 µs", and 131072 ns
    // gives "131 µs".
    const auto whole = [](double value, const char *unit) {
        return QString::number(value, 'f', value < 10 ? 1 : 0) + QLatin1String(unit);
    };
    if (ns < 1e3)
        return whole(ns, " ns");
    if (ns < 1e6)
        return whole(ns / 1e3, " µs");
    if (ns < 1e9)
        return whole(ns / 1e6, " ms");
    return whole(ns / 1e9, " s");
}

QString RoundTripPanel::timeText(double ns)
{
    // Below 1 ms the value is in µs with one decimal (52000 gives "52.0 µs"); above that it has
    // two decimals, so 1250000 gives "1.25 ms".
    if (ns < 1e6)
        return QString::number(ns / 1e3, 'f', 1) + QStringLiteral(" µs");
    if (ns < 1e9)
        return QString::number(ns / 1e6, 'f', 2) + QStringLiteral(" ms");
    return QString::number(ns / 1e9, 'f', 2) + QStringLiteral(" s");
}

RoundTripPanel::RoundTripPanel(QWidget *parent)
    : QWidget(parent),
      m_chart(new QChart),
      m_p50(new QLineSeries),
      m_p99(new QLineSeries),
      m_time(new QValueAxis),
      m_micros(new QValueAxis),
      m_histogramChart(new QChart),
      m_histogramSeries(new QBarSeries),
      m_bars(new QBarSet(QStringLiteral("Round trips"))),
      m_buckets(new QBarCategoryAxis),
      m_counts(new QValueAxis)
{
    setObjectName(QStringLiteral("roundTripPanel"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *caption = new QLabel(QStringLiteral("Round trips of stamped messages"), this);
    QFont bold = caption->font();
    bold.setBold(true);
    caption->setFont(bold);
    layout->addWidget(caption);

    auto *figures = new QGridLayout;
    figures->setHorizontalSpacing(16);
    int column = 0;
    for (const char *heading : FigureHeadings) {
        // Eight figures go across. Headings 0-7 take rows 0 (titles) and 1 (values), and the five
        // counts take rows 2 and 3 from column 0.
        const int row = column < 8 ? 0 : 2;
        const int at = column < 8 ? column : column - 8;
        auto *title = new QLabel(QLatin1String(heading), this);
        auto *value = new QLabel(QStringLiteral("-"), this);
        // Each label is named after its heading without dots: "p99.9" gives "roundTripp999".
        value->setObjectName(QStringLiteral("roundTrip") + QString(QLatin1String(heading)).remove(u'.'));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        value->setFocusPolicy(Qt::TabFocus);
        value->setAccessibleName(QLatin1String(heading) + QStringLiteral(": -"));
        title->setBuddy(value);
        figures->addWidget(title, row, at);
        figures->addWidget(value, row + 1, at);
        m_figures << value;
        ++column;
    }
    layout->addLayout(figures);

    m_p50->setName(QStringLiteral("p50"));
    m_p99->setName(QStringLiteral("p99"));
    m_chart->addSeries(m_p50);
    m_chart->addSeries(m_p99);
    // The x axis runs from -300 (HistorySeconds) to 0, in seconds before now.
    m_time->setRange(-double(HistorySeconds), 0);
    m_time->setTitleText(QStringLiteral("seconds ago"));
    m_time->setLabelFormat(QStringLiteral("%d"));
    m_time->setTickCount(6);
    m_micros->setTitleText(QStringLiteral("round trip, µs"));
    m_micros->setLabelFormat(QStringLiteral("%.0f"));
    // This is a placeholder range until redrawChart() sizes the axis to the data.
    m_micros->setRange(0, 1);
    m_chart->addAxis(m_time, Qt::AlignBottom);
    m_chart->addAxis(m_micros, Qt::AlignLeft);
    for (QLineSeries *series : {m_p50, m_p99}) {
        series->attachAxis(m_time);
        series->attachAxis(m_micros);
    }
    m_histogramSeries->append(m_bars);
    m_histogramChart->addSeries(m_histogramSeries);
    m_histogramChart->addAxis(m_buckets, Qt::AlignBottom);
    m_histogramChart->addAxis(m_counts, Qt::AlignLeft);
    m_histogramSeries->attachAxis(m_buckets);
    m_histogramSeries->attachAxis(m_counts);
    m_counts->setLabelFormat(QStringLiteral("%.0f"));
    m_counts->setTitleText(QStringLiteral("echoes"));
    m_buckets->setTitleText(QStringLiteral("round trip, from (each bar to twice its start)"));
    m_buckets->setLabelsAngle(-60); // "131 µs" under every bar, however many
    QFont small = m_buckets->labelsFont();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_buckets->setLabelsFont(small);
    for (QChart *chart : {m_chart, m_histogramChart}) {
        chart->setAnimationOptions(QChart::NoAnimation);
        chart->legend()->setAlignment(Qt::AlignTop);
        chart->setMargins(QMargins(4, 4, 4, 4));
    }
    m_histogramChart->legend()->hide();

    auto *charts = new QHBoxLayout;
    m_chartView = new QChartView(m_chart, this);
    m_chartView->setObjectName(QStringLiteral("roundTripChart"));
    m_chartView->setAccessibleName(QStringLiteral("Round trip over time, p50 and p99"));
    m_histogramView = new QChartView(m_histogramChart, this);
    m_histogramView->setObjectName(QStringLiteral("roundTripHistogram"));
    m_histogramView->setAccessibleName(QStringLiteral("Round trip histogram"));
    for (QChartView *view : {m_chartView, m_histogramView}) {
        view->setRenderHint(QPainter::Antialiasing);
        view->setFocusPolicy(Qt::StrongFocus); // read by the keyboard, as the figures are
        view->setMinimumSize(300, 200);
        view->setAccessibleDescription(QStringLiteral("No echo yet"));
        charts->addWidget(view);
    }
    // With stretch 1, the charts take whatever height the figures leave.
    layout->addLayout(charts, 1);
}

RoundTripPanel::~RoundTripPanel() = default;

QLabel *RoundTripPanel::figure(const QString &heading) const
{
    // The heading's index in FigureHeadings is also the label's index in m_figures, since both
    // were filled in the same order.
    for (int i = 0; i < int(std::size(FigureHeadings)); ++i) {
        if (heading == QLatin1String(FigureHeadings[i]))
            return m_figures.value(i);
    }
    return nullptr;
}

void RoundTripPanel::addInterval(qint64 monotonicMs, const LatencySummary &interval)
{
    // Summaries are in nanoseconds and are kept in µs for the axis. An interval with no echoes
    // adds no point but still trims the history.
    if (interval.count > 0)
        m_history.push_back({monotonicMs, double(interval.p50) / 1e3, double(interval.p99) / 1e3});
    // Drops points older than HistorySeconds before the newest time. At 400000 ms, a point from
    // 99000 ms (301 s old) goes, while one from 100000 ms (exactly 300 s old) stays.
    while (!m_history.empty() && monotonicMs - m_history.front().monotonicMs > qint64(HistorySeconds) * 1000)
        m_history.pop_front();
    // While the panel is hidden, the history still grows and is trimmed, but the series are left
    // as they were.
    if (isVisible())
        redrawChart();
}

void RoundTripPanel::redrawChart()
{
    const qint64 now = Clock::current().monotonicMilliseconds();
    QList<QPointF> p50, p99;
    double highest = 0;
    for (const Point &point : m_history) {
        // Points are placed in negative seconds before now: a point 2500 ms old is drawn at -2.5.
        const double ago = double(point.monotonicMs - now) / 1000.0;
        p50 << QPointF(ago, point.p50Us);
        p99 << QPointF(ago, point.p99Us);
        highest = qMax(highest, point.p99Us);
    }
    m_p50->replace(p50);
    m_p99->replace(p99);
    // Adds 10% headroom over the highest p99, or uses 1 when there are no points, so the range
    // never collapses to zero.
    m_micros->setRange(0, highest > 0 ? highest * 1.1 : 1);
    // The description reads the newest point, converted back to nanoseconds for timeText, and the
    // number of points held.
    m_chartView->setAccessibleDescription(
            m_history.empty() ? QStringLiteral("No echo yet")
                              : QStringLiteral("Last second: p50 %1, p99 %2; %3 seconds shown")
                                        .arg(timeText(m_history.back().p50Us * 1e3), timeText(m_history.back().p99Us * 1e3))
                                        .arg(m_history.size()));
}

void RoundTripPanel::showRun(const LatencyHistogram &run, const EchoCounts &echoes)
{
    const LatencySummary s = run.summary();
    const bool any = s.count > 0;
    // A dash is shown where there are no samples, and the deviation needs at least two.
    const QString times[] = {any ? timeText(double(s.minimum)) : QStringLiteral("-"),
                             any ? timeText(double(s.p50)) : QStringLiteral("-"),
                             any ? timeText(double(s.p90)) : QStringLiteral("-"),
                             any ? timeText(double(s.p99)) : QStringLiteral("-"),
                             any ? timeText(double(s.p999)) : QStringLiteral("-"),
                             any ? timeText(double(s.maximum)) : QStringLiteral("-"),
                             any ? timeText(s.mean) : QStringLiteral("-"),
                             s.count > 1 ? timeText(s.deviation) : QStringLiteral("-")};
    const qint64 counts[] = {echoes.sent, echoes.answered, echoes.lost, echoes.late, echoes.duplicated};
    for (int i = 0; i < m_figures.size(); ++i) {
        // Indexes from 8 on are the counts, in the order of the last five entries of
        // FigureHeadings.
        const QString text = i < 8 ? times[i] : Numbers.toString(counts[i - 8]);
        m_figures[i]->setText(text);
        m_figures[i]->setAccessibleName((i < 8 ? QStringLiteral("Round trip ") : QStringLiteral("Echoes "))
                                        + QLatin1String(FigureHeadings[i]).toString().toLower() + QStringLiteral(": ") + text);
    }

    // One bar per doubling, from the shortest round trip's to the longest's (empty ones too, so
    // the axis runs on evenly): the buckets in use, added up by the power of two they fall in.
    QStringList names;  // the bars' lower bounds, short enough to stand under a bar
    QStringList ranges; // "131-262 µs", as screen readers say them
    QList<qreal> values;
    QStringList spoken;
    int firstPower = -1;
    run.forEachBucket([&](qint64 lowest, qint64, qint64 n) {
        // Gives the power of two at or below the bucket's lowest bound, with 0 taken as 1. For
        // example, a lowest bound of 131072 ns has bit width 18, so the power is 17.
        const int power = int(std::bit_width(quint64(qMax<qint64>(1, lowest)))) - 1;
        if (firstPower < 0)
            firstPower = power;
        // Adds bars up to this bucket's power, empty ones included, so bar i covers
        // 2^(firstPower+i) ns up to twice that. The first bucket visited sets firstPower.
        while (values.size() <= power - firstPower) {
            const double from = double(qint64(1) << (firstPower + values.size()));
            names << shortTimeText(from);
            // Builds the lower bound's number, a dash and the upper bound with its unit: a lower
            // bound of 131072 ns gives "131-262 µs".
            ranges << shortTimeText(from).section(u' ', 0, 0) + u'-' + shortTimeText(from * 2);
            values << 0;
        }
        values[power - firstPower] += qreal(n);
    });
    // The bar values and category labels are replaced whole, which keeps bar i and label i in
    // step.
    m_bars->remove(0, m_bars->count());
    m_bars->append(values);
    m_buckets->clear();
    m_buckets->append(names);
    qreal most = 0;
    for (int i = 0; i < values.size(); ++i) {
        most = qMax(most, values[i]);
        spoken << ranges[i] + QStringLiteral(": ") + Numbers.toString(qint64(values[i]));
    }
    // Uses the same headroom as the line chart, or 1 when no bar has echoes.
    m_counts->setRange(0, most > 0 ? most * 1.1 : 1);
    m_histogramView->setAccessibleDescription(spoken.isEmpty() ? QStringLiteral("No echo yet")
                                                               : spoken.join(QStringLiteral("; ")));
    // The line chart is redrawn too, so its points shift to the current time.
    if (isVisible())
        redrawChart();
}

} // namespace rill
