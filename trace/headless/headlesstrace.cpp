/*
 * Runs one windowless trace, report or lookup and turns its events into output lines and an exit
 * code. The constructor wires the TraceSession's signals to records built by TraceRecords, and
 * IPDNSLookUp's signals to a stored error. start() chooses between the lookup and the session, and
 * may start a StatisticsReporter. Every ending path goes through finish(), which sets m_done,
 * writes the statistics summary and emits done() once.
 */
#include "headlesstrace.h"

#include "clock.h"
#include "escaping.h"
#include "headlessshell.h"
#include "hoplines.h"
#include "ipdnslookup.h"
#include "outputstream.h"
#include "statisticsreporter.h"
#include "tracemod.h"

#include <netdb.h>

namespace rill {

HeadlessTrace::HeadlessTrace(const HeadlessTraceSettings &settings, NameResolver &resolver,
                             TraceSession::EchoServiceFactory echoFactory, HeadlessShell &shell,
                             QObject *parent)
    : QObject(parent),
      m_settings(settings),
      m_shell(shell),
      m_out(shell.out()),
      m_records(settings.json ? OutputFormat::Json : OutputFormat::Text),
      m_session(new TraceSession(resolver, std::move(echoFactory),
                                 {{}, [names = settings.names] { return names; }}, this)),
      m_lookup(new IPDNSLookUp(resolver, this))
{
    connect(m_session, &TraceSession::probing, this, &HeadlessTrace::probing);
    connect(m_session, &TraceSession::hopAnswered, this,
            [this](int ttl, quint32 roundTripUs, const QString &address, const QString &name,
                   const QString &unreachableFlag) {
                m_out.write(m_records.hop(wallUs(), ttl, roundTripUs, address, name, m_settings.names,
                                          unreachableFlag));
            });
    connect(m_session, &TraceSession::hopTimedOut, this,
            [this](int ttl) { m_out.write(m_records.silentHop(wallUs(), ttl)); });
    connect(m_session, &TraceSession::failed, this, &HeadlessTrace::failed);
    connect(m_session, &TraceSession::finished, this, &HeadlessTrace::finished);

    // These three handlers only store a message in m_lookupError; lookupComplete reads it to tell
    // failure from success.
    connect(m_lookup, &IPDNSLookUp::NameNotFound, this, [this] {
        m_lookupError = IPDNSLookUp::nameNotFoundText(m_lookup->LookupAddress()).trimmed();
    });
    connect(m_lookup, &IPDNSLookUp::AddressNotFound, this, [this] {
        m_lookupError = IPDNSLookUp::addressNotFoundText(m_lookup->LookupName()).trimmed();
    });
    connect(m_lookup, &IPDNSLookUp::LookupError, this, [this](bool &flag, QString &message) {
        if (flag)
            m_lookupError = message;
    });
    connect(m_lookup, &IPDNSLookUp::LookupComplete, this, &HeadlessTrace::lookupComplete);
}

HeadlessTrace::~HeadlessTrace() = default;

qint64 HeadlessTrace::wallUs()
{
    return Clock::current().wallMicroseconds();
}

void HeadlessTrace::start()
{
    // Statistics also run for a lookup, since they start before the lookup branch.
    if (m_settings.intervalMs > 0) {
        m_statistics = new StatisticsReporter([this] { return m_session->figures(); },
                                              m_settings.json ? OutputFormat::Json : OutputFormat::Text,
                                              m_shell.err(), this);
        m_statistics->start(m_settings.intervalMs);
    }
    // A lookup replaces the trace: the session is never started.
    if (!m_settings.lookup.isEmpty())
        return startLookup();
    TraceSession::Request request;
    request.target = m_settings.target;
    request.family = m_settings.family;
    request.reportTries = m_settings.reportTries;
    request.spacingMs = m_settings.spacingMs;
    m_session->start(request);
}

// The window's two lookups: an address's name, or a name's address (of the family asked for).
void HeadlessTrace::startLookup()
{
    // Any text that is not an address is looked up as a name.
    m_lookupByName = !isAddressText(m_settings.lookup);
    const QHostAddress address = AddressFromText(m_settings.lookup);
    // An address literal of the family not asked for fails at once with exit 2 and the resolver's
    // address-family message, without a lookup.
    const bool otherFamily = (m_settings.family == AddressFamily::IPv4 && address.protocol() == QAbstractSocket::IPv6Protocol)
            || (m_settings.family == AddressFamily::IPv6 && address.protocol() == QAbstractSocket::IPv4Protocol);
    if (otherFamily) {
        error(QStringLiteral("Unable to look up ") + m_settings.lookup + QStringLiteral(": ")
              + QString::fromLocal8Bit(gai_strerror(EAI_ADDRFAMILY)));
        return finish(2);
    }
    if (m_lookupByName) {
        m_lookup->setFamily(m_settings.family);
        m_lookup->setLookupName(m_settings.lookup);
        m_lookup->setFindAddress(true);
    } else {
        m_lookup->setLookupAddress(m_settings.lookup);
        m_lookup->setFindName(true);
    }
}

void HeadlessTrace::lookupComplete()
{
    // A completion after finish() (an interrupt, say) writes nothing.
    if (m_done)
        return;
    const QString name = m_lookupByName ? m_settings.lookup : m_lookup->LookupName();
    const QString address = m_lookupByName ? m_lookup->LookupAddress() : m_settings.lookup;
    const bool found = m_lookupError.isEmpty() && !(m_lookupByName ? address : name).isEmpty();
    if (found) {
        m_out.write(m_records.lookup(wallUs(), name, address, m_lookupByName, QString()));
        return finish(0);
    }
    const QString error = m_lookupError.isEmpty() ? QStringLiteral("Unable to look up ") + m_settings.lookup
                                                   : m_lookupError;
    // Text output gets no line for a failed lookup; JSON gets a lookup record with the answer left
    // empty, written as null, and the error.
    if (m_records.isJson())
        m_out.write(m_records.lookup(wallUs(), m_lookupByName ? name : QString(),
                                     m_lookupByName ? QString() : address, m_lookupByName, error));
    this->error(error);
    finish(2);
}

void HeadlessTrace::probing(const QString &target, const QString &address)
{
    // Header once the session has an address for the target: a report's header when tries are set,
    // a trace's otherwise.
    m_out.write(m_settings.reportTries > 0
                        ? m_records.reportStart(wallUs(), target, address, m_settings.reportTries)
                        : m_records.start(wallUs(), target, address));
}

void HeadlessTrace::failed(TraceSession::Failure failure, const QString &message,
                           const QString &detail)
{
    const QString ending = failure == TraceSession::Failure::IcmpUnavailable
            ? QStringLiteral("icmpUnavailable")
            : QStringLiteral("unresolved");
    // An empty detail leaves the message alone, a detail of several lines goes below it, and a
    // single-line one follows a colon, as in "Unable to resolve nowhere.test: Name or service not
    // known".
    const QString text = detail.isEmpty()       ? message
            : detail.contains(QLatin1Char('\n')) ? message + QLatin1Char('\n') + detail
                                                 : message + QStringLiteral(": ") + detail;
    m_out.write(m_records.end(wallUs(), ending, false, text));
    error(text);
    finish(2);
}

void HeadlessTrace::finished(TraceEngine::Ending ending, const QString &message)
{
    // A report's rows come before its end line, so the table precedes any unreachable line.
    if (m_settings.reportTries > 0)
        writeRows();
    const bool reached = m_session->reachedEnd();
    // A report's table ends its text, but for what an unreachable answer said.
    if (m_settings.reportTries == 0 || m_records.isJson() || ending == TraceEngine::Ending::Unreachable)
        m_out.write(m_records.end(wallUs(), TraceRecords::endingWord(ending), reached, message));
    const QString address = m_session->addressText();
    // Complete and Unreachable add nothing to standard error; the other endings give a notice.
    switch (ending) {
    case TraceEngine::Ending::Complete:
    case TraceEngine::Ending::Unreachable: // its line on standard output says it
        break;
    case TraceEngine::Ending::Refused:
        error(message);
        break;
    case TraceEngine::Ending::LastHop:
        error(lastHopText(address, TraceEngine::MaxHops));
        break;
    case TraceEngine::Ending::SilentTail:
        error(silentTailText(address));
        break;
    }
    // Exit code 0 only when the session reached the destination, whatever the ending.
    finish(reached ? 0 : 2);
}

void HeadlessTrace::writeRows()
{
    m_out.write(m_records.reportRows(m_session->report(), m_settings.names));
}

void HeadlessTrace::interrupt()
{
    if (m_done)
        return;
    // Read before stop(), so it describes the run as it was; rows are written only when the target
    // had been resolved.
    const bool wasProbing = m_session->isRunning() && !m_session->addressText().isEmpty();
    m_session->stop();
    if (m_settings.reportTries > 0 && wasProbing)
        writeRows();
    // A trace never counts as reached when interrupted, so it exits 2; a report exits 0 when the
    // destination answered any try.
    const bool reached = m_settings.reportTries > 0 && m_session->reachedEnd();
    // A lookup writes no end record, only the notice.
    if (m_settings.lookup.isEmpty())
        m_out.write(m_records.end(wallUs(), QStringLiteral("interrupted"), reached, QString()));
    notice(QStringLiteral("interrupted"));
    finish(reached ? 0 : 2);
}

void HeadlessTrace::outputFailed(int)
{
    if (m_done)
        return;
    // Standard output is gone, so nothing more is written to it.
    m_session->stop();
    finish(2);
}

namespace {

// Each line of a notice or an error is written with its control characters escaped: the texts in
// it were typed or found by a lookup. A detail of several lines (the help for ICMP) keeps them.
QString shownLines(const QString &text)
{
    QStringList lines;
    // Splitting at line feeds and escaping each part keeps the line breaks while control
    // characters inside a line are escaped.
    for (const QStringView line : QStringView(text).split(u'\n'))
        lines << rill::shownText(line);
    return lines.join(u'\n');
}

} // namespace

void HeadlessTrace::notice(const QString &text)
{
    m_shell.notice(shownLines(text));
}

void HeadlessTrace::error(const QString &text)
{
    m_shell.error(shownLines(text));
}

void HeadlessTrace::finish(int exitCode)
{
    // The guard makes done() fire at most once, even when an interrupt and a failure both arrive.
    if (m_done)
        return;
    m_done = true;
    if (m_statistics) {
        m_statistics->stop();
        m_statistics->writeSummary();
    }
    Q_EMIT done(exitCode);
}

} // namespace rill
