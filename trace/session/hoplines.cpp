/*
 * Builds the texts of the trace display: the header, tab-separated hop lines ending in CR LF,
 * lines for silent hops, and the words and short flags for ICMP and ICMPv6 Destination Unreachable
 * codes. It also includes settleDataSize, which clamps the payload size the user typed.
 */
#include "hoplines.h"

#include "escaping.h"
#include "numbers.h"

#include <iterator>

namespace rill {

QString traceHeader(const QString &target)
{
    return QStringLiteral("Tracing Route to ") + shownText(target) + QStringLiteral(":\r\n\r\n");
}

QString traceCompleteText()
{
    return QStringLiteral("\r\nTrace Route Complete");
}

QString hopTimeText(quint32 roundTripMs, const QString &unreachableFlag)
{
    // Times under 10 ms always show as "<10 ms", so 5 with "!N" gives "<10 ms !N". Above 1200 ms,
    // a time without a flag shows as "*", while 1500 with "!H" gives "1500 ms !H".
    if (roundTripMs < 10)
        return QStringLiteral("<10 ms") + (unreachableFlag.isEmpty() ? QString() : u' ' + unreachableFlag);
    if (unreachableFlag.isEmpty() && roundTripMs > 1200)
        return QStringLiteral("*");
    return QString::number(roundTripMs) + QStringLiteral(" ms")
            + (unreachableFlag.isEmpty() ? QString() : u' ' + unreachableFlag);
}

QString hopLine(int ttl, quint32 roundTripMs, const QString &address, const QString &name,
                bool withName, const QString &unreachableFlag)
{
    const QChar tab(u'\t');
    QString line = QStringLiteral("Hop #") + tab + QString::number(ttl) + tab
            + hopTimeText(roundTripMs, unreachableFlag) + tab + address;
    if (withName)
        line += tab + shownText(name);
    return line + QStringLiteral("\r\n");
}

QString silentHopLine(int ttl)
{
    const QChar tab(u'\t');
    return QStringLiteral("Hop #") + tab + QString::number(ttl) + tab + QStringLiteral("*") + tab
            + QStringLiteral("Request timed out.\r\n");
}

QString unreachableWords(bool ipv6, int code)
{
    static const char *const Ipv4[] = {
            "Destination network unreachable",
            "Destination host unreachable",
            "Destination protocol unreachable",
            "Destination port unreachable",
            "Fragmentation needed and DF set",
            "Source route failed",
            "Destination network unknown",
            "Destination host unknown",
            "Source host isolated",
            "Communication with destination network administratively prohibited",
            "Communication with destination host administratively prohibited",
            "Destination network unreachable for type of service",
            "Destination host unreachable for type of service",
            "Communication administratively prohibited",
            "Host precedence violation",
            "Precedence cutoff in effect",
    };
    static const char *const Ipv6[] = {
            "No route to destination",
            "Communication with destination administratively prohibited",
            "Beyond scope of source address",
            "Destination address unreachable",
            "Destination port unreachable",
            "Source address failed ingress/egress policy",
            "Reject route to destination",
    };
    // A code indexes its family's table; a negative code or one past the end gives nullptr, so 20
    // for IPv4 becomes "Destination unreachable (code 20)".
    const auto named = [code](const auto &names) -> const char * {
        return code >= 0 && code < int(std::size(names)) ? names[code] : nullptr;
    };
    if (const char *words = ipv6 ? named(Ipv6) : named(Ipv4))
        return QString::fromLatin1(words);
    return QStringLiteral("Destination unreachable (code %1)").arg(code);
}

QString lastHopText(const QString &address, int maxHops)
{
    return address + QStringLiteral(" did not answer within %1 hops").arg(maxHops);
}

QString silentTailText(const QString &address)
{
    return address + QStringLiteral(" did not answer: the hops beyond the last that answered stayed silent");
}

QString unreachableFlag(bool ipv6, int code)
{
    // Codes 3 and 8 have no flag. These codes, and any code outside the table, fall through to the
    // numeric form, so IPv4 code 3 gives "!<3>" and IPv6 code 4 gives "!<4>".
    static const char *const Ipv4[] = {"!N", "!H", "!P", nullptr, "!F", "!S", "!N", "!H",
                                       nullptr, "!X", "!X", "!N", "!H", "!X", "!V", "!C"};
    static const char *const Ipv6[] = {"!N", "!X", "!S", "!H"};
    const auto flagged = [code](const auto &flags) -> const char * {
        return code >= 0 && code < int(std::size(flags)) ? flags[code] : nullptr;
    };
    if (const char *flag = ipv6 ? flagged(Ipv6) : flagged(Ipv4))
        return QString::fromLatin1(flag);
    return QStringLiteral("!<%1>").arg(code);
}

QString unreachableText(const QString &words, const QString &reporter)
{
    return words + QStringLiteral(", reported by ") + reporter;
}

int settleDataSize(QString &text)
{
    // The text is rewritten as well as the number returned, so the caller shows the clamped value:
    // "abc" or "10" becomes 32, "500" becomes 128, and "64" stays 64.
    if (!isNumeric(text) || numberValue(text) < 32)
        text = QStringLiteral("32");
    else if (numberValue(text) > 128)
        text = QStringLiteral("128");
    return toInt32(numberValue(text));
}

} // namespace rill
