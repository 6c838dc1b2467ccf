#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <functional>

class QObject;

namespace rill {

// What a name lookup found: every address of the name, IPv6 and IPv4 alike, in the resolver's
// order (the order in which they are to be tried); none with failure saying why.
struct HostAddresses
{
    QList<QHostAddress> addresses;
    QString failure; // empty when found; "Host not found" for a name without addresses
};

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

// The system's resolver: getaddrinfo for both families, each lookup on a thread of its own
// (callDetached) since the call blocks. The addresses come in getaddrinfo's order: it sorts them
// by destination address selection (RFC 6724, /etc/gai.conf), which puts an address it cannot
// reach from here last. No AI_ADDRCONFIG: with it a host whose only IPv6 address is ::1 would
// never be given "localhost"'s ::1; an address that this host cannot reach fails at once instead.
// A lookup for which no thread can be made fails with the system's reason.
class SystemHostResolver : public HostResolver
{
public:
    void lookUp(const QString &name, QObject *context, Done done) override;
};

} // namespace rill
