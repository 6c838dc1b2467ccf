// The socket control's set-up and states: properties, Connect, Listen, Accept, Bind, Close.
// Reading and writing are in socketcontrolio.cpp.
#include "socketcontrol.h"
#include "socketcontrolshared.h"

#include "clock.h"
#include "connectionrace.h"
#include "hostresolver.h"
#include "numbers.h"
#include "remotehost.h"
#include "runtimeerror.h"

#include <QHash>
#include <QNetworkInterface>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <sys/socket.h>

namespace rill {
namespace {

bool validPort(double port)
{
    return port >= 1 && port <= 65535;
}

} // namespace

namespace socketshared {

const QString source = QStringLiteral("Winsock");

RuntimeError socketError(int number, const QString &description)
{
    return {number, description, source};
}

QHash<long, int> &pendingConnections()
{
    static QHash<long, int> pending;
    return pending;
}

QList<QPointer<SocketControl>> &pausedListeners()
{
    static QList<QPointer<SocketControl>> paused;
    return paused;
}

QHostAddress datagramAddress(const QList<QHostAddress> &found)
{
    for (const QHostAddress &candidate : found) {
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol)
            return candidate;
    }
    return found.isEmpty() ? QHostAddress() : found.first();
}

RuntimeError invalidHost(const QString &text, const QString &why)
{
    return socketError(ErrorNumber::InvalidArgument, invalidHostText(text, why));
}

} // namespace socketshared

using namespace socketshared;

SocketControl::SocketControl(QObject *parent)
    : QObject(parent), m_attemptDelayMs(ConnectionRace::DefaultAttemptDelayMs)
{
}

SocketControl::~SocketControl()
{
    m_drain = nullptr; // a peer that closed its side still gets what was queued for it
    releaseSockets();
}

void SocketControl::requireState(int state, const char *operation) const
{
    if (m_state != state)
        throw socketError(ErrorNumber::WrongState,
                          QStringLiteral("Wrong protocol or connection state for %1")
                                  .arg(QLatin1String(operation)));
}

void SocketControl::setProtocol(int protocol)
{
    requireState(StateClosed, "setting the protocol");
    if (protocol != ProtocolTcp && protocol != ProtocolUdp)
        throw invalidPropertyValueError(source);
    m_protocol = protocol;
}

void SocketControl::setLocalPort(int port)
{
    if (port < 0 || port > 65535)
        throw invalidPropertyValueError(source);
    m_localPort = port;
}

void SocketControl::setRemoteHost(const QString &host)
{
    m_remoteHost = host;
}

HostResolver &SocketControl::resolver() const
{
    return m_resolver ? *m_resolver : HostResolver::system();
}

void SocketControl::setRemotePort(int port)
{
    if (port < 0 || port > 65535)
        throw invalidPropertyValueError(source);
    m_remotePort = port;
}

QString SocketControl::LocalIP()
{
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            return address.toString();
    }
    return QStringLiteral("127.0.0.1");
}

void SocketControl::Connect(const QString &remoteHost, double remotePort)
{
    m_remoteHost = remoteHost;
    m_remotePort = validPort(remotePort) ? static_cast<int>(roundHalfEven(remotePort)) : 0;
    Connect();
}

void SocketControl::Connect()
{
    requireState(StateClosed, "Connect");
    if (m_protocol != ProtocolTcp)
        throw socketError(ErrorNumber::WrongState, QStringLiteral("Connect needs the TCP protocol"));
    m_state = StateConnecting;
    // On the Clock's ticker, so tests run the time-out in program time.
    m_connectTimeout = Clock::current().createTicker(this);
    connect(m_connectTimeout, &Ticker::tick, this, [this] {
        // A chosen local port still held by an earlier connection to this peer, which is
        // closing, is what kept the attempt back.
        if (m_race && m_race->localPortHeld()) {
            fail(ErrorNumber::AddressInUse,
                 QStringLiteral("Local port %1 is still held by an earlier connection to %2 port %3, "
                                "which is closing")
                         .arg(m_localPort)
                         .arg(m_remoteHost)
                         .arg(m_remotePort));
            return;
        }
        // The first address's own error, when it has one: the later ones are still waiting.
        const std::optional<RuntimeError> first = m_race ? m_race->firstAddressError() : std::nullopt;
        if (first)
            fail(first->number, first->description);
        else
            fail(ErrorNumber::TimedOut, QStringLiteral("Connection timed out"));
    });
    m_connectTimeout->start(ConnectTimeoutMs);
    QString why;
    const std::optional<rill::RemoteHost> host = readRemoteHost(m_remoteHost, PortWithHost::Refused, &why);
    if (!host) {
        failLater(invalidHost(m_remoteHost, why));
        return;
    }
    if (m_remotePort == 0) {
        // Nothing can be reached on port 0; report it like any failed attempt.
        failLater(socketError(ErrorNumber::AddressNotAvailable, QStringLiteral("Address not available")));
        return;
    }
    if (host->isAddress()) {
        race({host->address});
        return;
    }
    // The answer may come after all: aborting cannot take back one already on its way. It is
    // taken only by the attempt that asked.
    const quint64 attempt = ++m_connectAttempt;
    resolver().lookUp(host->lookupName, this, [this, attempt](const HostAddresses &found) {
        if (attempt != m_connectAttempt || m_state != StateConnecting || m_race || m_fd >= 0)
            return; // closed meanwhile, or connecting again on an answer of its own
        if (found.addresses.isEmpty())
            fail(ErrorNumber::HostNotFound, found.failure.isEmpty() ? QStringLiteral("Host not found")
                                                                    : found.failure);
        else
            race(found.addresses);
    });
}

void SocketControl::race(const QList<QHostAddress> &addresses)
{
    m_race = new ConnectionRace(addresses, static_cast<quint16>(m_remotePort),
                                static_cast<quint16>(m_localPort), m_attemptDelayMs, this);
    connect(m_race, &ConnectionRace::won, this, [this](int fd) {
        endRace();
        connectionMade(fd);
    });
    connect(m_race, &ConnectionRace::lost, this, [this](const RuntimeError &error) {
        endRace();
        fail(error.number, error.description);
    });
    m_race->start();
}

// Closes what the race still has open, at once; the race itself goes later (this may be its
// signal's handler).
void SocketControl::endRace()
{
    if (!m_race)
        return;
    ConnectionRace *race = std::exchange(m_race, nullptr);
    race->disconnect(this);
    race->stop();
    race->deleteLater();
}

// Its own tick may be what ends the attempt: nothing touches it after its signal, so it goes
// at once (and never outlives the clock that made it).
void SocketControl::stopConnectTimeout()
{
    delete std::exchange(m_connectTimeout, nullptr);
}

void SocketControl::connectionMade(int fd)
{
    stopConnectTimeout();
    adopt(fd);
    posix::limitNotSent(fd, NotSentInSystemLimit);
    m_peerAddress = posix::peerAddress(fd, &m_peerPort);
    m_state = StateConnected;
}

void SocketControl::adopt(int fd)
{
    if (m_fd >= 0 && m_fd != fd)
        releaseDescriptor(); // never leak the descriptor of an earlier socket
    m_fd = fd;
    m_peerAddress = QHostAddress(); // the peer of an earlier connection is no more
    m_peerPort = 0;
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &SocketControl::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &SocketControl::onWritable);
    m_writeNotifier->setEnabled(false); // until something is queued
}

void SocketControl::failLater(const RuntimeError &error)
{
    QTimer::singleShot(0, this, [this, error] { fail(error.number, error.description); });
}

void SocketControl::fail(int number, const QString &description)
{
    if (m_state == StateError || m_state == StateClosed)
        return;
    m_sendQueue.clear(); // nothing more goes out on a failed connection
    releaseSockets();
    m_state = StateError;
    Q_EMIT Error(number, description);
}

void SocketControl::Listen()
{
    requireState(StateClosed, "Listen");
    if (m_protocol != ProtocolTcp)
        throw socketError(ErrorNumber::WrongState, QStringLiteral("Listen needs the TCP protocol"));
    const int fd = posix::openSocket(AF_UNSPEC, SOCK_STREAM);
    try {
        posix::bindLocal(fd, static_cast<quint16>(m_localPort), true);
        if (::listen(fd, SOMAXCONN) != 0)
            throw posix::errorFor(errno);
    } catch (const RuntimeError &) {
        posix::closeDescriptor(fd);
        throw;
    }
    adopt(fd);
    m_listening = true;
    m_localPort = posix::localPort(fd);
    m_state = StateListening;
}

void SocketControl::Accept(long requestID)
{
    requireState(StateClosed, "Accept");
    if (!pendingConnections().contains(requestID))
        throw socketError(ErrorNumber::WrongState,
                          QStringLiteral("No connection request %1 is waiting").arg(requestID));
    const int fd = pendingConnections().take(requestID);
    m_protocol = ProtocolTcp;
    adopt(fd);
    posix::limitNotSent(fd, NotSentInSystemLimit);
    m_peerAddress = posix::peerAddress(fd, &m_peerPort);
    m_state = StateConnected;
}

void SocketControl::pauseAccepting()
{
    m_acceptPaused = true;
    m_readNotifier->setEnabled(false);
    if (!m_acceptRetry) {
        m_acceptRetry = Clock::current().createTicker(this);
        connect(m_acceptRetry, &Ticker::tick, this, &SocketControl::resumeAccepting);
    }
    m_acceptRetry->start(AcceptRetryMs);
    pausedListeners().append(this);
}

void SocketControl::resumeAccepting()
{
    pausedListeners().removeAll(this);
    if (!m_acceptPaused)
        return;
    m_acceptPaused = false;
    m_acceptRetry->stop();
    if (m_readNotifier)
        m_readNotifier->setEnabled(true); // fires again while connections wait
}

void SocketControl::Bind()
{
    Bind(m_localPort);
}

void SocketControl::Bind(const QString &localPort)
{
    Bind(static_cast<int>(textToInt32(localPort, source)));
}

void SocketControl::Bind(int localPort)
{
    requireState(StateClosed, "Bind");
    if (m_protocol != ProtocolUdp)
        throw socketError(ErrorNumber::WrongState, QStringLiteral("Bind needs the UDP protocol"));
    if (localPort < 0 || localPort > 65535)
        throw socketError(ErrorNumber::AddressNotAvailable, QStringLiteral("Address not available"));
    const int fd = posix::openSocket(AF_UNSPEC, SOCK_DGRAM);
    posix::setReceiveBuffer(fd, m_requestedReceiveBuffer);
    posix::enableDropCounts(fd);
    try {
        // No address reuse: datagram sockets leave nothing behind to wait out, and with reuse
        // two programs could share the port without either hearing that it is in use.
        posix::bindLocal(fd, static_cast<quint16>(localPort), false);
    } catch (const RuntimeError &) {
        posix::closeDescriptor(fd);
        throw;
    }
    adopt(fd);
    m_localPort = posix::localPort(fd);
    m_state = StateOpen;
}

qint64 SocketControl::unacknowledgedBytes() const
{
    if (m_protocol != ProtocolTcp || m_listening || m_fd < 0)
        return -1;
    return posix::unacknowledgedBytes(m_fd);
}

int SocketControl::receiveBufferSize() const
{
    return m_protocol == ProtocolUdp && m_fd >= 0 ? posix::receiveBuffer(m_fd) : 0;
}

void SocketControl::setRequestedReceiveBuffer(int bytes)
{
    m_requestedReceiveBuffer = qMax(1, bytes);
    if (m_protocol == ProtocolUdp && m_fd >= 0)
        posix::setReceiveBuffer(m_fd, m_requestedReceiveBuffer);
}

qint64 SocketControl::kernelDrops() const
{
    if (m_protocol != ProtocolUdp || m_fd < 0)
        return 0;
    // Both are the system's one count for the socket; the larger is the later reading.
    const qint64 now = posix::droppedDatagrams(m_fd);
    return now < 0 && m_dropsSeen == 0 ? -1 : qMax(now, m_dropsSeen);
}

void SocketControl::Close()
{
    releaseSockets();
    m_state = StateClosed;
}

void SocketControl::releaseSockets()
{
    delete m_drain.data(); // its descriptor closes now
    ++m_connectAttempt; // a name lookup still under way answers no one now
    m_lookingUp = false;
    m_resolvedHost.clear();
    m_resolvedAddress = QHostAddress();
    stopConnectTimeout();
    endRace();
    if (m_acceptPaused) {
        pausedListeners().removeAll(this);
        m_acceptPaused = false;
        m_acceptRetry->stop();
    }
    m_readStart = m_readEnd = 0;
    m_streamBuffer = QByteArray();
    m_readBuffer.reset();
    m_datagrams.clear();
    m_unresolved.clear();
    m_dropsSeen = 0;
    releaseDescriptor();
    m_listening = false;
}

void SocketControl::releaseDescriptor(bool deliverQueued)
{
    // A handler of one of the notifiers' events may be what closes the socket: they go later.
    for (QSocketNotifier *notifier : {std::exchange(m_readNotifier, nullptr),
                                      std::exchange(m_writeNotifier, nullptr)}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    if (m_fd >= 0) {
        const int fd = std::exchange(m_fd, -1);
        if (deliverQueued && m_protocol == ProtocolTcp && !m_listening && !m_sendQueue.isEmpty())
            m_drain = drainAndClose(fd, std::exchange(m_sendQueue, {}), m_sentOfFirst);
        else
            posix::closeDescriptor(fd); // the system sends what it has taken, then the close
        // A descriptor is free again: listeners that ran out of them try at once.
        for (const QPointer<SocketControl> &listener : pausedListeners()) {
            if (listener)
                QMetaObject::invokeMethod(listener, &SocketControl::resumeAccepting, Qt::QueuedConnection);
        }
    }
    m_sendQueue.clear();
    m_sentOfFirst = 0;
    m_unsent = 0;
}

} // namespace rill
