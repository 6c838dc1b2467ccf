/*
 * Builds the round-trip and echo fields that a statistics line appends, in JSON or text form. Two
 * tables pair each figure with its text label, its JSON key and its value, so both forms walk the
 * same figures in the same order. Times come in nanoseconds and are printed in microseconds.
 */
#include "roundtripfields.h"

namespace rill {
namespace {

// Three decimals keep nanosecond precision: 41234 ns gives "41.234".
QByteArray microseconds(double nanoseconds)
{
    return QByteArray::number(nanoseconds / 1000.0, 'f', 3);
}

} // namespace

QByteArray roundTripFields(OutputFormat format, const LatencySummary &r, const EchoCounts &e)
{
    const struct
    {
        const char *text;
        const char *json;
        double value;
    } times[] = {{"min", "min", double(r.minimum)}, {"p50", "p50", double(r.p50)},
                 {"p90", "p90", double(r.p90)},     {"p99", "p99", double(r.p99)},
                 {"p99.9", "p999", double(r.p999)}, {"max", "max", double(r.maximum)},
                 {"mean", "mean", r.mean},          {"sd", "deviation", r.deviation}};
    const struct
    {
        const char *text;
        const char *json;
        qint64 value;
        // When false, the text form shows the count only if it is not 0.
        bool always;
    } counts[] = {{"sent", "sent", e.sent, true},
                  {"answered", "answered", e.answered, true},
                  {"late", "late", e.late, true},
                  {"lost", "lost", e.lost, true},
                  {"duplicated", "duplicated", e.duplicated, true},
                  {"unknown", "unknown", e.unknown, true},
                  {"altered", "altered", e.altered, false},
                  {"truncated", "truncated", e.truncated, false},
                  {"unstamped bytes", "unstampedBytes", e.unstampedBytes, false}};
    QByteArray out;
    if (format == OutputFormat::Json) {
        out += ",\"roundTripUs\":{\"count\":" + QByteArray::number(r.count);
        // With no echo (count 0), every time is written as null, while the count is still written
        // as 0.
        for (const auto &t : times)
            out += ",\"" + QByteArray(t.json) + "\":" + (r.count > 0 ? microseconds(t.value) : QByteArray("null"));
        out += "},\"echoes\":{";
        bool first = true;
        // JSON writes every count whatever its always flag, so the object keeps the same keys;
        // first keeps the comma off the opening key.
        for (const auto &c : counts) {
            out += (first ? "\"" : ",\"") + QByteArray(c.json) + "\":" + QByteArray::number(c.value);
            first = false;
        }
        out += "}";
        return out;
    }
    out += "; round trip ";
    if (r.count > 0) {
        out += "us";
        for (const auto &t : times)
            out += ' ' + QByteArray(t.text) + ' ' + microseconds(t.value);
    } else {
        out += "none";
    }
    // A count of 1 gives "(1 echo)"; any other count, 0 included, gives "(n echoes)".
    out += " (" + QByteArray::number(r.count) + (r.count == 1 ? " echo)" : " echoes)");
    out += "; echoes";
    for (const auto &c : counts) {
        if (c.always || c.value != 0)
            out += ' ' + QByteArray(c.text) + ' ' + QByteArray::number(c.value);
    }
    return out;
}

} // namespace rill
