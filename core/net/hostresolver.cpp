/*
 * Wraps the system's blocking name lookups and runs forward ones off the caller's thread.
 * lookUpAddresses keeps each IPv4 and IPv6 address of getaddrinfo's answer once, in the resolver's
 * order; interleavedFamilies then alternates the families. SystemHostResolver runs both on a
 * thread made by callDetached and hands the result to done on the context's thread. When no thread
 * can be made, a failure naming the system's reason is queued to the same context, so done is
 * called later in both cases.
 */
#include "hostresolver.h"

#include "detachedcall.h"
#include "posixsocket.h"

#include <QMetaObject>
#include <QObject>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace rill {
namespace {

const QString NotFound = QStringLiteral("Host not found");

} // namespace

HostAddresses lookUpAddresses(const QString &asciiName, int family)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM; // one entry per address, not one per socket type
    addrinfo *found = nullptr;
    HostAddresses answer;
    // Names arrive in ASCII, so Latin-1 passes them through unchanged.
    const int error = ::getaddrinfo(asciiName.toLatin1().constData(), nullptr, &hints, &found);
    // A success with an empty list is treated as a name without addresses.
    if (error != 0 || !found) {
        answer.failure = NotFound;
        answer.error = error != 0 ? error : EAI_NONAME;
        return answer;
    }
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        sockaddr_storage storage{};
        // The copy is clamped to sockaddr_storage, however long the entry claims to be.
        std::memcpy(&storage, entry->ai_addr, qMin<size_t>(entry->ai_addrlen, sizeof storage));
        const QHostAddress address = posix::hostAddress(storage);
        // Duplicates keep their first position, so the resolver's order is not disturbed.
        if (!answer.addresses.contains(address))
            answer.addresses.append(address);
    }
    ::freeaddrinfo(found);
    // Every entry may be of another family; that is reported like a name without addresses.
    if (answer.addresses.isEmpty()) {
        answer.failure = NotFound;
        answer.error = EAI_NONAME;
    }
    return answer;
}

HostName lookUpName(const QHostAddress &address)
{
    const int family = address.protocol() == QAbstractSocket::IPv4Protocol ? AF_INET : AF_INET6;
    posix::SocketAddress system;
    try {
        system = posix::socketAddress(address, 0, family);
    } catch (const RuntimeError &) {
        // The zone names an interface that is gone; the name of the address does not depend on it.
        QHostAddress unscoped = address;
        // The lookup is retried without the zone.
        unscoped.setScopeId(QString());
        system = posix::socketAddress(unscoped, 0, family);
    }
    char host[NI_MAXHOST] = {};
    HostName answer;
    // NI_NAMEREQD makes an address with no name fail (EAI_NONAME) rather than come back as its
    // numeric text, so name stays empty.
    answer.error = ::getnameinfo(system.get(), system.length, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (answer.error == 0)
        answer.name = QString::fromUtf8(host);
    return answer;
}

QList<QHostAddress> interleavedFamilies(const QList<QHostAddress> &addresses)
{
    if (addresses.isEmpty())
        return addresses;
    const auto familyOf = [](const QHostAddress &address) { return address.protocol(); };
    const QAbstractSocket::NetworkLayerProtocol first = familyOf(addresses.constFirst());
    QList<QHostAddress> firstFamily;
    QList<QHostAddress> otherFamily;
    for (const QHostAddress &address : addresses)
        (familyOf(address) == first ? firstFamily : otherFamily).append(address);
    QList<QHostAddress> ordered;
    ordered.reserve(addresses.size());
    // For [6a, 6b, 6c, 4a], IPv6 leads, giving [6a, 4a, 6b, 6c].
    for (qsizetype i = 0; i < qMax(firstFamily.size(), otherFamily.size()); ++i) {
        if (i < firstFamily.size())
            ordered.append(firstFamily.at(i));
        if (i < otherFamily.size())
            ordered.append(otherFamily.at(i));
    }
    return ordered;
}

HostResolver &HostResolver::system()
{
    // One shared instance, made on the first call.
    static SystemHostResolver resolver;
    return resolver;
}

void SystemHostResolver::lookUp(const QString &name, QObject *context, Done done)
{
    const int error = callDetached(context, [name] {
        HostAddresses found = lookUpAddresses(name, AF_UNSPEC);
        found.addresses = interleavedFamilies(found.addresses);
        return found;
    }, done);
    // Zero means the thread started; its result reaches done through callDetached.
    if (error == 0)
        return;
    HostAddresses failed;
    failed.failure = QStringLiteral("Host not found: no thread for the lookup (")
            + QString::fromLocal8Bit(std::strerror(error)) + u')';
    failed.error = EAI_SYSTEM;
    // Queued to the context, so done never runs from inside lookUp, and Qt drops the call if the
    // context is destroyed first.
    QMetaObject::invokeMethod(context, [done = std::move(done), failed] { done(failed); },
                              Qt::QueuedConnection);
}

} // namespace rill
