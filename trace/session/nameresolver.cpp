#include "nameresolver.h"

#include "detachedcall.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace rill {
namespace {

Resolution failure(int error)
{
    return {error, QString::fromLocal8Bit(gai_strerror(error))};
}

Resolution lookUpAddress(const QByteArray &name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int error = getaddrinfo(name.constData(), nullptr, &hints, &found);
    if (error != 0)
        return failure(error);
    char text[INET_ADDRSTRLEN] = {};
    const auto *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return {0, QString::fromLatin1(text)};
}

Resolution malformedAddress(const QString &dotted)
{
    return {Resolution::MalformedAddress, QStringLiteral("\"%1\" is not an IPv4 address").arg(dotted)};
}

// dotted: a well-formed dotted address.
Resolution lookUpName(const QByteArray &dotted)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, dotted.constData(), &address.sin_addr);
    char host[NI_MAXHOST] = {};
    const int error = getnameinfo(reinterpret_cast<const sockaddr *>(&address), sizeof address,
                                  host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (error != 0)
        return failure(error);
    return {0, QString::fromLocal8Bit(host)};
}

// Runs a lookup on a thread of its own; where none can be made, the lookup fails with the
// system's reason, reported as any failed lookup is: later, on the context's thread.
template <typename Lookup>
void lookUpDetached(QObject *context, Lookup lookup, NameResolver::Done done)
{
    const int error = callDetached(context, std::move(lookup), done);
    if (error == 0)
        return;
    const Resolution failed{Resolution::NoThread,
                            QStringLiteral("no thread for the lookup: %1")
                                    .arg(QString::fromLocal8Bit(strerror(error)))};
    QMetaObject::invokeMethod(context, [done = std::move(done), failed] { done(failed); },
                              Qt::QueuedConnection);
}

} // namespace

bool Resolution::notFound() const
{
    return error == EAI_NONAME || error == EAI_NODATA;
}

void SystemResolver::addressOf(const QString &name, QObject *context, Done done)
{
    in_addr dotted{};
    if (!name.contains(QChar(0)) && inet_pton(AF_INET, name.toLatin1().constData(), &dotted) == 1) {
        // A dotted address is its own answer, as getaddrinfo would give it: no thread needed.
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &dotted, text, sizeof text);
        QMetaObject::invokeMethod(
                context, [done = std::move(done), found = QString::fromLatin1(text)] { done({0, found}); },
                Qt::QueuedConnection);
        return;
    }
    lookUpDetached(context, [local = name.toLocal8Bit()] { return lookUpAddress(local); },
                   std::move(done));
}

void SystemResolver::nameOf(const QString &dottedAddress, QObject *context, Done done)
{
    in_addr parsed{};
    const QByteArray local = dottedAddress.toLocal8Bit();
    if (dottedAddress.contains(QChar(0)) || inet_pton(AF_INET, local.constData(), &parsed) != 1) {
        // A malformed address needs no query, nor a thread: it is refused at once (later).
        QMetaObject::invokeMethod(
                context,
                [done = std::move(done), failed = malformedAddress(dottedAddress)] { done(failed); },
                Qt::QueuedConnection);
        return;
    }
    lookUpDetached(context, [local] { return lookUpName(local); }, std::move(done));
}

} // namespace rill
