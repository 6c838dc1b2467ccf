#pragma once

#include "clientlistener.h"
#include "clientrecords.h"
#include "itemsource.h"
#include "outboundconnection.h"
#include "runtimeerror.h"
#include "trafficfigures.h"

#include <QObject>
#include <QString>
#include <optional>

namespace rill {

class DatagramDropWatch;
class DatagramSenders;
class DatagramRefusalWatch;
class HelloBurst;
class HelloGenerator;
class PeriodicTimer;
class SendBudget;
class SocketControl;
class SocketControlArray;

// The traffic server without its window: the listening side (ClientListener: the listener or
// bound UDP socket, the numbered TCP clients), the outbound connection (OutboundConnection), the
// sends to a target and the Hello generator (HelloGenerator). A front end (the window, or the
// command line) reads its controls or options, calls these operations and shows what they raise:
//   statusLine    the status list's lines ("Listening on port  1025", "Connecting to ...")
//   setupLine     a line of the received list that the server writes itself ("UDP Connection to")
//   arrival       every arrival, with where it came from and when (Clock::wallMicroseconds, read
//                 as the session takes it)
//   datagramsArrived  the datagrams of the UDP listener, a batch at a time (those the socket read
//                 by one call to the system), all taken at one time. A front end that connects to
//                 it gets them only there; with nothing connected to it each is an arrival.
//   connectionEvent  a client or the outbound connection connected, closed or was reset
//   errorRaised   a failed step for the error report (the operation then goes on)
//   refused       a refusal in the program's words ("Port not open", "Invalid client number",
//                 "Port in use, please use another port")
//   datagramsDropped  the system dropped datagrams on a UDP socket (DatagramDropWatch): at most
//                 once a second, "Warning! N datagrams dropped by the system since <time>"
// The TCP clients since start (or since clearClosedClients), with their figures, are in
// clientRecords(): a row each, connected or closed. Stamped arrivals (core/measure's stamp
// header) are counted per sender, a TCP client's in its row and a UDP sender's by its address
// and port (DatagramSenders), from the first stamp seen: figures().stamps adds them up.
// Every signal is raised synchronously, inside the operation or socket event that caused it, so a
// front end that shows a modal box for it holds the operation there, as the window does.
//
// Bounds: those of its parts (clients per run, data held per socket while held back, send queues
// per socket, Hello lines only while their target has room), and one budget (sendBudget(),
// SendBudget::DefaultLimit) for everything queued to send on all its sockets together. figures() walks the clients, so it is
// for a statistics line now and then, not for every arrival.
class ServerSession : public QObject
{
    Q_OBJECT
public:
    using Protocol = ClientListener::Protocol;
    using StartOutcome = ClientListener::StartOutcome;
    using OutboundSettings = OutboundConnection::Settings;

    // The source that the error report names for the server's own errors.
    static const QString ErrorSource;
    static constexpr qint16 MaxConnections = ClientListener::MaxConnections;

    explicit ServerSession(QObject *parent = nullptr);
    ~ServerSession() override;

    // The port check of a port text: the refusal ("Port number required" for the empty text,
    // "Invalid port number" for a text that is not a number from 1 to 65535, fractions allowed),
    // or the null text for a text that passes.
    static QString portTextRefusal(const QString &text);
    // The host check of a host text: the refusal for a text that is no host ("Invalid host:
    // '[::1' has no ']' after the IPv6 address"; see readRemoteHost), or the null text for one
    // that passes. Names are not looked up here: one that does not exist fails as the connection
    // does. hostCarriesPort: whether the text gives its own port ([::1]:8088), which then wins
    // over the port box.
    static QString hostTextRefusal(const QString &text);
    static bool hostCarriesPort(const QString &text);

    // Listening side (ClientListener). start() raises "Port in use, please use another port" for
    // a busy port.
    StartOutcome startListening(Protocol protocol, const QString &portText);
    std::optional<RuntimeError> listenOn(Protocol protocol, quint16 port);
    void stopListening();
    ClientListener &clients() const { return *m_listener; }
    SocketControlArray &sckLocal() const;
    qint16 intConnCount() const;

    // Outbound connection (OutboundConnection). A host that fails the host check is refused
    // (refused(), false) before anything is closed or sent.
    bool connectOut(Protocol protocol, const OutboundSettings &settings);
    void disconnectOut();
    OutboundConnection &outbound() const { return *m_outbound; }
    SocketControl &sckRemote() const;

    // Sends data to a target, as the send box does; each returns the socket that took it, or
    // nullptr (refused, or raised: a SendData that the socket control refuses).
    //   the outbound connection: "Port not open" unless it is in a state from 1 to 7;
    //   the UDP listener: to whoever it holds as the remote end, with no state test;
    //   client n: "Invalid client number" unless 1 <= n <= the highest number given
    //   (intConnCount), then "Port not open" unless that client is there, in a state from 1 to 7.
    SocketControl *sendOutbound(const QByteArray &data);
    SocketControl *sendOnListener(const QByteArray &data);
    SocketControl *sendToClient(int client, const QByteArray &data);
    // Calls take(data, source) for each datagram of a batch, in order; the source is made once
    // for a run of datagrams from one sender.
    template <typename Take>
    static void forEachDatagram(const DatagramBatch &batch, Take &&take)
    {
        if (batch.isEmpty())
            return;
        // Made from the first sender, not empty first: an empty address costs an allocation.
        ItemSource source = ItemSource::fromPeer(ItemSource::Kind::Datagram, batch.sender(0), batch.senderPort(0));
        for (qsizetype index = 0; index < batch.size(); ++index) {
            if (index > 0 && !batch.sameSenderAsPrevious(index))
                source = ItemSource::fromPeer(ItemSource::Kind::Datagram, batch.sender(index),
                                              batch.senderPort(index));
            take(batch.data(index), source);
        }
    }
    // Whether a socket can be sent on (a state from 1 to 7).
    static bool canSend(const SocketControl &socket);

    // The Hello generator; its lines go through sendLine, which the front end sets (the window:
    // its send box and Send; the command line: its chosen target). Until then lines go nowhere.
    HelloGenerator &hello() const { return *m_hello; }
    void setHelloSender(std::function<SocketControl *(const QString &line)> sendLine,
                        std::function<SocketControl *()> plainTarget);

    // Echo: every arrival on the listening side goes back to where it came from (ClientListener:
    // a client's bytes to it, never dropped, the client held back while its echoes wait; a
    // datagram to its sender, counted as skipped where the send queue is full). Each echo counts
    // as a send (itemsOut, datagramsOut; bytesOut as the system takes it), in the client's row
    // too; no line is written for it.
    void setEchoing(bool echoing);
    bool isEchoing() const;

    // The UDP listener's senders whose stamps are counted; each TCP client's are in its row.
    const DatagramSenders &datagramSenders() const { return *m_senders; }

    // Holds every socket's data back (false) or takes it again (true): see ClientListener.
    void setTakingData(bool taking);
    bool isTakingData() const { return m_taking; }

    // A send that the front end did not make because its target had no room.
    void noteSendSkipped() { ++m_sendsSkipped; }
    TrafficFigures figures() const;

    // Every TCP client since start or the last clearClosedClients(), with its figures.
    const ClientRecords &clientRecords() const { return *m_records; }
    void clearClosedClients() { m_records->clearClosed(); }
    DatagramDropWatch &dropWatch() const { return *m_drops; }
    DatagramRefusalWatch &refusalWatch() const { return *m_refusals; }
    SendBudget &sendBudget() const { return *m_budget; }

    // Closes the outbound connection and every listening-side socket, and stops the Hello
    // generator; no lines.
    void closeAll();

Q_SIGNALS:
    void statusLine(const QString &line);
    void setupLine(const QString &line);
    void arrival(const QByteArray &data, const rill::ItemSource &source, qint64 wallUs);
    void datagramsArrived(const rill::DatagramBatch &batch, qint64 wallUs);
    void connectionEvent(const ItemSource &source, const QString &event, const QString &detail);
    void errorRaised(const RuntimeError &error);
    void refused(const QString &text);
    void datagramsDropped(qint64 datagrams, qint64 sinceWallUs, const QString &warning);
    void warning(const QString &line);

private:
    SocketControl *sendOn(SocketControl &socket, const QByteArray &data);
    void noteArrival(const QByteArray &data, const ItemSource &source);
    void noteDatagrams(const DatagramBatch &batch);
    void noteClientEvent(const ItemSource &source, const QString &event, const QString &detail);

    SendBudget *m_budget;
    ClientListener *m_listener;
    OutboundConnection *m_outbound;
    HelloGenerator *m_hello;
    ClientRecords *m_records;
    DatagramDropWatch *m_drops;
    DatagramRefusalWatch *m_refusals;
    DatagramSenders *m_senders;
    std::function<SocketControl *(const QString &)> m_helloSend;
    std::function<SocketControl *()> m_helloTarget;
    bool m_taking = true;
    qint64 m_bytesIn = 0;
    qint64 m_itemsIn = 0;
    qint64 m_bytesOut = 0;
    qint64 m_itemsOut = 0;
    qint64 m_datagramsIn = 0;  // of m_itemsIn
    qint64 m_datagramsOut = 0; // of m_itemsOut
    qint64 m_sendsSkipped = 0;
};

} // namespace rill
