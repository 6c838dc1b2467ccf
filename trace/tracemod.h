#pragma once

#include <QString>

// Address helpers of the trace engine, over the name resolver.
namespace rill {

class NameResolver;

// The first IPv4 address of a host name (or dotted address), as dotted text; empty when the
// name cannot be resolved.
QString HostToAddressText(NameResolver &resolver, const QString &name);

// A dotted address's 32-bit value in network byte order (INADDR_NONE for a malformed text).
quint32 AddressFromText(const QString &dotted);

// A 32-bit address in network byte order as dotted text.
QString AddressToText(quint32 address);

// The host name of an address; empty when it has none or the lookup fails.
QString AddressToHostName(NameResolver &resolver, quint32 address);

} // namespace rill
