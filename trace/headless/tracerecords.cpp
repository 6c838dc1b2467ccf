/*
 * Builds each output line of a windowless trace as UTF-8 bytes, either as the trace box's text or
 * as one JSON object per line. Each JSON builder opens the object with beginJson (type and time
 * stamp, left unclosed), adds fields with appendField or appendNumber, which each start with a
 * comma, and closes it with a brace and a line feed. Text builders reuse the shared hop-line texts
 * with CR LF turned into LF; reportRows aligns a table.
 */
#include "tracerecords.h"

#include "escaping.h"
#include "hoplines.h"

namespace rill {
namespace {

QByteArray milliseconds(double microseconds, int decimals)
{
    // Microseconds to a fixed-point millisecond text: 84 µs with 3 decimals gives "0.084", with 2
    // gives "0.08".
    return QByteArray::number(microseconds / 1000.0, 'f', decimals);
}

QString withLineFeeds(QString text)
{
    // Any CR LF in the shared texts becomes LF alone.
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

void appendField(QByteArray &out, const char *name, const QString &text)
{
    // The leading comma relies on beginJson having already written the first field.
    out += ",\"";
    out += name;
    out += "\":";
    appendJsonString(out, text);
}

void appendNumber(QByteArray &out, const char *name, const QByteArray &number)
{
    out += ",\"";
    out += name;
    out += "\":";
    // Written raw without quotes, so number must already be valid JSON, such as a figure or null.
    out += number;
}

} // namespace

void TraceRecords::beginJson(QByteArray &out, const char *type, qint64 wallUs)
{
    out += "{\"type\":\"";
    out += type;
    out += "\",\"time\":\"";
    out += m_format.timeText(wallUs);
    // The brace stays open; the caller adds fields and closes the object.
    out += '"';
}

QByteArray TraceRecords::start(qint64 wallUs, const QString &target, const QString &address)
{
    // Text gives only the header; the address appears only in JSON.
    if (!isJson())
        return withLineFeeds(traceHeader(target)).toUtf8();
    QByteArray out;
    beginJson(out, "start", wallUs);
    appendField(out, "target", target);
    appendField(out, "address", address);
    return out + "}\n";
}

QByteArray TraceRecords::reportStart(qint64 wallUs, const QString &target, const QString &address,
                                     int tries)
{
    if (!isJson()) {
        // One try gives "1 try a hop:", three give "3 tries a hop:"; the target is escaped, the
        // address is not.
        return (QStringLiteral("Report to ") + shownText(target) + QStringLiteral(" (") + address
                + QStringLiteral("), ") + QString::number(tries)
                + (tries == 1 ? QStringLiteral(" try a hop:\n") : QStringLiteral(" tries a hop:\n")))
                .toUtf8();
    }
    QByteArray out;
    beginJson(out, "start", wallUs);
    appendField(out, "target", target);
    appendField(out, "address", address);
    appendNumber(out, "count", QByteArray::number(tries));
    return out + "}\n";
}

QByteArray TraceRecords::hop(qint64 wallUs, int ttl, quint32 roundTripUs, const QString &address,
                             const QString &name, bool withName, const QString &unreachableFlag)
{
    // Integer division: 84 µs gives 0 ms for the text and timeText, while JSON roundTripMs keeps
    // 0.084.
    const quint32 roundTripMs = roundTripUs / 1000;
    if (!isJson())
        return withLineFeeds(hopLine(ttl, roundTripMs, address, name, withName, unreachableFlag)).toUtf8();
    QByteArray out;
    beginJson(out, "hop", wallUs);
    appendNumber(out, "hop", QByteArray::number(ttl));
    appendField(out, "address", address);
    if (withName)
        appendField(out, "name", name);
    appendNumber(out, "roundTripMs", milliseconds(roundTripUs, 3));
    appendField(out, "timeText", hopTimeText(roundTripMs, unreachableFlag));
    return out + "}\n";
}

QByteArray TraceRecords::silentHop(qint64 wallUs, int ttl)
{
    if (!isJson())
        return withLineFeeds(silentHopLine(ttl)).toUtf8();
    QByteArray out;
    beginJson(out, "hop", wallUs);
    appendNumber(out, "hop", QByteArray::number(ttl));
    // A silent hop has no address or time, only the timedOut flag.
    return out + ",\"timedOut\":true}\n";
}

QByteArray TraceRecords::end(qint64 wallUs, const QString &ending, bool reached,
                             const QString &message)
{
    if (!isJson()) {
        // In text only a completion or an unreachable answer is written; every other ending gives
        // an empty array.
        if (ending == QLatin1String("complete"))
            return withLineFeeds(traceCompleteText()).toUtf8() + '\n';
        return ending == QLatin1String("unreachable") ? message.toUtf8() + '\n' : QByteArray();
    }
    QByteArray out;
    beginJson(out, "end", wallUs);
    // reached is written for every ending, and message only when non-empty.
    out += reached ? ",\"reached\":true" : ",\"reached\":false";
    appendField(out, "ending", ending);
    if (!message.isEmpty())
        appendField(out, "message", message);
    return out + "}\n";
}

QByteArray TraceRecords::reportRows(const QList<TraceEngine::HopReport> &rows, bool withNames)
{
    QByteArray out;
    if (isJson()) {
        for (const TraceEngine::HopReport &row : rows) {
            const HopStatistics &s = row.statistics;
            const bool answered = s.received() > 0;
            out += "{\"type\":\"row\"";
            appendNumber(out, "hop", QByteArray::number(row.ttl));
            // No answered address gives null for address and an empty addresses array.
            if (row.addresses.isEmpty())
                out += ",\"address\":null";
            else
                appendField(out, "address", row.addresses.constFirst());
            out += ",\"addresses\":[";
            for (qsizetype i = 0; i < row.addresses.size(); ++i) {
                if (i > 0)
                    out += ',';
                appendJsonString(out, row.addresses.at(i));
            }
            out += ']';
            // With withNames the name is written even when empty.
            if (withNames)
                appendField(out, "name", row.name);
            if (!row.unreachable.isEmpty())
                appendField(out, "unreachable", row.unreachable);
            appendNumber(out, "sent", QByteArray::number(s.sent()));
            appendNumber(out, "received", QByteArray::number(s.received()));
            appendNumber(out, "lossPercent", QByteArray::number(s.lossPercent(), 'f', 1));
            // Without any received answer the times are null rather than figures from no samples.
            const auto time = [answered](double us) { return answered ? milliseconds(us, 3) : QByteArray("null"); };
            appendNumber(out, "lastMs", time(s.lastUs()));
            appendNumber(out, "averageMs", time(s.averageUs()));
            appendNumber(out, "bestMs", time(s.bestUs()));
            appendNumber(out, "worstMs", time(s.worstUs()));
            appendNumber(out, "deviationMs", time(s.deviationUs()));
            out += "}\n";
        }
        return out;
    }

    // Text: a table with aligned columns.
    QList<QStringList> table;
    QStringList heading{QStringLiteral("Hop"), QStringLiteral("Address")};
    if (withNames)
        heading << QStringLiteral("Name");
    heading << QStringLiteral("Sent") << QStringLiteral("Loss%") << QStringLiteral("Last")
            << QStringLiteral("Avg") << QStringLiteral("Best") << QStringLiteral("Worst")
            << QStringLiteral("StDev");
    // The heading is a table row too, so it counts in the column widths.
    table << heading;
    for (const TraceEngine::HopReport &row : rows) {
        const HopStatistics &s = row.statistics;
        const bool answered = s.received() > 0;
        const auto time = [answered](double us) {
            return answered ? QString::fromLatin1(milliseconds(us, 2)) : QStringLiteral("-");
        };
        QStringList cells{QString::number(row.ttl),
                          row.addresses.isEmpty() ? QStringLiteral("???") : row.addresses.join(u',')};
        if (withNames)
            cells << shownText(row.name);
        cells << QString::number(s.sent()) << QString::number(s.lossPercent(), 'f', 1)
              << time(s.lastUs()) << time(s.averageUs()) << time(s.bestUs())
              << time(s.worstUs()) << time(s.deviationUs());
        table << cells;
    }
    const int textColumns = withNames ? 3 : 2; // Address and Name are left-aligned
    // Widths come from the widest cell of each column over all rows; every row has the heading's
    // cell count.
    QList<int> widths(heading.size(), 0);
    for (const QStringList &cells : table) {
        for (qsizetype c = 0; c < cells.size(); ++c)
            widths[c] = qMax<int>(widths[c], cells.at(c).size());
    }
    for (const QStringList &cells : table) {
        QString line;
        for (qsizetype c = 0; c < cells.size(); ++c) {
            if (c > 0)
                line += QStringLiteral("  ");
            // Column 0 (Hop) and the figures are right-aligned; with names columns 1 and 2 are
            // left-aligned, without them only column 1.
            const bool left = c >= 1 && c < textColumns;
            line += left ? cells.at(c).leftJustified(widths[c]) : cells.at(c).rightJustified(widths[c]);
        }
        while (line.endsWith(u' ')) // no blanks at the end of a line
            line.chop(1);
        out += line.toUtf8();
        out += '\n';
    }
    return out;
}

QByteArray TraceRecords::lookup(qint64 wallUs, const QString &name, const QString &address,
                                bool byName, const QString &error)
{
    if (!isJson())
        return error.isEmpty() ? (shownText(byName ? address : name) + u'\n').toUtf8() : QByteArray();
    QByteArray out;
    beginJson(out, "lookup", wallUs);
    const auto field = [&out](const char *key, const QString &value) {
        // An empty side is written as null, so the unanswered half of a failed lookup reads null.
        if (value.isEmpty()) {
            out += ",\"";
            out += key;
            out += "\":null";
        } else {
            appendField(out, key, value);
        }
    };
    field("name", name);
    field("address", address);
    if (!error.isEmpty())
        appendField(out, "error", error);
    return out + "}\n";
}

QString TraceRecords::endingWord(TraceEngine::Ending ending)
{
    switch (ending) {
    case TraceEngine::Ending::Complete:
        return QStringLiteral("complete");
    case TraceEngine::Ending::LastHop:
        return QStringLiteral("lastHop");
    case TraceEngine::Ending::SilentTail:
        return QStringLiteral("silentTail");
    case TraceEngine::Ending::Refused:
        return QStringLiteral("refused");
    case TraceEngine::Ending::Unreachable:
        return QStringLiteral("unreachable");
    }
    // Reached only for a value outside the listed endings; it gives an empty word.
    return QString();
}

} // namespace rill
