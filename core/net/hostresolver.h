#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <functional>

class QObject;

namespace rill {

// The system's resolver, wrapped once for the three programs: getaddrinfo for a name's
// addresses, getnameinfo for an address's name. Names go in as readRemoteHost gives them (ASCII,
// international ones in their "xn--" form); addresses come out as posix::hostAddress makes them.

// What a name lookup found: every address of the name, IPv6 and IPv4 alike, in the order in
// which they are to be tried; none with failure saying why.
struct HostAddresses
{
    QList<QHostAddress> addresses;
    QString failure; // empty when found; "Host not found" for a name without addresses
    int error = 0;   // getaddrinfo's code (EAI_...) of a failure, or EAI_NONAME for no address
};

// What a reverse lookup found: the address's name as the resolver gives it (ASCII, or whatever
// bytes a local source holds), or error, getnameinfo's code (EAI_NONAME for an address that has
// no name).
struct HostName
{
    QString name;
    int error = 0;
};

// Both block: call them on a thread of their own. family: AF_UNSPEC for both families, or
// AF_INET or AF_INET6 for one. Addresses come in the resolver's order (RFC 6724's destination
// address selection, /etc/gai.conf), once each. No AI_ADDRCONFIG: with it a host whose only
// IPv6 address is ::1 would never be given "localhost"'s ::1; an address that this host cannot
// reach fails at once instead.
HostAddresses lookUpAddresses(const QString &asciiName, int family);
HostName lookUpName(const QHostAddress &address);

// The order in which a connection tries the addresses of a name, as RFC 8305 (section 4) asks:
// the families take turns, beginning with the family of the resolver's first address; within a
// family the resolver's order stays. So a name whose IPv6 addresses are all dead reaches its
// first IPv4 address with the second attempt, however many IPv6 addresses come first.
QList<QHostAddress> interleavedFamilies(const QList<QHostAddress> &addresses);

// Turns a host name into its addresses without blocking the caller: the answer comes later to
// done, on the context object's thread, and never once the context is destroyed. Socket controls
// take one as a seam (SocketControl::setResolver), so tests can give a name the addresses they
// need without a hosts file or a name server.
class HostResolver
{
public:
    using Done = std::function<void(const HostAddresses &)>;

    virtual ~HostResolver() = default;
    // name: an ASCII host name (an international name in its xn-- form).
    virtual void lookUp(const QString &name, QObject *context, Done done) = 0;

    // The system's resolver, which every socket control uses unless given another.
    static HostResolver &system();
};

// The system's resolver: lookUpAddresses for both families, each lookup on a thread of its own
// (callDetached) since the call blocks, the addresses in the order of interleavedFamilies. A
// lookup for which no thread can be made fails with the system's reason.
class SystemHostResolver : public HostResolver
{
public:
    void lookUp(const QString &name, QObject *context, Done done) override;
};

} // namespace rill
