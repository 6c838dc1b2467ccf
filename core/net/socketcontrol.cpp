// The socket control's set-up and states: properties, Connect, Listen, Accept, Bind, Close.
// Reading and writing are in socketcontrolio.cpp.
#include "socketcontrol.h"
#include "socketcontrolshared.h"

#include "clock.h"
#include "numbers.h"
#include "runtimeerror.h"

#include <QHash>
#include <QHostInfo>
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

QHostAddress preferredAddress(const QHostInfo &info)
{
    for (const QHostAddress &candidate : info.addresses()) {
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol)
            return candidate;
    }
    return info.addresses().isEmpty() ? QHostAddress() : info.addresses().first();
}

} // namespace socketshared

using namespace socketshared;

SocketControl::SocketControl(QObject *parent) : QObject(parent) {}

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
    m_connectTimeout = new QTimer(this);
    m_connectTimeout->setSingleShot(true);
    connect(m_connectTimeout, &QTimer::timeout, this, &SocketControl::connectTimedOut);
    m_localPortHeld = false;
    m_connectTimeout->start(ConnectTimeoutMs);
    if (m_remotePort == 0) {
        // Nothing can be reached on port 0; report it like any failed attempt.
        failLater(socketError(ErrorNumber::AddressNotAvailable, QStringLiteral("Address not available")));
        return;
    }
    const QHostAddress address(m_remoteHost);
    if (!address.isNull()) {
        startConnect(address);
        return;
    }
    // The answer may come after all: a cached one is always delivered later, and aborting
    // cannot take back one already on its way. It is taken only by the attempt that asked.
    const quint64 attempt = ++m_connectAttempt;
    m_lookupId = QHostInfo::lookupHost(m_remoteHost, this, [this, attempt](const QHostInfo &info) {
        if (attempt != m_connectAttempt || m_state != StateConnecting || m_fd >= 0)
            return; // closed meanwhile, or connecting again on an answer of its own
        m_lookupId = -1;
        const QHostAddress found = preferredAddress(info);
        if (found.isNull())
            fail(ErrorNumber::HostNotFound, QStringLiteral("Host not found"));
        else
            startConnect(found);
    });
}

void SocketControl::startConnect(const QHostAddress &address)
{
    const int family = address.protocol() == QAbstractSocket::IPv6Protocol ? AF_INET6 : AF_INET;
    try {
        const int fd = posix::openSocket(family, SOCK_STREAM);
        adopt(fd, true);
        posix::limitNotSent(fd, NotSentInSystemLimit);
        if (m_localPort != 0) {
            try {
                posix::bindLocal(fd, static_cast<quint16>(m_localPort), true);
            } catch (const RuntimeError &error) {
                if (error.number != ErrorNumber::AddressInUse)
                    throw;
                throw socketError(ErrorNumber::AddressInUse,
                                  QStringLiteral("Local port %1 is in use").arg(m_localPort));
            }
        }
        const posix::SocketAddress remote =
                posix::socketAddress(address, static_cast<quint16>(m_remotePort), family);
        // Connected or not, the outcome is reported from the event loop, when the socket is
        // writable: State stays Connecting until then.
        if (::connect(fd, remote.get(), remote.length) != 0 && errno != EINPROGRESS) {
            if (errno == EADDRNOTAVAIL && m_localPort != 0) {
                // The chosen local port, with this peer, is still held by an earlier
                // connection that is closing: try again shortly, still Connecting.
                releaseDescriptor();
                m_localPortHeld = true;
                const quint64 attempt = m_connectAttempt;
                QTimer::singleShot(LocalPortRetryMs, this, [this, attempt, address] {
                    if (attempt == m_connectAttempt && m_state == StateConnecting && m_fd < 0)
                        startConnect(address);
                });
                return;
            }
            throw posix::errorFor(errno);
        }
        m_localPortHeld = false;
    } catch (const RuntimeError &error) {
        releaseDescriptor(); // an unconnected socket would look writable, as if connected
        failLater(error);
    }
}

void SocketControl::connectTimedOut()
{
    if (m_localPortHeld) {
        fail(ErrorNumber::AddressInUse,
             QStringLiteral("Local port %1 is still held by an earlier connection to %2 port %3, "
                            "which is closing")
                     .arg(m_localPort)
                     .arg(m_remoteHost)
                     .arg(m_remotePort));
        return;
    }
    fail(ErrorNumber::TimedOut, QStringLiteral("Connection timed out"));
}

void SocketControl::adopt(int fd, bool connecting)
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
    m_readNotifier->setEnabled(!connecting);
    m_writeNotifier->setEnabled(connecting);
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
    adopt(fd, false);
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
    adopt(fd, false);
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
    posix::setReceiveBuffer(fd, DatagramReceiveBuffer);
    posix::enableDropCounts(fd);
    try {
        // No address reuse: datagram sockets leave nothing behind to wait out, and with reuse
        // two programs could share the port without either hearing that it is in use.
        posix::bindLocal(fd, static_cast<quint16>(localPort), false);
    } catch (const RuntimeError &) {
        posix::closeDescriptor(fd);
        throw;
    }
    adopt(fd, false);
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
    delete m_connectTimeout;
    m_connectTimeout = nullptr;
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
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
