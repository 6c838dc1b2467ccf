// The socket control: its properties and states, and the role that each operation makes.
#include "socketcontrol.h"

#include "hostresolver.h"
#include "numbers.h"
#include "socketcontrolarray.h"
#include "runtimeerror.h"
#include "sendbudget.h"

#include <QNetworkInterface>
#include <QTimer>

namespace rill {
namespace {

const QString Source = QStringLiteral("Winsock");

RuntimeError socketError(int number, const QString &description)
{
    return {number, description, Source};
}

// A double: 0, negatives, values above 65535 and NaN all fail the comparisons.
bool validPort(double port)
{
    return port >= 1 && port <= 65535;
}

} // namespace

SocketControl::SocketControl(QObject *parent)
    : QObject(parent), m_attemptDelayMs(ConnectionRace::DefaultAttemptDelayMs)
{
}

// keepDraining runs before the role is reset, so a stream closed by its peer goes on delivering
// its queue after this control is gone.
SocketControl::~SocketControl()
{
    // A peer that closed its side still gets what was queued for it.
    if (auto *stream = dynamic_cast<StreamConnection *>(m_role.get()))
        stream->keepDraining();
    m_role.reset();
}

template <typename EmitOfArray, typename EmitOwn>
bool SocketControl::report(EmitOfArray &&emitOfArray, EmitOwn &&emitOwn)
{
    // Handlers may delete this control, close it, or give it a new role. alive catches deletion,
    // and the role captured here catches the rest: the result is false when m_role was reset or
    // replaced meanwhile.
    QPointer<SocketControl> alive(this);
    SocketRole *role = m_role.get();
    ++m_reporting;
    if (m_array)
        emitOfArray(*m_array);
    // On deletion, members are not touched again, so m_reporting is left as it was.
    if (!alive)
        return false;
    emitOwn();
    if (!alive)
        return false;
    // Retired roles are freed only after the outermost event ends, and then on a zero-delay timer,
    // since the role that raised the event is still on the stack when report returns.
    if (--m_reporting == 0 && !m_retired.empty()) {
        // The role whose event this was may be among them, and is still on its way out.
        QTimer::singleShot(0, this, [this] {
            // Checked again because another event may have started before the timer fired.
            if (m_reporting == 0)
                m_retired.clear();
        });
    }
    return role && m_role.get() == role;
}

void SocketControl::dropRole()
{
    if (!m_role)
        return;
    // With no event under way, nothing of the role is still running, so it is deleted at once.
    if (m_reporting == 0) {
        m_role.reset();
        return;
    }
    m_role->release(false); // closed at once, deleted once its event is over
    m_retired.push_back(std::move(m_role));
}

void SocketControl::requireState(int state, const char *operation) const
{
    // State must match exactly; for example, Closing or Error does not pass a check for Connected.
    if (m_state != state)
        throw socketError(ErrorNumber::WrongState, QStringLiteral("Wrong protocol or connection state for ")
                                                           + QLatin1String(operation));
}

void SocketControl::setProtocol(int protocol)
{
    requireState(StateClosed, "setting the protocol");
    if (protocol != ProtocolTcp && protocol != ProtocolUdp)
        throw invalidPropertyValueError(Source);
    m_protocol = protocol;
}

void SocketControl::setLocalPort(int port)
{
    if (port < 0 || port > 65535)
        throw invalidPropertyValueError(Source);
    m_localPort = port;
}

void SocketControl::setRemoteHost(const QString &host)
{
    m_remoteHost = host;
}

void SocketControl::setRemotePort(int port)
{
    if (port < 0 || port > 65535)
        throw invalidPropertyValueError(Source);
    m_remotePort = port;
}

HostResolver &SocketControl::resolver() const
{
    // A null resolver falls back to the system one, which is how setResolver(nullptr) restores it.
    return m_resolver ? *m_resolver : HostResolver::system();
}

QString SocketControl::LocalIP()
{
    // The first address in QNetworkInterface::allAddresses() order that is IPv4 and not loopback;
    // IPv6 addresses are skipped.
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            return address.toString();
    }
    return QStringLiteral("127.0.0.1");
}

void SocketControl::setSendQueueLimit(qint64 bytes)
{
    // Applied to a live role at once, so its queue and budget change without waiting for the next
    // connection.
    m_sendQueueLimit = qMax<qint64>(1, bytes);
    if (m_role)
        m_role->setSendLimits(m_sendQueueLimit, m_budget);
}

void SocketControl::setSendBudget(SendBudget *budget)
{
    m_budget = budget;
    if (m_role)
        m_role->setSendLimits(m_sendQueueLimit, m_budget);
}

void SocketControl::Connect(const QString &remoteHost, double remotePort)
{
    m_remoteHost = remoteHost;
    // Rounded half to even: 80.5 gives 80 and 81.5 gives 82. A port out of range becomes 0, which
    // the connection then rejects.
    m_remotePort = validPort(remotePort) ? static_cast<int>(roundHalfEven(remotePort)) : 0;
    Connect();
}

void SocketControl::Connect()
{
    requireState(StateClosed, "Connect");
    if (m_protocol != ProtocolTcp)
        throw socketError(ErrorNumber::WrongState, QStringLiteral("Connect needs the TCP protocol"));
    m_state = StateConnecting;
    m_peerAddress = QHostAddress(); // the peer of an earlier connection is no more
    m_peerPort = 0;
    StreamConnection::Target target;
    target.host = m_remoteHost;
    // These casts keep the value, since the setters and Bind allow only 0 to 65535.
    target.port = quint16(m_remotePort);
    target.localPort = quint16(m_localPort);
    target.attemptDelayMs = m_attemptDelayMs;
    target.resolver = m_resolver;
    m_role = std::make_unique<StreamConnection>(events(), target, m_sendQueueLimit, m_budget);
}

void SocketControl::Listen()
{
    requireState(StateClosed, "Listen");
    if (m_protocol != ProtocolTcp)
        throw socketError(ErrorNumber::WrongState, QStringLiteral("Listen needs the TCP protocol"));
    // If the listener cannot be made, nothing below runs, so a busy port leaves the control Closed
    // with its old role and port.
    auto listener = std::make_unique<StreamListener>(events(), quint16(m_localPort));
    // Read back from the listener so that LocalPort 0 becomes the port it actually got.
    m_localPort = listener->localPort();
    m_role = std::move(listener);
    m_peerAddress = QHostAddress();
    m_peerPort = 0;
    m_state = StateListening;
}

void SocketControl::Accept(long requestID)
{
    requireState(StateClosed, "Accept");
    // Checked first so that an unknown ID raises the state error rather than reaching takePending.
    if (!StreamListener::isPending(requestID))
        throw socketError(ErrorNumber::WrongState, QStringLiteral("No connection request ")
                                                           + QString::number(requestID)
                                                           + QStringLiteral(" is waiting"));
    // Forced to TCP, since an accepted request is always a stream, whatever Protocol was set.
    m_protocol = ProtocolTcp;
    const StreamListener::Accepted accepted = StreamListener::takePending(requestID);
    auto stream = std::make_unique<StreamConnection>(events(), accepted.fd, accepted.peer, accepted.port,
                                                     m_sendQueueLimit, m_budget);
    m_peerAddress = stream->peerAddress();
    m_peerPort = stream->peerPort();
    m_role = std::move(stream);
    m_state = StateConnected;
}

void SocketControl::Bind()
{
    Bind(m_localPort);
}

void SocketControl::Bind(const QString &localPort)
{
    // Text that is no number fails in textToInt32; "70000" reads as a number and then fails the
    // range check below.
    Bind(static_cast<int>(textToInt32(localPort, Source)));
}

void SocketControl::Bind(int localPort)
{
    requireState(StateClosed, "Bind");
    if (m_protocol != ProtocolUdp)
        throw socketError(ErrorNumber::WrongState, QStringLiteral("Bind needs the UDP protocol"));
    if (localPort < 0 || localPort > 65535)
        throw socketError(ErrorNumber::AddressNotAvailable, QStringLiteral("Address not available"));
    auto socket = std::make_unique<DatagramSocket>(events(), quint16(localPort), m_requestedReceiveBuffer,
                                                   m_sendQueueLimit, m_budget);
    m_localPort = socket->localPort();
    // Batch reading is kept on the control, so a socket bound again gets the earlier setting.
    socket->setBatchReading(m_datagramBatches);
    m_role = std::move(socket);
    m_peerAddress = QHostAddress();
    m_peerPort = 0;
    m_state = StateOpen;
}

void SocketControl::Close()
{
    // State becomes Closed even when the role itself is only deleted after its running event.
    dropRole();
    m_state = StateClosed;
}

void SocketControl::SendData(const QString &data)
{
    SendData(data.toLatin1());
}

void SocketControl::SendData(const QByteArray &data)
{
    if (m_protocol == ProtocolUdp && m_state == StateOpen) {
        // State Open is set only by Bind, whose role is a DatagramSocket, so this cast matches it.
        // Each datagram goes to RemoteHost and RemotePort as they are now.
        static_cast<DatagramSocket &>(*m_role).sendDatagram(data, m_remoteHost, m_remotePort, resolver());
        return;
    }
    // Inside the Closed event the connection still takes data: it goes out with what was queued
    // (an echo of the last bytes of a peer that closed its side and reads on).
    if (!(m_state == StateClosing && m_peerClosing))
        requireState(StateConnected, "SendData");
    m_role->send(data);
}

bool SocketControl::hasRoomFor(qint64 bytes) const
{
    // Without a role there is nothing to fill, so a sender is not held back; SendData then raises
    // the state error instead.
    return !m_role || m_role->hasRoomFor(bytes);
}

bool SocketControl::hasDataWaiting() const
{
    return m_role && m_role->hasDataWaiting();
}

void SocketControl::GetData(QString &data, qint64 maxLength)
{
    QByteArray bytes;
    GetData(bytes, maxLength);
    data = QString::fromLatin1(bytes);
}

void SocketControl::GetData(QByteArray &data, qint64 maxLength)
{
    data.clear();
    // UDP never raises here: a closed datagram socket simply yields nothing.
    if (m_protocol == ProtocolUdp) {
        if (m_role)
            m_role->take(data, maxLength);
        return;
    }
    // Closing still passes, so data read before the peer closed can be taken.
    if (m_state == StateClosed || m_state == StateError)
        throw socketError(ErrorNumber::NotConnected, QStringLiteral("Socket is not connected"));
    if (m_role)
        m_role->take(data, maxLength);
}

void SocketControl::setDatagramBatches(bool on)
{
    // Stored on the control so the setting also applies at the next Bind.
    m_datagramBatches = on;
    if (auto *socket = dynamic_cast<DatagramSocket *>(m_role.get()))
        socket->setBatchReading(on);
}

void SocketControl::takeDatagrams(rill::DatagramBatch &into)
{
    if (auto *socket = dynamic_cast<DatagramSocket *>(m_role.get()))
        socket->takeAll(into);
    else
        into.clear();
}

void SocketControl::answerDatagram(const QByteArray &data, const rill::DatagramBatch &batch, qsizetype index)
{
    auto *socket = dynamic_cast<DatagramSocket *>(m_role.get());
    if (!socket)
        throw socketError(ErrorNumber::NotConnected, QStringLiteral("Socket is not connected"));
    socket->answer(data, batch.sender(index), batch.senderPort(index), batch.destination(index));
}

bool SocketControl::setNoDelay(bool on)
{
    auto *stream = dynamic_cast<StreamConnection *>(m_role.get());
    // No connection gives false rather than an error.
    return m_state == StateConnected && stream && stream->setNoDelay(on);
}

qint64 SocketControl::unacknowledgedBytes() const
{
    const auto *stream = dynamic_cast<const StreamConnection *>(m_role.get());
    return stream ? stream->unacknowledgedBytes() : -1;
}

void SocketControl::shutdownSending()
{
    auto *stream = dynamic_cast<StreamConnection *>(m_role.get());
    if (!stream || m_state != StateConnected)
        throw socketError(ErrorNumber::NotConnected, QStringLiteral("Socket is not connected"));
    stream->shutdownSending();
}

int SocketControl::receiveBufferSize() const
{
    const auto *socket = dynamic_cast<const DatagramSocket *>(m_role.get());
    // 0 when no datagram socket is bound.
    return socket ? socket->receiveBufferSize() : 0;
}

void SocketControl::setRequestedReceiveBuffer(int bytes)
{
    m_requestedReceiveBuffer = qMax(1, bytes);
    if (auto *socket = dynamic_cast<DatagramSocket *>(m_role.get()))
        socket->setReceiveBuffer(m_requestedReceiveBuffer);
}

qint64 SocketControl::kernelDrops() const
{
    const auto *socket = dynamic_cast<const DatagramSocket *>(m_role.get());
    return socket ? socket->kernelDrops() : 0;
}

bool SocketControl::acceptingPaused() const
{
    const auto *listener = dynamic_cast<const StreamListener *>(m_role.get());
    return listener && listener->isPaused();
}

// The role's events.

bool SocketControl::arrived(qint64 bytesWaiting)
{
    return report([&](SocketControlArray &array) { Q_EMIT array.DataArrival(m_arrayIndex, bytesWaiting); },
                  [&] { Q_EMIT DataArrival(bytesWaiting); });
}

bool SocketControl::datagramsArrived(int count)
{
    return report([&](SocketControlArray &array) { Q_EMIT array.DatagramsArrived(m_arrayIndex, count); },
                  [&] { Q_EMIT DatagramsArrived(count); });
}

bool SocketControl::connectionRequested(long requestID)
{
    return report([&](SocketControlArray &array) { Q_EMIT array.ConnectionRequest(m_arrayIndex, requestID); },
                  [&] { Q_EMIT ConnectionRequest(requestID); });
}

bool SocketControl::sent(qint64 bytes, qint64 remaining)
{
    return report([&](SocketControlArray &array) { Q_EMIT array.SendProgress(m_arrayIndex, bytes, remaining); },
                  [&] { Q_EMIT SendProgress(bytes, remaining); });
}

bool SocketControl::connected(const QHostAddress &peer, quint16 port)
{
    m_peerAddress = peer;
    m_peerPort = port;
    // State is set before the event, so Connected handlers already see StateConnected; the array
    // raises nothing for this one.
    m_state = StateConnected;
    return report([](SocketControlArray &) {}, [this] { Q_EMIT Connected(); });
}

bool SocketControl::peerClosed()
{
    // The peer closed its side in order. Nothing more can arrive, and SendData needs a connected
    // socket, so the descriptor goes at once (after what was queued for the peer): a server whose
    // clients come and go keeps none of theirs. What was read and not taken stays for GetData.
    if (m_state != StateConnected)
        return true;
    m_state = StateClosing;
    SocketRole *role = m_role.get();
    const QPointer<SocketControl> alive(this);
    m_peerClosing = true;
    const bool goOn = report([&](SocketControlArray &array) { Q_EMIT array.Closed(m_arrayIndex); },
                             [&] { Q_EMIT Closed(); });
    // Cleared only if the control survived the handlers; otherwise the member is gone.
    if (alive)
        m_peerClosing = false;
    // Skipped when a handler closed the socket or gave it a new role; the write and drain apply
    // only to the role this event came from.
    if (goOn && m_state == StateClosing && m_role.get() == role) {
        // The peer may read on: what was queued for it still goes, what the system takes now
        // counted as sent, the rest delivered by the drain.
        const qint64 written = static_cast<StreamConnection *>(role)->writeNow();
        const qint64 remaining = role->unsentBytes();
        // Release happens before SendProgress, so the progress handler already finds the
        // descriptor handed to the drain.
        role->release(true);
        if (written > 0)
            sent(written, remaining);
    }
    return goOn;
}

bool SocketControl::failed(const RuntimeError &error)
{
    // An error is reported once: a socket already in Error or Closed raises nothing and goes on.
    if (m_state == StateError || m_state == StateClosed)
        return true;
    m_state = StateError;
    return errorRaised(error);
}

bool SocketControl::errorRaised(const RuntimeError &error)
{
    // Unlike failed(), this leaves State as it is.
    return report([&](SocketControlArray &array) { Q_EMIT array.Error(m_arrayIndex, error.number, error.description); },
                  [&] { Q_EMIT Error(error.number, error.description); });
}

void SocketControl::setPeer(const QHostAddress &peer, quint16 port)
{
    // Updates the peer without raising any event.
    m_peerAddress = peer;
    m_peerPort = port;
}

bool SocketControl::datagramsRefused(qint64 count, const RuntimeError &last)
{
    // Only the control's own signal is raised; the array has no counterpart for this or
    // AcceptingChanged.
    return report([](SocketControlArray &) {}, [&] { Q_EMIT DatagramsRefused(count, last.description); });
}

bool SocketControl::acceptingChanged(bool paused, long limit)
{
    return report([](SocketControlArray &) {}, [&] { Q_EMIT AcceptingChanged(paused, limit); });
}

} // namespace rill
