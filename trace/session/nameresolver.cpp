#include "nameresolver.h"

#include "detachedcall.h"
#include "ipliteral.h"

#include <QUrl>
#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace rill {
namespace {

Resolution failure(int error)
{
    return {error, QString::fromLocal8Bit(gai_strerror(error))};
}

QHostAddress addressOfSockaddr(const sockaddr *address)
{
    if (address->sa_family == AF_INET)
        return QHostAddress(ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr));
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
    QHostAddress found(v6->sin6_addr.s6_addr);
    if (v6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        found.setScopeId(if_indextoname(v6->sin6_scope_id, name) ? QString::fromLocal8Bit(name)
                                                                  : QString::number(v6->sin6_scope_id));
    }
    return found;
}

// The first address of the family wanted: with Any, the first IPv4 address, else the first
// IPv6 one.
Resolution lookUpAddress(const QByteArray &name, AddressFamily family)
{
    addrinfo hints{};
    hints.ai_family = family == AddressFamily::IPv4 ? AF_INET
            : family == AddressFamily::IPv6         ? AF_INET6
                                                    : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int error = getaddrinfo(name.constData(), nullptr, &hints, &found);
    if (error != 0)
        return failure(error);
    const addrinfo *chosen = nullptr;
    for (const addrinfo *entry = found; entry && !chosen; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET)
            chosen = entry;
    }
    for (const addrinfo *entry = found; entry && !chosen; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET6)
            chosen = entry;
    }
    Resolution result = chosen ? Resolution{0, ipAddressText(addressOfSockaddr(chosen->ai_addr))}
                               : failure(EAI_ADDRFAMILY);
    freeaddrinfo(found);
    return result;
}

// address: a well-formed IPv4 or IPv6 address.
Resolution lookUpName(const QHostAddress &address)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *v4;
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        v6->sin6_family = AF_INET6;
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(v6->sin6_addr.s6_addr, bytes.c, sizeof bytes.c);
        if (const QString zone = address.scopeId(); !zone.isEmpty())
            v6->sin6_scope_id = if_nametoindex(zone.toLocal8Bit().constData());
        length = sizeof *v6;
    }
    char host[NI_MAXHOST] = {};
    const int error = getnameinfo(reinterpret_cast<const sockaddr *>(&storage), length, host,
                                  sizeof host, nullptr, 0, NI_NAMEREQD);
    if (error != 0)
        return failure(error);
    return {0, SystemResolver::unicodeName(QString::fromLocal8Bit(host))};
}

// The text to look up is an address (it names no host): the address, or the reason it is not one.
std::optional<QHostAddress> addressLiteral(const QString &text, QString *why)
{
    if (text.contains(QChar(0))) {
        *why = QStringLiteral("it holds a NUL character");
        return std::nullopt;
    }
    if (const std::optional<QHostAddress> v4 = parseIpv4Literal(text))
        return v4;
    return parseIpv6Literal(text, why);
}

Resolution malformedAddress(const QString &text, const QString &why)
{
    // Text that is not meant as IPv6 is refused as it always was; IPv6 text with its reason.
    if (!looksLikeIpv6(text))
        return {Resolution::MalformedAddress, QStringLiteral("\"%1\" is not an IPv4 address").arg(text)};
    return {Resolution::MalformedAddress,
            QStringLiteral("\"%1\" is not an IPv6 address: %2").arg(text, why)};
}

// Answers at once (on the next turn of the context's event loop).
void answerLater(QObject *context, NameResolver::Done done, Resolution result)
{
    QMetaObject::invokeMethod(context, [done = std::move(done), result] { done(result); },
                              Qt::QueuedConnection);
}

// Runs a lookup on a thread of its own; where none can be made, the lookup fails with the
// system's reason, reported as any failed lookup is: later, on the context's thread.
template <typename Lookup>
void lookUpDetached(QObject *context, Lookup lookup, NameResolver::Done done)
{
    const int error = callDetached(context, std::move(lookup), done);
    if (error == 0)
        return;
    answerLater(context, std::move(done),
                {Resolution::NoThread, QStringLiteral("no thread for the lookup: %1")
                                               .arg(QString::fromLocal8Bit(strerror(error)))});
}

bool isAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return false;
    }
    return true;
}

// How a character is named in a message: itself in quotes where it shows, and its code point.
QString characterName(char32_t c)
{
    const QString itself = QString::fromUcs4(&c, 1);
    const QString code = QStringLiteral("U+%1").arg(QString::number(uint(c), 16).toUpper(), 4, QLatin1Char('0'));
    const bool shows = QChar::isPrint(c) && !QChar::isSpace(c);
    return shows ? QStringLiteral("\"%1\" (%2)").arg(itself, code) : code;
}

} // namespace

bool Resolution::notFound() const
{
    return error == EAI_NONAME || error == EAI_NODATA;
}

QString SystemResolver::asciiName(const QString &name, QString *why)
{
    if (isAscii(name))
        return name;
    const QByteArray ace = QUrl::toAce(name);
    if (!ace.isEmpty())
        return QString::fromLatin1(ace);
    // What is wrong: a character that no host name may hold, an empty part, or a part too long.
    for (const char32_t c : name.toUcs4()) {
        if (c == u'.')
            continue;
        if (QUrl::toAce(QStringLiteral("a") + QString::fromUcs4(&c, 1) + QStringLiteral("a")).isEmpty()) {
            *why = QStringLiteral("the character %1 is not allowed in a host name").arg(characterName(c));
            return QString();
        }
    }
    const QStringList labels = name.split(u'.');
    for (qsizetype i = 0; i < labels.size(); ++i) {
        const QString &label = labels.at(i);
        if (label.isEmpty() && i != labels.size() - 1) {
            *why = QStringLiteral("it has an empty part between two dots");
            return QString();
        }
        if (label.isEmpty() || !QUrl::toAce(label).isEmpty())
            continue;
        // Every character may stand in a name, and the part begins well: it is too long.
        if (label.size() > 1 && !QUrl::toAce(label.left(1)).isEmpty()) {
            *why = QStringLiteral("its part \"%1\" is longer than 63 characters once written in ASCII").arg(label);
            return QString();
        }
    }
    *why = QStringLiteral("it cannot be written as an international host name");
    return QString();
}

QString SystemResolver::unicodeName(const QString &name)
{
    if (!name.contains(QLatin1String("xn--"), Qt::CaseInsensitive))
        return name;
    QStringList labels = name.split(u'.');
    for (QString &label : labels) {
        if (!label.startsWith(QLatin1String("xn--"), Qt::CaseInsensitive))
            continue;
        const QString unicode = QUrl::fromAce(label.toLatin1(), QUrl::IgnoreIDNWhitelist);
        if (!unicode.isEmpty())
            label = unicode;
    }
    return labels.join(u'.');
}

void SystemResolver::addressOf(const QString &name, AddressFamily family, QObject *context, Done done)
{
    QString why;
    std::optional<QHostAddress> literal = parseIpv4Literal(name);
    if (!literal && looksLikeIpv6(name)) {
        literal = parseIpv6Literal(name, &why);
        if (!literal) // no name holds a ':': nothing to ask a resolver
            return answerLater(context, std::move(done), malformedAddress(name, why));
    }
    if (literal) {
        // An address is its own answer, as getaddrinfo would give it: no thread needed.
        const bool v4 = literal->protocol() == QAbstractSocket::IPv4Protocol;
        const bool fits = family == AddressFamily::Any || (family == AddressFamily::IPv4) == v4;
        return answerLater(context, std::move(done),
                           fits ? Resolution{0, ipAddressText(*literal)} : failure(EAI_ADDRFAMILY));
    }
    const QString ascii = asciiName(name, &why);
    if (ascii.isEmpty() && !name.isEmpty())
        return answerLater(context, std::move(done), {Resolution::BadName, why});
    lookUpDetached(context, [local = ascii.toLocal8Bit(), family] { return lookUpAddress(local, family); },
                   std::move(done));
}

void SystemResolver::nameOf(const QString &address, QObject *context, Done done)
{
    QString why;
    const std::optional<QHostAddress> parsed = addressLiteral(address, &why);
    if (!parsed) {
        // A malformed address needs no query, nor a thread: it is refused at once (later).
        return answerLater(context, std::move(done), malformedAddress(address, why));
    }
    lookUpDetached(context, [found = *parsed] { return lookUpName(found); }, std::move(done));
}

} // namespace rill
