#include "tracemod.h"

#include "nameresolver.h"

#include <arpa/inet.h>

namespace rill {
namespace {

NameResolver::Done foundText(TextDone done)
{
    return [done = std::move(done)](const Resolution &result) {
        done(result.found() ? result.text : QString());
    };
}

} // namespace

void HostToAddressText(NameResolver &resolver, const QString &name, QObject *context, AddressDone done)
{
    resolver.addressOf(name, context, [done = std::move(done)](const Resolution &result) {
        done(result.found() ? result.text : QString(), result.found() ? QString() : result.text);
    });
}

bool isDottedAddress(const QString &text)
{
    in_addr address{};
    return !text.contains(QChar(0)) && inet_pton(AF_INET, text.toLatin1().constData(), &address) == 1;
}

quint32 AddressFromText(const QString &dotted)
{
    in_addr address{};
    if (inet_pton(AF_INET, dotted.toLatin1().constData(), &address) != 1)
        return INADDR_NONE;
    return address.s_addr;
}

QString AddressToText(quint32 address)
{
    in_addr value{};
    value.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return QString::fromLatin1(text);
}

void AddressToHostName(NameResolver &resolver, quint32 address, QObject *context, TextDone done)
{
    resolver.nameOf(AddressToText(address), context, foundText(std::move(done)));
}

} // namespace rill
