#pragma once

#include <QHostAddress>
#include <QString>

namespace rill {

// Where a logged item came from: a server's numbered client, a datagram's sender, the server's
// own outbound connection, the server a client talks to, the client's own sends, or a status
// line the program wrote itself.
struct ItemSource
{
    enum class Kind : quint8 { Unknown, Client, Datagram, Outbound, Server, Sent, Status };

    Kind kind = Kind::Unknown;
    int client = 0;       // Client: the server's number for it
    QHostAddress address; // the peer, where there is one
    quint16 port = 0;

    static ItemSource fromClient(int number, const QHostAddress &address, quint16 port)
    {
        return {Kind::Client, number, address, port};
    }
    static ItemSource fromPeer(Kind kind, const QHostAddress &address, quint16 port)
    {
        return {kind, 0, address, port};
    }

    // The peer as "192.0.2.1:5000" or "[2001:db8::1]:5000" (an IPv4 address mapped into IPv6 is
    // written as IPv4); empty where there is none.
    QString peerText() const;
    // What the source is, without the peer: "client 3", "datagram", "outbound", "server",
    // "sent", "status".
    QString kindText() const;
    // Both: "client 3 127.0.0.1:51234", "sent".
    QString text() const;
};

} // namespace rill
