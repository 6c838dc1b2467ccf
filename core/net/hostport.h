#pragma once

#include <QString>
#include <QStringView>
#include <optional>

namespace rill {

// A host and a port as the user writes them for a connection: "name:port", "192.0.2.1:port",
// "[2001:db8::1]:port" or "[fe80::1%eth0]:port". An IPv6 address with a port goes in brackets,
// so "::1:8088" is refused rather than guessed at. The host must be one that readRemoteHost
// takes (an international name with characters a host name cannot have is refused, and so is
// a zone on an address that is not link-local).
struct HostPort
{
    QString host; // without brackets
    quint16 port = 0;
};

// The host and port of text, or nothing with the reason in why ("the port is missing", ...).
std::optional<HostPort> parseHostPort(QStringView text, QString *why);

// The text form of a peer: "192.0.2.1:5000", "[2001:db8::1]:5000".
QString hostPortText(const QString &host, quint16 port);

} // namespace rill
