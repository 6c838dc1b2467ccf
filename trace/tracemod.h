#pragma once

#include <QString>
#include <functional>

class QObject;

// Address helpers of the trace engine, over the name resolver.
namespace rill {

class NameResolver;

using TextDone = std::function<void(const QString &)>;

// The first IPv4 address of a host name (or dotted address), as dotted text, handed to done;
// empty when the name cannot be resolved.
void HostToAddressText(NameResolver &resolver, const QString &name, QObject *context, TextDone done);

// A dotted address's 32-bit value in network byte order (INADDR_NONE for a malformed text).
quint32 AddressFromText(const QString &dotted);

// A 32-bit address in network byte order as dotted text.
QString AddressToText(quint32 address);

// The host name of an address, handed to done; empty when it has none or the lookup fails.
void AddressToHostName(NameResolver &resolver, quint32 address, QObject *context, TextDone done);

} // namespace rill
