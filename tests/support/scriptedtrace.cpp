#include "scriptedtrace.h"

#include <netdb.h>

rill::Resolution ScriptedResolver::addressOf(const QString &name)
{
    if (failures.contains(name))
        return failures.value(name);
    if (addresses.contains(name))
        return {0, addresses.value(name)};
    return {EAI_NONAME, QStringLiteral("Name or service not known")};
}

rill::Resolution ScriptedResolver::nameOf(const QString &dottedAddress)
{
    if (failures.contains(dottedAddress))
        return failures.value(dottedAddress);
    if (names.contains(dottedAddress))
        return {0, names.value(dottedAddress)};
    return {EAI_NONAME, QStringLiteral("Name or service not known")};
}

int ScriptedEcho::sendEcho(quint32 target, const QByteArray &payload, int ttl, int,
                           rill::EchoReply &reply)
{
    const Probe probe{target, ttl, payload.size(), payload.count('a') == payload.size()};
    m_probes.append(probe);
    return m_script(probe, reply);
}
