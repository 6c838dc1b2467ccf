// Times a whole trace over the namespace path that tests/netns/run-in-path.sh builds, beside
// `traceroute -I -n` and `tracepath -n` on the same path: first with every hop answering, then
// with r2 silent (its Time Exceeded messages dropped).
//
//   tests/netns/run-in-path.sh build/bench/tracebench
#include "benchdialogs.h"
#include "benchsupport.h"
#include "icmpechosocket.h"
#include "ipdnslookupform.h"
#include "nameresolver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProcess>
#include <cstdio>

namespace {

const QString Target = QStringLiteral("10.77.4.2");

double traceWithWindow(bool &complete)
{
    BenchDialogs dialogs;
    rill::SystemResolver resolver;
    rill::IPDnsLookUpForm window(dialogs, resolver,
                                 [] { return std::make_unique<rill::IcmpEchoSocket>(); });
    window.show();
    window.findChild<QComboBox *>("Combo1")->setCurrentText(Target);
    bench::runFor(200); // the window is painted before the user can press Trace
    QElapsedTimer clock;
    clock.start();
    window.findChild<QAbstractButton *>("command1")->click();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    complete = window.findChild<QPlainTextEdit *>("text4")->toPlainText().endsWith("Trace Route Complete");
    return seconds;
}

double timeCommand(const QString &program, const QStringList &arguments, bool &ok)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    ok = process.waitForFinished(120000) && process.exitCode() == 0;
    return double(clock.nsecsElapsed()) / 1e9;
}

bool inNamespace(const QString &name, const QStringList &command)
{
    return QProcess::execute("ip", QStringList{"netns", "exec", qEnvironmentVariable("RILL_NETNS") + "-" + name}
                                           + command) == 0;
}

void run(const char *label)
{
    bool complete = false, tracerouteOk = false, tracepathOk = false;
    const double window = traceWithWindow(complete);
    const double traceroute = timeCommand("traceroute", {"-I", "-n", Target}, tracerouteOk);
    const double tracepath = timeCommand("tracepath", {"-n", Target}, tracepathOk);
    std::printf("%-22s trace window %7.3f s%s   traceroute -I -n %7.3f s%s   tracepath -n %7.3f s%s\n",
                label, window, complete ? "" : " (incomplete)", traceroute,
                tracerouteOk ? "" : " (failed)", tracepath, tracepathOk ? "" : " (failed)");
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (qEnvironmentVariable("RILL_NETNS").isEmpty()) {
        std::fprintf(stderr, "run through tests/netns/run-in-path.sh\n");
        return 2;
    }
    std::printf("Trace to %s over 3 routers in network namespaces\n", qPrintable(Target));
    run("all hops answer:");
    inNamespace("r2", {"iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "time-exceeded", "-j", "DROP"});
    run("r2 silent:");
    inNamespace("r2", {"iptables", "-F", "OUTPUT"});
    return 0;
}
