/*
 * Converts between IPv4 dotted text and 32-bit network-order values with inet_pton and inet_ntop,
 * and resolves names both ways through a NameResolver, giving an empty text whenever its result is
 * not found.
 */
#include "tracemod.h"

#include "nameresolver.h"

#include <arpa/inet.h>

namespace rill {

QString HostToAddressText(NameResolver &resolver, const QString &name)
{
    const Resolution result = resolver.addressOf(name);
    return result.found() ? result.text : QString();
}

quint32 AddressFromText(const QString &dotted)
{
    in_addr address{};
    // inet_pton returns 1 only for a well-formed address; both 0 and -1 fall back to INADDR_NONE.
    if (inet_pton(AF_INET, dotted.toLatin1().constData(), &address) != 1)
        return INADDR_NONE;
    return address.s_addr;
}

QString AddressToText(quint32 address)
{
    in_addr value{};
    value.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return QString::fromLatin1(text);
}

QString AddressToHostName(NameResolver &resolver, quint32 address)
{
    const Resolution result = resolver.nameOf(AddressToText(address));
    return result.found() ? result.text : QString();
}

} // namespace rill
