#include "ipdnslookup.h"

#include "nameresolver.h"

namespace rill {

IPDNSLookUp::IPDNSLookUp(NameResolver &resolver, QObject *parent)
    : QObject(parent), m_resolver(resolver)
{
}

void IPDNSLookUp::setFindName(bool find)
{
    if (!find)
        return;
    const Resolution result = m_resolver.nameOf(m_address);
    m_name = result.found() ? result.text : QString();
    if (result.notFound())
        Q_EMIT NameNotFound(0);
    else
        reportFailure(result);
}

void IPDNSLookUp::setFindAddress(bool find)
{
    if (!find)
        return;
    const Resolution result = m_resolver.addressOf(m_name);
    m_address = result.found() ? result.text : QString();
    if (result.notFound())
        Q_EMIT AddressNotFound(0);
    else
        reportFailure(result);
}

void IPDNSLookUp::reportFailure(const Resolution &result)
{
    if (result.found())
        return;
    bool show = true;
    QString message = result.text;
    Q_EMIT LookupError(show, message);
}

} // namespace rill
