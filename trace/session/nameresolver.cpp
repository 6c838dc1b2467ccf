#include "nameresolver.h"

#include "detachedcall.h"
#include "hostresolver.h"
#include "remotehost.h"

#include <QMetaObject>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace rill {
namespace {

Resolution failure(int error)
{
    return {error, QString::fromLocal8Bit(gai_strerror(error))};
}

// With Any, the first IPv4 address, else the first IPv6 one; with a family, its first.
Resolution firstAddress(const QString &name, AddressFamily family)
{
    const int wanted = family == AddressFamily::IPv4   ? AF_INET
            : family == AddressFamily::IPv6            ? AF_INET6
                                                       : AF_UNSPEC;
    const HostAddresses found = lookUpAddresses(name, wanted);
    if (found.error != 0)
        return failure(found.error);
    for (const auto protocol : {QAbstractSocket::IPv4Protocol, QAbstractSocket::IPv6Protocol}) {
        for (const QHostAddress &address : found.addresses) {
            if (address.protocol() == protocol)
                return {0, ipAddressText(address)};
        }
    }
    return failure(EAI_ADDRFAMILY);
}

Resolution nameFound(const QHostAddress &address)
{
    const HostName found = lookUpName(address);
    if (found.error != 0)
        return failure(found.error);
    return {0, shownHostName(found.name)};
}

// Runs a lookup on a thread of its own; where none can be made, the lookup fails with the
// system's reason, reported as any failed lookup is: later, on the context's thread.
template <typename Lookup>
void lookUpDetached(QObject *context, Lookup lookup, NameResolver::Done done)
{
    const int error = callDetached(context, std::move(lookup), done);
    if (error == 0)
        return;
    const Resolution noThread{Resolution::NoThread, QStringLiteral("no thread for the lookup: ")
                                                            + QString::fromLocal8Bit(strerror(error))};
    QMetaObject::invokeMethod(context, [done = std::move(done), noThread] { done(noThread); },
                              Qt::QueuedConnection);
}

} // namespace

bool Resolution::notFound() const
{
    return error == EAI_NONAME || error == EAI_NODATA;
}

void SystemResolver::addressOf(const QString &name, AddressFamily family, QObject *context, Done done)
{
    lookUpDetached(context, [name, family] { return firstAddress(name, family); }, std::move(done));
}

void SystemResolver::nameOf(const QHostAddress &address, QObject *context, Done done)
{
    lookUpDetached(context, [address] { return nameFound(address); }, std::move(done));
}

} // namespace rill
