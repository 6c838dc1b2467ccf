#include "remotehost.h"

#include "escaping.h"

#include <QSet>
#include <QUrl>
#include <algorithm>
#include <arpa/inet.h>
#include <limits>
#include <net/if.h>

namespace rill {
namespace {

std::optional<RemoteHost> refuse(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool isAscii(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return false;
    }
    return true;
}

bool isControl(char32_t code)
{
    return code < 0x20 || (code >= 0x7f && code < 0xa0);
}

// The code points of a text, a surrogate pair as one.
QList<char32_t> codePoints(QStringView text)
{
    QList<char32_t> codes;
    codes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            codes << QChar::surrogateToUcs4(c, text.at(i + 1));
            ++i;
        } else {
            codes << c.unicode();
        }
    }
    return codes;
}

QString codeText(char32_t code)
{
    return QStringLiteral("U+") + QString::number(uint(code), 16).toUpper().rightJustified(4, u'0');
}

// Why a host name cannot have a character: "has '/' (U+002F)", "has the control character
// U+0009", "has the character U+00A0" (one that does not show), and the rest of the phrase.
QString characterRefusal(char32_t code)
{
    const QString suffix = QStringLiteral(", which a host name cannot have");
    if (isControl(code))
        return QStringLiteral("has the control character ") + codeText(code) + suffix;
    const bool shows = code == u' ' || (QChar::isPrint(code) && !QChar::isSpace(code));
    if (!shows)
        return QStringLiteral("has the character ") + codeText(code) + suffix;
    return QStringLiteral("has '") + shownText(QString::fromUcs4(&code, 1)) + QStringLiteral("' (")
            + codeText(code) + u')' + suffix;
}

// Why the address part of an IPv6 text (no brackets, no zone) is not an IPv6 address; empty
// when it is one.
QString ipv6Problem(QStringView text)
{
    if (text.isEmpty())
        return QStringLiteral("there is no address");
    const qsizetype doubleColon = text.indexOf(QStringView(u"::"));
    if (doubleColon >= 0 && text.indexOf(QStringView(u"::"), doubleColon + 1) >= 0)
        return text.contains(QStringView(u":::")) ? QStringLiteral("\":::\" is no part of an IPv6 address")
                                                  : QStringLiteral("\"::\" may appear only once");
    if (text.startsWith(u':') && doubleColon != 0)
        return QStringLiteral("it begins with a single ':'");
    if (text.endsWith(u':') && doubleColon != text.size() - 2)
        return QStringLiteral("it ends with a single ':'");
    const QList<QStringView> groups = text.split(u':');
    int count = 0; // 16-bit groups written out
    for (qsizetype i = 0; i < groups.size(); ++i) {
        const QStringView group = groups.at(i);
        if (group.isEmpty())
            continue; // part of the "::", or its ends
        if (group.contains(u'.')) {
            in_addr v4{};
            if (i != groups.size() - 1)
                return QStringLiteral("the IPv4 part \"") + group.toString()
                        + QStringLiteral("\" may only come last");
            if (inet_pton(AF_INET, group.toLatin1().constData(), &v4) != 1 || !isAscii(group))
                return QStringLiteral("the IPv4 part \"") + group.toString()
                        + QStringLiteral("\" is not a dotted IPv4 address");
            count += 2;
            continue;
        }
        for (const QChar c : group) {
            if (!isHexDigit(c))
                return u'\'' + shownText(QStringView(&c, 1)) + QStringLiteral("' is not a hex digit");
        }
        if (group.size() > 4)
            return QStringLiteral("the group \"") + group.toString()
                    + QStringLiteral("\" has more than four hex digits");
        ++count;
    }
    if (count > 8 || (doubleColon >= 0 && count > 7))
        return QStringLiteral("it has more than eight groups");
    if (doubleColon < 0 && count < 8)
        return QStringLiteral("it has fewer than eight groups and no \"::\"");
    return QString();
}

// An IPv6 address with its zone, if any ("fe80::1%eth0"); an IPv4-mapped one as its IPv4
// address. Nothing, with why, otherwise.
std::optional<QHostAddress> readIpv6(QStringView text, QString *why, LinkZone zoneRule, bool bracketed)
{
    const qsizetype percent = text.indexOf(u'%');
    const QStringView bare = percent < 0 ? text : text.left(percent);
    QString problem = ipv6Problem(bare);
    in6_addr value{};
    if (problem.isEmpty() && inet_pton(AF_INET6, bare.toLatin1().constData(), &value) != 1)
        problem = QStringLiteral("it is not an IPv6 address");
    if (!problem.isEmpty()) {
        if (why) {
            *why = !bracketed ? QStringLiteral("is not an IPv6 address: ") + problem
                    : QStringLiteral("has '") + bare.toString()
                            + QStringLiteral("' in brackets, which is not an IPv6 address")
                            + (bare.contains(u':') ? QStringLiteral(": ") + problem : QString());
        }
        return std::nullopt;
    }
    QHostAddress address(value.s6_addr);
    const bool linkLocal = address.isLinkLocal();
    if (percent < 0) {
        if (linkLocal && zoneRule == LinkZone::Needed) {
            if (why)
                *why = QStringLiteral("is a link-local address without its interface: add it, as ")
                        + bare.toString() + QStringLiteral("%eth0");
            return std::nullopt;
        }
        // An IPv4-mapped address is its IPv4 address (Qt would map "::" to 0.0.0.0 too).
        return IN6_IS_ADDR_V4MAPPED(&value) ? QHostAddress(address.toIPv4Address()) : address;
    }
    const QStringView zone = text.mid(percent + 1);
    if (zone.isEmpty()) {
        if (why)
            *why = QStringLiteral("has '%' with no interface after it");
        return std::nullopt;
    }
    if (!linkLocal) {
        if (why)
            *why = QStringLiteral("has a zone ('%") + zone.toString() + QStringLiteral("') on ") + bare.toString()
                    + QStringLiteral(", which is not a link-local address (fe80::/10): only those take one");
        return std::nullopt;
    }
    // A zone by index is written by its interface's name, the form in which the system gives a
    // peer's. Whether the interface exists is the socket's to find when it is used (interfaces
    // come and go): posix::socketAddress refuses one this host does not have.
    bool numeric = false;
    const uint index = zone.toUInt(&numeric);
    char name[IF_NAMESIZE] = {};
    address.setScopeId(numeric && index != 0 && if_indextoname(index, name) ? QString::fromLocal8Bit(name)
                                                                            : zone.toString());
    return address;
}

// A text that is meant as an IPv4 address: digits and dots only, or a form that the system's
// resolver takes for an address although it is no dotted address ("0x7f000001", inet_aton's).
// Its address when it is a dotted one; otherwise nothing, with why (set only when it is meant).
std::optional<QHostAddress> readIpv4(QStringView text, QString *why, bool *meant)
{
    *meant = false;
    if (text.isEmpty() || !isAscii(text))
        return std::nullopt;
    bool digitsAndDots = true;
    bool numberLike = true; // inet_aton's alphabet: digits, hex digits, 'x', dots
    for (const QChar c : text) {
        digitsAndDots = digitsAndDots && (c.isDigit() || c == u'.');
        numberLike = numberLike && (isHexDigit(c) || c == u'.' || c == u'x' || c == u'X');
    }
    const QByteArray latin = text.toLatin1();
    in_addr value{};
    if (digitsAndDots && inet_pton(AF_INET, latin.constData(), &value) == 1) {
        *meant = true;
        return QHostAddress(ntohl(value.s_addr));
    }
    const bool system = numberLike && inet_aton(latin.constData(), &value) != 0;
    if (!digitsAndDots && !system)
        return std::nullopt;
    *meant = true;
    if (why) {
        *why = QStringLiteral("is not an IPv4 address (four numbers from 0 to 255 with dots between, no "
                              "leading zeros)");
        if (system) {
            char dotted[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &value, dotted, sizeof dotted);
            *why += QStringLiteral(": the system would take it for ") + QLatin1String(dotted);
        }
    }
    return std::nullopt;
}

// How many characters RFC 3492's encoding of a label takes (without the "xn--"): only its
// length is needed, to say how long a label that cannot be written is.
qsizetype punycodeLength(QStringView label)
{
    constexpr qint64 Base = 36, TMin = 1, TMax = 26, Skew = 38, Damp = 700;
    const auto adapt = [](qint64 delta, qint64 points, bool first) {
        delta = first ? delta / Damp : delta / 2;
        delta += delta / points;
        qint64 k = 0;
        while (delta > ((Base - TMin) * TMax) / 2) {
            delta /= Base - TMin;
            k += Base;
        }
        return k + (Base - TMin + 1) * delta / (delta + Skew);
    };
    const QList<char32_t> codes = codePoints(label);
    qint64 basic = 0;
    for (const char32_t code : codes)
        basic += code < 0x80 ? 1 : 0;
    qsizetype length = basic + (basic > 0 ? 1 : 0);
    qint64 n = 0x80, delta = 0, bias = 72, handled = basic;
    while (handled < codes.size()) {
        qint64 m = std::numeric_limits<qint64>::max();
        for (const char32_t code : codes) {
            if (code >= n)
                m = qMin<qint64>(m, code);
        }
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t code : codes) {
            if (code < n)
                ++delta;
            if (code != n)
                continue;
            qint64 q = delta;
            for (qint64 k = Base;; k += Base) {
                const qint64 t = k <= bias ? TMin : k >= bias + TMax ? TMax : k - bias;
                if (q < t)
                    break;
                ++length;
                q = (q - t) / (Base - t);
            }
            ++length;
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return length;
}

// "has a port (':8088') where only the host belongs"
QString portWhereOnlyTheHost(QStringView colonAndPort)
{
    return QStringLiteral("has a port ('") + colonAndPort.toString()
            + QStringLiteral("') where only the host belongs");
}

QString labelShown(QStringView label)
{
    constexpr int Shown = 16;
    return label.size() <= Shown + 1 ? label.toString() : label.left(Shown).toString() + QStringLiteral("…");
}

// The ASCII form of a host name for the resolver (as it is when it is ASCII; "xn--" labels for
// the others), or nothing with why: a character that no host name has, an empty label, a label
// or a name that is too long.
std::optional<QString> asciiName(QStringView name, QString *why)
{
    const auto fail = [why](const QString &reason) -> std::optional<QString> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    for (const char32_t code : codePoints(name)) {
        bool allowed;
        if (code < 0x80) {
            const char c = char(code);
            allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                    || c == '-' || c == '_' || c == '.';
        } else {
            allowed = !QUrl::toAce(QStringLiteral("a") + QString::fromUcs4(&code, 1)).isEmpty();
        }
        if (!allowed)
            return fail(characterRefusal(code));
    }
    // One dot may end a name (a name from the root); no label is empty otherwise.
    const QStringView labels = name.endsWith(u'.') ? name.chopped(1) : name;
    const QList<QStringView> parts = labels.split(u'.');
    for (const QStringView part : parts) {
        if (part.isEmpty())
            return fail(QStringLiteral("has an empty label (two dots together, or a dot first)"));
    }
    const bool ascii = isAscii(name);
    QStringList asciiParts;
    for (const QStringView part : parts) {
        if (isAscii(part)) {
            asciiParts << part.toString();
            continue;
        }
        QString ace = QString::fromLatin1(QUrl::toAce(part.toString()));
        if (ace.isEmpty()) {
            // Every character may stand in a name: the label is too long once written in ASCII,
            // or it breaks a rule of international names (a mark first, scripts written the other
            // way mixed, ...).
            const QString folded = part.toString().toCaseFolded().normalized(QString::NormalizationForm_C);
            const qsizetype length = 4 + punycodeLength(folded);
            if (length <= LongestLabel)
                return fail(QStringLiteral("has the label '") + part.toString()
                            + QStringLiteral("', which international names do not allow"));
            ace = QString(length, u'x'); // its length is what is refused below
        }
        asciiParts << ace;
    }
    for (qsizetype i = 0; i < asciiParts.size(); ++i) {
        const QString &part = asciiParts.at(i);
        if (part.size() > LongestLabel) {
            return fail(QStringLiteral("has a label of ") + QString::number(part.size())
                        + (isAscii(parts.at(i)) ? QStringLiteral(" characters ('")
                                                : QStringLiteral(" characters in ASCII ('"))
                        + labelShown(parts.at(i)) + QStringLiteral("'), longer than the ")
                        + QString::number(LongestLabel) + QStringLiteral(" a label may have"));
        }
    }
    const QString joined = asciiParts.join(u'.');
    if (joined.size() > LongestName) {
        return fail(QStringLiteral("is ") + QString::number(joined.size())
                    + (ascii ? QStringLiteral(" characters long") : QStringLiteral(" characters long in ASCII"))
                    + QStringLiteral(", longer than the ") + QString::number(LongestName)
                    + QStringLiteral(" a host name may have"));
    }
    return ascii ? name.toString() : joined + (name.endsWith(u'.') ? QStringLiteral(".") : QString());
}

// Whether the characters of a label (decoded from "xn--") are of one script, or of a mix that
// one language writes.
bool oneScript(QStringView label)
{
    QSet<int> scripts;
    for (const char32_t code : codePoints(label)) {
        const QChar::Script script = QChar::script(code);
        if (script != QChar::Script_Common && script != QChar::Script_Inherited && script != QChar::Script_Unknown)
            scripts.insert(script);
    }
    if (scripts.size() <= 1)
        return true;
    const auto within = [&scripts](std::initializer_list<int> allowed) {
        for (const int script : scripts) {
            if (std::find(allowed.begin(), allowed.end(), script) == allowed.end())
                return false;
        }
        return true;
    };
    return within({QChar::Script_Latin, QChar::Script_Han, QChar::Script_Hiragana, QChar::Script_Katakana})
            || within({QChar::Script_Latin, QChar::Script_Han, QChar::Script_Bopomofo})
            || within({QChar::Script_Latin, QChar::Script_Han, QChar::Script_Hangul});
}

} // namespace

QString notAPortNumber(QStringView text)
{
    return QStringLiteral("has '") + text.toString()
            + QStringLiteral("' as its port, which is not a port number (1 to 65535)");
}

std::optional<quint16> readPortNumber(QStringView text)
{
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    int port = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        port = port * 10 + (c.unicode() - u'0');
    }
    if (port < 1 || port > 65535)
        return std::nullopt;
    return quint16(port);
}

QString controlCharacterRefusal(QStringView text)
{
    for (const QChar c : text) {
        if (isControl(c.unicode()))
            return characterRefusal(c.unicode());
    }
    return QString();
}

std::optional<RemoteHost> readRemoteHost(QStringView text, PortWithHost port, QString *why, LinkZone zone)
{
    text = text.trimmed();
    if (const QString control = controlCharacterRefusal(text); !control.isEmpty())
        return refuse(why, control);
    RemoteHost host;
    if (text.isEmpty())
        return host; // a name, as ever: the resolver does not find it
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return refuse(why, QStringLiteral("has no ']' after the IPv6 address"));
        const QStringView rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return refuse(why, QStringLiteral("has '") + rest.toString()
                                           + QStringLiteral("' after ']' where only ':PORT' may follow"));
            if (port == PortWithHost::Refused)
                return refuse(why, portWhereOnlyTheHost(rest));
            const std::optional<quint16> number = readPortNumber(rest.mid(1));
            if (!number)
                return refuse(why, rest.size() == 1 ? QStringLiteral("has no port after ']:'")
                                                    : notAPortNumber(rest.mid(1)));
            host.port = *number;
        }
        const QStringView inner = text.mid(1, close - 1);
        const std::optional<QHostAddress> address = readIpv6(inner, why, zone, true);
        if (!address)
            return std::nullopt;
        host.address = *address;
        host.text = inner.toString();
        return host;
    }
    host.text = text.toString();
    if (text.contains(u']'))
        return refuse(why, QStringLiteral("has a ']' without the '[' that must begin it"));
    if (text.contains(u'['))
        return refuse(why, QStringLiteral("has a '[' that is not at its start"));
    const qsizetype colons = text.count(u':');
    if (colons >= 2) {
        const std::optional<QHostAddress> address = readIpv6(text, why, zone, false);
        if (!address)
            return std::nullopt;
        host.address = *address;
        return host;
    }
    if (colons == 1) {
        // "host:8088" in a box for the host alone; any other single ':' is named as the
        // character a name cannot have.
        const QStringView after = text.mid(text.indexOf(u':'));
        if (after.size() > 1 && readPortNumber(after.mid(1)))
            return refuse(why, portWhereOnlyTheHost(after));
    }
    bool meantAsIpv4 = false;
    if (const std::optional<QHostAddress> v4 = readIpv4(text, why, &meantAsIpv4)) {
        host.address = *v4;
        return host;
    }
    if (meantAsIpv4)
        return std::nullopt;
    const std::optional<QString> ascii = asciiName(text, why);
    if (!ascii)
        return std::nullopt;
    host.lookupName = *ascii;
    return host;
}

QString quotedHostText(QStringView text)
{
    return u'\'' + shownText(text) + u'\'';
}

QString invalidHostText(QStringView text, const QString &why)
{
    return QStringLiteral("Invalid host: ") + quotedHostText(text.trimmed()) + u' ' + why;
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

QString shownHostName(const QString &name)
{
    if (!name.contains(QLatin1String("xn--"), Qt::CaseInsensitive))
        return name;
    QStringList labels = name.split(u'.');
    for (QString &label : labels) {
        if (!label.startsWith(QLatin1String("xn--"), Qt::CaseInsensitive) || !isAscii(label))
            continue;
        const QString unicode = QUrl::fromAce(label.toLatin1(), QUrl::IgnoreIDNWhitelist);
        if (!unicode.isEmpty() && unicode.compare(label, Qt::CaseInsensitive) != 0 && oneScript(unicode))
            label = unicode;
    }
    return labels.join(u'.');
}

} // namespace rill
