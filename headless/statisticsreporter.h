#pragma once

#include "recordformat.h"
#include "trafficfigures.h"

#include <QObject>
#include <functional>

namespace rill {

class OutputStream;
class Ticker;

// The statistics lines of a program without a window: every interval one line with the rates of
// that interval each way, the totals so far and the gauges (clients connected, sends skipped,
// datagrams the system dropped, bytes queued), and at the end a summary of the whole run. The
// figures are read from the session when a line is due; time comes from the clock (Clock), so
// tests run intervals in virtual time. Figures that do not apply (-1) are left out. While the
// output holds more than its bound (a reader that stalls), interval lines wait: the next one
// spans the time since the last one written, so memory stays bounded and no time goes uncounted.
//
//   text  "[   0.00-   1.00 s] in 941.23 Mbit/s 1234 items/s, out 0.00 Mbit/s 0 items/s;
//          total in 117654321 B 1234 items, out 0 B 0 items; clients 3; skipped 0; drops 0;
//          queue 0 B"
//         "summary [   0.00-  12.34 s] in 117654321 B 1234 items 76.23 Mbit/s, out 0 B 0 items
//          0.00 Mbit/s; clients 3; skipped 0; drops 0"
//   json  {"type":"interval"|"summary","start":0,"end":1,"in":{"bytes":..,"items":..,
//          "bitsPerSecond":..,"itemsPerSecond":..},"out":{...},"totalIn":{"bytes":..,"items":..},
//          "totalOut":{...},"clients":3,"sendsSkipped":0,"kernelDrops":0,"sendQueueBytes":0}
//         ("in" and "out" of a summary are the whole run's).
// Where a receiver has seen stamped arrivals (StampFigures), both forms end with their counts
// since start (the jitter as it stands):
//   text  "; stamped 1000 lost 3 reordered 1 duplicated 0 jitter 0.012 ms unstamped 0 B" (and
//         " uncounted N" for stamped datagrams of senders beyond the bound)
//   json  ,"stamped":{"senders":1,"received":1000,"lost":3,"reordered":1,"duplicated":0,
//         "jitterMs":0.012345,"unstampedBytes":0,"uncountedDatagrams":0}
class StatisticsReporter : public QObject
{
    Q_OBJECT
public:
    using Reading = std::function<TrafficFigures()>;
    // Fields a program adds at the end of each line, read when the line is due: in text
    // beginning with "; ", in JSON with ",". summary: the line is the run's summary.
    using Addition = std::function<QByteArray(OutputFormat format, bool summary)>;

    StatisticsReporter(Reading reading, OutputFormat format, OutputStream &out,
                       QObject *parent = nullptr);

    // Starts the interval lines, one every intervalMs (0: none, only the summary). The run's
    // time counts from here.
    void start(int intervalMs);
    void setAddition(Addition addition) { m_addition = std::move(addition); }
    void stop();
    // Writes the summary of the run (once; later calls do nothing).
    void writeSummary();

    // The lines, for tests.
    static QByteArray intervalLine(OutputFormat format, double startSeconds, double endSeconds,
                                   const TrafficFigures &earlier, const TrafficFigures &later);
    static QByteArray summaryLine(OutputFormat format, double seconds, const TrafficFigures &total);

private:
    void writeInterval();
    double secondsSinceStart() const;
    // The line with the program's fields added before its end.
    QByteArray withAddition(QByteArray line, bool summary) const;

    Reading m_reading;
    Addition m_addition;
    OutputFormat m_format;
    OutputStream &m_out;
    Ticker *m_ticker;
    qint64 m_startNs = 0;
    double m_lastSeconds = 0;
    TrafficFigures m_last;
    bool m_summaryWritten = false;
};

} // namespace rill
