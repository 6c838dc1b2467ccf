/*
 * Runs sckRemote for the server's own connection. targetOf works out the host and port. connectTcp
 * and connectUdp close the socket, set it up, then connect or bind, and report through statusLine
 * or setupLine. Socket events become arrival, bytesSent and connectionEvent. m_lastError is set
 * both by the socket's Error handler and by a failed step, and is read after the attempt to choose
 * the warning. take() and setTakingData() hold arrivals back and drain them.
 */
#include "outboundconnection.h"

#include "numbers.h"
#include "remotehost.h"
#include "socketcontrol.h"
#include "waits.h"

namespace rill {
namespace {

const QString ErrorSource = QStringLiteral("rillhost");
const QString CrLf = QStringLiteral("\r\n");

} // namespace

// A host text that gives its own nonzero port wins: "[::1]:8088" yields the read address text and
// "8088". Anything else, including a text that does not read as a host, goes through unchanged
// with the port box text.
OutboundConnection::Target OutboundConnection::targetOf(const Settings &settings)
{
    const std::optional<RemoteHost> read = readRemoteHost(settings.host, PortWithHost::Taken, nullptr);
    if (read && read->port != 0)
        return {read->text, QString::number(read->port)};
    return {settings.host, settings.portText};
}

// If the port text cannot be turned into a number, the port is left empty and the result reads
// "<host> Port ".
QString hostAndPortText(const QString &host, const QString &portText)
{
    QString port;
    skipOnError([&] { port = signedNumberText(numberValue(portText)); });
    return host + QStringLiteral(" Port ") + port;
}

OutboundConnection::OutboundConnection(QObject *parent)
    : QObject(parent), m_sckRemote(new SocketControl(this))
{
    connect(m_sckRemote, &SocketControl::DataArrival, this, [this] { take(); });
    connect(m_sckRemote, &SocketControl::SendProgress, this,
            [this](qint64 sent, qint64) { Q_EMIT bytesSent(sent); });
    connect(m_sckRemote, &SocketControl::Closed, this, [this] {
        Q_EMIT connectionEvent(source(), QStringLiteral("closed"), QString());
    });
    // The error is always kept. An event is raised only for UDP or once a peer address exists, so
    // a failed connect, which has no peer, is left for connectTcp to report.
    connect(m_sckRemote, &SocketControl::Error, this, [this](int number, const QString &description) {
        m_lastError = {number, description, QStringLiteral("Winsock")};
        // A failed attempt is the connect's to report; a connection that fails later is an event.
        if (m_sckRemote->Protocol() == SocketControl::ProtocolUdp || !m_sckRemote->peerAddress().isNull())
            Q_EMIT connectionEvent(source(), number == ErrorNumber::ConnectionReset
                                                     ? QStringLiteral("reset") : QStringLiteral("error"),
                                   description);
    });
}

ItemSource OutboundConnection::source() const
{
    return ItemSource::fromPeer(ItemSource::Kind::Outbound, m_sckRemote->peerAddress(),
                                m_sckRemote->peerPort());
}

bool OutboundConnection::connectTcp(const Settings &settings)
{
    SocketControl &socket = *m_sckRemote;
    // Cleared first so a stale error cannot choose this attempt's warning.
    m_lastError = {};
    skipOnError([&] { socket.Close(); });
    if (settings.useLocalPort)
        skipOnError([&] { socket.setLocalPort(textToInt32(settings.localPortText, ErrorSource)); });
    skipOnError([&] { socket.setProtocol(SocketControl::ProtocolTcp); });
    const Target target = targetOf(settings);
    socket.setRemoteHost(target.host);
    skipOnError([&] { socket.setRemotePort(textToInt32(target.portText, ErrorSource)); });
    // A raised Connect is kept for the warning; the outcome is read from the socket state after
    // the wait.
    runStep([&] { socket.Connect(); }, [&](const RuntimeError &error) {
        m_lastError = error;
        return true;
    });
    Q_EMIT statusLine(QStringLiteral("Connecting to ") + hostAndPortText(settings.host, target.portText)
                      + CrLf);
    // Events run during this wait, so the Error handler may set m_lastError before the state
    // leaves Connecting.
    waitWhile([&] { return socket.State() == SocketControl::StateConnecting; });
    if (socket.State() == SocketControl::StateConnected) {
        Q_EMIT statusLine(QStringLiteral("Server is now Connected"));
        Q_EMIT connectionEvent(source(), QStringLiteral("connected"), QString());
        return true;
    }
    // A local port that could not be had is not the host's or the port's fault: say what it was.
    const bool localPortFailed = settings.useLocalPort && m_lastError.number == ErrorNumber::AddressInUse;
    Q_EMIT statusLine(QStringLiteral("Warning! Server could not Connect!")
                      + (localPortFailed ? u' ' + m_lastError.description + u'.'
                                         : QStringLiteral(" Host or Port is not available.")));
    return false;
}

bool OutboundConnection::connectUdp(const Settings &settings)
{
    SocketControl &socket = *m_sckRemote;
    m_lastError = {};
    skipOnError([&] { socket.Close(); });
    skipOnError([&] { socket.setProtocol(SocketControl::ProtocolUdp); });
    const Target remote = targetOf(settings);
    socket.setRemoteHost(remote.host);
    skipOnError([&] { socket.setRemotePort(textToInt32(remote.portText, ErrorSource)); });
    // The line tells what became of the bind: a socket that could not be bound sends nothing.
    auto bind = [&] {
        if (settings.useLocalPort)
            socket.Bind(settings.localPortText);
        else
            socket.Bind();
    };
    // bound is false exactly when Bind raised; its error then supplies the warning text.
    const bool bound = runStep(bind, [&](const RuntimeError &error) {
        m_lastError = error;
        return false;
    });
    const QString target = hostAndPortText(settings.host, remote.portText);
    if (bound)
        Q_EMIT setupLine(QStringLiteral("UDP Connection to ") + target + CrLf);
    else
        Q_EMIT setupLine(QStringLiteral("Warning! UDP Connection to ") + target
                         + QStringLiteral(" failed: ") + m_lastError.description + CrLf);
    return bound;
}

void OutboundConnection::disconnect()
{
    skipOnError([this] { m_sckRemote->Close(); });
    Q_EMIT statusLine(QStringLiteral("Closing connection is in process") + CrLf);
    // Returns only once the socket reports Closed; events run meanwhile.
    waitWhile([this] { return m_sckRemote->State() != SocketControl::StateClosed; });
    Q_EMIT statusLine(QStringLiteral("Connection is now closed") + CrLf);
}

// Returns false while held back, which ends the drain loop in setTakingData. An arrival is raised
// even when GetData failed, with data as GetData left it.
bool OutboundConnection::take()
{
    if (!m_taking)
        return false;
    QByteArray data;
    const bool taken = skipOnError([this, &data] { m_sckRemote->GetData(data); });
    Q_EMIT arrival(data, source());
    return taken;
}

void OutboundConnection::setTakingData(bool taking)
{
    if (taking == m_taking)
        return;
    m_taking = taking;
    // Drains what waited while held back. It stops when nothing waits, when a GetData fails, or
    // when a handler of arrival turns taking off again.
    while (m_taking && m_sckRemote->hasDataWaiting() && take()) {
    }
}

} // namespace rill
