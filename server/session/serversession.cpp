/*
 * Builds the session's parts and wires them together: the listener, the outbound connection, the
 * Hello generator, the client records, the drop and refusal watches and the datagram senders.
 * Every socket shares one SendBudget. Some signals of the parts pass straight on; arrivals and
 * client events first go through noteArrival or noteClientEvent, which update counters and records
 * before raising. The send operations check the target, send and count. figures() joins the
 * counters with live socket figures. Hello lines go through m_helloSend and m_helloTarget, which
 * the lambdas read at call time, so lines go nowhere until setHelloSender.
 */
#include "serversession.h"

#include "clock.h"
#include "datagramdropwatch.h"
#include "datagramrefusalwatch.h"
#include "datagramsenders.h"
#include "helloburst.h"
#include "hellogenerator.h"
#include "numbers.h"
#include "remotehost.h"
#include "sendbudget.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"

namespace rill {

const QString ServerSession::ErrorSource = QStringLiteral("rillhost");

ServerSession::ServerSession(QObject *parent)
    : QObject(parent),
      m_budget(new SendBudget(SendBudget::DefaultLimit, this)),
      m_listener(new ClientListener(this)),
      m_outbound(new OutboundConnection(this)),
      m_hello(new HelloGenerator(
              [this](const QString &line) { return m_helloSend ? m_helloSend(line) : nullptr; },
              [this] { return m_helloTarget ? m_helloTarget() : nullptr; }, this)),
      m_records(new ClientRecords(this)),
      m_drops(new DatagramDropWatch(this)),
      m_refusals(new DatagramRefusalWatch(this)),
      m_senders(new DatagramSenders(this))
{
    connect(m_senders, &DatagramSenders::warning, this, &ServerSession::warning);
    // An echo counts as an item out, and as a datagram out when it was one; its bytes come in
    // separately through bytesSent.
    connect(m_listener, &ClientListener::echoed, this, [this](qint64, bool datagram) {
        ++m_itemsOut;
        if (datagram)
            ++m_datagramsOut;
    });
    connect(m_listener, &ClientListener::statusLine, this, &ServerSession::statusLine);
    connect(m_listener, &ClientListener::warning, this, &ServerSession::warning);
    connect(m_listener, &ClientListener::errorRaised, this, &ServerSession::errorRaised);
    // The client's row is there before the event is heard.
    connect(m_listener, &ClientListener::clientEvent, this, &ServerSession::noteClientEvent);
    connect(m_listener, &ClientListener::clientEvent, this, &ServerSession::connectionEvent);
    connect(m_listener, &ClientListener::arrival, this, &ServerSession::noteArrival);
    connect(m_listener, &ClientListener::bytesSent, this, [this](qint64 bytes) { m_bytesOut += bytes; });

    connect(m_outbound, &OutboundConnection::statusLine, this, &ServerSession::statusLine);
    connect(m_outbound, &OutboundConnection::setupLine, this, &ServerSession::setupLine);
    connect(m_outbound, &OutboundConnection::connectionEvent, this, &ServerSession::connectionEvent);
    connect(m_outbound, &OutboundConnection::arrival, this, &ServerSession::noteArrival);
    connect(m_outbound, &OutboundConnection::bytesSent, this, [this](qint64 bytes) { m_bytesOut += bytes; });

    // The clients' rows and figures, and the system's drops on the datagram sockets.
    connect(&m_listener->sckLocal(), &SocketControlArray::SendProgress, this, [this](int index, qint64 sent) {
        if (index > 0)
            m_records->noteOut(index, sent, Clock::current().wallMicroseconds());
    });
    // Both sockets are watched from here on; each is marked opened only where it starts listening
    // or is bound.
    m_drops->watch(m_listener->listener());
    m_drops->watch(sckRemote());
    connect(m_drops, &DatagramDropWatch::dropped, this, &ServerSession::datagramsDropped);
    m_refusals->watch(m_listener->listener());
    m_refusals->watch(sckRemote());
    connect(m_refusals, &DatagramRefusalWatch::refused, this,
            [this](qint64, const QString &line) { Q_EMIT warning(line); });
    // Everything queued to send, on every socket, counts against one budget.
    m_listener->setSendBudget(m_budget);
    sckRemote().setSendBudget(m_budget);
}

ServerSession::~ServerSession() = default;

// The refusal is null for a text that passes, and callers test isNull. "80.5" passes because only
// the range 1 to 65535 is checked, while "0" and "70000" are invalid.
QString ServerSession::portTextRefusal(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("Port number required");
    if (!isNumeric(text) || numberValue(text) < 1 || numberValue(text) > 65535)
        return QStringLiteral("Invalid port number");
    return QString();
}

QString ServerSession::hostTextRefusal(const QString &text)
{
    QString why;
    // readRemoteHost fills why, and invalidHostText turns it into the refusal.
    if (readRemoteHost(text, PortWithHost::Taken, &why))
        return QString();
    return invalidHostText(text, why);
}

bool ServerSession::hostCarriesPort(const QString &text)
{
    const std::optional<RemoteHost> read = readRemoteHost(text, PortWithHost::Taken, nullptr);
    return read && read->port != 0;
}

ServerSession::StartOutcome ServerSession::startListening(Protocol protocol, const QString &portText)
{
    const StartOutcome outcome = m_listener->start(protocol, portText);
    if (outcome == StartOutcome::PortInUse)
        Q_EMIT refused(QStringLiteral("Port in use, please use another port"));
    // Only a start that ends Listening marks the listener opened for the drop watch; a busy port
    // also raises the refusal.
    if (outcome == StartOutcome::Listening)
        m_drops->opened(m_listener->listener());
    return outcome;
}

std::optional<RuntimeError> ServerSession::listenOn(Protocol protocol, quint16 port)
{
    std::optional<RuntimeError> error = m_listener->listenOn(protocol, port);
    if (!error)
        m_drops->opened(m_listener->listener());
    return error;
}

void ServerSession::stopListening()
{
    m_drops->check(); // drops not yet told are told before the socket goes
    // The listener stops first, then every open row is ended with one wall time.
    m_listener->stop();
    m_records->endAll(Clock::current().wallMicroseconds());
}

SocketControlArray &ServerSession::sckLocal() const
{
    return m_listener->sckLocal();
}

qint16 ServerSession::intConnCount() const
{
    return m_listener->intConnCount();
}

bool ServerSession::connectOut(Protocol protocol, const OutboundSettings &settings)
{
    const QString refusal = hostTextRefusal(settings.host);
    // A refused host returns before the burst stops or the old connection closes.
    if (!refusal.isNull()) {
        Q_EMIT refused(refusal);
        return false;
    }
    // Only the burst is stopped; the timer keeps ticking toward whatever target the front end
    // resolves.
    m_hello->burst().stop(); // the connection that a burst was feeding closes now
    if (protocol == Protocol::Tcp)
        return m_outbound->connectTcp(settings);
    const bool bound = m_outbound->connectUdp(settings);
    // The drop watch marks the UDP socket opened only after a successful bind.
    if (bound)
        m_drops->opened(sckRemote());
    return bound;
}

void ServerSession::disconnectOut()
{
    m_hello->stop();
    m_outbound->disconnect();
}

SocketControl &ServerSession::sckRemote() const
{
    return m_outbound->sckRemote();
}

bool ServerSession::canSend(const SocketControl &socket)
{
    // Relies on the state order: only states strictly between Closed and Closing can send.
    return socket.State() > SocketControl::StateClosed && socket.State() < SocketControl::StateClosing;
}

SocketControl *ServerSession::sendOn(SocketControl &socket, const QByteArray &data)
{
    // A SendData that raises is reported and gives nullptr; counters rise only for a send that
    // went through.
    const bool sent = runStep([&] { socket.SendData(data); }, [&](const RuntimeError &error) {
        Q_EMIT errorRaised(error);
        return false;
    });
    if (!sent)
        return nullptr;
    ++m_itemsOut;
    if (socket.Protocol() == SocketControl::ProtocolUdp)
        ++m_datagramsOut;
    return &socket;
}

SocketControl *ServerSession::sendOutbound(const QByteArray &data)
{
    if (!canSend(sckRemote())) {
        Q_EMIT refused(QStringLiteral("Port not open"));
        return nullptr;
    }
    return sendOn(sckRemote(), data);
}

SocketControl *ServerSession::sendOnListener(const QByteArray &data)
{
    return sendOn(m_listener->listener(), data);
}

SocketControl *ServerSession::sendToClient(int client, const QByteArray &data)
{
    // The range check comes before the lookup: with intConnCount 3, client 4 is invalid, while
    // client 2 that has gone gives "Port not open".
    if (client > intConnCount() || client < 1) {
        Q_EMIT refused(QStringLiteral("Invalid client number"));
        return nullptr;
    }
    SocketControl *target = m_listener->client(client); // none once that client is gone
    if (!target || !canSend(*target)) {
        Q_EMIT refused(QStringLiteral("Port not open"));
        return nullptr;
    }
    return sendOn(*target, data);
}

void ServerSession::setHelloSender(std::function<SocketControl *(const QString &)> sendLine,
                                   std::function<SocketControl *()> plainTarget)
{
    m_helloSend = std::move(sendLine);
    m_helloTarget = std::move(plainTarget);
}

void ServerSession::setEchoing(bool echoing)
{
    m_listener->setEchoing(echoing);
}

bool ServerSession::isEchoing() const
{
    return m_listener->isEchoing();
}

void ServerSession::setTakingData(bool taking)
{
    m_taking = taking;
    m_listener->setTakingData(taking);
    // What the listening side took may have held data back again meanwhile.
    m_outbound->setTakingData(m_taking);
}

void ServerSession::noteArrival(const QByteArray &data, const ItemSource &source)
{
    m_bytesIn += data.size();
    ++m_itemsIn;
    // An outbound arrival counts as a datagram only while sckRemote is UDP at the moment of
    // arrival.
    if (source.kind == ItemSource::Kind::Datagram
        || (source.kind == ItemSource::Kind::Outbound && sckRemote().Protocol() == SocketControl::ProtocolUdp))
        ++m_datagramsIn;
    const qint64 wallUs = Clock::current().wallMicroseconds();
    // Client arrivals go to their row and datagrams to the sender table; outbound arrivals go to
    // neither.
    if (source.kind == ItemSource::Kind::Client)
        m_records->noteIn(source.client, data, wallUs);
    else if (source.kind == ItemSource::Kind::Datagram)
        m_senders->datagram(source.address, source.port, data.constData(), data.size());
    Q_EMIT arrival(data, source, wallUs);
}

void ServerSession::noteClientEvent(const ItemSource &source, const QString &event, const QString &detail)
{
    const qint64 wallUs = Clock::current().wallMicroseconds();
    // Any event other than connected, closed or reset, such as "error", ends the row as Failed.
    if (event == QLatin1String("connected"))
        m_records->connected(source, wallUs);
    else if (event == QLatin1String("closed"))
        m_records->ended(source.client, ClientRecord::State::Closed, detail, wallUs);
    else if (event == QLatin1String("reset"))
        m_records->ended(source.client, ClientRecord::State::Reset, detail, wallUs);
    else
        m_records->ended(source.client, ClientRecord::State::Failed, detail, wallUs);
}

TrafficFigures ServerSession::figures() const
{
    TrafficFigures figures;
    figures.bytesIn = m_bytesIn;
    figures.itemsIn = m_itemsIn;
    figures.bytesOut = m_bytesOut;
    figures.itemsOut = m_itemsOut;
    figures.datagramsIn = m_datagramsIn;
    figures.datagramsOut = m_datagramsOut;
    // Skips add up from three places: front-end sends, Hello ticks and echoes that were not sent.
    figures.sendsSkipped = m_sendsSkipped + qint64(m_hello->ticksSkipped()) + m_listener->echoesNotSent();
    // -1 marks no client count, when the listener is not TCP.
    figures.clientsConnected = m_listener->protocol() == Protocol::Tcp ? m_listener->clientsConnected() : -1;
    // -1 means no socket gave a count. The first known count lifts it to 0 before adding: listener
    // 5 and remote unknown gives 5, both unknown stays -1.
    qint64 drops = -1;
    for (const SocketControl *socket : {&m_listener->listener(), &sckRemote()}) {
        if (socket->Protocol() == SocketControl::ProtocolUdp && socket->State() == SocketControl::StateOpen) {
            const qint64 dropped = socket->kernelDrops();
            if (dropped >= 0)
                drops = qMax<qint64>(drops, 0) + dropped;
        }
    }
    figures.kernelDrops = drops;
    if (m_listener->listener().Protocol() == SocketControl::ProtocolUdp
        || sckRemote().Protocol() == SocketControl::ProtocolUdp)
        figures.datagramsRefused = m_refusals->total();
    qint64 queued = sckRemote().unsentBytes();
    // Queued bytes are those of sckRemote plus every socket in sckLocal.
    sckLocal().forEach([&](int, const SocketControl &socket) { queued += socket.unsentBytes(); });
    figures.sendQueueBytes = queued;
    m_records->addStampsTo(figures.stamps);
    m_senders->addTo(figures.stamps);
    // The jitter summed over both sources becomes a mean per sender; with no senders it stays as
    // it is.
    if (figures.stamps.senders > 0)
        figures.stamps.jitterNs /= double(figures.stamps.senders);
    return figures;
}

void ServerSession::closeAll()
{
    // Only the burst is stopped here, not the timer; afterwards every open client row is ended.
    m_hello->burst().stop();
    skipOnError([this] { sckRemote().Close(); });
    m_listener->closeAll();
    m_records->endAll(Clock::current().wallMicroseconds());
}

} // namespace rill
