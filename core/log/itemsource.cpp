/*
 * Turns an ItemSource into the text the lists show: its kind, followed by the peer's address and
 * port where there is one.
 */
#include "itemsource.h"

#include "hostport.h"

namespace rill {

QString ItemSource::peerText() const
{
    if (address.isNull())
        return QString();
    QHostAddress shown = address;
    bool mapped = false;
    // mapped is also set for an IPv6 address of the form ::ffff:a.b.c.d, which is then shown as
    // plain IPv4.
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        shown = QHostAddress(v4);
    return hostPortText(shown.toString(), port);
}

QString ItemSource::kindText() const
{
    switch (kind) {
    case Kind::Client:
        return QStringLiteral("client ") + QString::number(client);
    case Kind::Datagram:
        return QStringLiteral("datagram");
    case Kind::Outbound:
        return QStringLiteral("outbound");
    case Kind::Server:
        return QStringLiteral("server");
    case Kind::Sent:
        return QStringLiteral("sent");
    case Kind::Status:
        return QStringLiteral("status");
    case Kind::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QString ItemSource::text() const
{
    const QString peer = peerText();
    // Without a peer the kind stands alone, e.g. "sent" or "client 3".
    return peer.isEmpty() ? kindText() : kindText() + u' ' + peer;
}

} // namespace rill
