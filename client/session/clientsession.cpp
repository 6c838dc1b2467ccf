// The client session's connection and what comes back on it: connect and disconnect, arrivals,
// the display gate and its cut-off, the figures. Sending is in clientsending.cpp.
#include "clientsession.h"

#include "clock.h"
#include "defaultpayload.h"
#include "periodictimer.h"
#include "propertybag.h"
#include "remotehost.h"
#include "runtimeerror.h"
#include "socketcontrol.h"
#include "utimerctl.h"
#include "waits.h"

namespace rill {

ClientSession::ClientSession(QObject *parent)
    : QObject(parent),
      m_socket(new SocketControl(this)),
      m_timer1(new PeriodicTimer(this, true, 0)),
      m_payload(defaultPayload())
{
    connect(m_socket, &SocketControl::Error, this, &ClientSession::socketError);
    connect(m_socket, &SocketControl::Closed, this, &ClientSession::serverClosed);
    connect(m_socket, &SocketControl::DataArrival, this, &ClientSession::readArrival);
    connect(m_socket, &SocketControl::SendProgress, this,
            [this](qint64 bytesSent, qint64) { m_bytesOut += bytesSent; });
    connect(m_timer1, &PeriodicTimer::timeout, this, &ClientSession::autoSendTick);
}

ClientSession::~ClientSession()
{
    m_ending = true; // an import still being read inside a wait ends with nothing
}

bool ClientSession::connectAndWait(const QString &host, double port)
{
    skipOnError([this] { m_socket->Close(); });
    // An IPv6 address in brackets may carry its port ([::1]:8088), which then wins over the
    // port given apart. A text that is no host fails here as an attempt fails, with words that
    // say what is wrong, and nothing is opened.
    QString why;
    const std::optional<RemoteHost> read = readRemoteHost(host, PortWithHost::Taken, &why);
    if (!read) {
        Q_EMIT socketError(ErrorNumber::InvalidArgument, invalidHostText(host, why));
        return false;
    }
    QString remoteHost = host;
    if (read->port != 0) {
        remoteHost = read->text;
        port = read->port;
    }
    // A new connection: its own sequence of stamps.
    if (m_matcher)
        m_earlierEchoes += m_matcher->counts();
    m_matcher = std::make_unique<EchoMatcher>(m_roundTrips.interval());
    if (m_udp) {
        QString why;
        try {
            m_socket->setProtocol(SocketControl::ProtocolUdp);
            m_socket->setRemoteHost(remoteHost);
            m_socket->setRemotePort(int(port));
            m_socket->Bind(0);
        } catch (const RuntimeError &error) {
            Q_EMIT socketError(error.number, error.description);
            return false;
        }
        m_serverAddress = read->address;
        m_serverPort = quint16(port);
        return true;
    }
    skipOnError([this] { m_socket->setProtocol(SocketControl::ProtocolTcp); });
    const bool started = skipOnError([&] { m_socket->Connect(remoteHost, port); });
    // A Connect that was refused outright, or a socket closed meanwhile, ends the wait as a
    // failed attempt does.
    if (!started)
        return false;
    for (;;) {
        if (m_socket->State() == SocketControl::StateConnected)
            break;
        waitForEvents();
        const int state = m_socket->State();
        if (state == SocketControl::StateError || state == SocketControl::StateClosed)
            return false;
    }
    if (m_stamped)
        m_socket->setNoDelay(true);
    const QHostAddress peer = m_socket->peerAddress();
    if (!peer.isNull()) {
        m_serverAddress = peer;
        m_serverPort = m_socket->peerPort();
    }
    return true;
}

void ClientSession::disconnect()
{
    skipOnError([this] { m_socket->Close(); });
}

bool ClientSession::isConnected() const
{
    if (m_udp)
        return m_socket->Protocol() == SocketControl::ProtocolUdp && m_socket->State() == SocketControl::StateOpen;
    return m_socket->State() == SocketControl::StateConnected;
}

void ClientSession::setStamped(bool on)
{
    m_stamped = on;
    if (on && !m_udp && isConnected())
        m_socket->setNoDelay(true);
}

bool ClientSession::setUdp(bool udp)
{
    if (udp == m_udp)
        return true;
    if (m_socket->State() != SocketControl::StateClosed && m_socket->State() != SocketControl::StateError)
        return false;
    m_udp = udp;
    return true;
}

EchoCounts ClientSession::echoCounts() const
{
    EchoCounts counts = m_earlierEchoes;
    if (m_matcher)
        counts += m_matcher->counts();
    return counts;
}

void ClientSession::expireEchoes()
{
    if (m_matcher)
        m_matcher->expire(Clock::current().monotonicNanoseconds());
}

void ClientSession::readArrival(qint64 bytesWaiting)
{
    if (m_receivingPaused)
        return; // left in the socket, which stops reading once its chunk is full
    takeArrival(bytesWaiting);
}

ItemSource ClientSession::serverSource() const
{
    return ItemSource::fromPeer(ItemSource::Kind::Server, m_serverAddress, m_serverPort);
}

void ClientSession::takeArrival(qint64 bytesWaiting)
{
    QByteArray data;
    skipOnError([&] { m_socket->GetData(data, bytesWaiting); });
    report(data);
    // Datagrams: one an arrival, each one that waits.
    for (int more = 0; m_udp && more < SocketControl::MaxDatagramsPerPass && !m_receivingPaused
                       && m_socket->hasDataWaiting(); ++more) {
        data.clear();
        skipOnError([&] { m_socket->GetData(data); });
        report(data);
    }
}

// With the display off the data has been taken from the socket, and is dropped. A failed read
// shows as an empty item.
void ClientSession::report(const QByteArray &data)
{
    const ItemSource source = serverSource();
    const qint64 wallUs = Clock::current().wallMicroseconds();
    if (!data.isEmpty()) {
        m_bytesIn += data.size();
        ++m_itemsIn;
        if (m_stamped && m_matcher) {
            const qint64 now = Clock::current().monotonicNanoseconds();
            if (m_udp)
                m_matcher->datagramEcho(data.constData(), data.size(), now);
            else
                m_matcher->streamEchoes(data.constData(), data.size(), now);
        }
        Q_EMIT dataReceived(data, source, wallUs);
    }
    if (m_displayEnabled)
        Q_EMIT itemToShow(data, source, wallUs);
}

void ClientSession::setReceivingPaused(bool paused)
{
    m_receivingPaused = paused;
    if (!paused)
        takeWaitingData();
}

void ClientSession::takeWaitingData()
{
    QByteArray data;
    skipOnError([&] { m_socket->GetData(data); });
    if (!data.isEmpty())
        report(data);
}

void ClientSession::startDisplayCutOff(Dialogs &dialogs, const QString &defaultTitle)
{
    if (m_cutOff)
        return;
    m_cutOff = new utimerCTL(dialogs, defaultTitle, this);
    m_cutOff->ReadProperties(
            PropertyBag{{QStringLiteral("MinuteInterval"), DisplayCutOffMinutes}});
    connect(m_cutOff, &utimerCTL::Timer, this, &ClientSession::cutOffDisplay);
}

// Every two minutes of the cut-off's own cycle, which never resets: the display is emptied and
// switched off, unless the auto-send timer is disabled (between Stop Auto and Start Auto).
void ClientSession::cutOffDisplay()
{
    if (!m_timer1->isEnabled())
        return;
    m_displayEnabled = false;
    Q_EMIT displayCutOff();
}

TrafficFigures ClientSession::figures() const
{
    TrafficFigures figures;
    figures.bytesIn = m_bytesIn;
    figures.itemsIn = m_itemsIn;
    figures.bytesOut = m_bytesOut;
    figures.itemsOut = m_itemsOut;
    figures.sendsSkipped = m_skippedTicks;
    figures.kernelDrops = -1;
    figures.clientsConnected = -1;
    figures.sendQueueBytes = m_socket->unsentBytes();
    if (m_udp) {
        figures.datagramsIn = m_itemsIn;
        figures.datagramsOut = m_itemsOut;
        figures.kernelDrops = m_socket->kernelDrops();
    }
    return figures;
}

void ClientSession::end()
{
    m_ending = true;
    skipOnError([this] { m_socket->Close(); });
}

} // namespace rill
