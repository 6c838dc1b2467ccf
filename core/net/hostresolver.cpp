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

HostAddresses lookUpAll(const QByteArray &name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM; // one entry per address, not one per socket type
    addrinfo *found = nullptr;
    HostAddresses answer;
    if (::getaddrinfo(name.constData(), nullptr, &hints, &found) != 0 || !found) {
        answer.failure = NotFound;
        return answer;
    }
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        sockaddr_storage storage{};
        std::memcpy(&storage, entry->ai_addr, qMin<size_t>(entry->ai_addrlen, sizeof storage));
        const QHostAddress address = posix::hostAddress(storage);
        if (!answer.addresses.contains(address))
            answer.addresses.append(address);
    }
    ::freeaddrinfo(found);
    if (answer.addresses.isEmpty())
        answer.failure = NotFound;
    return answer;
}

} // namespace

HostResolver &HostResolver::system()
{
    static SystemHostResolver resolver;
    return resolver;
}

void SystemHostResolver::lookUp(const QString &name, QObject *context, Done done)
{
    const int error = callDetached(context, [ascii = name.toLatin1()] { return lookUpAll(ascii); }, done);
    if (error == 0)
        return;
    HostAddresses failed;
    failed.failure = QStringLiteral("Host not found: no thread for the lookup (%1)")
                             .arg(QString::fromLocal8Bit(std::strerror(error)));
    QMetaObject::invokeMethod(context, [done = std::move(done), failed] { done(failed); },
                              Qt::QueuedConnection);
}

} // namespace rill
