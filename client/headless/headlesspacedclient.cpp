#include "headlesspacedclient.h"

#include "clock.h"
#include "exitstatus.h"
#include "hostport.h"
#include "payloadreader.h"
#include "roundtripfields.h"
#include "stampheader.h"

#include <QCoreApplication>
#include <cmath>
#include <unistd.h>

namespace rill {

HeadlessPacedClient::HeadlessPacedClient(const HeadlessRun &run, const QString &program, int outFd, int errFd)
    : m_run(run),
      m_shell(program, run.format, outFd, errFd),
      m_record(run.format),
      m_reporter([this] { return m_session ? m_session->figures() : TrafficFigures(); },
                 run.format == OutputFormat::Json ? OutputFormat::Json : OutputFormat::Text, m_shell.err())
{
    m_reporter.setAddition([this](OutputFormat format, bool summary) { return addedFields(format, summary); });
    connect(&m_shell.out(), &OutputStream::roomAgain, this, [this] {
        if (m_session && m_phase != Phase::Ending)
            m_session->setReceivingPaused(false);
    });
    connect(&m_shell, &HeadlessShell::interruptRequested, this, &HeadlessPacedClient::onInterrupt);
    connect(&m_shell, &HeadlessShell::outputFailed, this, [this] { done(Failure); });
    connect(&m_shell, &HeadlessShell::finished, this, [this](int status) {
        m_status = status;
        QCoreApplication::exit(status);
    });
}

HeadlessPacedClient::~HeadlessPacedClient() = default;

std::pair<quint64, quint64> HeadlessPacedClient::paceOf(const HeadlessRun &run, qint64 messageBytes)
{
    if (run.rate > 0) // to a thousandth of a message a second
        return {quint64(std::llround(run.rate * 1000)), quint64(Pacer::NanosecondsPerSecond) * 1000};
    if (run.bitRate > 0) // bitRate bits a second in messages of 8 * messageBytes bits
        return {quint64(std::llround(run.bitRate)), quint64(8 * qMax<qint64>(1, messageBytes)) * Pacer::NanosecondsPerSecond};
    if (run.everyMs > 0)
        return {1, quint64(run.everyMs) * 1000000};
    return {0, 0};
}

int HeadlessPacedClient::exec()
{
    m_shell.watchSignals();
    const int read = readPayload();
    if (read != Done) {
        m_phase = Phase::Ending;
        m_shell.end(read);
    }
    if (!m_status)
        QCoreApplication::exec(); // the shell's finished() ends it
    return m_status.value_or(Failure);
}

// The payload whole, before anything is opened: one that cannot be used is the command's fault.
int HeadlessPacedClient::readPayload()
{
    switch (m_run.payloadSource) {
    case HeadlessRun::PayloadSource::Text:
        startRun(m_run.text);
        return Done;
    case HeadlessRun::PayloadSource::File:
    case HeadlessRun::PayloadSource::StandardInput: {
        const bool file = m_run.payloadSource == HeadlessRun::PayloadSource::File;
        int fd = STDIN_FILENO;
        if (file) {
            QString why;
            bool empty = false;
            fd = PayloadReader::openFile(m_run.filePath, &why, &empty);
            if (fd < 0) {
                m_shell.error(QStringLiteral("--file: '%1' cannot be read: %2").arg(m_run.fileName, why));
                return Usage;
            }
        } else if (::isatty(STDIN_FILENO)) {
            m_shell.notice(QStringLiteral("reading the payload from standard input (end it with Ctrl+D)"));
        }
        m_reader = new PayloadReader(fd, file, [this, file](QByteArray chunk) {
            if (m_phase != Phase::Starting)
                return;
            m_payload += chunk;
            const qint64 bytes = (m_run.stamp ? StampHeader::Size : 0) + m_payload.size();
            if (m_run.udp && bytes > MaxDatagramPayload) { // read no further: it cannot be sent
                m_reader->stop();
                m_shell.error(QStringLiteral("%1 holds more than %2 bytes: a message of it does not fit a datagram")
                                      .arg(file ? QStringLiteral("--file: '%1'").arg(m_run.fileName)
                                                : QStringLiteral("standard input"))
                                      .arg(MaxDatagramPayload - (m_run.stamp ? StampHeader::Size : 0)));
                m_phase = Phase::Ending;
                m_shell.end(Usage);
            }
        }, this);
        connect(m_reader, &PayloadReader::finished, this, [this] {
            if (m_phase == Phase::Starting)
                startRun(std::exchange(m_payload, QByteArray()));
        });
        connect(m_reader, &PayloadReader::failed, this, [this, file](const QString &why) {
            m_shell.error(QStringLiteral("%1 cannot be read: %2")
                                  .arg(file ? QStringLiteral("--file: '%1'").arg(m_run.fileName)
                                            : QStringLiteral("standard input"),
                                       why));
            m_phase = Phase::Ending;
            m_shell.end(Usage);
        });
        m_reader->start();
        return Done;
    }
    }
    return Usage;
}

void HeadlessPacedClient::startRun(QByteArray payload)
{
    const qint64 messageBytes = (m_run.stamp ? StampHeader::Size : 0) + payload.size();
    QString refusal;
    if (messageBytes == 0)
        refusal = QStringLiteral("the payload is empty: there is nothing to send");
    else if (m_run.udp && messageBytes > MaxDatagramPayload)
        refusal = QStringLiteral("a message of %1 bytes%2 does not fit a datagram (at most %3 bytes)")
                          .arg(messageBytes)
                          .arg(m_run.stamp ? QStringLiteral(" (the stamp's 24 and the payload's)") : QString())
                          .arg(MaxDatagramPayload);
    if (!refusal.isEmpty()) {
        m_shell.error(refusal);
        m_phase = Phase::Ending;
        m_shell.end(Usage);
        return;
    }
    PacedRun paced;
    paced.host = m_run.host;
    paced.port = m_run.port;
    paced.udp = m_run.udp;
    paced.connections = m_run.connections;
    paced.rampPerSecond = m_run.rampPerSecond;
    paced.payload = std::move(payload);
    paced.stamp = m_run.stamp;
    std::tie(paced.rateMessages, paced.ratePeriodNs) = paceOf(m_run, messageBytes);
    paced.count = m_run.count;
    paced.durationMs = m_run.durationMs;
    m_session = std::make_unique<PacedSession>(paced);
    connect(m_session.get(), &PacedSession::dataReceived, this, &HeadlessPacedClient::onArrival);
    connect(m_session.get(), &PacedSession::connectionFailed, this, [this](int, const QString &description) {
        if (!std::exchange(m_failureSaid, true))
            m_shell.error(QStringLiteral("%1: %2").arg(peerText(), description));
        if (m_session->connectionCounts().failed == m_run.connections)
            done(Failure); // nothing to measure
    });
    connect(m_session.get(), &PacedSession::connectionEnded, this,
            [this](int, bool closedByPeer, const QString &description) {
                if (!std::exchange(m_failureSaid, true))
                    m_shell.error(QStringLiteral("%1: %2").arg(peerText(), closedByPeer
                                                                       ? QStringLiteral("the server closed the connection")
                                                                       : description));
            });
    connect(m_session.get(), &PacedSession::sendingDone, this, &HeadlessPacedClient::finishSending);
    m_phase = Phase::Sending;
    m_reporter.start(int(m_run.intervalMs));
    if (m_shell.interrupted()) {
        done(Failure);
        return;
    }
    m_session->start();
}

void HeadlessPacedClient::finishSending()
{
    if (m_phase != Phase::Sending)
        return;
    m_session->stop();
    m_phase = Phase::Finishing;
    m_finishStartMs = nowMs();
    m_lastActivityMs = m_finishStartMs;
    if (!m_poll) {
        m_poll = Clock::current().createTicker(this);
        connect(m_poll, &Ticker::tick, this, &HeadlessPacedClient::checkFinished);
        m_poll->start(PollMs);
    }
    checkFinished();
}

void HeadlessPacedClient::checkFinished()
{
    if (m_phase != Phase::Finishing)
        return;
    const qint64 now = nowMs();
    const bool settled = m_session->outstandingEchoes() == 0 && m_session->unsentBytes() == 0;
    const bool quiet = m_run.stamp || m_shell.interrupted() || now - m_lastActivityMs >= m_run.idleMs;
    if (!settled)
        m_lastActivityMs = now;
    if ((settled && quiet) || now - m_finishStartMs >= m_run.lingerMs)
        done(Done);
}

// The run is over: the echoes still out are lost, the connections close, and the status says
// whether the run measured what it was asked to.
void HeadlessPacedClient::done(int status)
{
    if (m_phase == Phase::Ending)
        return;
    m_phase = Phase::Ending;
    if (m_poll)
        m_poll->stop();
    if (m_reader)
        m_reader->stop();
    if (m_session) {
        m_session->stop();
        if (m_shell.out().error() == 0)
            m_session->takeWaitingData();
        m_session->giveUpEchoes();
        m_session->closeAll();
        const PacedCounts connections = m_session->connectionCounts();
        const EchoCounts echoes = m_session->echoCounts();
        if (connections.failed > 0) {
            m_shell.error(QStringLiteral("%1: %2 of %3 connections could not be made")
                                  .arg(peerText()).arg(connections.failed).arg(m_run.connections));
            status = Failure;
        }
        if (connections.lost > 0) {
            if (m_run.connections > 1)
                m_shell.error(QStringLiteral("%1: %2 of %3 connections ended before the run did")
                                      .arg(peerText()).arg(connections.lost).arg(m_run.connections));
            status = Failure;
        }
        if (m_session->datagramsRefused() > 0) {
            m_shell.error(QStringLiteral("%1: %2 datagrams refused by the network (%3)")
                                  .arg(peerText()).arg(m_session->datagramsRefused()).arg(m_session->lastRefusal()));
            status = Failure;
        }
        if (connections.failed < m_run.connections && m_session->messagesSent() == 0) {
            m_shell.error(QStringLiteral("%1: no message could be sent").arg(peerText()));
            status = Failure;
        } else if (m_run.stamp && echoes.sent > 0 && echoes.answered == 0) {
            m_shell.error(QStringLiteral("%1: no echo came back of %2 stamped messages: is the server echoing?")
                                  .arg(peerText()).arg(echoes.sent));
            status = Failure;
        }
    }
    m_reporter.writeSummary();
    m_shell.end(status);
}

void HeadlessPacedClient::onInterrupt()
{
    switch (m_phase) {
    case Phase::Starting:
        if (m_reader)
            m_reader->stop();
        m_phase = Phase::Ending;
        m_shell.end(Failure);
        break;
    case Phase::Sending:
        finishSending();
        break;
    case Phase::Finishing:
        checkFinished();
        break;
    case Phase::Ending:
        break;
    }
}

void HeadlessPacedClient::onArrival(const QByteArray &data, const ItemSource &source, qint64 wallUs)
{
    m_lastActivityMs = nowMs();
    m_line.clear();
    m_record.appendArrival(m_line, wallUs, source, data);
    m_shell.out().write(m_line);
    if (m_shell.out().isFull())
        m_session->setReceivingPaused(true);
}

QByteArray HeadlessPacedClient::addedFields(OutputFormat format, bool summary)
{
    if (!m_session)
        return {};
    QByteArray fields;
    if (m_run.stamp) {
        const EchoCounts now = m_session->echoCounts();
        if (summary) {
            fields += roundTripFields(format, m_session->roundTrips().runSummary(), now);
        } else {
            fields += roundTripFields(format, m_session->roundTrips().endInterval(), now - m_lastEchoes);
            m_lastEchoes = now;
        }
    }
    const PacedCounts c = m_session->connectionCounts();
    if (format == OutputFormat::Json) {
        fields += ",\"connections\":{\"asked\":" + QByteArray::number(m_run.connections)
                + ",\"opened\":" + QByteArray::number(c.opened) + ",\"failed\":" + QByteArray::number(c.failed)
                + ",\"lost\":" + QByteArray::number(c.lost) + ",\"open\":" + QByteArray::number(c.open) + "}";
    } else {
        fields += "; connections " + QByteArray::number(c.opened) + " opened, " + QByteArray::number(c.failed)
                + " failed, " + QByteArray::number(c.lost) + " lost, " + QByteArray::number(c.open) + " open";
    }
    return fields;
}

QString HeadlessPacedClient::peerText() const
{
    return hostPortText(m_run.host, m_run.port);
}

qint64 HeadlessPacedClient::nowMs() const
{
    return Clock::current().monotonicMilliseconds();
}

} // namespace rill
