#include "headlessclient.h"

#include "clock.h"
#include "exitstatus.h"
#include "hostport.h"
#include "itemsource.h"
#include "payloadreader.h"
#include "socketcontrol.h"

#include <QCoreApplication>
#include <unistd.h>

namespace rill {

HeadlessClient::HeadlessClient(const HeadlessRun &run, const QString &program, int outFd, int errFd)
    : m_run(run),
      m_shell(program, run.format, outFd, errFd),
      m_record(run.format),
      m_reporter([this] { return m_session.figures(); },
                 run.format == OutputFormat::Json ? OutputFormat::Json : OutputFormat::Text, m_shell.err())
{
    connect(&m_session, &ClientSession::dataReceived, this, &HeadlessClient::onArrival);
    connect(&m_session, &ClientSession::serverClosed, this, &HeadlessClient::onServerClosed);
    connect(&m_session, &ClientSession::socketError, this, &HeadlessClient::onSocketError);
    connect(&m_session, &ClientSession::autoSent, this, [this](qint64 sends) {
        if (m_run.count > 0 && sends >= m_run.count)
            finishSending();
    });
    connect(&m_session, &ClientSession::autoTicked, this, [this](qint64 ticks) {
        if (m_loopTicks > 0 && ticks >= m_loopTicks)
            finishSending();
    });
    connect(&m_shell.out(), &OutputStream::roomAgain, this, [this] {
        if (m_phase != Phase::Ending)
            m_session.setReceivingPaused(false);
    });
    connect(&m_shell, &HeadlessShell::interruptRequested, this, &HeadlessClient::onInterrupt);
    connect(&m_shell, &HeadlessShell::outputFailed, this, [this] { done(Failure); });
    connect(&m_shell, &HeadlessShell::finished, this, [this](int status) {
        m_status = status;
        QCoreApplication::exit(status);
    });
}

HeadlessClient::~HeadlessClient() = default;

int HeadlessClient::exec()
{
    m_shell.watchSignals();
    const int opened = openPayload();
    if (opened != Done) {
        m_phase = Phase::Ending;
        m_shell.end(opened);
    } else {
        // The run's time counts from the first attempt, so a failed one says how long it took.
        m_reporter.start(int(m_run.intervalMs));
        m_phase = Phase::Connecting;
        if (!m_session.connectAndWait(m_run.host, m_run.port)) {
            m_shell.error(QStringLiteral("%1: %2").arg(peerText(),
                                                       m_shell.interrupted()
                                                               ? QStringLiteral("interrupted before the connection was made")
                                                               : m_lastError));
            done(Failure);
        } else if (m_shell.interrupted()) {
            finishSending(); // asked to end while the connection was being made
        } else {
            startSending();
        }
    }
    if (!m_status)
        QCoreApplication::exec(); // the shell's finished() ends it
    return m_status.value_or(Failure);
}

// Before anything is opened: a payload that cannot be used is the command's fault (1).
int HeadlessClient::openPayload()
{
    switch (m_run.payloadSource) {
    case HeadlessRun::PayloadSource::Text:
        if (m_run.text.isEmpty()) {
            m_shell.error(QStringLiteral("--text: '' is empty: there is nothing to send"));
            return Usage;
        }
        m_session.setPayload(m_run.text);
        return Done;
    case HeadlessRun::PayloadSource::File: {
        QString why;
        bool empty = false;
        m_payloadFd = PayloadReader::openFile(m_run.filePath, &why, &empty);
        if (m_payloadFd < 0) {
            m_shell.error(QStringLiteral("--file: '%1' cannot be read: %2").arg(m_run.fileName, why));
            return Usage;
        }
        if (empty) {
            m_shell.error(QStringLiteral("--file: '%1' is empty: there is nothing to send").arg(m_run.fileName));
            ::close(m_payloadFd);
            m_payloadFd = -1;
            return Usage;
        }
        return Done;
    }
    case HeadlessRun::PayloadSource::StandardInput:
        if (::isatty(STDIN_FILENO))
            m_shell.notice(QStringLiteral("reading the payload from standard input (end it with Ctrl+D)"));
        return Done;
    }
    return Usage;
}

bool HeadlessClient::startSending()
{
    m_phase = Phase::Sending;
    m_session.setRandomize(m_run.randomize);
    const bool fromText = m_run.payloadSource == HeadlessRun::PayloadSource::Text;
    const int fd = m_run.payloadSource == HeadlessRun::PayloadSource::File ? m_payloadFd : STDIN_FILENO;
    const bool ownsFd = m_run.payloadSource == HeadlessRun::PayloadSource::File;
    if (m_run.everyMs <= 0 && !m_run.randomize) {
        if (!fromText) {
            startStream(fd, ownsFd);
            return true;
        }
        m_sentOnce = m_session.sendOnce();
        finishSending();
        return true;
    }
    // The loop sends the whole payload at every tick (a send once with a token is one tick).
    if (fromText)
        startLoop();
    else
        readWholePayload(fd, ownsFd);
    return true;
}

void HeadlessClient::startStream(int fd, bool ownsFd)
{
    m_payloadFd = -1; // the reader has it now
    m_reader = new PayloadReader(fd, ownsFd, [this](QByteArray chunk) { takeChunk(std::move(chunk)); }, this);
    connect(m_reader, &PayloadReader::finished, this, [this] {
        if (m_reader->bytesRead() == 0) {
            m_shell.error(QStringLiteral("standard input gave no bytes: there is nothing to send"));
            done(Usage);
            return;
        }
        m_session.streamedSendDone();
        m_sentOnce = true;
        finishSending();
    });
    connect(m_reader, &PayloadReader::failed, this, &HeadlessClient::readFailed);
    // The reading goes on as the queue empties.
    connect(&m_session.socket(), &SocketControl::SendProgress, m_reader, [this](qint64 bytesSent) {
        if (bytesSent > 0)
            m_lastProgressMs = nowMs();
        if (m_session.socket().unsentBytes() < StreamAheadBytes)
            m_reader->resume();
    });
    // A server that takes nothing more for lingerMs ends the stream (see checkFinished).
    m_lastProgressMs = nowMs();
    startPolling();
    m_reader->start();
}

void HeadlessClient::startPolling()
{
    if (m_poll)
        return;
    m_poll = Clock::current().createTicker(this);
    connect(m_poll, &Ticker::tick, this, &HeadlessClient::checkFinished);
    m_poll->start(AcknowledgementPollMs);
}

// A read that fails once the connection is made is the system's failure, not the command's.
void HeadlessClient::readFailed(const QString &why)
{
    m_shell.error(QStringLiteral("%1 cannot be read: %2")
                          .arg(m_run.payloadSource == HeadlessRun::PayloadSource::File
                                       ? QStringLiteral("--file: '%1'").arg(m_run.fileName)
                                       : QStringLiteral("standard input"),
                               why));
    done(Failure);
}

void HeadlessClient::takeChunk(QByteArray chunk)
{
    if (m_phase != Phase::Sending)
        return;
    if (!m_session.sendPart(chunk)) {
        m_reader->stop(); // the connection is over: its own event ends the run
        return;
    }
    if (m_session.socket().unsentBytes() >= StreamAheadBytes)
        m_reader->pause();
}

void HeadlessClient::readWholePayload(int fd, bool ownsFd)
{
    m_payloadFd = -1;
    m_reader = new PayloadReader(fd, ownsFd, [this](QByteArray chunk) { m_wholePayload += chunk; }, this);
    connect(m_reader, &PayloadReader::finished, this, [this] {
        if (m_wholePayload.isEmpty()) {
            m_shell.error(m_run.payloadSource == HeadlessRun::PayloadSource::File
                                  ? QStringLiteral("--file: '%1' is empty: there is nothing to send").arg(m_run.fileName)
                                  : QStringLiteral("standard input gave no bytes: there is nothing to send"));
            done(Usage);
            return;
        }
        m_session.setPayload(std::exchange(m_wholePayload, QByteArray()));
        if (m_phase == Phase::Sending)
            startLoop();
    });
    connect(m_reader, &PayloadReader::failed, this, &HeadlessClient::readFailed);
    m_reader->start();
}

void HeadlessClient::startLoop()
{
    if (m_run.everyMs <= 0) {
        // One send with one token in front, as one tick of the loop makes it.
        connect(&m_session, &ClientSession::autoSent, this, [this] { finishSending(); },
                Qt::SingleShotConnection);
        m_session.startAutoEvery(1);
        return;
    }
    if (m_run.durationMs > 0) {
        // One tick every interval, the first one interval in: as many as fit the time, exactly.
        m_loopTicks = m_run.durationMs / m_run.everyMs;
        if (m_loopTicks == 0) {
            finishSending();
            return;
        }
    }
    m_session.startAutoEvery(m_run.everyMs);
}

// No more sends; the run reads on, and ends once the server has all that was sent.
void HeadlessClient::finishSending()
{
    if (m_phase == Phase::Finishing || m_phase == Phase::Ending)
        return;
    m_session.stopSending();
    if (m_reader)
        m_reader->stop();
    m_phase = Phase::Finishing;
    m_finishStartMs = nowMs();
    m_lastActivityMs = m_finishStartMs;
    startPolling();
    checkFinished();
}

bool HeadlessClient::acknowledged() const
{
    const SocketControl &socket = m_session.socket();
    return socket.unsentBytes() == 0 && socket.untoldBytes() == 0 && socket.unacknowledgedBytes() == 0;
}

void HeadlessClient::checkFinished()
{
    const SocketControl &socket = m_session.socket();
    if (m_phase == Phase::Sending && m_reader && socket.unsentBytes() > 0
        && nowMs() - m_lastProgressMs >= m_run.lingerMs) {
        // A stream whose server has taken nothing for lingerMs: the rest would never go.
        m_shell.error(peerText()
                      + QStringLiteral(": %1 bytes of the payload sent: the server took nothing more for %2 s")
                                .arg(m_reader->bytesRead() - socket.unsentBytes())
                                .arg(double(m_run.lingerMs) / 1000.0));
        done(Failure);
        return;
    }
    if (m_phase != Phase::Finishing)
        return;
    if (m_run.halfClose && !m_halfClosed && socket.unsentBytes() == 0 && !m_shell.interrupted()) {
        m_halfClosed = true;
        try {
            m_session.socket().shutdownSending(); // it reads on: the answer is still to come
        } catch (const RuntimeError &error) {
            m_shell.notice(QStringLiteral("%1: the sending side could not be shut down: %2")
                                   .arg(peerText(), error.description));
        }
    }
    const qint64 now = nowMs();
    const bool acked = acknowledged();
    const bool readOn = !m_shell.interrupted() && (m_run.halfClose || m_run.idleMs > 0);
    if (acked) {
        if (!readOn) {
            done(targetReached() ? Done : Failure);
            return;
        }
        // Quiet: nothing came for idleMs since everything was acknowledged; what waits unread
        // while standard output is full counts as coming.
        const bool waiting = m_session.receivingPaused() && socket.hasDataWaiting();
        if (!m_run.halfClose && !waiting && now - m_lastActivityMs >= m_run.idleMs) {
            done(targetReached() ? Done : Failure);
            return;
        }
    } else {
        m_lastActivityMs = now; // the quiet time counts from the acknowledgement
    }
    if (now - m_finishStartMs < m_run.lingerMs)
        return;
    const QString after = QString::number(double(m_run.lingerMs) / 1000.0);
    if (!acked) {
        const qint64 waitingBytes = socket.unsentBytes() + qMax<qint64>(0, socket.unacknowledgedBytes());
        m_shell.error(peerText()
                      + QStringLiteral(": %1 bytes not acknowledged by the server after %2 s").arg(waitingBytes).arg(after));
        done(Failure);
        return;
    }
    m_shell.notice(m_run.halfClose
                           ? QStringLiteral("%1: the server did not close the connection within %2 s").arg(peerText(), after)
                           : QStringLiteral("%1: the server was still sending after %2 s").arg(peerText(), after));
    done(targetReached() ? Done : Failure);
}

// Whether the sends asked for were made: the one send; for the loop, its count or its time, or
// the user's signal, or with neither count nor time any end.
bool HeadlessClient::targetReached() const
{
    if (m_run.everyMs <= 0)
        return m_run.randomize ? m_session.autoSends() >= 1 : m_sentOnce;
    if (m_shell.interrupted() || (m_run.count == 0 && m_run.durationMs == 0))
        return true;
    return (m_run.count > 0 && m_session.autoSends() >= m_run.count)
            || (m_run.durationMs > 0 && m_session.autoSends() + m_session.skippedTicks() >= m_loopTicks);
}

// The run is over with this status: what the server sent is written, the connection closes, the
// summary is written, and the shell ends the program once the outputs have everything.
void HeadlessClient::done(int status)
{
    if (m_phase == Phase::Ending)
        return;
    if (m_run.everyMs <= 0 && !m_run.randomize && m_shell.interrupted() && !m_sentOnce && status == Failure
        && m_reader && m_reader->bytesRead() > 0)
        m_shell.error(peerText()
                      + QStringLiteral(": interrupted after %1 bytes of the payload").arg(m_reader->bytesRead()));
    m_phase = Phase::Ending;
    m_session.stopSending();
    if (m_reader)
        m_reader->stop();
    if (m_poll)
        m_poll->stop();
    // What the server sent before the end is written too (at most the socket's read chunk).
    if (m_shell.out().error() == 0)
        m_session.takeWaitingData();
    m_session.disconnect();
    m_reporter.writeSummary();
    m_shell.end(status);
}

void HeadlessClient::onInterrupt()
{
    switch (m_phase) {
    case Phase::Connecting:
        m_session.disconnect(); // ends the connection attempt
        break;
    case Phase::Sending:
        finishSending();
        break;
    case Phase::Finishing:
        checkFinished(); // no reading on from now
        break;
    case Phase::Starting:
    case Phase::Ending:
        break;
    }
}

void HeadlessClient::onArrival(const QByteArray &data, const ItemSource &source, qint64 wallUs)
{
    m_lastActivityMs = nowMs();
    m_line.clear();
    m_record.appendArrival(m_line, wallUs, source, data);
    m_shell.out().write(m_line);
    if (m_shell.out().isFull())
        m_session.setReceivingPaused(true);
}

void HeadlessClient::writeEvent(const QString &event, const QString &detail)
{
    m_line.clear();
    if (m_record.appendEvent(m_line, Clock::current().wallMicroseconds(), m_session.serverSource(), event, detail))
        m_shell.out().write(m_line);
    else
        m_shell.notice(QStringLiteral("%1: %2").arg(peerText(), detail.isEmpty() ? event : event + QStringLiteral(": ") + detail));
}

void HeadlessClient::onServerClosed()
{
    // The socket still holds its descriptor while this runs: what it reports now is what the
    // server has.
    m_session.takeWaitingData();
    writeEvent(QStringLiteral("closed"));
    if (m_phase == Phase::Ending || m_phase == Phase::Connecting)
        return;
    if (m_phase == Phase::Sending && !m_sentOnce && m_reader)
        m_reader->stop();
    const bool delivered = acknowledged();
    if (delivered && (m_phase == Phase::Finishing || m_run.everyMs > 0) && targetReached()) {
        done(Done);
        return;
    }
    m_shell.error(QStringLiteral("%1: the server closed the connection").arg(peerText()));
    done(Failure);
}

void HeadlessClient::onSocketError(int number, const QString &description)
{
    m_lastError = description;
    if (m_phase == Phase::Connecting || m_phase == Phase::Starting || m_phase == Phase::Ending)
        return; // the connection attempt's own failure is told once the wait ends
    writeEvent(number == ErrorNumber::ConnectionReset ? QStringLiteral("reset") : QStringLiteral("error"),
               description);
    m_shell.error(QStringLiteral("%1: %2").arg(peerText(), description));
    done(Failure);
}

QString HeadlessClient::peerText() const
{
    return hostPortText(m_run.host, m_run.port);
}

qint64 HeadlessClient::nowMs() const
{
    return Clock::current().monotonicMilliseconds();
}

} // namespace rill
