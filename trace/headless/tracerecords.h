#pragma once

#include "recordformat.h"
#include "traceengine.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace rill {

// The lines trace writes on standard output without a window.
//
// Text: the trace box's own lines, with LF alone for its CR LF: "Tracing Route to HOST:", an
// empty line, one "Hop #<TAB>ttl<TAB>time<TAB>address[<TAB>name]" line per hop (or
// "Hop #<TAB>ttl<TAB>*<TAB>Request timed out."), then an empty line and "Trace Route Complete"
// when the destination answered, or the line of an unreachable answer ("Destination host
// unreachable, reported by 10.0.3.1") after the hop that gave it. A report starts with "Report
// to HOST (ADDRESS), N tries a hop:" and ends with its table, one row per hop, columns aligned:
// Hop, Address ("???" where no try was answered; several addresses separated by commas), Name
// (with --names), Sent, Loss%, and Last, Avg, Best, Worst and StDev in milliseconds with two
// decimals ("-" without answers); a report that ended at an unreachable answer adds its line
// under the table.
// A lookup writes the answer alone: the address of a name, or the name of an address. Names
// and the target are written with their control characters escaped (shownText), as the lists
// write bytes: a name from a hosts file reaches the terminal as text, never as its commands.
//
// JSON: one object a line, each with "type" and "time" (ISO 8601 with microseconds):
//   {"type":"start","time":..,"target":"dst.test","address":"10.0.0.4"}  (a report adds "count")
//   {"type":"hop","time":..,"hop":1,"address":"10.0.0.1","roundTripMs":0.084,
//    "timeText":"<10 ms"}  (with --names also "name", "" when the hop has none)
//   {"type":"hop","time":..,"hop":2,"timedOut":true}
//   {"type":"row","hop":1,"address":"10.0.0.1","addresses":["10.0.0.1"],"name":"r1.test",
//    "sent":10,"received":10,"lossPercent":0.0,"lastMs":0.084,"averageMs":0.09,"bestMs":0.07,
//    "worstMs":0.12,"deviationMs":0.01}  (no answer: "address" null, the times null; "name"
//    only with --names; "unreachable" with the line of an unreachable answer of the hop)
//   {"type":"end","time":..,"reached":true,"ending":"complete"}  ("ending": complete, lastHop,
//    silentTail, unreachable, refused, unresolved, icmpUnavailable, interrupted; "message"
//    where there is one: the line of an unreachable answer, the reason of a refusal)
//   {"type":"lookup","time":..,"name":"r1.test","address":"10.0.0.1"}  (a failed one: the
//    answer null and "error" with the message)
class TraceRecords
{
public:
    explicit TraceRecords(OutputFormat format) : m_format(format == OutputFormat::Json ? format : OutputFormat::Text) {}
    bool isJson() const { return m_format.format() == OutputFormat::Json; }

    QByteArray start(qint64 wallUs, const QString &target, const QString &address);
    QByteArray reportStart(qint64 wallUs, const QString &target, const QString &address, int tries);
    QByteArray hop(qint64 wallUs, int ttl, quint32 roundTripUs, const QString &address,
                   const QString &name, bool withName, const QString &unreachableFlag = QString());
    QByteArray silentHop(qint64 wallUs, int ttl);
    // Text writes only the completion ("\nTrace Route Complete\n"), or the unreachable answer's
    // line (message and "\n").
    QByteArray end(qint64 wallUs, const QString &ending, bool reached, const QString &message);
    QByteArray reportRows(const QList<TraceEngine::HopReport> &rows, bool withNames);
    // name -> address, or address -> name; found empty: the lookup failed with error.
    QByteArray lookup(qint64 wallUs, const QString &name, const QString &address,
                      bool byName, const QString &error);

    // The ending's word in the JSON lines.
    static QString endingWord(TraceEngine::Ending ending);

private:
    void beginJson(QByteArray &out, const char *type, qint64 wallUs);

    RecordFormat m_format; // text or JSON; its time stamps
};

} // namespace rill
