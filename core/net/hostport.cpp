#include "hostport.h"

#include <QHostAddress>

namespace rill {
namespace {

std::optional<quint16> portOf(QStringView text)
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

} // namespace

std::optional<HostPort> parseHostPort(QStringView text, QString *why)
{
    auto fail = [why](const QString &reason) -> std::optional<HostPort> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    text = text.trimmed();
    QStringView host;
    QStringView portText;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return fail(QStringLiteral("has no ']' after the IPv6 address"));
        host = text.mid(1, close - 1);
        const QStringView rest = text.mid(close + 1);
        if (!rest.startsWith(u':'))
            return fail(rest.isEmpty() ? QStringLiteral("has no port (HOST:PORT)")
                                       : QStringLiteral("has '%1' after ']' where ':PORT' belongs").arg(rest));
        portText = rest.mid(1);
        QHostAddress address;
        if (!address.setAddress(host.toString()) || address.protocol() != QAbstractSocket::IPv6Protocol)
            return fail(QStringLiteral("has '%1' in brackets, which is not an IPv6 address").arg(host));
    } else {
        const qsizetype colon = text.lastIndexOf(u':');
        if (colon < 0)
            return fail(QStringLiteral("has no port (HOST:PORT)"));
        host = text.left(colon);
        portText = text.mid(colon + 1);
        if (host.contains(u':'))
            return fail(QStringLiteral("is an IPv6 address with a port: write it in brackets, as "
                                       "[%1]:%2").arg(host, portText));
    }
    if (host.isEmpty())
        return fail(QStringLiteral("has no host before the port"));
    const std::optional<quint16> port = portOf(portText);
    if (!port)
        return fail(portText.isEmpty() ? QStringLiteral("has no port (HOST:PORT)")
                                       : QStringLiteral("has '%1' as its port, which is not a port "
                                                        "number (1 to 65535)").arg(portText));
    return HostPort{host.toString(), *port};
}

QString hostPortText(const QString &host, quint16 port)
{
    if (host.contains(u':'))
        return QStringLiteral("[%1]:%2").arg(host).arg(port);
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

} // namespace rill
