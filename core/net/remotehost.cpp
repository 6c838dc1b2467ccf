#include "remotehost.h"

#include <QUrl>

namespace rill {
namespace {

std::optional<RemoteHost> refuse(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

// An IPv6 address with its zone, if any ("fe80::1%eth0"); nothing with why otherwise.
std::optional<QHostAddress> readIpv6(QStringView text, QString *why, bool bracketed)
{
    const qsizetype percent = text.indexOf(u'%');
    const QStringView bare = percent < 0 ? text : text.left(percent);
    QHostAddress address;
    if (bare.contains(u'[') || bare.contains(u']') || !address.setAddress(bare.toString())
        || address.protocol() != QAbstractSocket::IPv6Protocol) {
        const QString reason = bracketed
                ? QStringLiteral("has '%1' in brackets, which is not an IPv6 address").arg(bare)
                : QStringLiteral("is not an IPv6 address, nor a host name (a name has no ':')");
        if (why)
            *why = reason;
        return std::nullopt;
    }
    if (percent < 0) {
        if (address.isLinkLocal()) {
            if (why)
                *why = QStringLiteral("is a link-local address without its interface: add it, "
                                      "as %1%eth0").arg(bare);
            return std::nullopt;
        }
        return address;
    }
    const QString zone = text.mid(percent + 1).toString();
    if (zone.isEmpty()) {
        if (why)
            *why = QStringLiteral("has '%' with no interface after it");
        return std::nullopt;
    }
    if (!address.isLinkLocal()) {
        if (why)
            *why = QStringLiteral("has a zone ('%%1') on %2, which is not a link-local address "
                                  "(fe80::/10): only those take one").arg(zone, bare);
        return std::nullopt;
    }
    address.setScopeId(zone);
    return address;
}

bool isAscii(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return false;
    }
    return true;
}

// Why an international name has no ASCII form: an empty label, or the first character that a
// host name cannot have.
QString whyNoAsciiForm(const QString &name)
{
    if (name.startsWith(u'.') || name.contains(QStringLiteral("..")))
        return QStringLiteral("has an empty label (two dots together, or a dot first)");
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char32_t code = name.at(i).isHighSurrogate() && i + 1 < name.size()
                ? QChar::surrogateToUcs4(name.at(i), name.at(i + 1))
                : name.at(i).unicode();
        const QString character = QString::fromUcs4(&code, 1);
        bool allowed;
        if (code < 0x80) {
            const char c = char(code);
            allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                    || c == '-' || c == '_' || c == '.';
        } else {
            allowed = !QUrl::toAce(QStringLiteral("a") + character).isEmpty();
        }
        if (!allowed) {
            const QString number = QStringLiteral("U+%1").arg(uint(code), 4, 16, QChar(u'0')).toUpper();
            if (code < 0x20 || code == 0x7f)
                return QStringLiteral("has the control character %1, which a host name cannot "
                                      "have").arg(number);
            return QStringLiteral("has '%1' (%2), which a host name cannot have").arg(character, number);
        }
        if (code > 0xffff)
            ++i;
    }
    return QStringLiteral("is not a host name that international names allow");
}

} // namespace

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


std::optional<RemoteHost> readRemoteHost(QStringView text, PortWithHost port, QString *why)
{
    text = text.trimmed();
    RemoteHost host;
    if (text.contains(QChar(0)))
        return refuse(why, QStringLiteral("has a NUL character"));
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return refuse(why, QStringLiteral("has no ']' after the IPv6 address"));
        const QStringView rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return refuse(why, QStringLiteral("has '%1' after ']' where only ':PORT' may "
                                                  "follow").arg(rest));
            if (port == PortWithHost::Refused)
                return refuse(why, QStringLiteral("has a port ('%1') where only the host "
                                                  "belongs").arg(rest));
            const std::optional<quint16> number = readPortNumber(rest.mid(1));
            if (!number)
                return refuse(why, rest.size() == 1
                                           ? QStringLiteral("has no port after ']:'")
                                           : QStringLiteral("has '%1' as its port, which is not a "
                                                            "port number (1 to 65535)").arg(rest.mid(1)));
            host.port = *number;
        }
        const std::optional<QHostAddress> address = readIpv6(text.mid(1, close - 1), why, true);
        if (!address)
            return std::nullopt;
        host.address = *address;
        host.text = text.mid(1, close - 1).toString();
        return host;
    }
    host.text = text.toString();
    if (text.contains(u']'))
        return refuse(why, QStringLiteral("has a ']' without the '[' that must begin it"));
    if (text.contains(u'['))
        return refuse(why, QStringLiteral("has a '[' that is not at its start"));
    if (text.count(u':') >= 2) {
        const std::optional<QHostAddress> address = readIpv6(text, why, false);
        if (!address)
            return std::nullopt;
        host.address = *address;
        return host;
    }
    if (!text.contains(u':') && host.address.setAddress(text.toString()))
        return host;
    host.address = QHostAddress();
    // A name, or what the resolver will not find (a single colon: "host:port" was never taken
    // here, and stays the resolver's "Host not found").
    if (isAscii(text)) {
        host.lookupName = text.toString();
        return host;
    }
    host.lookupName = QString::fromLatin1(QUrl::toAce(text.toString()));
    if (host.lookupName.isEmpty())
        return refuse(why, whyNoAsciiForm(text.toString()));
    return host;
}

QString invalidHostText(QStringView text, const QString &why)
{
    return QStringLiteral("Invalid host: '%1' %2").arg(text.trimmed(), why);
}

} // namespace rill
