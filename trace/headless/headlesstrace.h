#pragma once

#include "recordformat.h"
#include "tracerecords.h"
#include "tracesession.h"

#include <QObject>

namespace rill {

class HeadlessShell;
class IPDNSLookUp;
class NameResolver;
class OutputStream;
class StatisticsReporter;

// What the command line asks of trace without a window.
struct HeadlessTraceSettings
{
    QString target;      // to trace to (or report on); empty with a lookup
    QString lookup;      // a name or address to look up; empty with a target
    AddressFamily family = AddressFamily::Any; // of the target's address, or the name's
    bool names = false;  // look up the hops' names
    int reportTries = 0; // tries per hop for a report; 0: a trace route
    int spacingMs = TraceEngine::DefaultReportSpacingMs;
    int intervalMs = 0;  // between statistics lines on standard error; 0: none, nor a summary
    bool json = false;
};

// trace without a window: one trace route, report or lookup over the same session and lookup
// control as the window's, its lines on standard output (TraceRecords) and its notices,
// statistics and summary on standard error (through the shell the three programs share,
// HeadlessShell: with --json every line of both is a JSON object), then done() with the exit
// code: 0 when the
// destination answered (a report: when it answered any try; a lookup: when it found its answer),
// 2 when not (a hop that answers unreachable ends it with a line that says so, as the window's
// does), or when the target cannot be resolved, ICMP is not permitted (with the window's help
// text) or the system refused a request. The notices are single lines, "trace: " and the
// window's words ("trace: Unable to resolve nowhere.test: Name or service not known"; with
// --json {"type":"error","text":"Unable to resolve ..."}).
//
// interrupt() (SIGINT, SIGTERM) ends the run at once: a report writes the rows gathered so far,
// as mtr does; a trace says it was interrupted. A reader of standard output that goes away (a
// pipe into head) ends it too. Nothing here touches a display or a widget.
class HeadlessTrace : public QObject
{
    Q_OBJECT
public:
    HeadlessTrace(const HeadlessTraceSettings &settings, NameResolver &resolver,
                  TraceSession::EchoServiceFactory echoFactory, HeadlessShell &shell,
                  QObject *parent = nullptr);
    ~HeadlessTrace() override;

    void start();
    void interrupt();
    // Standard output has failed (its reader went away: EPIPE): the run ends at once with 2;
    // the caller says why.
    void outputFailed(int error);
    bool isDone() const { return m_done; }

Q_SIGNALS:
    void done(int exitCode);

private:
    void startLookup();
    void lookupComplete();
    void probing(const QString &target, const QString &address);
    void failed(TraceSession::Failure failure, const QString &message, const QString &detail);
    void finished(TraceEngine::Ending ending, const QString &message);
    void writeRows();
    void notice(const QString &text);
    void error(const QString &text);
    void finish(int exitCode);
    static qint64 wallUs();

    HeadlessTraceSettings m_settings;
    HeadlessShell &m_shell;
    OutputStream &m_out;
    TraceRecords m_records;
    TraceSession *m_session;
    IPDNSLookUp *m_lookup;
    StatisticsReporter *m_statistics = nullptr;
    bool m_lookupByName = false;
    QString m_lookupError;
    bool m_done = false;
};

} // namespace rill
