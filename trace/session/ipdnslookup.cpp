/*
 * Runs one non-blocking name or address lookup at a time through a NameResolver and reports the
 * outcome by signals. setFindName and setFindAddress mark the object busy and give the resolver a
 * callback. finish then stores the answer in m_name or m_address, emits the not-found or error
 * signal, clears busy, and emits LookupComplete last.
 */
#include "ipdnslookup.h"

#include "nameresolver.h"
#include "tracemod.h"

namespace rill {

IPDNSLookUp::IPDNSLookUp(NameResolver &resolver, QObject *parent)
    : QObject(parent), m_resolver(resolver)
{
}

QString IPDNSLookUp::nameNotFoundText(const QString &address)
{
    return QStringLiteral("The Domain name for :") + address + QStringLiteral(" does not exist ");
}

QString IPDNSLookUp::addressNotFoundText(const QString &name)
{
    return QStringLiteral("The IP Address for :") + name + QStringLiteral(" does not exist ");
}

bool IPDNSLookUp::setFindName(bool find)
{
    if (!find || m_busy)
        return false;
    m_busy = true;
    // The address is captured by value, so the error text names what was asked even if
    // LookupAddress changes while the lookup runs.
    AddressTextToHostName(m_resolver, m_address, this, [this, address = m_address](const Resolution &result) {
        finish(address, result, m_name, &IPDNSLookUp::NameNotFound);
    });
    return true;
}

bool IPDNSLookUp::setFindAddress(bool find)
{
    if (!find || m_busy)
        return false;
    m_busy = true;
    HostToAddressText(m_resolver, m_name, m_family, LinkZone::Optional, this,
                      [this, name = m_name](const Resolution &result) {
        finish(name, result, m_address, &IPDNSLookUp::AddressNotFound);
    });
    return true;
}

void IPDNSLookUp::finish(const QString &input, const Resolution &result, QString &resultProperty,
                         void (IPDNSLookUp::*notFound)(int))
{
    resultProperty = result.found() ? result.text : QString();
    if (result.notFound()) {
        Q_EMIT (this->*notFound)(0);
    } else if (!result.found()) {
        bool show = true;
        // The resolver's reason alone does not say which lookup failed; the words for a text
        // that is no host name it already.
        QString message = result.error == Resolution::InvalidHost
                ? result.text
                : QStringLiteral("Unable to look up ") + input + QStringLiteral(": ") + result.text;
        Q_EMIT LookupError(show, message);
    }
    // Busy is cleared before LookupComplete, so a handler of that signal can start the next
    // lookup.
    m_busy = false;
    Q_EMIT LookupComplete();
}

} // namespace rill
