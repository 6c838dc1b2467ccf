#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringView>
#include <optional>

namespace rill {

// A remote host as an address box, the RemoteHost property or a --connect value gives it, read
// before anything is opened or sent. Taken:
//   192.0.2.1, a name          as ever: any text that is not an address (and has no IPv6 form,
//                              below) is a name for the resolver, so a name that does not exist
//                              is still the resolver's "Host not found"
//   bücher.test                an international name, looked up in its ASCII form
//                              (xn--bcher-kva.test)
//   ::1, [::1]                 an IPv6 address, bare or in brackets
//   [::1]:8088                 in brackets with a port, where the caller takes one
//   fe80::1%eth0, [fe80::1%2]  a link-local address with its interface, by name or index
// Refused, with why saying what is wrong (a phrase to follow the quoted text: "'[::1' has no ']'
// after the IPv6 address"): a '[' without its ']' or a ']' without its '[', something after the
// ']' other than ":PORT", a port where none is taken or one that is not 1 to 65535, something in
// brackets or with two colons or more that is not an IPv6 address, a zone on an address that is
// not link-local, a link-local address without its interface (the system cannot tell which link
// is meant), an international name with a character that a host name cannot have, and a NUL
// character (the resolver would see only what precedes it). Whether the interface exists is the
// socket's to find when it connects or sends (interfaces come and go; posix::socketAddress).
struct RemoteHost
{
    // The host as written, without blanks around it, brackets or port ("fe80::1%eth0",
    // "bücher.test").
    QString text;
    // A literal address, IPv6 with its zone as given (an interface name or index); null for a
    // name.
    QHostAddress address;
    // A name: what the resolver is asked, in ASCII.
    QString lookupName;
    // The port given with the host ([::1]:8088), else 0.
    quint16 port = 0;

    bool isAddress() const { return !address.isNull(); }
};

// A port number as the boxes and options take it: 1 to 65535 in decimal digits only (no sign,
// no blanks, at most five digits); nothing otherwise.
std::optional<quint16> readPortNumber(QStringView text);

enum class PortWithHost { Refused, Taken };

std::optional<RemoteHost> readRemoteHost(QStringView text, PortWithHost port, QString *why);

// The words for a host text that readRemoteHost refused: "Invalid host: '<text>' <why>".
QString invalidHostText(QStringView text, const QString &why);

} // namespace rill
