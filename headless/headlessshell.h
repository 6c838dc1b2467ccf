#pragma once

#include "outputstream.h"
#include "recordformat.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <unistd.h>

namespace rill {

class Ticker;

// One line of standard error as a JSON object: "type" first, then the fields in the order
// given. Text fields are JSON strings, numbers bare.
class JsonLine
{
public:
    explicit JsonLine(const char *type);
    JsonLine &text(const char *name, const QString &value);
    JsonLine &number(const char *name, qint64 value);
    QByteArray line() const { return m_line + "}\n"; }

private:
    QByteArray m_line;
};

// What the three programs share when they run without a window, so they end, signal and speak
// alike; each adds only its own options and session:
//
// Outputs. Standard output and standard error are OutputStreams (never holding up the event
// loop). Notices and errors are single lines on standard error: "<program>: <text>", or with
// --json one JSON object whose first key is "type" ("notice", "error", or a type of the
// program's own, such as rillhost's "listening") and whose "text" holds the same words.
//
// Signals. The first SIGINT, SIGTERM or SIGHUP comes as interruptRequested(): the program ends
// its run its own way, then calls end(). A second one ends the process at once, inside the
// signal, with EndedBySignal (exitstatus.h), whatever is still to be written; standard error gets
// "<program>: ended at once by a second signal" only if it can take it without waiting.
//
// The end. end(status) writes what is queued: a reader that is merely slow gets everything,
// however long it takes, until a signal has come; from then on (or from end() on, when the
// signal came first) what is left has OutputBoundMs, and what has not gone out then is counted
// and said ("rillhost: standard output: 200000 bytes not written (the arrivals of 2 clients):
// its reader took nothing more within 2 s") and the status becomes Failure. So the first signal
// ends a program within OutputBoundMs and ReportMs of the run's own end, even with an output
// that nobody reads. A standard output that fails (its reader went away, a full disk) is said
// at once ("rillsend: standard output: Broken pipe") and comes as outputFailed(): the program
// ends its run, and the status is Failure. finished(status) comes last, once: the program's
// event loop ends with it.
//
// Times come from the Clock, so tests run the bound in program time.
class HeadlessShell : public QObject
{
    Q_OBJECT
public:
    // After a signal, the longest what is queued may take to be written; then what is left is
    // said, with at most ReportMs more for that line to go out.
    static constexpr int OutputBoundMs = 1800;
    static constexpr int ReportMs = 200;

    // What the program adds to the count of bytes not written: how many of its sources (clients)
    // they came from, and the word for them. count < 0: nothing to add.
    struct Sources
    {
        qint64 count = -1;
        QString word; // "clients" (the text says "client" for one; the JSON field is the word)
    };
    using UnwrittenSources = std::function<Sources(qint64 writtenOut)>;

    HeadlessShell(const QString &program, OutputFormat format, int outFd = STDOUT_FILENO,
                  int errFd = STDERR_FILENO, QObject *parent = nullptr);
    ~HeadlessShell() override;

    OutputStream &out() { return m_out; }
    OutputStream &err() { return m_err; }
    OutputFormat format() const { return m_format; }
    bool isJson() const { return m_format == OutputFormat::Json; }
    const QString &program() const { return m_program; }

    // "<program>: <text>", or {"type":"notice","text":...}.
    void notice(const QString &text);
    // "<program>: <text>", or {"type":"error","text":...}.
    void error(const QString &text);
    // A line of a type of the program's own: the text as a notice, or the JSON line given (whose
    // "text" should say the same).
    void record(const QString &text, const JsonLine &json);

    // Takes SIGINT, SIGTERM and SIGHUP from now on, as above.
    void watchSignals();
    // What the first signal does (and what ends a run "as on SIGTERM", such as --duration):
    // interruptRequested() before the end, the bound from then on. Once only.
    void interrupt(int signal = 0);
    bool interrupted() const { return m_interrupted; }

    // Output dropped before it was queued (a program that ends while its output is full counts
    // what it could not queue): said with what was not written.
    void countUnwritten(qint64 bytes) { m_dropped += bytes; }
    void setUnwrittenSources(UnwrittenSources sources) { m_sources = std::move(sources); }

    // The run is over: see above. Later calls change nothing but a status worse than the first.
    void end(int status);
    bool isEnding() const { return m_ending; }

Q_SIGNALS:
    void interruptRequested(int signal);
    void outputFailed(int errnoValue);
    void finished(int status);

private:
    void write(const QByteArray &line);
    void startBound();
    void startTicker(int ms);
    void checkDrained();
    void boundPassed();
    void complete();

    QString m_program;
    OutputFormat m_format;
    OutputStream m_out;
    OutputStream m_err;
    UnwrittenSources m_sources;
    Ticker *m_bound = nullptr;
    qint64 m_dropped = 0;
    int m_status = 0;
    bool m_interrupted = false;
    bool m_ending = false;
    bool m_reported = false;
    bool m_completed = false;
    bool m_outFailed = false;
};

} // namespace rill
