#pragma once

#include "itemsource.h"
#include "runtimeerror.h"

#include <QObject>
#include <optional>
#include <set>
#include <vector>

namespace rill {

class SendBudget;
class Ticker;
class SocketControl;
class SocketControlArray;

// The server's listening side: element 0 of sckLocal listens on a TCP port or is bound to a UDP
// port; every TCP client that connects is accepted on an element of its own, numbered from 1 up.
// intConnCount is the highest number given so far, never lowered (also not by stop()), so no
// number is given twice while fresh ones remain: after a stop and a start the next client gets
// the next fresh number. Once intConnCount has reached the number limit (MaxConnections, the
// count being 16 bits), a new client gets the lowest number whose client is gone; only while the
// clients of every number are all connected is a connection refused (a status line says so, once
// each time that begins). Whatever arrives on any element is taken and raised as one arrival with
// where it came from: "client 3" and its peer, or the datagram's sender.
//
// Bounds: a client whose connection is over (the peer closed or reset it, or stop() closed it)
// keeps nothing but its row, its number's source: its element is unloaded as soon as nothing it
// read waits to be taken, so a server whose clients come and go for months holds only those
// connected. While data is held back (setTakingData(false)) nothing is taken: each socket control
// then stops reading once it holds what it may (a TCP peer is held back by the system, datagrams
// beyond the socket's buffer are dropped and counted by the system), and taking again takes what
// waits on every element at once.
//
// Out of file descriptors, the listener stops accepting until one is free (the clients wait in
// the system's queue): a warning says so once, with the limit, and another when it accepts again.
//
// Echo (setEchoing): every arrival goes back to where it came from as it came, right after it is
// taken: a client's bytes to that client, a datagram to its sender's address and port, from the
// local address it came to. Each echo is one send (echoed()); the system's taking of it is
// counted as any send's (bytesSent). A client's echoes are never dropped: while more than
// EchoBacklogLimit of them wait unsent, or the send budget has no room for a read's worth
// (ReadChunkSize), nothing more is taken from that client, so its socket stops reading and the
// system holds the client back; as its echoes go out (or the budget has room again) taking goes
// on. What a client sent before it closed its side is taken and echoed at its close whatever the
// backlog, so a peer that reads on after closing gets every byte back. A datagram whose echo
// finds more than EchoBacklogLimit unsent on the socket, or no room in its queue, is not echoed:
// it is counted (echoesNotSent) and said, at most once a second ("Warning! 12 echoes not sent
// (send queue full) since 12:03:04").
class ClientListener : public QObject
{
    Q_OBJECT
public:
    enum class Protocol { Tcp, Udp };
    enum class StartOutcome { Listening, PortInUse, NotOpened };

    static constexpr qint16 MaxConnections = 32767;
    // Echoed bytes that may wait unsent on one socket before its client is read no more (or,
    // on the datagram socket, before echoes are not sent).
    static constexpr qint64 EchoBacklogLimit = qint64(1) << 20;

    explicit ClientListener(QObject *parent = nullptr);
    ~ClientListener() override;

    SocketControlArray &sckLocal() const { return *m_sckLocal; }
    SocketControl &listener() const;
    // The highest client number given so far: every client number in use is at most this.
    qint16 intConnCount() const { return m_intConnCount; }
    // The client with this number, or nullptr where it is gone (or was never there).
    SocketControl *client(int number) const;
    // The numbers given, from 1 up to this, before numbers of clients gone are given again:
    // MaxConnections unless lowered (for tests of what happens past it; at least 1).
    void setNumberLimit(int limit);
    int numberLimit() const { return m_numberLimit; }
    Protocol protocol() const { return m_protocol; }

    // The start procedure on element 0: closes it, then listens (TCP, on the port text's value,
    // halves to even) or binds (UDP, the port text as the socket reads it). A busy port ends it
    // with PortInUse; any other failed step is raised (errorRaised) and the next step runs, and
    // a socket that did not open gives NotOpened. Only an opened socket is logged: "Listening on
    // port " and the port text's value in the signed form. The text must pass the port check.
    StartOutcome start(Protocol protocol, const QString &portText);
    // The same for a port number, 0 letting the system choose; nothing is raised, the error that
    // kept the socket from opening comes back instead.
    std::optional<RuntimeError> listenOn(Protocol protocol, quint16 port);
    // Closes every element, the listener and each client, and logs "Port is now Closed".
    void stop();
    // Closes every element without a line (the window closing).
    void closeAll();

    // The budget that every element's sends count against (nullptr: none).
    void setSendBudget(SendBudget *budget);

    void setTakingData(bool taking);
    bool isTakingData() const { return m_taking; }

    // Echo, off until set; turning it off takes what waits on the clients held back.
    void setEchoing(bool echoing);
    bool isEchoing() const { return m_echoing; }
    // Datagrams not echoed because the send queue was full, since start.
    qint64 echoesNotSent() const { return m_echoesNotSent; }
    // Clients not read now because their echoes wait unsent.
    int clientsHeldByEcho() const { return int(m_echoHeld.size()); }

    // Clients connected now (elements 1 up in state Connected).
    int clientsConnected() const;
    // The source of a client's arrivals: "client n" and its peer.
    ItemSource clientSource(int number) const;

Q_SIGNALS:
    void statusLine(const QString &line);
    // "Not accepting: no free descriptors (limit 1024); clients wait in the queue", and
    // "Accepting again: a descriptor is free".
    void warning(const QString &line);
    void arrival(const QByteArray &data, const ItemSource &source);
    // "connected", "closed", "reset" (detail: the system's words) or "error" (likewise).
    void clientEvent(const ItemSource &source, const QString &event, const QString &detail);
    void errorRaised(const RuntimeError &error);
    // The system took bytes of a send on one of the elements.
    void bytesSent(qint64 bytes);
    // An arrival was queued to go back (datagram: to its sender).
    void echoed(qint64 bytes, bool datagram);

private:
    void accept(int index, long requestID);
    // The number for a new client: a fresh one while any remain, else the lowest of a client
    // gone; 0 while every number's client is connected.
    int nextNumber();
    // Unloads the element of a client whose connection is over, once nothing waits in it.
    void releaseIfOver(int number);
    void release(int number);
    bool take(int index); // false when nothing could be taken
    void takeWaiting();
    // Whether a client's echoes leave room to take more from it.
    bool echoHasRoom(const SocketControl &client) const;
    void echo(int index, SocketControl &socket, const QByteArray &data);
    // Takes again from the clients held back whose echoes have room now.
    void resumeEchoes();
    void takeFrom(int index);
    void checkEchoesNotSent();

    SocketControlArray *m_sckLocal;
    SendBudget *m_budget = nullptr;
    Protocol m_protocol = Protocol::Udp;
    qint16 m_intConnCount = 0;
    int m_numberLimit = MaxConnections;
    int m_lowestFree = 1; // no number below this is free to be given again
    bool m_refusingConnections = false; // every number in use, said once
    bool m_taking = true;
    bool m_echoing = false;
    std::set<int> m_echoHeld; // clients not read while their echoes wait
    qint64 m_echoesNotSent = 0;
    qint64 m_echoesNotSentSaid = 0; // of those, the ones said in a warning
    qint64 m_echoesNotSentSinceUs = 0;
    Ticker *m_echoWatch; // once a second while echoes go unsent
    std::vector<ItemSource> m_sources; // by client number
};

} // namespace rill
