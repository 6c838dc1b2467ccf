/*
 * Reads IP address text strictly and writes addresses back in inet_ntop's form. parseIpv6Literal
 * strips the brackets and splits off a zone at the first '%'. It then has addressProblem name what
 * is wrong with the address part, lets inet_pton build the bytes, and checks the zone against this
 * host's interfaces. ipAddressText turns either family back into text, with the zone.
 */
#include "ipliteral.h"

#include <arpa/inet.h>
#include <net/if.h>

namespace rill {
namespace {

// Fills why only when the caller passed one, so every refusal can return through here without a
// null check.
std::optional<QHostAddress> refuse(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Why the address part (no brackets, no zone) is not an IPv6 address; empty when it is one.
QString addressProblem(QStringView text)
{
    if (text.isEmpty())
        return QStringLiteral("there is no address");
    // Only the first "::" is kept, and a second one is searched for after it. So "1::2::3" gives
    // "\"::\" may appear only once", while ":::" overlaps itself and gets its own message.
    const qsizetype doubleColon = text.indexOf(QStringView(u"::"));
    if (doubleColon >= 0 && text.indexOf(QStringView(u"::"), doubleColon + 1) >= 0)
        return text.contains(QStringView(u":::")) ? QStringLiteral("\":::\" is no part of an IPv6 address")
                                                  : QStringLiteral("\"::\" may appear only once");
    // A leading ':' is allowed only as the start of "::": ":1::2" has its "::" at 2 and is
    // refused.
    if (text.startsWith(u':') && doubleColon != 0)
        return QStringLiteral("it begins with a single ':'");
    // A trailing ':' must end a "::": in "1::2:" the "::" is at 1, not at size - 2 = 3.
    if (text.endsWith(u':') && doubleColon != text.size() - 2)
        return QStringLiteral("it ends with a single ':'");
    const QList<QStringView> groups = text.split(u':');
    int count = 0; // 16-bit groups written out
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const QStringView group = groups.at(i);
        if (group.isEmpty())
            continue; // part of the "::", or its ends
        if (group.contains(u'.')) {
            if (i != groups.size() - 1)
                return QStringLiteral("the IPv4 part \"%1\" may only come last").arg(group);
            if (!parseIpv4Literal(group))
                return QStringLiteral("the IPv4 part \"%1\" is not a dotted IPv4 address").arg(group);
            count += 2;
            continue;
        }
        for (const QChar c : group) {
            if (!isHexDigit(c))
                return QStringLiteral("'%1' is not a hex digit").arg(c);
        }
        if (group.size() > 4)
            return QStringLiteral("the group \"%1\" has more than four hex digits").arg(group);
        ++count;
    }
    // A "::" stands for at least one group, so with it at most seven may be written out:
    // "::1:2:3:4:5:6:7:8" counts eight and is refused.
    if (count > 8 || (doubleColon >= 0 && count > 7))
        return QStringLiteral("it has more than eight groups");
    if (doubleColon < 0 && count < 8)
        return QStringLiteral("it has fewer than eight groups and no \"::\"");
    return QString();
}

} // namespace

bool looksLikeIpv6(QStringView text)
{
    return text.contains(u':') || text.startsWith(u'[') || text.endsWith(u']');
}

std::optional<QHostAddress> parseIpv4Literal(QStringView text)
{
    if (text.contains(QChar(0)))
        return std::nullopt;
    in_addr value{};
    // toLatin1 and toUtf8 agree only for ASCII text, so any other character refuses it. inet_pton
    // gives network byte order, which is turned to host order for QHostAddress.
    if (inet_pton(AF_INET, text.toLatin1().constData(), &value) != 1 || text.toLatin1() != text.toUtf8())
        return std::nullopt;
    return QHostAddress(ntohl(value.s_addr));
}

std::optional<QHostAddress> parseIpv6Literal(QStringView text, QString *why)
{
    if (text.startsWith(u'[') || text.endsWith(u']')) {
        if (!text.startsWith(u'['))
            return refuse(why, QStringLiteral("there is a ']' without a '['"));
        if (!text.endsWith(u']'))
            return refuse(why, QStringLiteral("the '[' is not closed with a ']'"));
        text = text.mid(1, text.size() - 2);
    }
    const qsizetype percent = text.indexOf(u'%');
    const QStringView addressPart = percent < 0 ? text : text.left(percent);
    const QStringView zone = percent < 0 ? QStringView() : text.mid(percent + 1);
    if (const QString problem = addressProblem(addressPart); !problem.isEmpty())
        return refuse(why, problem);
    in6_addr value{};
    // addressProblem has already let through only hex digits, colons and an ASCII dotted tail, so
    // the Latin-1 bytes are the text itself.
    if (inet_pton(AF_INET6, addressPart.toLatin1().constData(), &value) != 1)
        return refuse(why, QStringLiteral("it is not an IPv6 address"));
    QHostAddress address(value.s6_addr);
    if (percent < 0)
        return address;
    if (zone.isEmpty())
        return refuse(why, QStringLiteral("there is no zone after the '%'"));
    // fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, so fe80 through
    // febf.
    const bool linkLocal = value.s6_addr[0] == 0xfe && (value.s6_addr[1] & 0xc0) == 0x80;
    if (!linkLocal) {
        return refuse(why, QStringLiteral("a zone (%%1) belongs only to a link-local address "
                                          "(fe80::/10)").arg(zone));
    }
    bool numeric = false;
    const uint index = zone.toUInt(&numeric);
    const QByteArray name = zone.toLocal8Bit();
    // A numeric zone other than 0 is taken without a lookup. A named zone must fit IF_NAMESIZE
    // with its NUL and must name an interface of this host.
    if ((numeric && index == 0) || (!numeric && (name.size() >= IF_NAMESIZE || if_nametoindex(name.constData()) == 0)))
        return refuse(why, QStringLiteral("there is no interface named %1").arg(zone));
    char found[IF_NAMESIZE] = {};
    // A numeric zone becomes the interface's name where an interface has that index, else it stays
    // the number: "fe80::1%2" gives "%eth0" or "%2".
    address.setScopeId(numeric && if_indextoname(index, found) ? QString::fromLocal8Bit(found)
                                                               : zone.toString());
    return address;
}

QString ipAddressText(const QHostAddress &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        in_addr value{htonl(address.toIPv4Address())};
        inet_ntop(AF_INET, &value, text, sizeof text);
        return QString::fromLatin1(text);
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return QString();
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    in6_addr value{};
    std::copy(std::begin(bytes.c), std::end(bytes.c), value.s6_addr);
    inet_ntop(AF_INET6, &value, text, sizeof text);
    QString written = QString::fromLatin1(text);
    if (const QString zone = address.scopeId(); !zone.isEmpty())
        written += u'%' + zone;
    return written;
}

} // namespace rill
