// Times whole traces over the namespace path that tests/netns/run-in-path.sh builds, beside
// `traceroute -I -n` and `tracepath -n` on the same path in the same run:
//   - to dst (4 hops) with every hop answering;
//   - to dst with r2 silent (its Time Exceeded messages dropped);
//   - to far (23 hops) with far dropping echo requests (a silent destination).
// The same three over IPv6, beside `traceroute -6 -I -n`, with the time against traceroute's and
// whether both found the same hops. Then the traces that end at an answer other than the
// destination's, beside `traceroute -I -n`: a host that is down behind the last router and a
// router that rejects the traffic, on the path with the kernel's default ICMP rate limits (each
// run from a source address of its own, so that no run meets the limits another has used up),
// the same on the path without limits, and the LAN where the first router redirects to the
// second.
// Then reports, `trace --headless --report --count 10` beside `mtr --report -n -c 10` (both at
// their default of one try of each hop a second), each timed whole, with their hops and loss
// compared row by row: 4 hops, 4 hops with r2 silent, 23 hops, 23 hops to a silent destination.
//
//   tests/netns/run-in-path.sh build/bench/tracebench [runs [report runs]]
#include "benchdialogs.h"
#include "benchsupport.h"
#include "icmpechosocket.h"
#include "ipdnslookupform.h"
#include "nameresolver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTemporaryDir>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>
#include <cstdio>

namespace {

struct Timing
{
    double seconds = 0;
    QString note; // how the run ended, when not as expected
    double cpuSeconds = 0; // of this process, during the run
    QStringList hops; // "ttl address" ("ttl *" for a silent hop), in TTL order
};

// The hops of trace's display: "Hop #<TAB>ttl<TAB>time<TAB>address" or a timed-out line.
QStringList hopsOfDisplay(const QString &display)
{
    QStringList hops;
    for (const QString &line : display.split(u'\n')) {
        const QStringList cells = line.split(u'\t');
        if (cells.size() >= 4 && cells.at(0) == QLatin1String("Hop #"))
            hops << cells.at(1) + u' ' + (cells.at(3) == QLatin1String("Request timed out.") ? QStringLiteral("*") : cells.at(3));
    }
    return hops;
}

// The hops of traceroute -n's output: each hop's first address, or "*" when none answered.
QStringList hopsOfTraceroute(const QString &output)
{
    static const QRegularExpression hopLine(QStringLiteral("^\\s*(\\d+)\\s+(.*)$"));
    static const QRegularExpression address(QStringLiteral("^[0-9a-fA-F:.]*[:.][0-9a-fA-F:.]*$"));
    QStringList hops;
    for (const QString &line : output.split(u'\n')) {
        const QRegularExpressionMatch match = hopLine.match(line);
        if (!match.hasMatch())
            continue;
        QString first = QStringLiteral("*");
        for (const QString &word : match.captured(2).split(u' ', Qt::SkipEmptyParts)) {
            if (address.match(word).hasMatch()) {
                first = word;
                break;
            }
        }
        hops << match.captured(1) + u' ' + first;
    }
    return hops;
}

Timing traceWithWindow(const QString &target, const QString &lastLine)
{
    BenchDialogs dialogs;
    rill::SystemResolver resolver;
    rill::IPDnsLookUpForm window(dialogs, resolver,
                                 [] { return std::make_unique<rill::IcmpEchoSocket>(); });
    window.show();
    window.findChild<QComboBox *>("Combo1")->setCurrentText(target);
    bench::runFor(200); // the window is painted before the user can press Trace
    QEventLoop loop;
    QObject::connect(&window, &rill::IPDnsLookUpForm::traceEnded, &loop, &QEventLoop::quit);
    const double cpuBefore = bench::cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    window.findChild<QAbstractButton *>("command1")->click();
    if (window.isTracing())
        loop.exec();
    Timing timing{double(clock.nsecsElapsed()) / 1e9, {}, bench::cpuSeconds() - cpuBefore, {}};
    const QString display = window.findChild<QPlainTextEdit *>("text4")->toPlainText();
    if (!display.trimmed().section(u'\n', -1).contains(lastLine))
        timing.note = QStringLiteral(" (ended: %1)").arg(display.section('\n', -1));
    timing.hops = hopsOfDisplay(display);
    return timing;
}

Timing timeCommand(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    const bool finished = process.waitForFinished(60000);
    Timing timing{double(clock.nsecsElapsed()) / 1e9, {}, 0,
                  hopsOfTraceroute(QString::fromUtf8(process.readAllStandardOutput()))};
    if (!finished) {
        process.kill();
        process.waitForFinished();
        timing.note = QStringLiteral(" (cut at 60 s)");
    } else if (process.exitCode() != 0) {
        timing.note = QStringLiteral(" (failed)");
    }
    return timing;
}

// A report's rows as "hop address loss%", from trace's table or mtr's.
QStringList reportRows(const QString &output)
{
    static const QRegularExpression mtrRow(QStringLiteral("^\\s*(\\d+)\\.\\|--\\s+(\\S+)\\s+([\\d.]+)%?\\s"));
    static const QRegularExpression traceRow(QStringLiteral("^\\s*(\\d+)\\s+(\\S+)\\s+\\d+\\s+([\\d.]+)\\s"));
    QStringList rows;
    for (const QString &line : output.split(u'\n')) {
        QRegularExpressionMatch match = mtrRow.match(line);
        if (!match.hasMatch())
            match = traceRow.match(line);
        if (match.hasMatch())
            rows << QStringLiteral("%1 %2 %3").arg(match.captured(1), match.captured(2),
                                                   QString::number(match.captured(3).toDouble(), 'f', 1));
    }
    return rows;
}

struct ReportRun
{
    double seconds = 0;
    QStringList rows;
};

ReportRun timeReport(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
    }
    return {double(clock.nsecsElapsed()) / 1e9, reportRows(QString::fromUtf8(process.readAllStandardOutput()))};
}

void runReports(const char *label, const QString &target, int runs)
{
    std::vector<double> ours, mtr;
    QString same = QStringLiteral("same hops and loss");
    for (int i = 0; i < runs; ++i) { // interleaved
        const ReportRun trace = timeReport(QStringLiteral(TRACE_PATH),
                                           {"--headless", "--report", "--count", "10", target});
        const ReportRun peer = timeReport(QStringLiteral("mtr"), {"--report", "-n", "-c", "10", target});
        ours.push_back(trace.seconds);
        mtr.push_back(peer.seconds);
        if (trace.rows.isEmpty() || trace.rows != peer.rows) {
            same = QStringLiteral("DIFFERENT: trace [%1], mtr [%2]")
                           .arg(trace.rows.join(QStringLiteral(", ")), peer.rows.join(QStringLiteral(", ")));
        }
    }
    std::sort(ours.begin(), ours.end());
    std::sort(mtr.begin(), mtr.end());
    std::printf("%-34s %-24s %-24s %s\n", label,
                qPrintable(QStringLiteral("%1 s [%2-%3]").arg(ours[ours.size() / 2], 0, 'f', 2)
                                   .arg(ours.front(), 0, 'f', 2).arg(ours.back(), 0, 'f', 2)),
                qPrintable(QStringLiteral("%1 s [%2-%3]").arg(mtr[mtr.size() / 2], 0, 'f', 2)
                                   .arg(mtr.front(), 0, 'f', 2).arg(mtr.back(), 0, 'f', 2)),
                qPrintable(same));
    std::fflush(stdout);
}

bool inNamespace(const QString &name, const QStringList &command)
{
    return QProcess::execute("ip", QStringList{"netns", "exec", qEnvironmentVariable("RILL_NETNS") + "-" + name}
                                           + command) == 0;
}

// The median of runs, with the lowest and highest, in milliseconds (or seconds past 10 s).
QString summary(std::vector<Timing> timings)
{
    std::sort(timings.begin(), timings.end(),
              [](const Timing &a, const Timing &b) { return a.seconds < b.seconds; });
    QString note;
    for (const Timing &timing : timings)
        note = note.isEmpty() ? timing.note : note;
    const double median = timings[timings.size() / 2].seconds;
    if (median >= 10)
        return QStringLiteral("%1 s%2").arg(median, 0, 'f', 2).arg(note);
    return QStringLiteral("%1 ms [%2-%3]%4")
            .arg(median * 1000, 0, 'f', 1)
            .arg(timings.front().seconds * 1000, 0, 'f', 1)
            .arg(timings.back().seconds * 1000, 0, 'f', 1)
            .arg(note);
}

void run(const char *label, const QString &target, const QString &lastLine, int runs)
{
    std::vector<Timing> window, traceroute, tracepath;
    for (int i = 0; i < runs; ++i) { // interleaved, so that a busy moment hits all three alike
        window.push_back(traceWithWindow(target, lastLine));
        traceroute.push_back(timeCommand("traceroute", {"-I", "-n", target}));
        tracepath.push_back(timeCommand("tracepath", {"-n", target}));
    }
    double cpu = 0;
    for (const Timing &timing : window)
        cpu = qMax(cpu, timing.cpuSeconds);
    std::printf("%-34s %-30s %-30s %s\n", label, qPrintable(summary(window)),
                qPrintable(summary(traceroute)), qPrintable(summary(tracepath)));
    std::printf("%-34s processor time of the window's trace: at most %.1f ms\n", "", cpu * 1000);
    std::fflush(stdout);
}

// Gives src a new address on the limited path or the LAN, the source of its traffic there from
// now on: the routers there keep their rate limits and redirects per source.
void freshSource(const QString &network)
{
    static int next = 100;
    const QString host = QString::number(next++);
    if (network == QLatin1String("limited")) {
        QProcess::execute("ip", {"addr", "add", "10.78.1." + host + "/24", "dev", "lim"});
        QProcess::execute("ip", {"route", "replace", "10.78.0.0/16", "via", "10.78.1.2", "src", "10.78.1." + host});
        QProcess::execute("ip", {"-6", "addr", "add", "fd78:1::" + host + "/64", "dev", "lim", "nodad"});
        QProcess::execute("ip", {"-6", "route", "replace", "fd78::/16", "via", "fd78:1::2", "src", "fd78:1::" + host});
    } else if (network == QLatin1String("lan")) {
        QProcess::execute("ip", {"addr", "add", "10.79.1." + host + "/24", "dev", "lan"});
        QProcess::execute("ip", {"route", "replace", "10.79.2.0/24", "via", "10.79.1.2", "src", "10.79.1." + host});
    }
}

// The window's trace beside traceroute's (with peerOptions), interleaved, each run from a fresh
// source where network names one; then the median times, trace's against traceroute's, and
// whether both found the same hops in every run.
void runBeside(const char *label, const QString &target, const QString &lastLine, int runs,
               const QStringList &peerOptions, const QString &network = QString())
{
    std::vector<Timing> window, peer;
    QString same = QStringLiteral("same hops");
    for (int i = 0; i < runs; ++i) {
        freshSource(network);
        window.push_back(traceWithWindow(target, lastLine));
        freshSource(network);
        peer.push_back(timeCommand("traceroute", peerOptions + QStringList{target}));
        if (window.back().hops != peer.back().hops) {
            same = QStringLiteral("DIFFERENT: trace [%1], traceroute [%2]")
                           .arg(window.back().hops.join(QStringLiteral(", ")), peer.back().hops.join(QStringLiteral(", ")));
        }
    }
    const auto median = [](std::vector<Timing> timings) {
        std::sort(timings.begin(), timings.end(), [](const Timing &a, const Timing &b) { return a.seconds < b.seconds; });
        return timings[timings.size() / 2].seconds;
    };
    std::printf("%-44s %-30s %-30s %5.2f  %s\n", label, qPrintable(summary(window)), qPrintable(summary(peer)),
                median(window) / median(peer), qPrintable(same));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QTemporaryDir runtime; // a runtime folder where none is set: nothing is kept there
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    // The offscreen platform cannot raise a tool window and says so at every show: not a figure.
    static QtMessageHandler standard = nullptr;
    standard = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context,
                                         const QString &text) {
        if (!text.contains(QLatin1String("does not support raise()")))
            standard(type, context, text);
    });
    QApplication app(argc, argv);
    if (qEnvironmentVariable("RILL_NETNS").isEmpty()) {
        std::fprintf(stderr, "run through tests/netns/run-in-path.sh\n");
        return 2;
    }
    const int runs = qMax(1, argc > 1 ? atoi(argv[1]) : 9);
    std::printf("Whole traces in network namespaces, median [lowest-highest] of %d runs\n", runs);
    std::printf("%-34s %-30s %-30s %s\n", "path", "trace window", "traceroute -I -n", "tracepath -n");
    const QString complete = QStringLiteral("Trace Route Complete");
    run("4 hops, all answer", "10.77.4.2", complete, runs);
    inNamespace("r2", {"iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "time-exceeded", "-j", "DROP"});
    run("4 hops, r2 silent", "10.77.4.2", complete, runs);
    inNamespace("r2", {"iptables", "-F", "OUTPUT"});
    inNamespace("far", {"iptables", "-A", "INPUT", "-p", "icmp", "--icmp-type", "echo-request", "-j", "DROP"});
    run("23 hops, destination silent", "10.77.23.2", QStringLiteral("Request timed out."), 1);
    inNamespace("far", {"iptables", "-F", "INPUT"});

    const QStringList traceroute6{"-6", "-I", "-n"};
    const QStringList traceroute4{"-I", "-n"};
    std::printf("\nWhole traces, median [lowest-highest] of %d runs, and the ratio of the medians\n", runs);
    std::printf("%-44s %-30s %-30s %5s  %s\n", "path", "trace window", "traceroute", "ratio", "hops");
    if (qEnvironmentVariableIsEmpty("RILL_NETNS_IPV6")) {
        std::printf("IPv6: the namespaces carry no ICMPv6 here\n");
    } else {
        runBeside("IPv6: 4 hops, all answer (traceroute -6 -I)", "fd77:4::2", complete, runs, traceroute6);
        inNamespace("r2", {"ip6tables", "-A", "OUTPUT", "-p", "icmpv6", "--icmpv6-type", "time-exceeded", "-j", "DROP"});
        runBeside("IPv6: 4 hops, r2 silent (traceroute -6 -I)", "fd77:4::2", complete, runs, traceroute6);
        inNamespace("r2", {"ip6tables", "-F", "OUTPUT"});
        inNamespace("far", {"ip6tables", "-A", "INPUT", "-p", "icmpv6", "--icmpv6-type", "echo-request", "-j", "DROP"});
        runBeside("IPv6: 23 hops, destination silent", "fd77:23::2", QStringLiteral("Request timed out."), 1,
                  traceroute6);
        inNamespace("far", {"ip6tables", "-F", "INPUT"});
    }
    const QString unreachable = QStringLiteral("reported by");
    runBeside("host down behind the last router, limits", "10.78.3.2", unreachable, runs, traceroute4, "limited");
    inNamespace("q2", {"iptables", "-A", "FORWARD", "-d", "10.78.3.3", "-j", "REJECT", "--reject-with", "icmp-host-unreachable"});
    runBeside("router rejects: host unreachable, limits", "10.78.3.3", unreachable, runs, traceroute4, "limited");
    inNamespace("q2", {"iptables", "-F", "FORWARD"});
    inNamespace("q2", {"iptables", "-A", "FORWARD", "-d", "10.78.3.3", "-j", "REJECT", "--reject-with", "icmp-admin-prohibited"});
    runBeside("router rejects: admin-prohibited, limits", "10.78.3.3", unreachable, runs, traceroute4, "limited");
    inNamespace("q2", {"iptables", "-F", "FORWARD"});
    inNamespace("r3", {"iptables", "-A", "FORWARD", "-d", "10.77.4.2", "-j", "REJECT", "--reject-with", "icmp-host-unreachable"});
    runBeside("router rejects: host unreachable, no limits", "10.77.4.2", unreachable, runs, traceroute4);
    inNamespace("r3", {"iptables", "-F", "FORWARD"});
    if (!qEnvironmentVariableIsEmpty("RILL_NETNS_IPV6"))
        runBeside("IPv6: host down behind the last router, limits", "fd78:3::2", unreachable, runs, traceroute6, "limited");
    runBeside("LAN: the first router redirects", "10.79.2.2", complete, runs, traceroute4, "lan");

    if (QStandardPaths::findExecutable("mtr").isEmpty()) {
        std::printf("\nmtr is not installed (mtr-tiny): no report figures\n");
        return 0;
    }
    const int reportRuns = qMax(1, argc > 2 ? atoi(argv[2]) : 3);
    std::printf("\nReports of 10 tries a hop, whole run, median [lowest-highest] of %d runs\n", reportRuns);
    std::printf("%-34s %-24s %-24s %s\n", "path", "trace --report", "mtr --report", "rows");
    runReports("4 hops, all answer", "10.77.4.2", reportRuns);
    inNamespace("r2", {"iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "time-exceeded", "-j", "DROP"});
    runReports("4 hops, r2 silent", "10.77.4.2", reportRuns);
    inNamespace("r2", {"iptables", "-F", "OUTPUT"});
    runReports("23 hops, all answer", "10.77.23.2", reportRuns);
    inNamespace("far", {"iptables", "-A", "INPUT", "-p", "icmp", "--icmp-type", "echo-request", "-j", "DROP"});
    runReports("23 hops, destination silent", "10.77.23.2", reportRuns);
    inNamespace("far", {"iptables", "-F", "INPUT"});
    return 0;
}
