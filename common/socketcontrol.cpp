/*
 * Implements the socket control on Qt sockets: TCP connections made by Connect or taken over by
 * Accept, TCP listening, and UDP datagrams, with Qt errors mapped to Winsock-style numbers.
 * m_state drives everything: operations check it through requireState and throw RuntimeError at
 * once, while failures that come after a call has returned go through fail, which aborts the
 * socket, enters Error and emits the Error signal. Incoming connections wait in a table shared by
 * all controls only while ConnectionRequest is being emitted. Close and the destructor both go
 * through releaseSockets, which lets a connected TCP socket finish sending before it is freed.
 */
#include "socketcontrol.h"

#include "numbers.h"
#include "runtimeerror.h"

#include <QHash>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

namespace rill {
namespace {

const QString source = QStringLiteral("Winsock");

RuntimeError socketError(int number, const QString &description)
{
    return {number, description, source};
}

// Winsock-style number and description for a Qt socket error.
RuntimeError translate(QAbstractSocket::SocketError error, const QString &qtText)
{
    using E = QAbstractSocket::SocketError;
    // Only the listed errors get their own number; any other becomes ConnectionAborted with Qt's
    // own text.
    switch (error) {
    case E::ConnectionRefusedError:
        return socketError(ErrorNumber::ConnectionRefused, QStringLiteral("Connection is refused"));
    case E::HostNotFoundError:
        return socketError(ErrorNumber::HostNotFound, QStringLiteral("Host not found"));
    case E::SocketAccessError:
        return socketError(ErrorNumber::AccessDenied, QStringLiteral("Permission denied"));
    case E::SocketTimeoutError:
        return socketError(ErrorNumber::TimedOut, QStringLiteral("Connection timed out"));
    case E::NetworkError:
        return socketError(ErrorNumber::HostUnreachable,
                           QStringLiteral("Network or host unreachable: ") + qtText);
    case E::AddressInUseError:
        return socketError(ErrorNumber::AddressInUse, QStringLiteral("Address in use"));
    case E::SocketAddressNotAvailableError:
        return socketError(ErrorNumber::AddressNotAvailable,
                           QStringLiteral("Address not available"));
    case E::RemoteHostClosedError:
        return socketError(ErrorNumber::ConnectionReset,
                           QStringLiteral("Connection reset by the remote side"));
    default:
        return socketError(ErrorNumber::ConnectionAborted, qtText);
    }
}

// Connections announced by ConnectionRequest and not yet accepted, by request id.
QHash<long, QPointer<QTcpSocket>> &pendingConnections()
{
    // Static, so one control's listener can hand a connection to another control's Accept.
    static QHash<long, QPointer<QTcpSocket>> pending;
    return pending;
}

long nextRequestId()
{
    // Starts at 1 and gives one more on each call, for every control in the process.
    static long next = 0;
    return ++next;
}

bool validPort(double port)
{
    // Takes a double so that out-of-range and NaN ports (NaN fails both comparisons) can be turned
    // into 0 before rounding.
    return port >= 1 && port <= 65535;
}

} // namespace

SocketControl::SocketControl(QObject *parent) : QObject(parent) {}

SocketControl::~SocketControl()
{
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
    // The protocol can change only while the socket is closed.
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
    // The first IPv4 non-loopback address in the order Qt lists the interfaces.
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            return address.toString();
    }
    return QStringLiteral("127.0.0.1");
}

void SocketControl::Connect(const QString &remoteHost, double remotePort)
{
    m_remoteHost = remoteHost;
    // An invalid port becomes 0, which Connect reports later as an Error event, not as a throw.
    // Valid ports round half to even: 80.5 gives 80, 81.5 gives 82.
    m_remotePort = validPort(remotePort) ? static_cast<int>(roundHalfEven(remotePort)) : 0;
    Connect();
}

void SocketControl::Connect()
{
    requireState(StateClosed, "Connect");
    if (m_protocol != ProtocolTcp)
        throw socketError(ErrorNumber::WrongState, QStringLiteral("Connect needs the TCP protocol"));
    // Connecting is set before anything else, so the queued failures below and the timeout find a
    // state that fail acts on.
    m_state = StateConnecting;
    auto *socket = new QTcpSocket(this);
    adopt(socket);
    m_connectTimeout = new QTimer(this);
    m_connectTimeout->setSingleShot(true);
    connect(m_connectTimeout, &QTimer::timeout, this, [this] {
        fail(ErrorNumber::TimedOut, QStringLiteral("Connection timed out"));
    });
    // After 20000 ms without onConnected deleting this timer, the attempt fails with TimedOut.
    m_connectTimeout->start(ConnectTimeoutMs);
    if (m_remotePort == 0) {
        // Nothing can be reached on port 0; report it like any failed attempt.
        QTimer::singleShot(0, socket, [this] {
            fail(ErrorNumber::AddressNotAvailable, QStringLiteral("Address not available"));
        });
        return;
    }
    // A local port is bound only when one is set; 0 leaves the choice to the system.
    if (m_localPort != 0
        && !socket->bind(QHostAddress::AnyIPv4, static_cast<quint16>(m_localPort),
                         QAbstractSocket::DontShareAddress)) {
        const RuntimeError error = translate(socket->error(), socket->errorString());
        // The error is copied into the lambda because the socket's own error may change before the
        // queued call runs.
        QTimer::singleShot(0, socket, [this, error] { fail(error.number, error.description); });
        return;
    }
    socket->connectToHost(m_remoteHost, static_cast<quint16>(m_remotePort));
}

void SocketControl::adopt(QTcpSocket *socket)
{
    m_tcp = socket;
    socket->setParent(this);
    // Bounded reads: a flood arrives in pieces that the event loop interleaves with everything
    // else, and the socket's buffer memory is reused rather than allocated afresh each time.
    socket->setReadBufferSize(ReadChunkSize);
    // Used both for Connect's own socket and for a socket taken over by Accept, so both report the
    // same events.
    connect(socket, &QTcpSocket::connected, this, &SocketControl::onConnected);
    connect(socket, &QTcpSocket::readyRead, this, &SocketControl::onTcpReadyRead);
    connect(socket, &QTcpSocket::errorOccurred, this, &SocketControl::onTcpError);
    connect(socket, &QTcpSocket::disconnected, this, &SocketControl::onPeerClosed);
    connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
        Q_EMIT SendProgress(written, unsentBytes());
    });
}

void SocketControl::onConnected()
{
    delete m_connectTimeout;
    m_connectTimeout = nullptr;
    m_state = StateConnected;
}

void SocketControl::onTcpReadyRead()
{
    // DataArrival carries everything waiting, not just what this read added.
    if (m_tcp && m_tcp->bytesAvailable() > 0)
        Q_EMIT DataArrival(m_tcp->bytesAvailable());
}

void SocketControl::onTcpError()
{
    if (!m_tcp)
        return;
    // A remote close on an open connection goes through onPeerClosed as Closed; in any other
    // state, such as Connecting, it is an Error.
    if (m_tcp->error() == QAbstractSocket::RemoteHostClosedError && m_state == StateConnected)
        return; // the disconnected signal reports it as the Close event
    const RuntimeError error = translate(m_tcp->error(), m_tcp->errorString());
    fail(error.number, error.description);
}

void SocketControl::fail(int number, const QString &description)
{
    // Once in Error or Closed, further failures are ignored, so a timeout and a socket error that
    // follow each other are reported only once.
    if (m_state == StateError || m_state == StateClosed)
        return;
    delete m_connectTimeout;
    m_connectTimeout = nullptr;
    if (m_tcp) {
        // Disconnected first so that the abort's own signals do not reach this control's handlers
        // again.
        m_tcp->disconnect(this);
        m_tcp->abort();
    }
    m_state = StateError;
    Q_EMIT Error(number, description);
}

void SocketControl::onPeerClosed()
{
    // Only an open connection reports the close, and only once, since the state then becomes
    // Closing.
    if (m_state != StateConnected)
        return;
    onTcpReadyRead(); // whatever came before the close is reported first
    m_state = StateClosing;
    Q_EMIT Closed();
}

void SocketControl::Listen()
{
    requireState(StateClosed, "Listen");
    if (m_protocol != ProtocolTcp)
        throw socketError(ErrorNumber::WrongState, QStringLiteral("Listen needs the TCP protocol"));
    auto *server = new QTcpServer(this);
    if (!server->listen(QHostAddress::Any, static_cast<quint16>(m_localPort))) {
        const RuntimeError error = translate(server->serverError(), server->errorString());
        // The server is freed before the throw; the state stays Closed.
        delete server;
        throw error;
    }
    m_server = server;
    connect(server, &QTcpServer::newConnection, this, &SocketControl::onNewConnections);
    m_state = StateListening;
}

void SocketControl::onNewConnections()
{
    // m_server is checked on every pass because a ConnectionRequest handler may close this
    // control.
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        const long id = nextRequestId();
        pendingConnections().insert(id, socket);
        Q_EMIT ConnectionRequest(id);
        // A request that no handler accepted is refused.
        if (QPointer<QTcpSocket> left = pendingConnections().take(id)) {
            left->abort();
            left->deleteLater();
        }
    }
}

void SocketControl::Accept(long requestID)
{
    requireState(StateClosed, "Accept");
    QPointer<QTcpSocket> socket = pendingConnections().take(requestID);
    if (!socket)
        throw socketError(ErrorNumber::WrongState,
                          QStringLiteral("No connection request %1 is waiting").arg(requestID));
    // A control that accepts always becomes TCP, whatever protocol it had.
    m_protocol = ProtocolTcp;
    adopt(socket);
    // The peer may have left while the request waited. The state is set to Connected before
    // onPeerClosed so that its check passes: it reports any data, emits Closed and leaves the
    // state at Closing.
    if (socket->state() == QAbstractSocket::ConnectedState) {
        m_state = StateConnected;
    } else {
        m_state = StateConnected;
        onPeerClosed();
    }
    // Bytes that came before adopt raised no readyRead here; queued, they are reported after the
    // handler's Accept has returned.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &SocketControl::onTcpReadyRead, Qt::QueuedConnection);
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
    auto *udp = new QUdpSocket(this);
    if (!udp->bind(QHostAddress::Any, static_cast<quint16>(localPort),
                   QAbstractSocket::DontShareAddress)) {
        const RuntimeError error = translate(udp->error(), udp->errorString());
        delete udp;
        throw error;
    }
    // Asks the system for an 8 MiB receive buffer (8 << 20 = 8388608 bytes) so bursts wait there
    // between passes.
    udp->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8 << 20);
    m_udp = udp;
    // Read back from the socket, so Bind(0) records the port the system chose.
    m_localPort = udp->localPort();
    connect(udp, &QUdpSocket::readyRead, this, &SocketControl::onUdpReadyRead);
    m_state = StateOpen;
}

void SocketControl::onUdpReadyRead()
{
    // A bounded batch per pass, so a sender at full speed never holds the event loop.
    for (int batch = 0; batch < MaxDatagramsPerPass; ++batch) {
        if (!m_udp || !m_udp->hasPendingDatagrams())
            return;
        Datagram datagram;
        // A negative pending size is taken as 0.
        datagram.data.resize(qMax<qint64>(0, m_udp->pendingDatagramSize()));
        const qint64 size = m_udp->readDatagram(datagram.data.data(), datagram.data.size(),
                                                &datagram.sender, &datagram.port);
        // A failed read ends this pass; a later readyRead resumes.
        if (size < 0)
            break;
        datagram.data.truncate(size);
        // The last sender is where sendDatagram replies when no remote host or port is set.
        m_lastSender = datagram.sender;
        m_lastSenderPort = datagram.port;
        m_datagrams.enqueue(std::move(datagram));
        Q_EMIT DataArrival(size);
    }
    if (m_udp && m_udp->hasPendingDatagrams())
        QMetaObject::invokeMethod(this, &SocketControl::onUdpReadyRead, Qt::QueuedConnection);
}

void SocketControl::SendData(const QString &data)
{
    SendData(data.toLatin1());
}

void SocketControl::SendData(const QByteArray &data)
{
    // A bound UDP socket sends at once, without the Connected check below.
    if (m_protocol == ProtocolUdp && m_state == StateOpen) {
        sendDatagram(data);
        return;
    }
    requireState(StateConnected, "SendData");
    // Nothing is queued when the data does not fit, so a caller can wait for SendProgress and
    // retry with the same data.
    if (!hasRoomFor(data.size()))
        throw socketError(ErrorNumber::NoBufferSpace, QStringLiteral("No buffer space available"));
    m_tcp->write(data); // the event loop writes it out
}

qint64 SocketControl::unsentBytes() const
{
    return m_tcp ? m_tcp->bytesToWrite() : 0;
}

bool SocketControl::hasRoomFor(qint64 bytes) const
{
    const qint64 unsent = unsentBytes();
    // The limit is 64 MiB (67108864 bytes). With nothing queued, even 100 MiB is taken; with 1 MiB
    // queued, 63 MiB fits and 64 MiB does not.
    return unsent == 0 || unsent + bytes <= SendQueueLimit;
}

void SocketControl::sendDatagram(const QByteArray &data)
{
    // With no remote host or port, the reply goes to whoever sent the last datagram.
    if (m_remoteHost.isEmpty() || m_remotePort == 0) {
        if (m_lastSender.isNull())
            throw socketError(ErrorNumber::NoRemoteEnd,
                              QStringLiteral("No remote end: no host is set for this socket "
                                             "and no datagram has been received on it yet"));
        m_udp->writeDatagram(data, m_lastSender, m_lastSenderPort);
        return;
    }
    // A null address here means the text is not a literal address, so it is looked up as a name.
    const QHostAddress address(m_remoteHost);
    if (!address.isNull()) {
        m_udp->writeDatagram(data, address, static_cast<quint16>(m_remotePort));
        return;
    }
    // A host name: keep the datagrams until its address is known.
    m_unresolved.append(data);
    // While a lookup is running, later datagrams only join the queue; one lookup serves them all.
    if (m_lookupId >= 0)
        return;
    m_lookupId = QHostInfo::lookupHost(m_remoteHost, this, [this](const QHostInfo &info) {
        m_lookupId = -1;
        QHostAddress found;
        for (const QHostAddress &candidate : info.addresses()) {
            // An IPv4 address is preferred; otherwise the first address found is used.
            if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
                found = candidate;
                break;
            }
        }
        if (found.isNull() && !info.addresses().isEmpty())
            found = info.addresses().first();
        // A failed lookup drops the queued datagrams and emits HostNotFound; the state stays Open.
        if (found.isNull()) {
            m_unresolved.clear();
            Q_EMIT Error(ErrorNumber::HostNotFound, QStringLiteral("Host not found"));
            return;
        }
        flushUnresolvedDatagrams(found);
    });
}

void SocketControl::flushUnresolvedDatagrams(const QHostAddress &address)
{
    // The queue is emptied before the check, so datagrams are not kept when the socket has closed
    // during the lookup.
    const QList<QByteArray> datagrams = std::exchange(m_unresolved, {});
    if (!m_udp || m_state != StateOpen)
        return;
    for (const QByteArray &data : datagrams)
        m_udp->writeDatagram(data, address, static_cast<quint16>(m_remotePort));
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
    if (m_protocol == ProtocolUdp) {
        if (m_datagrams.isEmpty())
            return;
        // One datagram per call; bytes beyond maxLength are dropped with the rest of that
        // datagram.
        data = m_datagrams.dequeue().data;
        if (maxLength >= 0 && data.size() > maxLength)
            data.truncate(maxLength);
        return;
    }
    if (!m_tcp)
        throw socketError(ErrorNumber::NotConnected, QStringLiteral("Socket is not connected"));
    // One copy into an array of the exact size (readAll would grow and copy it in steps).
    const qint64 available = m_tcp->bytesAvailable();
    // A negative maxLength takes everything. With 1000 bytes waiting and maxLength 300, 300 are
    // read and 700 stay for the next call.
    data.resize(maxLength < 0 ? available : qMin(maxLength, available));
    // A failed read leaves the array empty.
    data.truncate(qMax<qint64>(0, m_tcp->read(data.data(), data.size())));
}

void SocketControl::Close()
{
    releaseSockets();
    m_datagrams.clear();
    m_unresolved.clear();
    // The state becomes Closed whatever it was, even Error, so the control can be used again.
    m_state = StateClosed;
}

void SocketControl::releaseSockets()
{
    delete m_connectTimeout;
    m_connectTimeout = nullptr;
    // Aborted so that the lookup's callback never runs for a closed socket.
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    if (m_tcp) {
        // Let what was sent drain in the background, then free the socket.
        QTcpSocket *socket = std::exchange(m_tcp, nullptr);
        socket->disconnect(this);
        // Without a parent, the socket outlives this control while it finishes sending.
        socket->setParent(nullptr);
        if (socket->state() == QAbstractSocket::ConnectedState) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::errorOccurred, socket, &QObject::deleteLater);
            // It is freed when the peer disconnects, on an error, or after 30 seconds, whichever
            // comes first.
            QTimer::singleShot(30000, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
        } else {
            // A socket that is not connected has nothing to send, so it is aborted and freed at
            // once.
            socket->abort();
            socket->deleteLater();
        }
    }
    delete m_server;
    m_server = nullptr;
    delete m_udp;
    m_udp = nullptr;
}

} // namespace rill
