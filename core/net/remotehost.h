#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringView>
#include <optional>

namespace rill {

// Host texts, read one way for the three programs: every address box, RemoteHost property,
// --connect value, trace target and lookup text goes through readRemoteHost before anything is
// looked up, opened or sent. Taken:
//   192.0.2.1                  a dotted IPv4 address, as inet_pton reads it (four numbers from 0
//                              to 255, no leading zeros)
//   ::1, [::1], 2001:DB8::5    an IPv6 address (RFC 4291's forms), bare or in brackets
//   ::ffff:192.0.2.1           an IPv4-mapped address, which is the IPv4 address 192.0.2.1
//   [::1]:8088                 in brackets with a port, where the caller takes one
//   fe80::1%eth0, [fe80::1%2]  a link-local address with its interface, by name or index; a
//                              link-local address without one only where nothing is sent to it
//                              (LinkZone::Optional: the name of an address)
//   example.test, bücher.test  a host name: letters, digits, '-', '_' and dots (a final dot
//                              too), and characters beyond ASCII that international names allow;
//                              looked up in its ASCII form (xn--bcher-kva.test)
//   the empty text             a name, as ever: the resolver's "Host not found"
// Refused, with why (a phrase to follow the quoted text: "'[::1' has no ']' after the IPv6
// address"), naming the character, the group or the length that is wrong:
//   a control character anywhere ("has the control character U+0009, which a host name cannot
//   have"); any other character that no host name has (' ', '%', '/', ':' alone, ...); an empty
//   label; a label longer than 63 characters or a name longer than 253 (in the ASCII form the
//   resolver is asked); digits and dots, or an old form that the system would take as an IPv4
//   address ("127.1", "010.1.1.1", "0x7f000001"), that are not a dotted IPv4 address; a '[' without
//   its ']' or a ']' without its '['; something after the ']' other than ":PORT"; a port where
//   none is taken or one that is not 1 to 65535; two colons or more, or brackets, around what is
//   not an IPv6 address ("is not an IPv6 address: \"::\" may appear only once"); a zone on an
//   address that is not link-local, an empty zone, and a link-local address without its zone
//   where it is to be reached (the system cannot tell which link is meant).
// Nothing is looked up: whether a zone's interface exists is the socket's to find when the
// address is used, as interfaces come and go (posix::socketAddress refuses one this host does
// not have, with 10049 "Address not available: this host has no interface 'eth9'").
struct RemoteHost
{
    // The host as written, without blanks around it, brackets or port ("fe80::1%eth0",
    // "bücher.test").
    QString text;
    // A literal address: IPv4 (an IPv4-mapped one too), or IPv6 with its zone (an index as its
    // interface's name where this host has it); null for a name.
    QHostAddress address;
    // A name: what the resolver is asked, in ASCII.
    QString lookupName;
    // The port given with the host ([::1]:8088), else 0.
    quint16 port = 0;

    bool isAddress() const { return !address.isNull(); }
};

// The longest label and the longest name (without its final dot) that a resolver takes, in
// ASCII.
constexpr int LongestLabel = 63;
constexpr int LongestName = 253;

// A port number as the boxes and options take it: 1 to 65535 in decimal digits only (no sign,
// no blanks, at most five digits); nothing otherwise.
std::optional<quint16> readPortNumber(QStringView text);
// The words for a port text that readPortNumber refused: "has 'x' as its port, which is not a
// port number (1 to 65535)".
QString notAPortNumber(QStringView text);

enum class PortWithHost { Refused, Taken };
// Whether a link-local address needs its interface: to be reached it does; for the lookup of
// its name it does not.
enum class LinkZone { Needed, Optional };

std::optional<RemoteHost> readRemoteHost(QStringView text, PortWithHost port, QString *why,
                                         LinkZone zone = LinkZone::Needed);

// No host text of any kind holds a control character: the refusal that names the first one
// ("has the control character U+001B, which a host name cannot have"), or an empty text.
QString controlCharacterRefusal(QStringView text);

// The text quoted in a refusal, its control characters escaped: "'bad\x1b[31mRED'".
QString quotedHostText(QStringView text);
// The words for a host text that readRemoteHost refused: "Invalid host: '<text>' <why>".
QString invalidHostText(QStringView text, const QString &why);

// The text of an address: inet_ntop's form ("10.0.0.1", "fd77:4::2"), and for a scoped IPv6
// address "%" and its zone ("fe80::1%eth0"). An empty text for the null address.
QString ipAddressText(const QHostAddress &address);

// A host name that a lookup found, as it is shown: each "xn--" label in Unicode when all its
// characters are of one script (or of a mix that one language writes: Latin with Han and Kana,
// Han with Bopomofo, Han with Hangul), else in its ASCII form, as browsers show a label that
// mixes scripts ("xn--pple-43d", whose "а" is Cyrillic, would read "аpple"). Other labels as
// they are. Control characters are not escaped here: that is for the text line that shows it
// (shownText).
QString shownHostName(const QString &name);

} // namespace rill
