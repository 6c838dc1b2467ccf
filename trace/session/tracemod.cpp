/*
 * Turns host texts into address texts and addresses into names, answering from the text itself
 * where it can and handing the rest to the NameResolver. The answers given here go through a
 * queued call, so done runs only after the asking function has returned, as a real lookup would.
 */
#include "tracemod.h"

#include <QMetaObject>
#include <netdb.h>

namespace rill {
namespace {

// Answers at once (on the next turn of the context's event loop).
void answerLater(QObject *context, NameResolver::Done done, const Resolution &result)
{
    // done is moved into the lambda and result copied, so both outlive the caller's frame until
    // the queued call runs.
    QMetaObject::invokeMethod(context, [done = std::move(done), result] { done(result); },
                              Qt::QueuedConnection);
}

Resolution invalid(const QString &text, const QString &why)
{
    return {Resolution::InvalidHost, invalidHostText(text, why)};
}

} // namespace

void HostToAddressText(NameResolver &resolver, const QString &text, AddressFamily family,
                       LinkZone zone, QObject *context, NameResolver::Done done)
{
    QString why;
    const std::optional<RemoteHost> host = readRemoteHost(text, PortWithHost::Refused, &why, zone);
    if (!host)
        return answerLater(context, std::move(done), invalid(text, why));
    if (!host->isAddress())
        return resolver.addressOf(host->lookupName, family, context, std::move(done));
    const bool v4 = host->address.protocol() == QAbstractSocket::IPv4Protocol;
    const bool fits = family == AddressFamily::Any || (family == AddressFamily::IPv4) == v4;
    answerLater(context, std::move(done),
                fits ? Resolution{0, ipAddressText(host->address)}
                     : Resolution{EAI_ADDRFAMILY, QString::fromLocal8Bit(gai_strerror(EAI_ADDRFAMILY))});
}

void AddressTextToHostName(NameResolver &resolver, const QString &text, QObject *context,
                           NameResolver::Done done)
{
    QString why;
    const std::optional<RemoteHost> host =
            readRemoteHost(text, PortWithHost::Refused, &why, LinkZone::Optional);
    // readRemoteHost accepted a name and so gave no reason; this one says why a name is refused
    // here.
    if (host && !host->isAddress())
        why = QStringLiteral("is not an IPv4 or IPv6 address");
    if (!host || !host->isAddress())
        return answerLater(context, std::move(done), invalid(text, why));
    resolver.nameOf(host->address, context, std::move(done));
}

bool isAddressText(const QString &text)
{
    if (!AddressFromText(text).isNull() || text.contains(u':') || text.contains(u'[') || text.contains(u']'))
        return true;
    const QString trimmed = text.trimmed();
    for (const QChar c : trimmed) {
        if ((c < u'0' || c > u'9') && c != u'.')
            return false;
    }
    return !trimmed.isEmpty();
}

QHostAddress AddressFromText(const QString &text)
{
    const std::optional<RemoteHost> host =
            readRemoteHost(text, PortWithHost::Refused, nullptr, LinkZone::Optional);
    return host ? host->address : QHostAddress();
}

QString AddressToText(const QHostAddress &address)
{
    return ipAddressText(address);
}

void AddressToHostName(NameResolver &resolver, const QHostAddress &address, QObject *context,
                       TextDone done)
{
    // A failed lookup becomes an empty name, so done cannot tell "no name" from an error.
    resolver.nameOf(address, context, [done = std::move(done)](const Resolution &result) {
        done(result.found() ? result.text : QString());
    });
}

} // namespace rill
