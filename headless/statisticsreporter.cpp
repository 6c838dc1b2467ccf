/*
 * Turns traffic figures read from the session into interval and summary lines, in text or JSON,
 * and writes them to an OutputStream. A ticker from the clock calls writeInterval, which reads the
 * figures, builds a line from their difference with the previous reading, lets an optional
 * addition append fields before the line's end, and keeps the reading as the next baseline.
 * start() must come first, since it sets the start time and the first baseline. writeSummary()
 * stops the ticker and writes the whole run's line once. The static line builders use no member
 * state, so tests can call them directly.
 */
#include "statisticsreporter.h"

#include "clock.h"
#include "outputstream.h"

namespace rill {
namespace {

QByteArray fixed(double value, int decimals = 2)
{
    return QByteArray::number(value, 'f', decimals);
}

QByteArray span(double start, double end)
{
    return "[" + fixed(start).rightJustified(7) + "-" + fixed(end).rightJustified(7) + " s]";
}

// "; stamped 1000 lost 3 reordered 1 duplicated 0 jitter 0.012 ms unstamped 0 B", where a stamp
// has been seen
QByteArray stampsText(const StampFigures &s)
{
    // senders 0 means no stamp was seen: the stamped fields are left out, not written as zeros.
    if (s.senders == 0)
        return QByteArray();
    // Jitter goes from nanoseconds to milliseconds: 12345 ns gives "0.012" here and "0.012345" in
    // JSON.
    QByteArray text = "; stamped " + QByteArray::number(s.received) + " lost " + QByteArray::number(s.lost)
            + " reordered " + QByteArray::number(s.reordered) + " duplicated "
            + QByteArray::number(s.duplicated) + " jitter " + fixed(s.jitterNs / 1e6, 3)
            + " ms unstamped " + QByteArray::number(s.unstampedBytes) + " B";
    // Text shows uncounted datagrams only when there are some; JSON always writes the field.
    if (s.uncountedDatagrams > 0)
        text += " uncounted " + QByteArray::number(s.uncountedDatagrams);
    return text;
}

QByteArray stampsJson(const StampFigures &s)
{
    if (s.senders == 0)
        return QByteArray();
    return ",\"stamped\":{\"senders\":" + QByteArray::number(s.senders) + ",\"received\":"
            + QByteArray::number(s.received) + ",\"lost\":" + QByteArray::number(s.lost)
            + ",\"reordered\":" + QByteArray::number(s.reordered) + ",\"duplicated\":"
            + QByteArray::number(s.duplicated) + ",\"jitterMs\":" + fixed(s.jitterNs / 1e6, 6)
            + ",\"unstampedBytes\":" + QByteArray::number(s.unstampedBytes)
            + ",\"uncountedDatagrams\":" + QByteArray::number(s.uncountedDatagrams) + "}";
}

// "; clients 3; skipped 0; drops 0" and, with the queue, "; queue 0 B"
QByteArray gaugesText(const TrafficFigures &f, bool withQueue)
{
    QByteArray text;
    // A figure below 0 does not apply and is left out; sendsSkipped is always written.
    if (f.clientsConnected >= 0)
        text += "; clients " + QByteArray::number(f.clientsConnected);
    text += "; skipped " + QByteArray::number(f.sendsSkipped);
    if (f.kernelDrops >= 0)
        text += "; drops " + QByteArray::number(f.kernelDrops);
    if (f.datagramsRefused >= 0)
        text += "; refused " + QByteArray::number(f.datagramsRefused);
    // Only interval text lines carry the queue; summaryLine passes false.
    if (withQueue)
        text += "; queue " + QByteArray::number(f.sendQueueBytes) + " B";
    return text + stampsText(f.stamps);
}

QByteArray gaugesJson(const TrafficFigures &f)
{
    QByteArray json;
    if (f.clientsConnected >= 0)
        json += ",\"clients\":" + QByteArray::number(f.clientsConnected);
    json += ",\"sendsSkipped\":" + QByteArray::number(f.sendsSkipped);
    if (f.kernelDrops >= 0)
        json += ",\"kernelDrops\":" + QByteArray::number(f.kernelDrops);
    if (f.datagramsRefused >= 0)
        json += ",\"datagramsRefused\":" + QByteArray::number(f.datagramsRefused);
    // JSON writes sendQueueBytes on every line, summary included.
    json += ",\"sendQueueBytes\":" + QByteArray::number(f.sendQueueBytes);
    return json + stampsJson(f.stamps);
}

QByteArray wayJson(qint64 bytes, qint64 items, double seconds)
{
    // A span of 0 or less gives rates of 0 rather than a division by zero. Example: 1000 bytes and
    // 10 items over 0.5 s give bitsPerSecond 16000 and itemsPerSecond 20.0.
    const double perSecond = seconds > 0 ? 1 / seconds : 0;
    return "{\"bytes\":" + QByteArray::number(bytes) + ",\"items\":" + QByteArray::number(items)
            + ",\"bitsPerSecond\":" + fixed(bytes * 8 * perSecond, 0)
            + ",\"itemsPerSecond\":" + fixed(items * perSecond, 1) + "}";
}

QByteArray totalJson(qint64 bytes, qint64 items)
{
    return "{\"bytes\":" + QByteArray::number(bytes) + ",\"items\":" + QByteArray::number(items) + "}";
}

QByteArray megabits(double bytes, double seconds)
{
    // For example, 1250000 B over 1 s gives 1250000 * 8 / 1 / 1e6, that is "10.00 Mbit/s"; a zero
    // span gives "0.00 Mbit/s".
    return fixed(seconds > 0 ? bytes * 8 / seconds / 1e6 : 0) + " Mbit/s";
}

} // namespace

StatisticsReporter::StatisticsReporter(Reading reading, OutputFormat format, OutputStream &out,
                                       QObject *parent)
    : QObject(parent),
      m_reading(std::move(reading)),
      m_format(format),
      m_out(out),
      m_ticker(Clock::current().createTicker(this))
{
    // Nothing ticks until start() starts the ticker with an interval.
    connect(m_ticker, &Ticker::tick, this, &StatisticsReporter::writeInterval);
}

void StatisticsReporter::start(int intervalMs)
{
    m_startNs = Clock::current().monotonicNanoseconds();
    m_lastSeconds = 0;
    // The first interval line is the difference from this reading, so traffic before start() is
    // not counted as a rate.
    m_last = m_reading();
    // With 0 the ticker never runs, and only writeSummary() writes a line.
    if (intervalMs > 0)
        m_ticker->start(intervalMs);
}

void StatisticsReporter::stop()
{
    m_ticker->stop();
}

double StatisticsReporter::secondsSinceStart() const
{
    return double(Clock::current().monotonicNanoseconds() - m_startNs) / 1e9;
}

void StatisticsReporter::writeInterval()
{
    // An output that holds more than its bound (a reader that stalls) gets no more lines: the
    // next one that goes covers the time since the last that went, so nothing is lost but detail.
    if (m_out.isFull())
        return;
    // When a full output skips a tick, m_last and m_lastSeconds stay unchanged. The next line
    // written then spans both intervals, for example 1.00-3.00 s when the tick at 2 s found the
    // output full.
    const double now = secondsSinceStart();
    const TrafficFigures figures = m_reading();
    m_out.write(withAddition(intervalLine(m_format, m_lastSeconds, now, m_last, figures), false));
    m_last = figures;
    m_lastSeconds = now;
}

void StatisticsReporter::writeSummary()
{
    if (m_summaryWritten)
        return;
    // The flag is set before writing so later calls return at once; stopping the ticker first
    // keeps any interval line from following the summary.
    m_summaryWritten = true;
    stop();
    m_out.write(withAddition(summaryLine(m_format, secondsSinceStart(), m_reading()), true));
}

QByteArray StatisticsReporter::withAddition(QByteArray line, bool summary) const
{
    if (!m_addition)
        return line;
    const bool json = m_format == OutputFormat::Json;
    // Both line builders end JSON with "}\n" and text with "\n". Chopping that ending and
    // appending it again places the addition inside the object or before the newline.
    line.chop(json ? 2 : 1); // "}\n" or "\n"
    line += m_addition(m_format, summary);
    line += json ? "}\n" : "\n";
    return line;
}

QByteArray StatisticsReporter::intervalLine(OutputFormat format, double startSeconds,
                                            double endSeconds, const TrafficFigures &earlier,
                                            const TrafficFigures &later)
{
    const double seconds = endSeconds - startSeconds;
    // These rates feed only the text form's items/s; the JSON form computes its rates in wayJson
    // from the same differences and span.
    const TrafficRates rates = ratesBetween(earlier, later, seconds);
    if (format == OutputFormat::Json) {
        return "{\"type\":\"interval\",\"start\":" + fixed(startSeconds, 3) + ",\"end\":"
                + fixed(endSeconds, 3) + ",\"in\":"
                + wayJson(later.bytesIn - earlier.bytesIn, later.itemsIn - earlier.itemsIn, seconds)
                + ",\"out\":"
                + wayJson(later.bytesOut - earlier.bytesOut, later.itemsOut - earlier.itemsOut, seconds)
                + ",\"totalIn\":" + totalJson(later.bytesIn, later.itemsIn)
                + ",\"totalOut\":" + totalJson(later.bytesOut, later.itemsOut) + gaugesJson(later)
                + "}\n";
    }
    return span(startSeconds, endSeconds) + " in " + megabits(later.bytesIn - earlier.bytesIn, seconds)
            + " " + fixed(rates.itemsInPerSecond, 0) + " items/s, out "
            + megabits(later.bytesOut - earlier.bytesOut, seconds) + " "
            + fixed(rates.itemsOutPerSecond, 0) + " items/s; total in "
            + QByteArray::number(later.bytesIn) + " B " + QByteArray::number(later.itemsIn)
            + " items, out " + QByteArray::number(later.bytesOut) + " B "
            + QByteArray::number(later.itemsOut) + " items" + gaugesText(later, true) + "\n";
}

QByteArray StatisticsReporter::summaryLine(OutputFormat format, double seconds,
                                           const TrafficFigures &total)
{
    if (format == OutputFormat::Json) {
        // A summary always starts at 0, and its rates are the run's totals over the whole time.
        return "{\"type\":\"summary\",\"start\":0.000,\"end\":" + fixed(seconds, 3)
                + ",\"in\":" + wayJson(total.bytesIn, total.itemsIn, seconds)
                + ",\"out\":" + wayJson(total.bytesOut, total.itemsOut, seconds)
                + ",\"totalIn\":" + totalJson(total.bytesIn, total.itemsIn)
                + ",\"totalOut\":" + totalJson(total.bytesOut, total.itemsOut) + gaugesJson(total)
                + "}\n";
    }
    // Unlike an interval line, the text summary gives byte and item totals per way next to the
    // rate, and it has no queue gauge.
    return "summary " + span(0, seconds) + " in " + QByteArray::number(total.bytesIn) + " B "
            + QByteArray::number(total.itemsIn) + " items " + megabits(total.bytesIn, seconds)
            + ", out " + QByteArray::number(total.bytesOut) + " B "
            + QByteArray::number(total.itemsOut) + " items " + megabits(total.bytesOut, seconds)
            + gaugesText(total, false) + "\n";
}

} // namespace rill
