#pragma once

#include "nameresolver.h"

#include <QHostAddress>
#include <QString>
#include <functional>

class QObject;

// Address helpers of the trace engine, over the name resolver. Addresses are IPv4 or IPv6
// (QHostAddress); their text is the one form ipAddressText gives, so that a hop's address and the
// target's compare equal as texts.
namespace rill {

using TextDone = std::function<void(const QString &)>;
using AddressDone = std::function<void(const QString &address, const QString &reason)>;

// The address of a host name (or of an address given as the name) as text, handed to done:
// with AddressFamily::Any its first IPv4 address, or its first IPv6 address when it has none;
// when the name cannot be resolved, an empty text and the resolver's reason.
void HostToAddressText(NameResolver &resolver, const QString &name, AddressFamily family,
                       QObject *context, AddressDone done);

// Whether text is a dotted IPv4 address ("10.0.0.1"; no blanks, nothing after it).
bool isDottedAddress(const QString &text);

// Whether text is meant as an address rather than a host name: a dotted IPv4 address, or text
// that only an IPv6 address may be (it holds a ':' or brackets), well-formed or not.
bool isAddressText(const QString &text);

// The address of a text (a dotted IPv4 address or an IPv6 address); the null address for a
// malformed text.
QHostAddress AddressFromText(const QString &text);

// An address as text: "10.0.0.1", "fd77:4::2", "fe80::1%eth0".
QString AddressToText(const QHostAddress &address);

// The host name of an address, handed to done; empty when it has none or the lookup fails.
void AddressToHostName(NameResolver &resolver, const QHostAddress &address, QObject *context,
                       TextDone done);

} // namespace rill
