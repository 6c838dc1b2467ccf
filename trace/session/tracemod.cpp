#include "tracemod.h"

#include "ipliteral.h"

namespace rill {
namespace {

NameResolver::Done foundText(TextDone done)
{
    return [done = std::move(done)](const Resolution &result) {
        done(result.found() ? result.text : QString());
    };
}

} // namespace

void HostToAddressText(NameResolver &resolver, const QString &name, AddressFamily family,
                       QObject *context, AddressDone done)
{
    resolver.addressOf(name, family, context, [done = std::move(done)](const Resolution &result) {
        done(result.found() ? result.text : QString(), result.found() ? QString() : result.text);
    });
}

bool isDottedAddress(const QString &text)
{
    return parseIpv4Literal(text).has_value();
}

bool isAddressText(const QString &text)
{
    return isDottedAddress(text) || looksLikeIpv6(text);
}

QHostAddress AddressFromText(const QString &text)
{
    if (const std::optional<QHostAddress> v4 = parseIpv4Literal(text))
        return *v4;
    return parseIpv6Literal(text).value_or(QHostAddress());
}

QString AddressToText(const QHostAddress &address)
{
    return ipAddressText(address);
}

void AddressToHostName(NameResolver &resolver, const QHostAddress &address, QObject *context,
                       TextDone done)
{
    resolver.nameOf(AddressToText(address), context, foundText(std::move(done)));
}

} // namespace rill
