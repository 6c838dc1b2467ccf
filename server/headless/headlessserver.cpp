#include "headlessserver.h"

#include "clock.h"
#include "exitstatus.h"
#include "hellogenerator.h"
#include "helloburst.h"
#include "hostport.h"
#include "hostresolver.h"
#include "remotehost.h"
#include "outputstream.h"
#include "runtimeerror.h"
#include "sendbudget.h"
#include "serversession.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "statisticsreporter.h"
#include "stdinlines.h"

#include <QCoreApplication>
#include <QTimer>
#include <unistd.h>

namespace rill {
namespace {

QString protocolName(ServerSession::Protocol protocol)
{
    return protocol == ServerSession::Protocol::Tcp ? QStringLiteral("TCP") : QStringLiteral("UDP");
}

bool endsConnection(const QString &event)
{
    return event != QLatin1String("connected");
}

} // namespace

HeadlessServer::HeadlessServer(const ServerOptions &options, QObject *parent)
    : QObject(parent),
      m_options(options),
      m_shell(QStringLiteral("rillhost"), options.format),
      m_session(new ServerSession(this)),
      m_format(options.format)
{
    connect(m_session, &ServerSession::arrival, this, &HeadlessServer::onArrival);
    connect(m_session, &ServerSession::datagramsArrived, this, [this](const DatagramBatch &batch, qint64 wallUs) {
        // A batch is one read of the socket, and a flood at a gentle rate brings a few datagrams
        // a pass: their records go on at its end, rather than after a posted event that would
        // wake the event loop again each pass.
        const bool inBatch = std::exchange(m_inDatagramBatch, true);
        ServerSession::forEachDatagram(batch, [&](const QByteArray &data, const ItemSource &source) {
            onArrival(data, source, wallUs);
        });
        m_inDatagramBatch = inBatch;
        flush();
    });
    connect(m_session, &ServerSession::connectionEvent, this, &HeadlessServer::onEvent);
    connect(m_session, &ServerSession::refused, this, [this](const QString &text) { m_shell.notice(text); });
    // Loss is never silent: the system's drops are told on standard error as they happen.
    connect(m_session, &ServerSession::datagramsDropped, this,
            [this](qint64, qint64, const QString &warning) { m_shell.notice(warning); });
    connect(m_session, &ServerSession::warning, this, [this](const QString &line) { m_shell.notice(line); });
    // Datagrams of the outbound UDP socket that the network refused (nothing listens there) are a
    // network failure of the run, as a refused connection is: told as they come, and the run ends
    // with 2.
    connect(&m_session->sckRemote(), &SocketControl::DatagramsRefused, this,
            [this](qint64 count, const QString &) {
                if (count > 0)
                    m_status = qMax(m_status, int(Failure));
            });
    connect(m_session, &ServerSession::errorRaised, this, [this](const RuntimeError &error) {
        m_shell.notice(QStringLiteral("error %1: %2").arg(error.number).arg(error.description));
    });
    connect(&m_shell.out(), &OutputStream::roomAgain, this, [this] {
        if (m_heldBack && !m_shell.out().isFull()) {
            m_heldBack = false;
            m_session->setTakingData(true);
        }
    });
    // A reader that went away (a pipe's head that has what it wanted) or a full disk ends the run:
    // what arrived from now on would be lost, so it is not reported as done.
    connect(&m_shell, &HeadlessShell::outputFailed, this, [this] { end(Failure); });
    connect(&m_shell, &HeadlessShell::interruptRequested, this, [this] { end(Done); });
    connect(&m_shell, &HeadlessShell::finished, this, [this](int status) {
        m_exitStatus = status;
        QCoreApplication::exit(status);
    });
    // What was not written at the end came from these clients.
    m_shell.setUnwrittenSources([this](qint64 written) {
        QSet<int> from = m_droppedFrom;
        for (auto at = m_lastQueuedAt.cbegin(); at != m_lastQueuedAt.cend(); ++at) {
            if (at.value() > written)
                from.insert(at.key());
        }
        return HeadlessShell::Sources{from.size(), QStringLiteral("clients")};
    });
    m_session->setHelloSender([this](const QString &line) { return sendLine(line.toLatin1() + "\r\n"); },
                              [this] { return fullestTarget(); });
}

HeadlessServer::~HeadlessServer() = default;

int HeadlessServer::run()
{
    // Before anything is opened and the listening notice is written: a script that signals as
    // soon as it reads the notice must find the handlers in place (a signal the shell had set to
    // be ignored would be lost, a default one would end the run without its summary). Signals
    // that come before the event loop runs wait for it.
    m_shell.watchSignals();
    if (!open()) {
        m_ending = true;
        m_shell.end(Failure);
    } else {
        m_statistics = new StatisticsReporter([this] { return m_session->figures(); },
                                              m_options.format == OutputFormat::Json ? OutputFormat::Json
                                                                                     : OutputFormat::Text,
                                              m_shell.err(), this);
        m_statistics->start(int(m_options.intervalMs));
        m_stdin = new StdinLines(STDIN_FILENO, [this](const QByteArray &line) { return takeLine(line); }, this);
        connect(m_stdin, &StdinLines::finished, this, [this] {
            m_stdinEnded = true;
            checkNothingLeft();
        });
        if (m_options.durationMs > 0) {
            m_duration = Clock::current().createTicker(this);
            connect(m_duration, &Ticker::tick, this, [this] { m_shell.interrupt(); }); // as on SIGTERM
            m_duration->start(int(m_options.durationMs));
        }
        startHello();
        if (m_shell.interrupted())
            end(Done); // asked to end while the outbound connection was being made
        else
            checkNothingLeft();
    }
    if (!m_exitStatus) // (the shell may have finished already: an exit() before exec() is lost)
        QCoreApplication::exec();
    return m_exitStatus.value_or(Failure);
}

bool HeadlessServer::open()
{
    m_session->setEchoing(m_options.echo);
    if (m_options.listenProtocol) {
        const auto protocol = *m_options.listenProtocol;
        if (const auto error = m_session->listenOn(protocol, m_options.listenPort)) {
            failWith(QStringLiteral("%1 port %2").arg(protocolName(protocol)).arg(m_options.listenPort),
                     error->description);
            return false;
        }
        const int port = m_session->sckLocal()[0].LocalPort();
        const QString text = QStringLiteral("listening on %1 port %2").arg(protocolName(protocol)).arg(port);
        m_shell.record(text, std::move(JsonLine("listening")
                                               .text("protocol", protocolName(protocol))
                                               .number("port", port)
                                               .text("text", text)));
    }
    if (m_options.connect) {
        const QString peer = hostPortText(m_options.connect->host, m_options.connect->port);
        const QString what = protocolName(m_options.connectProtocol) + u' ' + peer;
        ServerSession::OutboundSettings settings;
        settings.host = m_options.connect->host;
        settings.portText = QString::number(m_options.connect->port);
        settings.useLocalPort = m_options.localPort.has_value();
        settings.localPortText = QString::number(m_options.localPort.value_or(0));
        if (m_options.connectProtocol == ServerSession::Protocol::Udp) {
            // A name is looked up now, as a connection's would be: one that does not exist ends the
            // run here rather than swallowing every datagram sent to it.
            QString why;
            if (!resolveUdpPeer(&settings.host, &why)) {
                failWith(what, why);
                return false;
            }
        }
        if (!m_session->connectOut(m_options.connectProtocol, settings)) {
            const RuntimeError error = m_session->outbound().lastError();
            failWith(what, error.number ? error.description : QStringLiteral("could not connect"));
            return false;
        }
        const SocketControl &remote = m_session->sckRemote();
        if (m_options.connectProtocol == ServerSession::Protocol::Tcp)
            m_shell.notice(QStringLiteral("connected to %1").arg(peer)
                           + (m_options.localPort ? QStringLiteral(" from local port %1").arg(*m_options.localPort)
                                                  : QString()));
        else
            m_shell.notice(QStringLiteral("sending UDP to ") + peer + QStringLiteral(" from local port ")
                           + QString::number(remote.LocalPort()));
    }
    return true;
}

// The address datagrams to the outbound host go to: the host itself when it is an address, else
// its IPv4 address where it has one, else its IPv6 address (as the socket would choose).
bool HeadlessServer::resolveUdpPeer(QString *host, QString *why)
{
    const std::optional<RemoteHost> read = readRemoteHost(*host, PortWithHost::Taken, why);
    if (!read)
        return false;
    if (read->isAddress())
        return true;
    std::optional<HostAddresses> found;
    HostResolver::system().lookUp(read->lookupName, this,
                                  [&found](const HostAddresses &answer) { found = answer; });
    while (!found && !m_shell.interrupted())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!found) {
        *why = QStringLiteral("interrupted while its name was looked up");
        return false;
    }
    if (!found->failure.isEmpty() || found->addresses.isEmpty()) {
        *why = found->failure.isEmpty() ? QStringLiteral("Host not found") : found->failure;
        return false;
    }
    QHostAddress chosen = found->addresses.first();
    for (const QHostAddress &address : found->addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            chosen = address;
            break;
        }
    }
    *host = chosen.toString();
    return true;
}

void HeadlessServer::failWith(const QString &what, const QString &why)
{
    m_shell.error(QStringLiteral("%1: %2").arg(what, why));
}

void HeadlessServer::startHello()
{
    HelloGenerator &hello = m_session->hello();
    if (m_options.helloEveryMs > 0) {
        hello.setTimerMode(true);
        hello.startTimer(double(m_options.helloEveryMs) / 1000.0);
    }
    if (m_options.helloBurst <= 0)
        return;
    hello.setTimerMode(false);
    // The burst starts once its target is there: at once for the outbound connection, with
    // the first client (or client N) otherwise; it waits again for one when every target left.
    connect(m_session, &ServerSession::connectionEvent, this, [this](const ItemSource &, const QString &event) {
        if (event != QLatin1String("connected") || m_ending || targets().isEmpty())
            return;
        HelloBurst &burst = m_session->hello().burst();
        if (burst.isCutShort()) {
            m_shell.notice(QStringLiteral("the Hello burst goes on at line %1 of %2")
                                   .arg(burst.nextLine() - 1) // the line that found no one
                                   .arg(burst.lastLine()));
            m_burstWaitSaid = false;
            burst.resume();
        } else if (!burst.isRunning() && burst.nextLine() == 1) {
            m_session->hello().startBurst(double(m_options.helloBurst));
        }
    });
    if (!targets().isEmpty())
        hello.startBurst(double(m_options.helloBurst));
}

void HeadlessServer::burstTargetLeft(const ItemSource &source)
{
    HelloBurst &burst = m_session->hello().burst();
    if (!burst.isRunning() && !burst.isCutShort())
        return;
    const int left = targets().size();
    if (left > 0)
        // The source first and apart: a "%2" in its peer (a zone by index) is no place to fill.
        m_shell.notice(source.text()
                       + QStringLiteral(" left during the Hello burst (line %1 of %2): it goes on to the %3 %4 still there")
                                 .arg(QString::number(burst.nextLine()), QString::number(burst.lastLine()),
                                      QString::number(left),
                                      left == 1 ? QStringLiteral("client") : QStringLiteral("clients")));
}

void HeadlessServer::onArrival(const QByteArray &data, const ItemSource &source, qint64 wallUs)
{
    ++m_arrivalsSinceStep;
    OutputStream &out = m_shell.out();
    if (m_finalTake && m_shell.interrupted() && out.isFull()) {
        // The last of the end after a signal: no room is waited for. What cannot be queued is
        // counted.
        m_scratch.clear();
        m_format.appendArrival(m_scratch, wallUs, source, data);
        m_shell.countUnwritten(m_scratch.size());
        const int key = keyOf(source);
        if (key != 0)
            m_droppedFrom.insert(key);
    } else if (m_options.format == OutputFormat::Raw && data.size() >= OutputStream::SmallPiece) {
        // Large enough for the output to take shared: the bytes as they came, without a copy,
        // after what was gathered.
        if (!m_batch.isEmpty())
            out.handOver(m_batch);
        out.write(data);
        noteQueued(source);
        flush();
    } else {
        m_format.appendArrival(m_batch, wallUs, source, data);
        noteQueued(source);
        if (m_batch.size() >= BatchBytes)
            flush();
        else
            queueFlush();
    }
    // A close that waited for this data goes out after it, once the socket holds no more.
    const int key = keyOf(source);
    if (key != 0 && m_held.contains(key)) {
        const SocketControl *socket = socketOf(source);
        if (!socket || !socket->hasDataWaiting())
            writeHeldEvent(key);
    }
}

void HeadlessServer::noteQueued(const ItemSource &source)
{
    if (source.kind == ItemSource::Kind::Client)
        m_lastQueuedAt[source.client] = m_shell.out().queued() + m_batch.size();
}

int HeadlessServer::keyOf(const ItemSource &source)
{
    switch (source.kind) {
    case ItemSource::Kind::Client:
        return source.client;
    case ItemSource::Kind::Outbound:
        return -1;
    default:
        return 0;
    }
}

SocketControl *HeadlessServer::socketOf(const ItemSource &source) const
{
    if (source.kind == ItemSource::Kind::Client)
        return m_session->clients().client(source.client);
    if (source.kind == ItemSource::Kind::Outbound)
        return &m_session->sckRemote();
    return nullptr;
}

void HeadlessServer::onEvent(const ItemSource &source, const QString &event, const QString &detail)
{
    const int key = keyOf(source);
    const SocketControl *socket = socketOf(source);
    if (key != 0 && endsConnection(event) && socket && socket->hasDataWaiting()) {
        // What the source sent before it left is still in its socket (the output was full):
        // the close comes after it.
        m_held.insert(key, {source, event, detail});
    } else {
        writeEvent(source, event, detail);
    }
    if (source.kind == ItemSource::Kind::Client && endsConnection(event))
        burstTargetLeft(source);
    if (source.kind == ItemSource::Kind::Outbound && endsConnection(event) && !m_options.listenProtocol) {
        // The outbound connection is the run: one that failed is a failed run.
        if (event != QLatin1String("closed"))
            m_status = qMax(m_status, int(Failure));
        checkNothingLeft();
    }
}

void HeadlessServer::writeEvent(const ItemSource &source, const QString &event, const QString &detail)
{
    if (!m_format.appendEvent(m_batch, Clock::current().wallMicroseconds(), source, event, detail)) {
        m_shell.notice(source.text() + u' ' + event + (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail));
        return;
    }
    queueFlush();
}

void HeadlessServer::writeHeldEvent(int key)
{
    const HeldEvent held = m_held.take(key);
    writeEvent(held.source, held.event, held.detail);
}

void HeadlessServer::queueFlush()
{
    if (m_flushQueued || m_inDatagramBatch)
        return; // (a batch of datagrams is flushed at its end)
    m_flushQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_flushQueued = false;
        flush();
    });
}

void HeadlessServer::flush()
{
    OutputStream &out = m_shell.out();
    if (!m_batch.isEmpty())
        out.handOver(m_batch); // no copy; the batch goes on in room written before
    // Room for what a batch can reach before it is handed on (a text record escapes a byte to
    // four at most), so a record is never appended by moving what was gathered to new pages.
    if (m_batch.capacity() < BatchRoom)
        m_batch.reserve(BatchRoom);
    if (!m_heldBack && !m_finalTake && out.isFull()) {
        m_heldBack = true;
        m_session->setTakingData(false);
    }
}

// The sockets that a line goes to now, each with how to send on it: -1 the outbound connection,
// 0 the UDP listener, n client n.
QList<HeadlessServer::Target> HeadlessServer::targets() const
{
    QList<Target> found;
    auto add = [&](SocketControl &socket, int index) {
        if (ServerSession::canSend(socket))
            found.append({&socket, index});
    };
    switch (m_options.sendTo.kind) {
    case SendTarget::Kind::Outbound:
        add(m_session->sckRemote(), -1);
        break;
    case SendTarget::Kind::Client:
        if (SocketControl *client = m_session->clients().client(m_options.sendTo.client))
            add(*client, m_options.sendTo.client);
        break;
    case SendTarget::Kind::AllClients:
        if (m_options.listenProtocol == ServerSession::Protocol::Udp) {
            // The UDP listener answers the sender of the latest datagram: none before the first.
            SocketControl &listener = m_session->sckLocal()[0];
            if (!listener.peerAddress().isNull())
                add(listener, 0);
            break;
        }
        m_session->sckLocal().forEach([&](int index, SocketControl &socket) {
            if (index > 0)
                add(socket, index);
        });
        break;
    }
    return found;
}

SocketControl *HeadlessServer::fullestTarget() const
{
    SocketControl *fullest = nullptr;
    for (const Target &target : targets()) {
        if (!fullest || target.socket->unsentBytes() > fullest->unsentBytes())
            fullest = target.socket;
    }
    return fullest;
}

SocketControl *HeadlessServer::sendLine(const QByteArray &data)
{
    const QList<Target> to = targets();
    if (to.isEmpty()) {
        HelloBurst &burst = m_session->hello().burst();
        if (burst.isRunning()) {
            // A burst line with nobody to take it waits for the next client (the burst is
            // taken up again from it), rather than being skipped.
            if (!m_burstWaitSaid && !m_ending && m_options.sendTo.kind != SendTarget::Kind::Outbound)
                m_shell.notice(QStringLiteral("the Hello burst waits at line %1 of %2: no client is there")
                                       .arg(burst.nextLine())
                                       .arg(burst.lastLine()));
            m_burstWaitSaid = true;
            return nullptr;
        }
        m_session->noteSendSkipped(); // nobody to send to (yet)
        return nullptr;
    }
    SocketControl *fullest = nullptr;
    for (const Target &target : to) {
        SocketControl *took = target.index < 0  ? m_session->sendOutbound(data)
                              : target.index == 0 ? m_session->sendOnListener(data)
                                                  : m_session->sendToClient(target.index, data);
        if (took && (!fullest || took->unsentBytes() > fullest->unsentBytes()))
            fullest = took;
    }
    return fullest;
}

bool HeadlessServer::takeLine(const QByteArray &line)
{
    const QByteArray data = line + "\r\n";
    for (const Target &target : targets()) {
        if (!target.socket->hasRoomFor(data.size())) {
            waitForRoomOn(target.socket);
            return false;
        }
    }
    sendLine(data);
    return true;
}

void HeadlessServer::waitForRoomOn(SocketControl *socket)
{
    for (const QMetaObject::Connection &watch : m_roomWatch)
        disconnect(watch);
    m_roomWatched = socket;
    auto goOn = [this] {
        for (const QMetaObject::Connection &watch : m_roomWatch)
            disconnect(watch);
        m_roomWatched = nullptr;
        if (m_stdin)
            m_stdin->resume(); // the line is offered again, and waits again if need be
    };
    m_roomWatch[0] = connect(socket, &SocketControl::SendProgress, this, [this, goOn] {
        if (m_roomWatched && m_roomWatched->hasRoomFor(StdinLines::MaxLine + 2))
            goOn();
    });
    m_roomWatch[1] = connect(socket, &SocketControl::Closed, this, goOn);
    m_roomWatch[2] = connect(socket, &SocketControl::Error, this, goOn);
    // The room may be the shared budget's, freed by another socket.
    m_roomWatch[3] = connect(&m_session->sendBudget(), &SendBudget::roomAgain, this, [this, goOn] {
        if (m_roomWatched && m_roomWatched->hasRoomFor(StdinLines::MaxLine + 2))
            goOn();
    });
}

// Without a listener the run has something to do only while its outbound connection lives: a
// TCP connection that is over ends it; a UDP socket (which has no end of its own) ends once its
// standard input ended, its Hello lines are done, and nothing has come for QuietEndMs.
void HeadlessServer::checkNothingLeft()
{
    if (m_ending || m_options.listenProtocol || !m_options.connect)
        return;
    const SocketControl &remote = m_session->sckRemote();
    if (m_options.connectProtocol == ServerSession::Protocol::Tcp) {
        if (!ServerSession::canSend(remote))
            end(m_status);
        return;
    }
    const HelloBurst &burst = m_session->hello().burst();
    if (!m_stdinEnded || m_options.helloEveryMs > 0 || burst.isRunning())
        return;
    if (!m_quiet) {
        m_quiet = Clock::current().createTicker(this);
        connect(m_quiet, &Ticker::tick, this, [this] {
            const SocketControl &socket = m_session->sckRemote();
            if (m_arrivalsSinceStep == 0 && socket.unsentBytes() == 0 && !socket.hasDataWaiting())
                end(m_status);
            m_arrivalsSinceStep = 0;
        });
    }
    m_arrivalsSinceStep = 0;
    m_quiet->start(QuietEndMs);
}

void HeadlessServer::end(int status)
{
    m_status = qMax(m_status, status);
    if (m_ending)
        return;
    m_ending = true;
    if (m_stdin)
        m_stdin->stop();
    m_session->hello().stop();
    for (Ticker *ticker : {m_duration, m_quiet}) {
        if (ticker)
            ticker->stop();
    }
    // No one new: a TCP listener closes now; its clients are read for what they had sent.
    if (m_options.listenProtocol == ServerSession::Protocol::Tcp)
        skipOnError([this] { m_session->sckLocal()[0].Close(); });
    if (!m_shell.out().isFull()) {
        m_heldBack = false;
        m_session->setTakingData(true);
    }
    m_drainStartMs = Clock::current().monotonicMilliseconds();
    m_arrivalsSinceStep = 0;
    m_drain = Clock::current().createTicker(this);
    connect(m_drain, &Ticker::tick, this, &HeadlessServer::drainStep);
    m_drain->start(DrainStepMs);
}

bool HeadlessServer::anyDataWaiting() const
{
    bool waiting = m_session->sckRemote().hasDataWaiting();
    m_session->sckLocal().forEach([&](int, const SocketControl &socket) {
        waiting = waiting || socket.hasDataWaiting();
    });
    return waiting;
}

// The end's reading: done once a step brought nothing and nothing waits, or after DrainMs.
void HeadlessServer::drainStep()
{
    const bool quiet = m_arrivalsSinceStep == 0 && !anyDataWaiting();
    m_arrivalsSinceStep = 0;
    if (quiet || Clock::current().monotonicMilliseconds() - m_drainStartMs >= DrainMs)
        finishEnd();
}

void HeadlessServer::finishEnd()
{
    m_drain->stop();
    // What the sockets still hold is taken now, whatever the output's bound (at most a read chunk
    // a socket): it is queued, or after a signal, where the output is full, counted; never
    // dropped unsaid.
    m_finalTake = true;
    m_heldBack = false;
    m_session->setTakingData(true);
    flush();
    for (const int key : m_held.keys())
        writeHeldEvent(key);
    m_session->setTakingData(false);
    flush();
    // The summary reads the sockets' figures (the system's drop counts) while they are open.
    if (m_statistics)
        m_statistics->writeSummary();
    m_session->closeAll();
    m_shell.end(m_status);
}

} // namespace rill
