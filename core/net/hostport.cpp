/*
 * Reads the host and port a user writes for a connection into a HostPort, or says why not, and
 * writes a peer back as text. Text that begins with a bracket is read whole by readRemoteHost with
 * its port; a bracket anywhere else is refused with readRemoteHost's reason. Unbracketed text with
 * two or more colons that reads as an IPv6 address is refused with a hint to bracket it. Any other
 * text is split at its last colon, the port checked by readPortNumber and then the host by
 * readRemoteHost with no port allowed.
 */
#include "hostport.h"

#include "remotehost.h"

namespace rill {
std::optional<HostPort> parseHostPort(QStringView text, QString *why)
{
    auto fail = [why](const QString &reason) -> std::optional<HostPort> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // Surrounding space is dropped and control characters refused before any other check.
    text = text.trimmed();
    if (const QString control = controlCharacterRefusal(text); !control.isEmpty())
        return fail(control);
    QString reason;
    if (text.startsWith(u'[')) {
        const std::optional<RemoteHost> host = readRemoteHost(text, PortWithHost::Taken, &reason);
        if (!host)
            return fail(reason);
        // A port of 0 counts as missing, so a bracketed address must carry a real port.
        if (host->port == 0)
            return fail(QStringLiteral("has no port (HOST:PORT)"));
        return HostPort{host->text, host->port};
    }
    // Called only for its reason, which names the misplaced bracket.
    if (text.contains(u'[') || text.contains(u']')) {
        readRemoteHost(text, PortWithHost::Taken, &reason); // a bracket out of place: it says which
        return fail(reason);
    }
    if (text.count(u':') >= 2 && readRemoteHost(text, PortWithHost::Refused, nullptr)) {
        // ::1:8088 is an address too (::0.1.128.136); the port most likely meant is named.
        const qsizetype colon = text.lastIndexOf(u':');
        const QStringView before = text.left(colon);
        // For "::1:8088" the tail "8088" is a port and "::1" an address, so the hint reads
        // [::1]:8088.
        if (readPortNumber(text.mid(colon + 1)) && before.count(u':') >= 2
            && readRemoteHost(before, PortWithHost::Refused, nullptr))
            return fail(QStringLiteral("is read as an IPv6 address without a port; an IPv6 address "
                                       "with a port goes in brackets, as [")
                        + before.toString() + QStringLiteral("]:") + text.mid(colon + 1).toString());
        return fail(QStringLiteral("is an IPv6 address with no port; with one it goes in brackets, as [")
                    + text.toString() + QStringLiteral("]:PORT"));
    }
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon < 0)
        return fail(QStringLiteral("has no port (HOST:PORT)"));
    const QStringView host = text.left(colon);
    const QStringView portText = text.mid(colon + 1);
    // Reached by colons that do not make an IPv6 address as a whole: "a:b:80" gives host "a:b".
    if (host.contains(u':'))
        return fail(QStringLiteral("is an IPv6 address with a port: write it in brackets, as [") + host.toString()
                    + QStringLiteral("]:") + portText.toString());
    if (host.isEmpty())
        return fail(QStringLiteral("has no host before the port"));
    const std::optional<quint16> port = readPortNumber(portText);
    // An empty port after the colon gets its own message; any other unreadable port gets
    // notAPortNumber's.
    if (!port)
        return fail(portText.isEmpty() ? QStringLiteral("has no port (HOST:PORT)") : notAPortNumber(portText));
    // The host is checked after the port, so a bad port is reported first when both are bad.
    if (!readRemoteHost(host, PortWithHost::Refused, &reason))
        return fail(reason);
    return HostPort{host.toString(), *port};
}

QString hostPortText(const QString &host, quint16 port)
{
    // Put together rather than by QString::arg, which would read a "%1" in the host (a zone by
    // index, fe80::1%1) as a place for the port.
    const QString portText = QString::number(port);
    // Any colon marks an IPv6 address, which needs brackets: "::1" and 80 give "[::1]:80".
    if (host.contains(u':'))
        return u'[' + host + QStringLiteral("]:") + portText;
    return host + u':' + portText;
}

} // namespace rill
