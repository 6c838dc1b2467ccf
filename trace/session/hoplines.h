#pragma once

#include <QString>

// The texts a trace writes into its display, and the probe data size it settles on. Lines end
// in CR LF, as the display takes them; the command line writes them with LF alone. The target
// and the hop names in them are shown with their control characters escaped (shownText): a name
// from a local source (a hosts file) may hold any byte.
namespace rill {

// "Tracing Route to ", the target as typed, ":" and two CR LF pairs (the header and an empty
// line).
QString traceHeader(const QString &target);

// What follows the last hop line when the target has answered: CR LF and "Trace Route Complete".
QString traceCompleteText();

// "<10 ms" below 10, "*" above 1200, else the milliseconds and " ms". For an answer that the
// destination cannot be reached (unreachableFlag given), the time it took whatever it was, and
// the flag: "3068 ms !H" (a "*" there would read as no answer, and a router that gives up on a
// host that is down answers after seconds).
QString hopTimeText(quint32 roundTripMs, const QString &unreachableFlag = QString());

// "Hop #", TAB, ttl, TAB, time text, TAB, address; with names, TAB and the name; then CR LF.
QString hopLine(int ttl, quint32 roundTripMs, const QString &address, const QString &name,
                bool withName, const QString &unreachableFlag = QString());

// The line for a hop that answered none of its probes.
QString silentHopLine(int ttl);

// Why a trace stopped short of its target (no CR LF): no answer from it within the last hop
// ("10.0.0.9 did not answer within 255 hops"), or the hops beyond the last that answered stayed
// silent ("10.0.0.9 did not answer: the hops beyond the last that answered stayed silent").
QString lastHopText(const QString &address, int maxHops);
QString silentTailText(const QString &address);

// What a Destination Unreachable message says, by its code, in the words of its standard
// (RFC 792 and RFC 1812 for IPv4, RFC 4443 for IPv6): "Destination host unreachable",
// "Communication administratively prohibited", "Destination address unreachable", ... A code
// that has no name gives "Destination unreachable (code N)".
QString unreachableWords(bool ipv6, int code);

// A Destination Unreachable code as traceroute flags it beside the time: "!N" (network), "!H"
// (host or address), "!P" (protocol), "!F" (fragmentation needed), "!S" (source route, or beyond
// the source's scope), "!X" (prohibited), "!V" (host precedence), "!C" (precedence cut-off); a
// code without a letter gives "!<code>".
QString unreachableFlag(bool ipv6, int code);

// The line that follows the hop line of an unreachable answer and ends the trace: what it said
// and who said it, "Destination host unreachable, reported by 10.0.3.1" (no line break).
QString unreachableText(const QString &words, const QString &reporter);

// The probe data size from the setting's text: a text that is not a number, or a number below
// 32, becomes "32"; above 128 becomes "128". The text is corrected in place.
int settleDataSize(QString &text);

} // namespace rill
