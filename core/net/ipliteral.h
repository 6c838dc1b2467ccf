#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringView>
#include <optional>

// IP addresses written as text: read strictly, with the reason when the text is not one, and
// written in the one form the system's tools use (inet_ntop's), so that two texts of the same
// address compare equal.
namespace rill {

// Whether text is meant as an IPv6 address: it holds a ':' (no host name does) or is in brackets.
bool looksLikeIpv6(QStringView text);

// The IPv6 address of text: RFC 4291's forms ("fd77:4::2", "::ffff:192.0.2.1", "2001:DB8:0:0:0:0:0:1"),
// optionally in brackets ("[fd77::1]"), a link-local one with its zone ("fe80::1%eth0", or the
// interface's number). Anything else gives nothing, and the reason in why, naming what is wrong:
// "\"::\" may appear only once", "the group \"12345\" has more than four hex digits", "'g' is not a
// hex digit", "a zone (%eth0) belongs only to a link-local address (fe80::/10)", "there is no
// interface named eth9", ... Nothing is looked up but the zone's interface.
std::optional<QHostAddress> parseIpv6Literal(QStringView text, QString *why = nullptr);

// The dotted IPv4 address of text, as inet_pton reads it (four decimal numbers, no blanks).
std::optional<QHostAddress> parseIpv4Literal(QStringView text);

// The text of an address: inet_ntop's form ("10.0.0.1", "fd77:4::2"), and for a scoped IPv6
// address "%" and its interface's name ("fe80::1%eth0"; the number where no interface has it).
// An empty text for the null address.
QString ipAddressText(const QHostAddress &address);

} // namespace rill
