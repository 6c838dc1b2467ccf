#pragma once

#include "echoservice.h"
#include "nameresolver.h"
#include "traceengine.h"
#include "trafficfigures.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

namespace rill {

// One trace route (or report) at a time, from the target's text to the engine's end, for the
// window and the command line alike: resolves the target (to its IPv4 address when it has one,
// else its IPv6 address; or to the family the request names), opens an echo service of the
// target's family, tells its host
// that probing begins (the host shows the header), starts the engine on the next turn of the
// event loop and passes on its hops and its end.
//
// Failures before the first probe come as failed() with the words the tool shows: an empty
// target, a target that is no host (readRemoteHost's words: "Invalid host: 'fe80::2' is a
// link-local address without its interface: add it, as fe80::2%eth0"), a target that cannot be
// resolved ("Unable to resolve www.x: Name or service not known"), or an echo service that cannot be opened ("Unable to Open an Icmp File Handle", with
// a detail: how to let this user send ICMP echo requests, or the call that failed and the
// system's words). The engine's own end (complete, last hop, silent tail, an unreachable answer
// or a refused send, with its message) comes as finished(). stop() ends everything at once: nothing is reported after
// it, not even the answer of a lookup under way. After the end the engine's report and figures
// stay readable until the next start.
class TraceSession : public QObject
{
    Q_OBJECT
public:
    using EchoServiceFactory = std::function<std::unique_ptr<EchoService>()>;
    enum class Failure { EmptyTarget, Unresolved, IcmpUnavailable };
    Q_ENUM(Failure)

    struct Request
    {
        QString target;      // host name or address (IPv4 or IPv6), as typed
        AddressFamily family = AddressFamily::Any; // of the target's address
        int dataSize = 32;   // bytes of "a" in each request (settleDataSize)
        int reportTries = 0; // tries per hop for a report; 0: a trace route
        int spacingMs = TraceEngine::DefaultReportSpacingMs; // between a report's tries of a hop
    };

    // inputs.endAddress may be left empty: the end test then compares with the target's address.
    TraceSession(NameResolver &resolver, EchoServiceFactory echoFactory,
                 TraceEngine::Inputs inputs, QObject *parent = nullptr);
    ~TraceSession() override;

    // Starts a trace (or report); one that runs is stopped first.
    void start(const Request &request);
    void stop();
    bool isRunning() const { return m_running; }

    // The target's address as resolved for the latest start; empty before.
    QString addressText() const { return m_addressText; }
    // The latest engine's report rows and figures (empty figures before any probe).
    QList<TraceEngine::HopReport> report() const;
    bool reachedEnd() const;
    TrafficFigures figures() const;

Q_SIGNALS:
    // The target is resolved and the echo service open: the first probes go out on the next
    // turn of the event loop.
    void probing(const QString &target, const QString &addressText);
    void hopAnswered(int ttl, quint32 roundTripUs, const QString &address, const QString &name,
                     const QString &unreachableFlag);
    void hopTimedOut(int ttl);
    void failed(rill::TraceSession::Failure failure, const QString &message, const QString &detail);
    void finished(rill::TraceEngine::Ending ending, const QString &message);

private:
    void resolved(quint64 run, const Request &request, const Resolution &result);
    void fail(Failure failure, const QString &message, const QString &detail = QString());

    NameResolver &m_resolver;
    EchoServiceFactory m_echoFactory;
    TraceEngine::Inputs m_inputs;
    QPointer<TraceEngine> m_engine;
    QString m_addressText;
    quint64 m_run = 0; // counts starts and stops: an answer for an earlier run is dropped
    bool m_running = false;
};

} // namespace rill
