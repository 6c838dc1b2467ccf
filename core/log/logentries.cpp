/*
 * Converts an ItemSource to and from the fixed 32-byte SourceEntry kept in the sources file. The
 * address is stored by family: IPv4 as four bytes, IPv6 as sixteen plus an interface index.
 */
#include "logentries.h"

#include <QNetworkInterface>
#include <cstring>

namespace rill {

SourceEntry sourceEntry(const ItemSource &source)
{
    SourceEntry entry{};
    entry.kind = quint8(source.kind);
    entry.port = source.port;
    entry.client = source.client;
    bool isV4 = false;
    // isV4 is also set for an IPv4-mapped IPv6 address, so such an address is stored as family 4
    // and read back as plain IPv4.
    const quint32 v4 = source.address.toIPv4Address(&isV4);
    if (isV4) {
        entry.family = 4;
        std::memcpy(entry.address, &v4, sizeof v4);
    } else if (source.address.protocol() == QAbstractSocket::IPv6Protocol) {
        entry.family = 6;
        const Q_IPV6ADDR v6 = source.address.toIPv6Address();
        std::memcpy(entry.address, v6.c, 16);
        if (const QString scope = source.address.scopeId(); !scope.isEmpty())
            entry.scope = quint32(qMax(0, QNetworkInterface::interfaceIndexFromName(scope)));
    }
    return entry;
}

ItemSource itemSource(const SourceEntry &entry)
{
    ItemSource source;
    source.kind = ItemSource::Kind(entry.kind);
    source.port = entry.port;
    source.client = entry.client;
    // Four bytes are read back in the same host order they were written in. A family other than 4
    // or 6 leaves the address null.
    if (entry.family == 4) {
        quint32 v4;
        std::memcpy(&v4, entry.address, sizeof v4);
        source.address = QHostAddress(v4);
    } else if (entry.family == 6) {
        source.address = QHostAddress(entry.address);
        if (entry.scope != 0)
            source.address.setScopeId(QNetworkInterface::interfaceNameFromIndex(int(entry.scope)));
    }
    return source;
}

} // namespace rill
