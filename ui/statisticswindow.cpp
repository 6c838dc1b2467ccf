/*
 * Builds a statistics window from a generated form, a Qt Charts line chart and a sort proxy, and
 * fills it from a TrafficSampler. Each sample or clear from the sampler calls refresh(), but only
 * while the window is shown. Showing the window and open() also call it, so hidden periods are
 * caught up at once. refresh() reads the current words, the totals, the figures since Clear and
 * the rates, formats them with the static text helpers, and writes each label and its
 * screen-reader name through setFigure. It then redraws the chart and emits refreshed().
 */
#include "statisticswindow.h"
#include "ui_statisticswindow.h"

#include "trafficsampler.h"
#include "windowaccessible.h"

#include <QChart>
#include <QDateTime>
#include <QHeaderView>
#include <QLineSeries>
#include <QLocale>
#include <QKeyEvent>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QValueAxis>

namespace rill {
namespace {

const QLocale Numbers(QLocale::English); // grouped digits whatever the system's language
// The word wordFor puts in place of the program's own when a figure's items were datagrams.
const StatisticsWindow::Noun Datagram{QStringLiteral("datagram"), QStringLiteral("datagrams")};

// "Since start, in": a figure's row heading, then its column's.
QString headings(const QLabel *row, const QLabel *column = nullptr)
{
    return column ? row->text() + QStringLiteral(", ") + column->text().toLower() : row->text();
}

// Divides by 1000 up to three times, so GB is the largest unit and larger values stay in GB. For
// example, 1234567 bytes/s becomes 1.234567 in units[2], printed as "1.23 MB/s".
QString scaled(double value, const char *const units[4])
{
    int unit = 0;
    while (unit < 3 && value >= 1000) {
        value /= 1000;
        ++unit;
    }
    // Whole units get no decimals. Scaled values get two decimals below 100 and one from 100 up:
    // 123.456 kB/s prints as "123.5 kB/s".
    return (unit == 0 ? QString::number(value, 'f', 0) : QString::number(value, 'f', value < 100 ? 2 : 1))
            + u' ' + QLatin1String(units[unit]);
}

} // namespace

// Until setWords is called, the words are the defaults: "item"/"items" both ways, with
// datagramsNext false. The series and axes go to the chart, which goes to the view. The proxy is
// parented to the window.
StatisticsWindow::StatisticsWindow(const QString &program, TrafficSampler &sampler, QWidget *parent)
    : QWidget(parent, Qt::Window),
      ui(std::make_unique<Ui::StatisticsWindow>()),
      m_sampler(sampler),
      m_words([] { return Words(); }),
      m_chart(new QChart),
      m_in(new QLineSeries),
      m_out(new QLineSeries),
      m_time(new QValueAxis),
      m_rate(new QValueAxis),
      m_sorted(new QSortFilterProxyModel(this))
{
    ui->setupUi(this);
    setObjectName(QStringLiteral("statisticsWindow"));
    setWindowTitle(program + QStringLiteral(" statistics"));

    m_in->setName(QStringLiteral("In"));
    m_out->setName(QStringLiteral("Out"));
    m_chart->addSeries(m_in);
    m_chart->addSeries(m_out);
    // The range matches refreshChart's x values: seconds before the newest sample, so the newest
    // sample sits at 0.
    m_time->setRange(-double(TrafficSampler::HistorySeconds), 0);
    m_time->setTitleText(QStringLiteral("seconds ago"));
    m_time->setLabelFormat(QStringLiteral("%d"));
    m_time->setTickCount(6);
    m_rate->setLabelFormat(QStringLiteral("%.4g")); // "1000", not "1e+03", where the ticks reach it
    m_chart->addAxis(m_time, Qt::AlignBottom);
    m_chart->addAxis(m_rate, Qt::AlignLeft);
    // The axes were added to the chart first, because a series can only attach to an axis the
    // chart already holds.
    for (QLineSeries *series : {m_in, m_out}) {
        series->attachAxis(m_time);
        series->attachAxis(m_rate);
    }
    m_chart->setAnimationOptions(QChart::NoAnimation);
    m_chart->legend()->setAlignment(Qt::AlignTop);
    m_chart->setMargins(QMargins(4, 4, 4, 4));
    // The view owns the chart it is given, and lets go of the one it made itself, which is ours
    // to delete.
    QChart *const made = ui->chartView->chart();
    ui->chartView->setChart(m_chart);
    delete made;
    ui->chartView->setRenderHint(QPainter::Antialiasing, false);

    m_sorted->setSortRole(Qt::UserRole); // the model's values, not their texts
    ui->clientsTable->setModel(m_sorted);
    ui->clientsTable->verticalHeader()->hide();
    // Rows are the font's height plus 6 pixels.
    ui->clientsTable->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    ui->clientsTable->horizontalHeader()->setStretchLastSection(true);
    // Hidden until setTable gives the window a model.
    ui->captionClients_table->hide();
    ui->clientsTable->hide();
    // A table is not named by its caption as a box is: it is given the caption's words.
    ui->clientsTable->setAccessibleName(QString(ui->captionClients_table->text()).remove(u'&'));
    installWindowAccessibility(staticMetaObject); // a window, not a filler, to screen readers

    connect(ui->clearButton, &QPushButton::clicked, this, [this] {
        m_sampler.markCleared();
        Q_EMIT clearRequested();
    });
    connect(ui->closeButton, &QPushButton::clicked, this, &QWidget::close);
    // Samples that arrive while the window is hidden are dropped; showEvent refreshes on showing.
    connect(&m_sampler, &TrafficSampler::sampled, this, [this] {
        if (isVisible())
            refresh();
    });
    connect(&m_sampler, &TrafficSampler::cleared, this, [this] {
        if (isVisible())
            refresh();
    });
    // The starting size; setTable and addPanel make it taller.
    resize(720, 420);
}

StatisticsWindow::~StatisticsWindow() = default;

// Takes effect at the next refresh, which calls the reader again every time.
void StatisticsWindow::setWords(WordsReading words)
{
    m_words = std::move(words);
}

void StatisticsWindow::setTable(QAbstractItemModel *model)
{
    // The proxy only refers to the model; the window does not take it over.
    m_sorted->setSourceModel(model);
    ui->captionClients_table->show();
    ui->clientsTable->show();
    ui->clientsTable->sortByColumn(0, Qt::AscendingOrder);
    ui->clientsTable->resizeColumnsToContents();
    // The rows come later: each column gets the room its widest text needs now, once.
    const int margin = 2 * ui->clientsTable->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, ui->clientsTable) + 8;
    for (int column = 0; column < model->columnCount(); ++column) {
        // An empty text leaves the column at the width resizeColumnsToContents gave it.
        const QString widest = model->headerData(column, Qt::Horizontal, Qt::UserRole).toString();
        if (!widest.isEmpty())
            ui->clientsTable->setColumnWidth(column, qMax(ui->clientsTable->columnWidth(column),
                                                          ui->clientsTable->fontMetrics().horizontalAdvance(widest) + margin));
    }
    // The height becomes 640 whatever it was.
    resize(width(), 640);
}

QTableView *StatisticsWindow::table() const
{
    return ui->clientsTable;
}

void StatisticsWindow::addPanel(QWidget *panel)
{
    // A stretch factor of 1 lets the panel share any extra height.
    ui->mainLayout->addWidget(panel, 1);
    panel->show();
    resize(width(), height() + panel->sizeHint().height());
}

void StatisticsWindow::open()
{
    // open() refreshes before show() so the figures are current even when the window is already
    // visible and no show event follows.
    refresh();
    show();
    raise();
    activateWindow();
}

void StatisticsWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refresh();
}

void StatisticsWindow::keyPressEvent(QKeyEvent *event)
{
    // Only a bare Escape closes the window; Escape with any modifier goes to QWidget.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close(); // as a dialog does
        return;
    }
    QWidget::keyPressEvent(event);
}

void StatisticsWindow::refresh()
{
    // Read once per refresh, so the words follow the program's current mode.
    const Words words = m_words();
    const TrafficFigures &total = m_sampler.total();
    const TrafficFigures since = m_sampler.sinceClear();
    const TrafficRates &rates = m_sampler.rates();
    const auto in = [&](qint64 items, qint64 datagrams) { return wordFor(items, datagrams, words.itemsIn, words); };
    const auto out = [&](qint64 items, qint64 datagrams) { return wordFor(items, datagrams, words.itemsOut, words); };
    setFigure(ui->byteRateIn, headings(ui->captionByteRate, ui->captionIn), rateText(rates.bytesInPerSecond));
    setFigure(ui->byteRateOut, headings(ui->captionByteRate, ui->captionOut), rateText(rates.bytesOutPerSecond));
    // Rates are rounded before the word is chosen. At 0.4 items/s the count is 0, so wordFor takes
    // the no-items path.
    setFigure(ui->itemRateIn, headings(ui->captionItemRate, ui->captionIn),
              itemRateText(rates.itemsInPerSecond,
                           in(qRound64(rates.itemsInPerSecond), qRound64(rates.datagramsInPerSecond))));
    setFigure(ui->itemRateOut, headings(ui->captionItemRate, ui->captionOut),
              itemRateText(rates.itemsOutPerSecond,
                           out(qRound64(rates.itemsOutPerSecond), qRound64(rates.datagramsOutPerSecond))));
    setFigure(ui->totalIn, headings(ui->captionTotal, ui->captionIn),
              totalText(total.bytesIn, total.itemsIn, in(total.itemsIn, total.datagramsIn)));
    setFigure(ui->totalOut, headings(ui->captionTotal, ui->captionOut),
              totalText(total.bytesOut, total.itemsOut, out(total.itemsOut, total.datagramsOut)));
    setFigure(ui->sinceClearIn, headings(ui->captionSinceClear, ui->captionIn),
              totalText(since.bytesIn, since.itemsIn, in(since.itemsIn, since.datagramsIn)));
    setFigure(ui->sinceClearOut, headings(ui->captionSinceClear, ui->captionOut),
              totalText(since.bytesOut, since.itemsOut, out(since.itemsOut, since.datagramsOut)));
    // A negative drop count means there is no datagram socket to ask.
    setFigure(ui->kernelDrops, headings(ui->captionKernelDrops),
              total.kernelDrops < 0 ? QStringLiteral("\u2014 (no datagram socket)")
                                    : countText(total.kernelDrops) + QStringLiteral(", since Clear ")
                                            + countText(since.kernelDrops));
    setFigure(ui->sendsSkipped, headings(ui->captionSendsSkipped),
              countText(total.sendsSkipped) + QStringLiteral(", since Clear ") + countText(since.sendsSkipped));
    setFigure(ui->sendQueue, headings(ui->captionSendQueue),
              countText(total.sendQueueBytes) + (total.sendQueueBytes == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes")));
    setFigure(ui->clientsConnected, headings(ui->captionClients), countText(total.clientsConnected));
    // A negative client count hides both the caption and the figure.
    ui->captionClients->setVisible(total.clientsConnected >= 0);
    ui->clientsConnected->setVisible(total.clientsConnected >= 0);
    setFigure(ui->stampedArrivals, headings(ui->captionStamped), stampText(total.stamps));
    ui->captionStamped->setVisible(total.stamps.senders > 0);
    ui->stampedArrivals->setVisible(total.stamps.senders > 0);
    const qint64 clearedUs = m_sampler.clearedWallUs();
    // clearedWallUs is in microseconds since the epoch, and 0 means never cleared. It is divided
    // by 1000 for milliseconds and shown in local time.
    ui->clearedAt->setText(clearedUs == 0 ? QStringLiteral("Not cleared since start")
                                          : QStringLiteral("Cleared at ")
                                                    + QDateTime::fromMSecsSinceEpoch(clearedUs / 1000)
                                                              .toString(QStringLiteral("HH:mm:ss")));
    refreshChart();
    Q_EMIT refreshed();
}

QString StatisticsWindow::stampText(const StampFigures &stamps)
{
    // With no stamping senders, there is nothing to report.
    if (stamps.senders == 0)
        return QStringLiteral("\u2014");
    // Jitter is in nanoseconds and shown in ms to three places: 12000 ns reads "0.012 ms".
    QString text = countText(stamps.received) + QStringLiteral(" received, ") + countText(stamps.lost)
            + QStringLiteral(" lost, ") + countText(stamps.reordered) + QStringLiteral(" reordered, ")
            + countText(stamps.duplicated) + QStringLiteral(" duplicated, jitter ")
            + QString::number(stamps.jitterNs / 1e6, 'f', 3) + QStringLiteral(" ms, ")
            + countText(stamps.unstampedBytes)
            + (stamps.unstampedBytes == 1 ? QStringLiteral(" unstamped byte") : QStringLiteral(" unstamped bytes"));
    if (stamps.uncountedDatagrams > 0)
        text += QStringLiteral(", ") + countText(stamps.uncountedDatagrams)
                + QStringLiteral(" from senders not counted");
    return text;
}

StatisticsWindow::Noun StatisticsWindow::wordFor(qint64 items, qint64 datagrams, const Noun &own,
                                                 const Words &words) const
{
    // A figure that has counted nothing takes the word of what comes next.
    if (items <= 0)
        return words.datagramsNext ? Datagram : own;
    // A figure whose items were all datagrams says "datagram(s)": 40 items from 40 datagrams gives
    // "datagrams", while 40 items from 10 datagrams keeps the program's own word.
    return datagrams >= items ? Datagram : own;
}

void StatisticsWindow::setFigure(QLabel *figure, const QString &headings, const QString &text)
{
    figure->setText(text);
    // For example, "Since start, in: 560 bytes, 40 items".
    figure->setAccessibleName(headings + QStringLiteral(": ") + text);
}

void StatisticsWindow::refreshChart()
{
    const auto &history = m_sampler.history();
    double highest = 0;
    // One unit serves both lines, chosen by the highest rate either way in the whole history.
    for (const TrafficSampler::Sample &sample : history)
        highest = qMax(highest, qMax(sample.bytesInPerSecond, sample.bytesOutPerSecond));
    const auto [unit, name] = chartUnit(highest);
    QList<QPointF> in, out;
    in.reserve(qsizetype(history.size()));
    out.reserve(qsizetype(history.size()));
    // An empty history gives no points, and newestMs is never used.
    const qint64 newestMs = history.empty() ? 0 : history.back().monotonicMs;
    for (const TrafficSampler::Sample &sample : history) {
        // A sample taken 2500 ms before the newest one sits at x = -2.5.
        const double x = double(sample.monotonicMs - newestMs) / 1000.0;
        in.append(QPointF(x, sample.bytesInPerSecond / unit));
        out.append(QPointF(x, sample.bytesOutPerSecond / unit));
    }
    m_in->replace(in);
    m_out->replace(out);
    // The axis gets 5% headroom and at least 1 unit, so an idle chart still has an axis. A peak of
    // 2.4e6 B/s gives MB/s with a range of 0 to 2.52.
    m_rate->setRange(0, qMax(1.0, highest / unit * 1.05));
    // This may widen the range past the headroom.
    m_rate->applyNiceNumbers(); // round ticks
    m_rate->setTitleText(name);
}

QString StatisticsWindow::rateText(double bytesPerSecond)
{
    static const char *const bytes[4] = {"B/s", "kB/s", "MB/s", "GB/s"};
    static const char *const bits[4] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s"};
    // The bit rate is the byte rate times 8: 1234567 B/s gives "1.23 MB/s (9.88 Mbit/s)".
    return scaled(bytesPerSecond, bytes) + QStringLiteral(" (") + scaled(bytesPerSecond * 8, bits) + u')';
}

QString StatisticsWindow::itemRateText(double perSecond, const Noun &word)
{
    // Rounded first, so the number and its word agree: 0.6/s reads "1 item/s".
    const qint64 rounded = qRound64(perSecond);
    return Numbers.toString(rounded) + u' ' + word.of(rounded) + QStringLiteral("/s");
}

QString StatisticsWindow::totalText(qint64 bytes, qint64 items, const Noun &word)
{
    return Numbers.toString(bytes) + (bytes == 1 ? QStringLiteral(" byte, ") : QStringLiteral(" bytes, "))
            + Numbers.toString(items) + u' ' + word.of(items);
}

QString StatisticsWindow::countText(qint64 value)
{
    // Any negative value, not only -1, shows a dash.
    return value < 0 ? QStringLiteral("\u2014") : Numbers.toString(value);
}

std::pair<double, QString> StatisticsWindow::chartUnit(double highestBytesPerSecond)
{
    // The thresholds are inclusive: exactly 1e6 B/s is shown as 1 MB/s.
    if (highestBytesPerSecond >= 1e9)
        return {1e9, QStringLiteral("GB/s")};
    if (highestBytesPerSecond >= 1e6)
        return {1e6, QStringLiteral("MB/s")};
    if (highestBytesPerSecond >= 1e3)
        return {1e3, QStringLiteral("kB/s")};
    return {1, QStringLiteral("B/s")};
}

} // namespace rill
