#pragma once

#include <QString>
#include <functional>

class QObject;

// Address helpers of the trace engine, over the name resolver.
namespace rill {

class NameResolver;

using TextDone = std::function<void(const QString &)>;
using AddressDone = std::function<void(const QString &address, const QString &reason)>;

// The first IPv4 address of a host name (or dotted address), as dotted text, handed to done;
// when the name cannot be resolved, an empty text and the resolver's reason.
void HostToAddressText(NameResolver &resolver, const QString &name, QObject *context, AddressDone done);

// Whether text is a dotted IPv4 address ("10.0.0.1"; no blanks, nothing after it).
bool isDottedAddress(const QString &text);

// A dotted address's 32-bit value in network byte order (INADDR_NONE for a malformed text).
quint32 AddressFromText(const QString &dotted);

// A 32-bit address in network byte order as dotted text.
QString AddressToText(quint32 address);

// The host name of an address, handed to done; empty when it has none or the lookup fails.
void AddressToHostName(NameResolver &resolver, quint32 address, QObject *context, TextDone done);

} // namespace rill
