/*
 * Implements the shared headless shell. JsonLine builds standard-error lines field by field;
 * HeadlessShell writes notices and errors as plain text or JSON, turns termination signals into
 * interruptRequested, and runs the end of a run. end() asks both OutputStreams to signal when
 * drained, and their drained and failed signals, with one lazily created Ticker, drive
 * checkDrained, boundPassed and complete, which says what was not written and emits finished once.
 * The status only rises, through qMax, so the worst outcome wins.
 */
#include "headlessshell.h"

#include "clock.h"
#include "exitstatus.h"
#include "terminationsignals.h"

#include <cstring>

namespace rill {

// The object stays open until line() closes it, so text() and number() each append with a leading
// comma.
JsonLine::JsonLine(const char *type)
{
    m_line = "{\"type\":";
    appendJsonString(m_line, QByteArrayView(type));
}

JsonLine &JsonLine::text(const char *name, const QString &value)
{
    m_line += ",\"";
    m_line += name;
    m_line += "\":";
    appendJsonString(m_line, value);
    return *this;
}

JsonLine &JsonLine::number(const char *name, qint64 value)
{
    m_line += ",\"";
    m_line += name;
    m_line += "\":";
    m_line += QByteArray::number(value);
    return *this;
}

HeadlessShell::HeadlessShell(const QString &program, OutputFormat format, int outFd, int errFd,
                             QObject *parent)
    : QObject(parent), m_program(program), m_format(format), m_out(outFd), m_err(errFd)
{
    // Reported once: marks the output failed, raises the status to at least Failure, writes the
    // error to standard error, then lets checkDrained decide whether the end can go on.
    connect(&m_out, &OutputStream::failed, this, [this](int errnoValue) {
        if (m_outFailed)
            return;
        m_outFailed = true;
        m_status = qMax(m_status, int(Failure));
        error(QStringLiteral("standard output: %1").arg(QString::fromLocal8Bit(std::strerror(errnoValue))));
        Q_EMIT outputFailed(errnoValue);
        checkDrained();
    });
    // Standard error that fails cannot say so; the status does.
    connect(&m_err, &OutputStream::failed, this, [this] {
        m_status = qMax(m_status, int(Failure));
        checkDrained();
    });
    connect(&m_out, &OutputStream::drained, this, &HeadlessShell::checkDrained);
    connect(&m_err, &OutputStream::drained, this, &HeadlessShell::checkDrained);
}

HeadlessShell::~HeadlessShell()
{
    clearSecondSignalNote(); // it reads standard error's count, which goes with this
}

void HeadlessShell::write(const QByteArray &line)
{
    m_err.write(line);
}

void HeadlessShell::notice(const QString &text)
{
    record(text, std::move(JsonLine("notice").text("text", text)));
}

void HeadlessShell::error(const QString &text)
{
    if (isJson())
        write(JsonLine("error").text("text", text).line());
    else
        write((m_program + QStringLiteral(": ") + text + u'\n').toUtf8());
}

void HeadlessShell::record(const QString &text, const JsonLine &json)
{
    if (isJson())
        write(json.line());
    else
        write((m_program + QStringLiteral(": ") + text + u'\n').toUtf8());
}

void HeadlessShell::watchSignals()
{
    // The line a second signal writes, built now in the chosen format and registered with standard
    // error's pending count.
    const QByteArray note = isJson()
            ? JsonLine("error").text("text", QStringLiteral("ended at once by a second signal")).line()
            : (m_program + QStringLiteral(": ended at once by a second signal\n")).toUtf8();
    setSecondSignalNote(STDERR_FILENO, note, &m_err.pendingCounter());
    onTerminationSignals(this, [this](int signal) { interrupt(signal); });
}

void HeadlessShell::interrupt(int signal)
{
    // Once only; before end() the program is asked to wind down, after it the output bound starts.
    if (m_interrupted)
        return;
    m_interrupted = true;
    if (m_ending)
        startBound();
    else
        Q_EMIT interruptRequested(signal);
}

void HeadlessShell::end(int status)
{
    m_status = qMax(m_status, status);
    if (m_ending)
        return;
    m_ending = true;
    // What waits goes out now, and the shell hears when it has.
    m_out.setDrainSignal(true);
    m_err.setDrainSignal(true);
    // A signal that came earlier starts the bound now; without one, writing has no time limit.
    if (m_interrupted)
        startBound();
    checkDrained();
}

void HeadlessShell::startBound()
{
    if (m_bound || m_completed)
        return;
    startTicker(OutputBoundMs);
}

void HeadlessShell::startTicker(int ms)
{
    // One ticker, created on first use, serves both phases: its first expiry runs boundPassed and
    // the next, after ReportMs, completes.
    if (!m_bound) {
        m_bound = Clock::current().createTicker(this);
        connect(m_bound, &Ticker::tick, this, [this] {
            if (!m_reported)
                boundPassed();
            else
                complete();
        });
    }
    m_bound->start(ms);
}

void HeadlessShell::checkDrained()
{
    if (!m_ending || m_completed)
        return;
    // Dropped bytes are said only once standard output has gone out, so the line counts all of
    // them.
    if (m_dropped > 0 && !m_reported) {
        if (!m_out.isDrained())
            return;
        boundPassed(); // the dropped part is said once the rest went out
        return;
    }
    if (m_out.isDrained() && m_err.isDrained())
        complete();
}

// What standard output has not taken is counted and said, and the run has ReportMs more for
// that line.
void HeadlessShell::boundPassed()
{
    m_reported = true;
    // Output already reported as failed is not counted again; 150000 bytes left plus 50000 dropped
    // make 200000.
    const qint64 unwritten = (m_outFailed ? 0 : m_out.unwritten()) + m_dropped;
    if (unwritten > 0) {
        m_status = qMax(m_status, int(Failure));
        const Sources sources = m_sources ? m_sources(m_out.written()) : Sources();
        QString text = QStringLiteral("standard output: %1 bytes not written").arg(unwritten);
        // With a count of 1, a word ending in s loses it, clients giving client; the JSON field
        // keeps the full word.
        if (sources.count >= 0)
            text += QStringLiteral(" (from %1 %2)")
                            .arg(sources.count)
                            .arg(sources.count == 1 && sources.word.endsWith(u's') ? sources.word.chopped(1)
                                                                                   : sources.word);
        // Drained output means only dropped bytes were missing; otherwise the reader stalled for
        // OutputBoundMs, shown as 1.8 s.
        text += m_out.isDrained() ? QStringLiteral(": there was no room for them at the end")
                                  : QStringLiteral(": its reader took no more within %1 s")
                                            .arg(double(OutputBoundMs) / 1000);
        JsonLine json("error");
        json.text("text", text).number("unwrittenBytes", unwritten);
        if (sources.count >= 0)
            json.number(sources.word.toLatin1().constData(), sources.count);
        record(text, json);
    }
    // The report itself goes to standard error, so up to ReportMs more is allowed before the
    // ticker completes the run.
    startTicker(ReportMs);
    if (m_err.isDrained() && (m_out.isDrained() || m_outFailed))
        complete();
}

void HeadlessShell::complete()
{
    if (m_completed)
        return;
    m_completed = true;
    if (m_bound)
        m_bound->stop();
    // Anything left or failed on either stream raises the status to at least Failure before
    // finished() is emitted.
    if (m_out.error() != 0 || m_out.unwritten() > 0 || m_err.error() != 0 || m_err.unwritten() > 0)
        m_status = qMax(m_status, int(Failure));
    clearSecondSignalNote();
    Q_EMIT finished(m_status);
}

} // namespace rill
