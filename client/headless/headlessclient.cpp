#include "headlessclient.h"

#include "clock.h"
#include "hostport.h"
#include "itemsource.h"
#include "socketcontrol.h"
#include "terminationsignals.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unistd.h>

namespace rill {
namespace {

QString systemError(int errnoValue)
{
    return QString::fromLocal8Bit(std::strerror(errnoValue));
}

// Standard input to its end; false with errno's words in why on a read error or want of memory.
bool readStandardInput(QByteArray &into, QString *why)
{
    char chunk[64 * 1024];
    try {
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *why = systemError(errno);
                return false;
            }
            if (n == 0)
                return true;
            into.append(chunk, n);
        }
    } catch (const std::bad_alloc &) {
        *why = QStringLiteral("not enough memory to hold it");
        return false;
    }
}

} // namespace

HeadlessClient::HeadlessClient(const HeadlessRun &run, const QString &program, int outFd, int errFd)
    : m_run(run),
      m_program(program),
      m_out(outFd),
      m_err(errFd),
      m_record(run.format),
      m_reporter([this] { return m_session.figures(); },
                 run.format == OutputFormat::Json ? OutputFormat::Json : OutputFormat::Text, m_err)
{
    connect(&m_session, &ClientSession::dataReceived, this, &HeadlessClient::onArrival);
    connect(&m_session, &ClientSession::serverClosed, this, &HeadlessClient::onServerClosed);
    connect(&m_session, &ClientSession::socketError, this, &HeadlessClient::onSocketError);
    connect(&m_session, &ClientSession::autoSent, this, [this](qint64 sends) {
        if (m_run.count > 0 && sends >= m_run.count)
            finishSending();
    });
    connect(&m_out, &OutputStream::roomAgain, this, [this] {
        if (m_phase != Phase::Ending)
            m_session.setReceivingPaused(false);
    });
    connect(&m_out, &OutputStream::failed, this, &HeadlessClient::onOutputFailed);
}

HeadlessClient::~HeadlessClient() = default;

int HeadlessClient::exec()
{
    const int loaded = loadPayload();
    if (loaded != 0)
        return endRun(loaded, false);

    onTerminationSignals(this, [this](int signal) { onSignal(signal); });
    m_phase = Phase::Connecting;
    const bool connected = m_session.connectAndWait(m_run.host, m_run.port);
    if (!connected) {
        if (m_signals > 0)
            complain(QStringLiteral("%1: interrupted before the connection was made").arg(peerText()));
        else
            complain(QStringLiteral("%1: %2").arg(peerText(), m_lastError));
        m_reporter.start(0);
        return endRun(2, true);
    }
    m_reporter.start(m_run.intervalMs);
    if (m_signals > 0) {
        finishSending(); // asked to end while the connection was being made
    } else {
        startSending();
    }
    if (m_status < 0)
        QCoreApplication::exec();
    return endRun(m_status < 0 ? 2 : m_status, true);
}

int HeadlessClient::loadPayload()
{
    switch (m_run.payloadSource) {
    case HeadlessRun::PayloadSource::Text:
        if (m_run.text.isEmpty()) {
            complain(QStringLiteral("--text: '' is empty: there is nothing to send"));
            return 1;
        }
        m_session.setPayload(m_run.text);
        return 0;
    case HeadlessRun::PayloadSource::File: {
        const FileRead read = m_session.importFile(m_run.fileName);
        if (!read.ok) {
            complain(QStringLiteral("--file: '%1' cannot be read: %2").arg(m_run.fileName, read.error));
            // A file that cannot be used is the command's fault; a thread that cannot be made is
            // the system's.
            return read.systemFault ? 2 : 1;
        }
        if (m_session.payload().isEmpty()) {
            complain(QStringLiteral("--file: '%1' is empty: there is nothing to send").arg(m_run.fileName));
            return 1;
        }
        return 0;
    }
    case HeadlessRun::PayloadSource::StandardInput: {
        if (::isatty(STDIN_FILENO))
            complain(QStringLiteral("reading the payload from standard input (end it with Ctrl+D)"));
        QByteArray bytes;
        QString why;
        if (!readStandardInput(bytes, &why)) {
            complain(QStringLiteral("standard input cannot be read: %1").arg(why));
            return 1;
        }
        if (bytes.isEmpty()) {
            complain(QStringLiteral("standard input gave no bytes: there is nothing to send"));
            return 1;
        }
        m_session.setPayload(std::move(bytes));
        return 0;
    }
    }
    return 1;
}

void HeadlessClient::startSending()
{
    m_phase = Phase::Sending;
    m_session.setRandomize(m_run.randomize);
    if (m_run.everyMs <= 0) {
        if (m_run.randomize) {
            // One send with one token in front, as one tick of the loop makes it.
            connect(&m_session, &ClientSession::autoSent, this, [this] { finishSending(); },
                    Qt::SingleShotConnection);
            m_session.startAutoEvery(1);
            return;
        }
        m_sentOnce = m_session.sendOnce();
        finishSending();
        return;
    }
    if (m_run.durationMs > 0) {
        m_deadline = Clock::current().createTicker(this);
        connect(m_deadline, &Ticker::tick, this, [this] {
            m_deadline->stop();
            m_durationPassed = true;
            finishSending();
        });
        m_deadline->start(int(qMin<qint64>(m_run.durationMs, std::numeric_limits<int>::max())));
    }
    m_session.startAutoEvery(m_run.everyMs);
}

// No more sends; the run ends once the server has all that was sent.
void HeadlessClient::finishSending()
{
    if (m_phase == Phase::Finishing || m_phase == Phase::Ending)
        return;
    m_session.stopSending();
    if (m_deadline)
        m_deadline->stop();
    m_phase = Phase::Finishing;
    m_lingerUntilNs = Clock::current().monotonicNanoseconds() + qint64(m_run.lingerMs) * 1000000;
    m_poll = Clock::current().createTicker(this);
    connect(m_poll, &Ticker::tick, this, &HeadlessClient::checkAcknowledged);
    m_poll->start(AcknowledgementPollMs);
    checkAcknowledged();
}

void HeadlessClient::checkAcknowledged()
{
    if (m_phase != Phase::Finishing)
        return;
    const SocketControl &socket = m_session.socket();
    const qint64 unsent = socket.unsentBytes();
    const qint64 unacknowledged = socket.unacknowledgedBytes();
    if (unsent == 0 && unacknowledged == 0) {
        done(targetReached() ? 0 : 2);
        return;
    }
    if (Clock::current().monotonicNanoseconds() < m_lingerUntilNs)
        return;
    const qint64 waiting = unsent + qMax<qint64>(0, unacknowledged);
    complain(peerText() + QStringLiteral(": ") + QString::number(waiting)
             + QStringLiteral(" bytes not acknowledged by the server after ")
             + QString::number(double(m_run.lingerMs) / 1000.0) + QStringLiteral(" s"));
    done(2);
}

// Whether the sends asked for were made: the one send; for the loop, its count or its time, or
// the user's signal, or with neither count nor time any end.
bool HeadlessClient::targetReached() const
{
    if (m_run.everyMs <= 0)
        return m_run.randomize ? m_session.autoSends() >= 1 : m_sentOnce;
    if (m_signals > 0 || (m_run.count == 0 && m_run.durationMs == 0))
        return true;
    return (m_run.count > 0 && m_session.autoSends() >= m_run.count)
            || (m_run.durationMs > 0 && m_durationPassed);
}

void HeadlessClient::done(int status)
{
    if (m_phase == Phase::Ending)
        return;
    m_phase = Phase::Ending;
    m_status = status;
    m_session.stopSending();
    if (m_deadline)
        m_deadline->stop();
    if (m_poll)
        m_poll->stop();
    QCoreApplication::exit(status);
}

int HeadlessClient::endRun(int status, bool withSummary)
{
    m_phase = Phase::Ending;
    // What the server sent before the end is written too (at most the socket's read chunk).
    if (m_out.error() == 0)
        m_session.takeWaitingData();
    m_session.disconnect();
    if (withSummary)
        m_reporter.writeSummary();
    // Everything is written before the process ends; a signal meanwhile still ends it at once.
    while (!(m_out.finish(20) || m_out.error() != 0) || !(m_err.finish(0) || m_err.error() != 0))
        QCoreApplication::processEvents();
    return status;
}

void HeadlessClient::onSignal(int signal)
{
    Q_UNUSED(signal);
    ++m_signals;
    if (m_signals >= 2) {
        complain(QStringLiteral("ended at once"));
        m_reporter.writeSummary();
        m_err.finish(200);
        std::_Exit(2);
    }
    switch (m_phase) {
    case Phase::Connecting:
        m_session.disconnect(); // ends the connection attempt
        break;
    case Phase::Sending:
        finishSending();
        break;
    case Phase::Starting:
    case Phase::Finishing:
    case Phase::Ending:
        break;
    }
}

void HeadlessClient::onArrival(const QByteArray &data, const ItemSource &source, qint64 wallUs)
{
    m_line.clear();
    m_record.appendArrival(m_line, wallUs, source, data);
    m_out.write(m_line);
    if (m_out.isFull())
        m_session.setReceivingPaused(true);
}

void HeadlessClient::writeEvent(const QString &event, const QString &detail)
{
    m_line.clear();
    if (m_record.appendEvent(m_line, Clock::current().wallMicroseconds(),
                             m_session.serverSource(), event, detail))
        m_out.write(m_line);
}

void HeadlessClient::onServerClosed()
{
    // The socket still holds its descriptor while this runs: what it reports now is what the
    // server has.
    m_session.takeWaitingData();
    writeEvent(QStringLiteral("closed"));
    if (m_phase == Phase::Ending)
        return;
    const SocketControl &socket = m_session.socket();
    const bool delivered = socket.unsentBytes() == 0 && socket.unacknowledgedBytes() == 0;
    if (delivered && targetReached()) {
        done(0);
        return;
    }
    complain(QStringLiteral("%1: the server closed the connection").arg(peerText()));
    done(2);
}

void HeadlessClient::onSocketError(int number, const QString &description)
{
    m_lastError = description;
    if (m_phase == Phase::Connecting || m_phase == Phase::Starting || m_phase == Phase::Ending)
        return; // the connection attempt's own failure is told once the wait ends
    writeEvent(number == ErrorNumber::ConnectionReset ? QStringLiteral("reset")
                                                       : QStringLiteral("error"),
               description);
    complain(QStringLiteral("%1: %2").arg(peerText(), description));
    done(2);
}

void HeadlessClient::onOutputFailed(int errnoValue)
{
    complain(QStringLiteral("standard output: %1").arg(systemError(errnoValue)));
    done(2);
}

void HeadlessClient::complain(const QString &message)
{
    m_err.write((m_program + QStringLiteral(": ") + message + u'\n').toLocal8Bit());
}

QString HeadlessClient::peerText() const
{
    return hostPortText(m_run.host, m_run.port);
}

} // namespace rill
