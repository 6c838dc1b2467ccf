/*
 * Runs one name or address lookup at a time through the NameResolver. m_busy refuses a second
 * lookup until finish runs. finish stores the found text, or an empty string, emits the not-found
 * signal or the error, and then emits LookupComplete.
 */
#include "ipdnslookup.h"

#include "nameresolver.h"

namespace rill {

IPDNSLookUp::IPDNSLookUp(NameResolver &resolver, QObject *parent)
    : QObject(parent), m_resolver(resolver)
{
}

bool IPDNSLookUp::setFindName(bool find)
{
    // Returns false without looking anything up when find is false or a lookup is still busy.
    if (!find || m_busy)
        return false;
    m_busy = true;
    m_resolver.nameOf(m_address, this, [this](const Resolution &result) {
        finish(result, m_name, &IPDNSLookUp::NameNotFound);
    });
    return true;
}

bool IPDNSLookUp::setFindAddress(bool find)
{
    if (!find || m_busy)
        return false;
    m_busy = true;
    m_resolver.addressOf(m_name, this, [this](const Resolution &result) {
        finish(result, m_address, &IPDNSLookUp::AddressNotFound);
    });
    return true;
}

void IPDNSLookUp::finish(const Resolution &result, QString &resultProperty,
                         void (IPDNSLookUp::*notFound)(int))
{
    resultProperty = result.found() ? result.text : QString();
    if (result.notFound()) {
        Q_EMIT (this->*notFound)(0);
    } else if (!result.found()) {
        bool show = true;
        QString message = result.text;
        Q_EMIT LookupError(show, message);
    }
    m_busy = false;
    Q_EMIT LookupComplete();
}

} // namespace rill
