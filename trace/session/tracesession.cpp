/*
 * Takes a run from the target's text to a running engine: start asks for the target's address,
 * resolved opens the echo service and builds a TraceEngine whose signals are passed on, and stop
 * cuts it off. A run counter shared by start, stop and resolved drops a lookup answer from an
 * earlier run, and a QPointer keeps the latest engine readable until it is replaced.
 */
#include "tracesession.h"

#include "icmppermission.h"
#include "nameresolver.h"
#include "tracemod.h"

#include <QCoreApplication>
#include <QTimer>
#include <unistd.h>

namespace rill {

TraceSession::TraceSession(NameResolver &resolver, EchoServiceFactory echoFactory,
                           TraceEngine::Inputs inputs, QObject *parent)
    : QObject(parent),
      m_resolver(resolver),
      m_echoFactory(std::move(echoFactory)),
      m_inputs(std::move(inputs))
{
    // The lambda reads m_addressText when it is called, so it sees the address set in resolved,
    // not the empty text it holds now.
    if (!m_inputs.endAddress)
        m_inputs.endAddress = [this] { return m_addressText; };
    if (!m_inputs.hopNames)
        m_inputs.hopNames = [] { return false; };
}

TraceSession::~TraceSession()
{
    stop();
}

void TraceSession::start(const Request &request)
{
    stop();
    if (m_engine)
        m_engine->deleteLater(); // not at once: this may run in a handler of its signals
    m_engine = nullptr;
    m_addressText.clear();
    m_running = true;
    // stop() has already bumped the counter; this second bump gives the new run its own number,
    // carried by the lookup's callback to resolved.
    const quint64 run = ++m_run;
    // This fails synchronously, so failed is emitted before start returns.
    if (request.target.trimmed().isEmpty()) {
        return fail(Failure::EmptyTarget,
                    QStringLiteral("Unable to resolve an empty host name: type the host name or "
                                   "IPv4 address to trace to"));
    }
    HostToAddressText(m_resolver, request.target, request.family, LinkZone::Needed, this,
                      [this, run, request](const Resolution &result) { resolved(run, request, result); });
}

void TraceSession::resolved(quint64 run, const Request &request, const Resolution &result)
{
    if (run != m_run)
        return; // stopped meanwhile
    if (!result.found()) {
        // A text that is no host says so in the reader's words; a lookup that failed names it.
        return fail(Failure::Unresolved, result.error == Resolution::InvalidHost
                                                 ? result.text
                                                 : QStringLiteral("Unable to resolve ") + request.target
                                                           + QStringLiteral(": ") + result.text);
    }
    const QString address = result.text;
    const QHostAddress target = AddressFromText(address);
    std::unique_ptr<EchoService> echo = m_echoFactory ? m_echoFactory() : nullptr;
    if (!echo || !echo->open(target.protocol())) {
        // A missing factory, or one that yields no service, is treated like a refused permission
        // and gets the help text.
        const bool notPermitted = !echo || echo->openFailure() == EchoService::OpenFailure::NotPermitted;
        const QString detail = notPermitted
                ? icmpPermissionHelp(currentPingGroupRange(), getegid(),
                                     QCoreApplication::applicationFilePath())
                : echo->openError();
        return fail(Failure::IcmpUnavailable, QStringLiteral("Unable to Open an Icmp File Handle"),
                    detail);
    }
    // Set before the engine exists, so the default end test compares with this address from the
    // first answer on.
    m_addressText = address;
    auto *engine = new TraceEngine(std::move(echo), m_resolver, m_inputs, this);
    m_engine = engine;
    connect(engine, &TraceEngine::hopAnswered, this, &TraceSession::hopAnswered);
    connect(engine, &TraceEngine::hopTimedOut, this, &TraceSession::hopTimedOut);
    connect(engine, &TraceEngine::finished, this,
            [this](TraceEngine::Ending ending, const QString &message) {
                // Cleared before passing the signal on, so a handler of finished sees isRunning()
                // false.
                m_running = false;
                Q_EMIT finished(ending, message);
            });
    Q_EMIT probing(request.target, address);
    if (run != m_run)
        return; // the host stopped it on the way
    // Probing starts once the host has shown the header: painting it meanwhile would delay the
    // reading of the first answers.
    QTimer::singleShot(0, engine, [engine, target, request] {
        // The engine is the timer's context, so if a newer start has deleted it with deleteLater,
        // this call is dropped.
        if (request.reportTries > 0)
            engine->startReport(target, request.dataSize, request.reportTries, request.spacingMs);
        else
            engine->start(target, request.dataSize);
    });
}

void TraceSession::fail(Failure failure, const QString &message, const QString &detail)
{
    m_running = false;
    Q_EMIT failed(failure, message, detail);
}

void TraceSession::stop()
{
    // Bumping the run makes a lookup still under way answer into nothing; the engine is kept, so
    // its report stays readable.
    ++m_run;
    m_running = false;
    if (m_engine)
        m_engine->stop();
}

QList<TraceEngine::HopReport> TraceSession::report() const
{
    // start clears m_engine, and the QPointer turns null once the engine is deleted, so until a
    // new engine is built these give empty results.
    return m_engine ? m_engine->report() : QList<TraceEngine::HopReport>();
}

bool TraceSession::reachedEnd() const
{
    return m_engine && m_engine->reachedEnd();
}

TrafficFigures TraceSession::figures() const
{
    return m_engine ? m_engine->figures() : TrafficFigures();
}

} // namespace rill
