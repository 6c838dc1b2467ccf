#include "headlessserver.h"

#include "clock.h"
#include "hellogenerator.h"
#include "hostport.h"
#include "outputstream.h"
#include "sendbudget.h"
#include "serversession.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "statisticsreporter.h"
#include "stdinlines.h"
#include "terminationsignals.h"

#include <QCoreApplication>
#include <QTimer>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace rill {
namespace {

constexpr int FinishStepMs = 100;

QString protocolName(ServerSession::Protocol protocol)
{
    return protocol == ServerSession::Protocol::Tcp ? QStringLiteral("TCP") : QStringLiteral("UDP");
}

} // namespace

HeadlessServer::HeadlessServer(const ServerOptions &options, QObject *parent)
    : QObject(parent),
      m_options(options),
      m_out(std::make_unique<OutputStream>(STDOUT_FILENO)),
      m_err(std::make_unique<OutputStream>(STDERR_FILENO)),
      m_session(new ServerSession(this)),
      m_format(options.format)
{
    connect(m_session, &ServerSession::arrival, this, &HeadlessServer::onArrival);
    connect(m_session, &ServerSession::datagramsArrived, this, [this](const DatagramBatch &batch, qint64 wallUs) {
        ServerSession::forEachDatagram(batch, [&](const QByteArray &data, const ItemSource &source) {
            onArrival(data, source, wallUs);
        });
    });
    connect(m_session, &ServerSession::connectionEvent, this, &HeadlessServer::onEvent);
    connect(m_session, &ServerSession::refused, this, [this](const QString &text) { notice(text); });
    // Loss is never silent: the system's drops are told on standard error as they happen.
    connect(m_session, &ServerSession::datagramsDropped, this,
            [this](qint64, qint64, const QString &warning) { notice(warning); });
    connect(m_session, &ServerSession::warning, this, [this](const QString &line) { notice(line); });
    connect(m_session, &ServerSession::errorRaised, this, [this](const RuntimeError &error) {
        notice(QStringLiteral("error %1: %2").arg(error.number).arg(error.description));
    });
    connect(m_out.get(), &OutputStream::roomAgain, this, [this] {
        if (m_heldBack && !m_out->isFull()) {
            m_heldBack = false;
            m_session->setTakingData(true);
        }
    });
    // A reader that went away (a pipe's head that has what it wanted) or a full disk ends the run:
    // what arrived from now on would be lost, so it is not reported as done.
    connect(m_out.get(), &OutputStream::failed, this, [this](int error) {
        notice(QStringLiteral("standard output: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
        end(2);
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
    onTerminationSignals(this, [this](int signal) {
        if (++m_signals > 1)
            ::_exit(128 + signal); // a second signal: at once
        end(0);
    });
    if (!open())
        return 2;
    m_statistics = new StatisticsReporter([this] { return m_session->figures(); },
                                          m_options.format == OutputFormat::Json ? OutputFormat::Json
                                                                                 : OutputFormat::Text,
                                          *m_err, this);
    m_statistics->start(m_options.intervalMs);
    m_stdin = new StdinLines(STDIN_FILENO, [this](const QByteArray &line) { return takeLine(line); }, this);
    if (m_options.durationMs > 0)
        QTimer::singleShot(std::chrono::milliseconds(m_options.durationMs), this, [this] { end(0); });
    startHello();
    return QCoreApplication::exec();
}

bool HeadlessServer::open()
{
    if (m_options.listenProtocol) {
        const auto protocol = *m_options.listenProtocol;
        if (const auto error = m_session->listenOn(protocol, m_options.listenPort))
            return failWith(QStringLiteral("%1 port %2").arg(protocolName(protocol)).arg(m_options.listenPort),
                            error->description) == 0;
        notice(QStringLiteral("listening on %1 port %2")
                       .arg(protocolName(protocol))
                       .arg(m_session->sckLocal()[0].LocalPort()));
    }
    if (m_options.connect) {
        const QString peer = hostPortText(m_options.connect->host, m_options.connect->port);
        ServerSession::OutboundSettings settings;
        settings.host = m_options.connect->host;
        settings.portText = QString::number(m_options.connect->port);
        settings.useLocalPort = m_options.localPort.has_value();
        settings.localPortText = QString::number(m_options.localPort.value_or(0));
        if (!m_session->connectOut(m_options.connectProtocol, settings)) {
            const RuntimeError error = m_session->outbound().lastError();
            return failWith(protocolName(m_options.connectProtocol) + u' ' + peer,
                            error.number ? error.description : QStringLiteral("could not connect")) == 0;
        }
        const SocketControl &remote = m_session->sckRemote();
        if (m_options.connectProtocol == ServerSession::Protocol::Tcp)
            notice(QStringLiteral("connected to %1").arg(peer)
                   + (m_options.localPort ? QStringLiteral(" from local port %1").arg(*m_options.localPort) : QString()));
        else
            notice(QStringLiteral("sending UDP to %1 from local port %2").arg(peer).arg(remote.LocalPort()));
    }
    return true;
}

int HeadlessServer::failWith(const QString &what, const QString &why)
{
    const QByteArray line = QStringLiteral("%1: %2: %3\n")
                                    .arg(QCoreApplication::applicationName(), what, why)
                                    .toLocal8Bit();
    m_err->write(line);
    m_err->finish(1000);
    return 2;
}

void HeadlessServer::startHello()
{
    HelloGenerator &hello = m_session->hello();
    if (m_options.helloEverySeconds > 0) {
        hello.setTimerMode(true);
        hello.startTimer(m_options.helloEverySeconds);
    }
    if (m_options.helloBurst <= 0)
        return;
    hello.setTimerMode(false);
    // The burst starts once its target is there: at once for the outbound connection, with
    // the first client (or client N) otherwise.
    if (!targets().isEmpty()) {
        hello.startBurst(m_options.helloBurst);
        return;
    }
    auto started = std::make_shared<QMetaObject::Connection>();
    *started = connect(m_session, &ServerSession::connectionEvent, this,
                       [this, started](const ItemSource &, const QString &event) {
                           if (event != QLatin1String("connected") || targets().isEmpty())
                               return;
                           disconnect(*started);
                           m_session->hello().startBurst(m_options.helloBurst);
                       });
}

void HeadlessServer::notice(const QString &text)
{
    if (m_options.format == OutputFormat::Json) {
        QByteArray line = "{\"type\":\"notice\",\"text\":";
        appendJsonString(line, text);
        line += "}\n";
        m_err->write(line);
        return;
    }
    m_err->write((QCoreApplication::applicationName() + QStringLiteral(": ") + text + u'\n').toUtf8());
}

void HeadlessServer::onArrival(const QByteArray &data, const ItemSource &source, qint64 wallUs)
{
    if (m_options.format == OutputFormat::Raw && data.size() >= OutputStream::SmallPiece) {
        // Large enough for the output to take shared: the bytes as they came, without a copy,
        // after what was gathered.
        if (!m_batch.isEmpty())
            m_out->handOver(m_batch);
        m_out->write(data);
        flush();
        return;
    }
    m_format.appendArrival(m_batch, wallUs, source, data);
    if (m_batch.size() >= BatchBytes)
        flush();
    else
        queueFlush();
}

void HeadlessServer::onEvent(const ItemSource &source, const QString &event, const QString &detail)
{
    if (!m_format.appendEvent(m_batch, Clock::current().wallMicroseconds(), source, event, detail)) {
        notice(source.text() + u' ' + event + (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail));
        return;
    }
    queueFlush();
}

void HeadlessServer::queueFlush()
{
    if (m_flushQueued)
        return;
    m_flushQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_flushQueued = false;
        flush();
    });
}

void HeadlessServer::flush()
{
    if (!m_batch.isEmpty())
        m_out->handOver(m_batch); // no copy; the batch goes on in room written before
    // Room for what a batch can reach before it is handed on (a text record escapes a byte to
    // four at most), so a record is never appended by moving what was gathered to new pages.
    if (m_batch.capacity() < BatchRoom)
        m_batch.reserve(BatchRoom);
    if (!m_heldBack && m_out->isFull()) {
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
        if (index == 0 || ServerSession::canSend(socket))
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
            add(m_session->sckLocal()[0], 0);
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

void HeadlessServer::end(int exitCode)
{
    if (m_ending)
        return;
    m_ending = true;
    if (m_stdin)
        m_stdin->stop();
    m_session->hello().stop();
    m_session->setTakingData(false);
    flush();
    if (m_statistics)
        m_statistics->writeSummary();
    m_session->closeAll();
    // What is queued goes out first; the event loop runs meanwhile, so a second signal is still
    // heard while a reader is slow to take the rest.
    while (!m_out->finish(FinishStepMs) && m_out->error() == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, FinishStepMs);
    m_err->finish(1000);
    QCoreApplication::exit(exitCode);
}

} // namespace rill
