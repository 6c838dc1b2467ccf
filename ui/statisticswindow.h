#pragma once

#include "trafficfigures.h"

#include <QWidget>
#include <functional>
#include <memory>

class QAbstractItemModel;
class QChart;
class QLabel;
class QLineSeries;
class QSortFilterProxyModel;
class QTableView;
class QValueAxis;

namespace Ui {
class StatisticsWindow;
}

namespace rill {

class TrafficSampler;

// A program's statistics window ("rillhost statistics"): the figures of its session as a
// TrafficSampler reads them every second, each way (in, out): bytes per second (with bits),
// items per second, the totals since start and since the last Clear; the datagrams the system
// dropped, the sends skipped for a full queue, the send queue, the clients connected, the stamped
// arrivals that a receiver counted (shown once a stamp was seen); a chart of
// the byte rates of the last minutes (Qt Charts); and, where the program gives one, a table (the
// server's clients), sorted by any column through a proxy. What the figures count is named by the
// program's words ("probes"), in the singular for one ("1 probe"); a figure whose items were all
// datagrams says "datagrams", and keeps its word when the program moves to a stream (or back):
// only a figure that has counted nothing yet takes the word of what comes next.
//
// To screen readers it is a window named by its title; each figure is named by its headings and
// reads with them ("Since start, in: 560 bytes, 40 items"), and the table by its caption.
//
// Cost: it draws only while shown, once a second whatever the traffic (the chart's points are
// replaced at once, no animation), so a flood costs it no more than a trickle. Its Clear starts
// the counts since Clear again (clearRequested() lets the program clear what else it keeps).
class StatisticsWindow : public QWidget
{
    Q_OBJECT
public:
    // A word for what is counted, one and many.
    struct Noun
    {
        QString one;
        QString many;
        QString of(qint64 count) const { return count == 1 ? one : many; }
    };
    struct Words
    {
        Noun itemsIn{QStringLiteral("item"), QStringLiteral("items")};
        Noun itemsOut{QStringLiteral("item"), QStringLiteral("items")};
        bool datagramsNext = false; // what comes next are datagrams (a server listening on UDP)
    };
    using WordsReading = std::function<Words()>;

    // Titled "<program> statistics"; a window of its own over parent (it closes with it).
    StatisticsWindow(const QString &program, TrafficSampler &sampler, QWidget *parent = nullptr);
    ~StatisticsWindow() override;

    void setWords(WordsReading words);
    // Shows the table under the chart; the window sorts it through a proxy of its own. A column
    // is as wide as its header, or as the widest text the model names for it (its horizontal
    // header's Qt::UserRole data), whichever is wider, from the start.
    void setTable(QAbstractItemModel *model);
    // Shows a program's own panel under the chart (it becomes the window's), the window made
    // taller by the panel's height.
    void addPanel(QWidget *panel);

    // Shows the window, or raises it where it is shown already.
    void open();
    // Writes the figures and the chart now; the sampler's samples do it every second.
    void refresh();

    QChart *chart() const { return m_chart; }
    QTableView *table() const;
    QSortFilterProxyModel *sortedTable() const { return m_sorted; }

    // The texts of the figures.
    static QString rateText(double bytesPerSecond);      // "1.23 MB/s (9.84 Mbit/s)"
    static QString itemRateText(double perSecond, const Noun &word); // "1,234 datagrams/s"
    static QString totalText(qint64 bytes, qint64 items, const Noun &word); // "1,234 bytes, 5 items"
    static QString countText(qint64 value);              // "1,234"; "—" for -1 (does not apply)
    // "1,000 received, 3 lost, 1 reordered, 0 duplicated, jitter 0.012 ms, 0 unstamped bytes"
    static QString stampText(const StampFigures &stamps);
    // The chart's unit for rates up to this: 1, 1e3, 1e6 or 1e9 bytes, with its name ("MB/s").
    static std::pair<double, QString> chartUnit(double highestBytesPerSecond);

Q_SIGNALS:
    void clearRequested();
    // The figures were written (while shown): a table that keeps figures refreshes with them.
    void refreshed();

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void refreshChart();
    // The word of a figure that counted items, of which datagrams were datagrams.
    Noun wordFor(qint64 items, qint64 datagrams, const Noun &own, const Words &words) const;
    // Sets a figure's text, and its name for screen readers: its headings, then the text.
    void setFigure(QLabel *figure, const QString &headings, const QString &text);

    std::unique_ptr<Ui::StatisticsWindow> ui;
    TrafficSampler &m_sampler;
    WordsReading m_words;
    QChart *m_chart;
    QLineSeries *m_in;
    QLineSeries *m_out;
    QValueAxis *m_time;
    QValueAxis *m_rate;
    QSortFilterProxyModel *m_sorted;
};

} // namespace rill
