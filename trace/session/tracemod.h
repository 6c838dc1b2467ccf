#pragma once

#include "nameresolver.h"
#include "remotehost.h"

#include <QHostAddress>
#include <QString>
#include <functional>

class QObject;

// Address helpers of the trace engine and the lookups, over the name resolver. Host texts are
// read as readRemoteHost reads them; addresses are IPv4 or IPv6 (QHostAddress), and their text
// is the one form ipAddressText gives, so that a hop's address and the target's compare equal as
// texts.
namespace rill {

using TextDone = std::function<void(const QString &)>;

// The address of a host text as text, handed to done: a text that is no host fails at once
// (later, on the context's thread) with Resolution::InvalidHost and the words of invalidHostText;
// an address is its own answer, as getaddrinfo would give it (EAI_ADDRFAMILY when it is not of
// the family asked for); a name is looked up: with AddressFamily::Any its first IPv4 address, or
// its first IPv6 address when it has none.
void HostToAddressText(NameResolver &resolver, const QString &text, AddressFamily family,
                       LinkZone zone, QObject *context, NameResolver::Done done);

// The host name of an address text, handed to done; a text that is no address (a name too)
// fails with Resolution::InvalidHost.
void AddressTextToHostName(NameResolver &resolver, const QString &text, QObject *context,
                           NameResolver::Done done);

// Whether text is meant as an address rather than a host name: an address, or what only an
// address may be (a ':' or a bracket, or digits and dots alone), well-formed or not.
bool isAddressText(const QString &text);

// The address of a text (IPv4 or IPv6; a link-local one without its zone too); the null address
// for a text that is no address.
QHostAddress AddressFromText(const QString &text);

// An address as text: "10.0.0.1", "fd77:4::2", "fe80::1%eth0".
QString AddressToText(const QHostAddress &address);

// The host name of an address, handed to done; empty when it has none or the lookup fails.
void AddressToHostName(NameResolver &resolver, const QHostAddress &address, QObject *context,
                       TextDone done);

} // namespace rill
