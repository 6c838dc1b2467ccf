// What the three programs share without a window, tried on the real programs alike: outputs
// that nobody reads with one signal and with two, the rules and kinds of the command line, their
// answers to --help and --version, and JSON on both outputs.
#include "jsonlines.h"
#include "processprobe.h"
#include "stalledpipe.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString Rillsend = QStringLiteral(RILLSEND_PATH);
const QString Rillhost = QStringLiteral(RILLHOST_PATH);
const QString Trace = QStringLiteral(TRACE_PATH);

QString programPath(const QString &name)
{
    // Any name other than "rillsend" or "rillhost" maps to the trace program, so callers must pass
    // one of the three names exactly as the data rows spell them.
    return name == QLatin1String("rillsend") ? Rillsend : name == QLatin1String("rillhost") ? Rillhost : Trace;
}

QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The display variables and the platform override are dropped, so Qt in the child cannot find
    // or be told of a display, and each program must manage on its headless path.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

quint16 freePort()
{
    QTcpServer probe;
    // Listening on port 0 lets the system pick an unused port, which is returned as the server
    // closes at the end of this scope. If listen fails, serverPort gives 0.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Runs a program to its end with a display-less environment; returns its exit code (-1: it did
// not end, or ended by a signal).
struct Finished
{
    // Stays -1 unless the run ended by itself within the time limit; out and err stay empty in
    // that case too.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
Finished runToEnd(const QString &program, const QStringList &arguments, int timeoutMs = 20000)
{
    QProcess process;
    process.setProcessEnvironment(withoutDisplay());
    process.start(programPath(program), arguments);
    // Closing standard input gives any program that reads it an immediate end of input, rather
    // than a wait that would eat the timeout.
    process.closeWriteChannel();
    Finished run;
    // qWaitFor keeps the event loop running, so QProcess keeps reading both pipes while the child
    // runs and a chatty child never blocks on a full pipe.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        // On timeout the child is killed and reaped, so no process outlives the test row; the
        // returned run keeps exitCode -1 and empty outputs.
        process.kill();
        process.waitForFinished();
        return run;
    }
    // A child that died by a signal reports -1, the same as one that timed out, so a crash can
    // never pass for an expected exit code.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

// QtTest runs each private slot as a test; each slot ending in _data fills the rows that the slot
// of the same name then fetches with QFETCH.
class HeadlessShellTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void stalledOutputs_data();
    void stalledOutputs();
    void optionRules_data();
    void optionRules();
    void valuesOfEachKindTaken_data();
    void valuesOfEachKindTaken();
    void answersToAFullDisk_data();
    void answersToAFullDisk();
    void jsonOnBothOutputs_data();
    void jsonOnBothOutputs();
};

void HeadlessShellTest::stalledOutputs_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("stdoutStalled"); // else standard error
    QTest::addColumn<int>("signalCount");
    // Three programs, two outputs and two signal counts make 12 rows, named for example "rillhost,
    // stdout stalled, one signal".
    for (const char *program : {"rillhost", "rillsend", "trace"}) {
        for (const bool stdoutStalled : {true, false}) {
            for (const int signalCount : {1, 2}) {
                QTest::addRow("%s, %s stalled, %s", program, stdoutStalled ? "stdout" : "stderr",
                              signalCount == 1 ? "one signal" : "two signals")
                        << QString::fromLatin1(program) << stdoutStalled << signalCount;
            }
        }
    }
}

// An output that nobody reads (a pipe full from the start) never keeps a signal from ending the
// run: one signal ends it within the shell's bound (2 s) with 2, and says on standard error how
// much standard output could not take; two end it at once with 130. What the stalled standard
// output did take keeps each source's events in order.
void HeadlessShellTest::stalledOutputs()
{
    QFETCH(QString, program);
    QFETCH(bool, stdoutStalled);
    QFETCH(int, signalCount);
    // The write end of this pipe replaces the child's chosen output, and the test reads it back
    // with readAvailable after the run.
    StalledPipe stalled;
    QTemporaryDir folder;
    // The output that is not stalled goes to this file, so it can be read once the child has
    // ended.
    const QString otherFile = folder.filePath(QStringLiteral("other"));
    // peer only listens in the rillsend rows; the other programs need no server.
    QTcpServer peer; // rillsend's server, which answers every send
    QList<QTcpSocket *> accepted;
    QStringList arguments{"--headless"};
    const quint16 port = freePort();
    if (program == "rillhost") {
        // rillhost listens on the port taken from freePort, because the test must know where to
        // connect its clients.
        arguments << "--tcp" << QString::number(port) << "--json" << "--interval" << "0.02";
    } else if (program == "rillsend") {
        QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
        // Every read on an accepted connection is answered with 20000 bytes, so rillsend keeps
        // getting replies while it sends "x" every 10 ms.
        connect(&peer, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *socket = peer.nextPendingConnection();
            accepted << socket;
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write(QByteArray(20000, 'a'));
            });
        });
        arguments << "--connect" << QStringLiteral("127.0.0.1:%1").arg(peer.serverPort()) << "--text" << "x"
                  << "--every" << "10" << "--interval" << "0.02";
    } else {
        arguments << "--lookup" << "localhost" << "--interval" << "0.02";
    }
    QProcess process;
    process.setProcessEnvironment(withoutDisplay());
    // The pipe descriptor and target number are captured by value, because the modifier runs in
    // the forked child before the program starts. There, dup2 puts the stalled pipe on descriptor
    // 1 or 2 in place of what QProcess set up.
    const int stalledFd = stalled.writeEnd();
    const int stalledNumber = stdoutStalled ? STDOUT_FILENO : STDERR_FILENO;
    process.setChildProcessModifier([stalledFd, stalledNumber] { ::dup2(stalledFd, stalledNumber); });
    // Only the other output is sent to a file; the stalled one is left to the modifier above.
    if (stdoutStalled)
        process.setStandardErrorFile(otherFile);
    else
        process.setStandardOutputFile(otherFile);
    process.start(programPath(program), arguments);
    QVERIFY(process.waitForStarted());
    // This is done only after waitForStarted, once the child holds its own duplicate of the write
    // end on its output.
    stalled.closeWriteEnd();
    QList<QTcpSocket *> clients;
    // Only rillhost with a stalled standard output gets clients, because only that case checks
    // per-client event order later.
    if (program == "rillhost" && stdoutStalled) {
        // Clients that connect, send and leave while nothing can be written.
        for (int i = 0; i < 3; ++i) {
            auto *client = new QTcpSocket(this);
            clients << client;
            // A socket that falls back to unconnected, for example because rillhost is not
            // listening yet, is told to connect again. Each try waits 100 ms, for at most 10 s in
            // all.
            QVERIFY(QTest::qWaitFor([&] {
                if (client->state() == QAbstractSocket::UnconnectedState)
                    client->connectToHost(QHostAddress::LocalHost, port);
                return client->waitForConnected(100);
            }, 10000));
            // The three clients send 100000 bytes each of 'a', 'b' and 'c', then wait until the
            // bytes leave the socket before disconnecting.
            client->write(QByteArray(100000, char('a' + i)));
            QVERIFY(client->waitForBytesWritten(5000));
            client->disconnectFromHost();
        }
    }
    // The program waits in a write to the stalled output.
    QTRY_VERIFY_WITH_TIMEOUT(threadWaitsInWrite(process.processId(), stalledNumber), 10000);
    // The timer spans from the first signal to the moment the process is seen as ended.
    QElapsedTimer ending;
    ending.start();
    ::kill(pid_t(process.processId()), SIGINT);
    if (signalCount == 2)
        ::kill(pid_t(process.processId()), SIGTERM);
    // Whatever happens, the test waits up to 10 s; a process still running after that fails here
    // and is not left to the QProcess destructor.
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 10000));
    const qint64 took = ending.elapsed();
    // The clients are deleted only after the process has ended, so none closes early and changes
    // the events rillhost reports.
    qDeleteAll(clients);
    // NormalExit means the program caught the signal and chose its own exit code rather than dying
    // by it.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QFile other(otherFile);
    QVERIFY(other.open(QIODevice::ReadOnly));
    const QByteArray otherSide = other.readAll();
    if (signalCount == 2) {
        // 130 is 128 plus SIGINT's number 2.
        QCOMPARE(process.exitCode(), 130);
        QVERIFY2(took < 1000, qPrintable(QString::number(took)));
        return;
    }
    QCOMPARE(process.exitCode(), 2);
    // The shell's 2000 ms bound plus 1500 ms of slack gives a limit of 3500 ms.
    QVERIFY2(took < 2000 + 1500, qPrintable(QString::number(took))); // the bound, and room for a busy machine
    if (!stdoutStalled)
        return; // (what standard error did not take, nothing can say)
    // The captured group is the byte count, which must be above zero because the pipe was full
    // before the program wrote.
    static const QRegularExpression said(QStringLiteral("standard output: (\\d+) bytes not written"));
    const QRegularExpressionMatch match = said.match(QString::fromUtf8(otherSide));
    QVERIFY2(match.hasMatch(), otherSide.constData());
    const QByteArray written = stalled.readAvailable();
    QVERIFY(match.captured(1).toLongLong() > 0);
    // Only the rillhost rows pass --json, so only its outputs can be parsed as JSON lines.
    if (program != "rillhost")
        return;
    QList<QJsonObject> records;
    QString why;
    QVERIFY2(readJsonLines(written, &records, &why, true), qPrintable(why));
    QList<QJsonObject> errLines;
    // With --json, standard error is expected to be JSON lines too, so the error side must parse
    // as well.
    QVERIFY2(readJsonLines(otherSide, &errLines, &why), qPrintable(why));
    QHash<int, QStringList> events;
    // Records are grouped by their "client" number. An "arrival" counts as "data", and any other
    // record contributes its "event" field, keeping the order in which the stalled pipe took them.
    for (const QJsonObject &record : std::as_const(records)) {
        const QString type = record.value("type").toString();
        events[record.value("client").toInt()]
                << (type == QLatin1String("arrival") ? QStringLiteral("data") : record.value("event").toString());
    }
    // QHash order across clients is arbitrary, but the order within each client's list is not.
    // Each list must start with "connected", and "closed", if present, must come last.
    for (const QStringList &seen : std::as_const(events)) {
        QCOMPARE(seen.value(0), QStringLiteral("connected"));
        QVERIFY2(!seen.contains(QStringLiteral("closed")) || seen.last() == QLatin1String("closed"),
                 qPrintable(seen.join(u' ')));
    }
}

void HeadlessShellTest::optionRules_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    // Each message is compared after the program name and ": ", which optionRules adds itself.
    QTest::addColumn<QString>("message"); // after "<program>: "
    const QStringList send = {"--headless", "--connect", "127.0.0.1:9", "--text", "x"};
    const QStringList host = {"--headless", "--tcp", "0"};
    const QStringList trace = {"--headless", "192.0.2.1"};
    // The seconds rows refuse values on both sides of 0 to 1000000. For example -1 is below 0, 1e7
    // is 10000000, and 2147484 is above 1000000. 4294967.306 s is 4294967306 ms, past 4294967295,
    // and nan is no number.
    const QString seconds = QStringLiteral("is not a number of seconds (0 to 1000000)");
    // Seconds: one range and one wording, whatever the option.
    QTest::newRow("rillsend --interval soon") << "rillsend" << send + QStringList{"--interval", "soon"}
                                              << "--interval: 'soon' " + seconds;
    QTest::newRow("rillhost --interval soon") << "rillhost" << host + QStringList{"--interval", "soon"}
                                              << "--interval: 'soon' " + seconds;
    QTest::newRow("trace --interval soon") << "trace" << trace + QStringList{"--interval", "soon"}
                                           << "--interval: 'soon' " + seconds;
    QTest::newRow("rillsend --linger -1") << "rillsend" << send + QStringList{"--linger", "-1"}
                                          << "--linger: '-1' " + seconds;
    QTest::newRow("rillsend --idle 1e7") << "rillsend" << send + QStringList{"--idle", "1e7"}
                                         << "--idle: '1e7' " + seconds;
    QTest::newRow("rillhost --duration past the range") << "rillhost" << host + QStringList{"--duration", "2147484"}
                                                        << "--duration: '2147484' " + seconds;
    QTest::newRow("rillhost --hello-every past 32 bits of ms")
            << "rillhost" << host + QStringList{"--hello-every", "4294967.306"} << "--hello-every: '4294967.306' " + seconds;
    QTest::newRow("rillsend --duration nan") << "rillsend" << send + QStringList{"--every", "5", "--duration", "nan"}
                                             << "--duration: 'nan' " + seconds;
    // Milliseconds and counts.
    const QString ms = QStringLiteral("is not a number of milliseconds (1 to 86400000)");
    // 0 is below the lower bound of 1 ms; 86400000 ms is one day.
    QTest::newRow("rillsend --every 0") << "rillsend" << send + QStringList{"--every", "0"} << "--every: '0' " + ms;
    QTest::newRow("trace --every 0") << "trace" << trace + QStringList{"--report", "--every", "0"} << "--every: '0' " + ms;
    const QString count = QStringLiteral("is not a whole number (1 to 2147483647)");
    // --every 5 is added because --count alone is refused with "only with --every, --rate,
    // --bitrate or --stamp", as a later row shows.
    QTest::newRow("rillsend --count 0") << "rillsend" << send + QStringList{"--every", "5", "--count", "0"}
                                        << "--count: '0' " + count;
    QTest::newRow("rillhost --hello-burst -3") << "rillhost" << host + QStringList{"--hello-burst", "-3"}
                                               << "--hello-burst: '-3' " + count;
    QTest::newRow("trace --count ten") << "trace" << trace + QStringList{"--report", "--count", "ten"}
                                       << "--count: 'ten' " + count;
    // 2147483648 is one more than 2147483647, the top of the whole-number range.
    QTest::newRow("rillsend --count past 32 bits") << "rillsend" << send + QStringList{"--every", "5", "--count", "2147483648"}
                                                   << "--count: '2147483648' " + count;
    // Ports.
    QTest::newRow("rillhost --tcp 80x") << "rillhost" << QStringList{"--headless", "--tcp", "80x"}
                                        << "--tcp: '80x' is not a port number (0 to 65535, 0: a free port)";
    // 65536 is one past the largest port, 65535.
    QTest::newRow("rillhost --udp 65536") << "rillhost" << QStringList{"--headless", "--udp", "65536"}
                                          << "--udp: '65536' is not a port number (0 to 65535, 0: a free port)";
    // Without --headless, port 0 is refused with a range that starts at 1, unlike the headless
    // --tcp and --udp rows above.
    QTest::newRow("rillhost window --tcp 0") << "rillhost" << QStringList{"--tcp", "0"}
                                             << "--tcp: '0' is not a port number (1 to 65535)";
    QTest::newRow("rillhost --local-port 0")
            << "rillhost" << QStringList{"--headless", "--connect", "127.0.0.1:9", "--local-port", "0"}
            << "--local-port: '0' is not a port number (1 to 65535)";
    // "only with".
    QTest::newRow("rillsend --linger without --headless") << "rillsend" << QStringList{"--linger", "3"}
                                                        << "--linger: only with --headless";
    QTest::newRow("rillhost --raw without --headless") << "rillhost" << QStringList{"--raw"}
                                                       << "--raw: only with --headless";
    QTest::newRow("trace --report without --headless") << "trace" << QStringList{"--report", "192.0.2.1"}
                                                       << "--report: only with --headless";
    QTest::newRow("trace -4 without --headless") << "trace" << QStringList{"-4", "192.0.2.1"}
                                                 << "-4: only with --headless";
    QTest::newRow("rillsend --count without --every") << "rillsend" << send + QStringList{"--count", "5"}
                                                      << "--count: only with --every, --rate, --bitrate or --stamp";
    QTest::newRow("trace --count without --report") << "trace" << trace + QStringList{"--count", "3"}
                                                    << "--count: only with --report";
    QTest::newRow("rillhost --local-port without an outbound") << "rillhost" << host + QStringList{"--local-port", "5"}
                                                               << "--local-port: only with --connect or --connect-udp";
    // "not with".
    QTest::newRow("rillsend --raw --json") << "rillsend" << send + QStringList{"--raw", "--json"}
                                           << "--json: not with --raw";
    QTest::newRow("rillhost --raw --json") << "rillhost" << host + QStringList{"--raw", "--json"}
                                           << "--json: not with --raw";
    // send already carries --text x, so adding --file is what makes the two collide.
    QTest::newRow("rillsend --text --file") << "rillsend" << send + QStringList{"--file", "payload.txt"}
                                            << "--file: not with --text";
    // In each "not with" row, the option named first in the message is the one given second on the
    // command line.
    QTest::newRow("rillhost --tcp --udp") << "rillhost" << QStringList{"--headless", "--tcp", "1", "--udp", "2"}
                                          << "--udp: not with --tcp";
    QTest::newRow("rillhost --hello-every --hello-burst")
            << "rillhost" << host + QStringList{"--hello-every", "1", "--hello-burst", "2"}
            << "--hello-burst: not with --hello-every";
    QTest::newRow("trace -4 -6") << "trace" << QStringList{"--headless", "-4", "-6", "192.0.2.1"} << "-6: not with -4";
    // "needs".
    QTest::newRow("rillsend --headless alone") << "rillsend" << QStringList{"--headless", "--text", "x"}
                                               << "--headless: needs --connect HOST:PORT or --udp HOST:PORT";
    // The bare list is used here instead of host, because host already carries --tcp and would
    // satisfy the rule.
    QTest::newRow("rillhost --headless alone") << "rillhost" << QStringList{"--headless"}
                                               << "--headless: needs --tcp PORT, --udp PORT, --connect HOST:PORT or "
                                                  "--connect-udp HOST:PORT";
    QTest::newRow("trace --headless alone") << "trace" << QStringList{"--headless"}
                                            << "--headless: needs a HOST to trace to, or --lookup NAME|ADDRESS";
}

// Each program refuses what does not fit in the same words, by kind and by rule: one line that
// names the option and its value, then where to look, and 1; nothing else is done.
void HeadlessShellTest::optionRules()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    const Finished run = runToEnd(program, arguments);
    // A refusal must end with 1 and write nothing to standard output.
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, QByteArray());
    // Only the two "--json: not with --raw" rows carry --json, so even when --json itself is
    // refused, the refusal must come as JSON.
    if (!arguments.contains(QStringLiteral("--json"))) {
        // %1 appears twice and both copies take program. For the "trace --every 0" row, standard
        // error must be exactly "trace: --every: '0' is not a number of milliseconds (1 to
        // 86400000)\nSee trace --help\n".
        QCOMPARE(QString::fromUtf8(run.err), QStringLiteral("%1: %2\nSee %1 --help\n").arg(program, message));
        return;
    }
    // Asked for JSON, the refusal is JSON too.
    QList<QJsonObject> lines;
    QString why;
    QVERIFY2(readJsonLines(run.err, &lines, &why), qPrintable(why));
    // Exactly one JSON line carries the message and the help hint as separate fields, instead of
    // the two text lines of the plain form.
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].value("type").toString(), QStringLiteral("error"));
    QCOMPARE(lines[0].value("text").toString(), message);
    QCOMPARE(lines[0].value("help").toString(), QStringLiteral("See %1 --help").arg(program));
}

void HeadlessShellTest::valuesOfEachKindTaken_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err"); // part of standard error
    // No one listens on a port just freed, so connecting there is expected to be refused, and the
    // programs that connect to it end with 2.
    const QString refused = QStringLiteral("127.0.0.1:%1").arg(freePort());
    // A long interval is taken by all three alike (and 0 means none).
    QTest::newRow("rillsend --interval 100000")
            << "rillsend" << QStringList{"--headless", "--connect", refused, "--text", "x", "--interval", "100000"}
            << 2 << "Connection is refused";
    QTest::newRow("rillhost --interval 100000 --duration 0.1")
            << "rillhost" << QStringList{"--headless", "--udp", "0", "--interval", "100000", "--duration", "0.1"} << 0
            << "summary [";
    QTest::newRow("trace --interval 100000") << "trace" << QStringList{"--headless", "--lookup", "localhost", "--interval", "100000"}
                                             << 0 << "summary [";
    // An interval of 0 means no periodic report and no summary at the end, so standard error must
    // be empty.
    QTest::newRow("trace --interval 0: none, nor a summary")
            << "trace" << QStringList{"--headless", "--lookup", "localhost", "--interval", "0"} << 0 << "";
    // 0.001 s is 1 ms, the smallest duration that still fits whole milliseconds.
    QTest::newRow("rillhost --duration 0.001, held in milliseconds")
            << "rillhost" << QStringList{"--headless", "--udp", "0", "--duration", "0.001"} << 0 << "summary [";
    // 0.0001 s is 0.1 ms; the row expects it to be taken as one millisecond rather than refused as
    // zero.
    QTest::newRow("rillsend --every 5 --duration 0.0001: under a millisecond is one")
            << "rillsend" << QStringList{"--headless", "--connect", refused, "--text", "x", "--every", "5", "--duration", "0.0001"}
            << 2 << "Connection is refused";
}

// Values of each kind that the three programs take alike, run to their end.
void HeadlessShellTest::valuesOfEachKindTaken()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    const Finished run = runToEnd(program, arguments);
    // The exit code must match exactly, and standard error is shown if it does not.
    QVERIFY2(run.exitCode == exitCode, run.err.constData());
    // An empty expected string means standard error must be empty, not just that it may contain
    // anything.
    if (err.isEmpty())
        QCOMPARE(run.err, QByteArray());
    else
        QVERIFY2(run.err.contains(err.toUtf8()), run.err.constData());
}

void HeadlessShellTest::answersToAFullDisk_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("option");
    // Three programs by three options make 9 rows.
    for (const char *program : {"rillhost", "rillsend", "trace"}) {
        for (const char *option : {"--help", "--help-all", "--version"})
            QTest::addRow("%s %s", program, option) << QString::fromLatin1(program) << QString::fromLatin1(option);
    }
}

// --help, --help-all and --version print and end with 0; where what they print cannot be written
// (a full disk), they say so and end with 2, as ls does. --help-all says what the window system's
// options are.
void HeadlessShellTest::answersToAFullDisk()
{
    QFETCH(QString, program);
    QFETCH(QString, option);
    const Finished printed = runToEnd(program, {option});
    QCOMPARE(printed.exitCode, 0);
    QCOMPARE(printed.err, QByteArray());
    if (option == "--version")
        QVERIFY2(printed.out.startsWith(program.toUtf8() + ' '), printed.out.constData());
    else
        QVERIFY2(printed.out.contains("--headless"), printed.out.constData());
    if (option == "--help-all") {
        QVERIFY2(printed.out.contains("Options of the window system (Qt)"), printed.out.constData());
        QVERIFY2(printed.out.contains("-platform <NAME>") && printed.out.contains("-display <DISPLAY>"),
                 printed.out.constData());
    }
    // Plain --help must not list the window system's options; those appear only in --help-all.
    if (option == "--help")
        QVERIFY2(!printed.out.contains("-platform"), printed.out.constData());
    // Writes to /dev/full fail with "No space left on device", which stands in for a full disk.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("this system has no /dev/full");
    QProcess full;
    full.setProcessEnvironment(withoutDisplay());
    // Only standard output goes to /dev/full; standard error stays a pipe so the message can be
    // read.
    full.setStandardOutputFile(QStringLiteral("/dev/full"));
    full.start(programPath(program), {option});
    QVERIFY(full.waitForFinished(20000));
    // 2 marks an output that could not be written, as distinct from 1 for a refused command line.
    QCOMPARE(full.exitCode(), 2);
    QCOMPARE(QString::fromUtf8(full.readAllStandardError()),
             QStringLiteral("%1: standard output: No space left on device\n").arg(program));
}

void HeadlessShellTest::jsonOnBothOutputs_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("errTypes"); // the types of standard error's lines, in order
    const QString refused = QStringLiteral("127.0.0.1:%1").arg(freePort());
    QTest::newRow("rillsend, refused") << "rillsend" << QStringList{"--headless", "--json", "--connect", refused, "--text", "x"}
                                       << 2 << QStringList{"error", "summary"};
    // --every 0 is refused before any connection is tried, so there is only an error line and no
    // summary.
    QTest::newRow("rillsend, bad usage") << "rillsend" << QStringList{"--headless", "--json", "--connect", refused, "--every", "0"}
                                         << 1 << QStringList{"error"};
    // For rillhost, a refused outbound connection gives just an error line, unlike rillsend, which
    // also prints a summary.
    QTest::newRow("rillhost, refused") << "rillhost" << QStringList{"--headless", "--json", "--connect", refused}
                                       << 2 << QStringList{"error"};
    QTest::newRow("rillhost, bad usage") << "rillhost" << QStringList{"--headless", "--json", "--bogus"}
                                         << 1 << QStringList{"error"};
    // Port 0 makes rillhost pick a free UDP port and report it in a "listening" line before its
    // summary.
    QTest::newRow("rillhost, a free port for a moment")
            << "rillhost" << QStringList{"--headless", "--json", "--udp", "0", "--duration", "0.1"} << 0
            << QStringList{"listening", "summary"};
    QTest::newRow("trace, a lookup") << "trace" << QStringList{"--headless", "--json", "--lookup", "localhost", "--interval", "100"}
                                     << 0 << QStringList{"summary"};
    QTest::newRow("trace, bad usage") << "trace" << QStringList{"--headless", "--json", "-4", "-6", "localhost"}
                                      << 1 << QStringList{"error"};
}

// With --json every line of both outputs is a JSON object whose first key is "type": errors and
// refusals of the command line too; the port chosen for 0 is a number.
void HeadlessShellTest::jsonOnBothOutputs()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, errTypes);
    const Finished run = runToEnd(program, arguments);
    QVERIFY2(run.exitCode == exitCode, run.err.constData());
    QList<QJsonObject> out, err;
    QString why;
    // Both outputs must parse as JSON lines even when they are empty.
    QVERIFY2(readJsonLines(run.out, &out, &why), qPrintable(why));
    QVERIFY2(readJsonLines(run.err, &err, &why), qPrintable(why));
    QStringList types;
    // The types are collected in order, so an extra, missing or reordered line fails the
    // comparison.
    for (const QJsonObject &line : std::as_const(err))
        types << line.value("type").toString();
    QCOMPARE(types, errTypes);
    for (const QJsonObject &line : std::as_const(err)) {
        if (line.value("type") == QLatin1String("listening")) {
            // The chosen port must be a JSON number, not a string, and above 0, because 0 only
            // asks the system to pick one.
            QVERIFY(line.value("port").isDouble() && line.value("port").toInt() > 0);
            // "UDP" is required because the only row that produces a "listening" line uses --udp.
            QCOMPARE(line.value("protocol").toString(), QStringLiteral("UDP"));
        }
        if (line.value("type") == QLatin1String("error"))
            QVERIFY(!line.value("text").toString().isEmpty());
    }
    // out.value(0) yields an empty object when there are no lines, so a missing record fails the
    // comparison instead of crashing.
    if (program == "trace" && exitCode == 0)
        QCOMPARE(out.value(0).value("address").toString(), QStringLiteral("127.0.0.1"));
}

// The test runs with QCoreApplication and no GUI, so it needs no display, the same as the programs
// it starts.
QTEST_GUILESS_MAIN(HeadlessShellTest)
#include "tst_headlessshell.moc"
