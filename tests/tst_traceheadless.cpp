// The real trace program without a window, as a user runs it from a shell, through the network
// namespaces that tests/netns/run-in-path.sh builds (src 10.77.1.1 -- r1 -- r2 -- r3 -- dst
// 10.77.4.2 -- ... -- far 10.77.23.2; hop k answers from 10.77.k.2 and fd77:k::2; names from the
// path's own hosts file: r1.rill.test to r3.rill.test, dst.rill.test (both families),
// dst6.rill.test (IPv6 only), far.rill.test, bücher.rill.test; a host down at 10.78.3.2 behind
// routers with the kernel's default rate limits). No display is set.
// Failed system calls are made with failsyscall, which fails one call as the system would.
#include "jsonlines.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// One run's exit code (-1 if it did not end normally) and its output streams; after a timeout err
// reads "did not finish".
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Times vary from run to run: in trace lines they read "T".
QString withoutTimes(QString text)
{
    static const QRegularExpression time(QStringLiteral("\t(<10 ms|\\d+ ms)( ![^\t]+)?\t"));
    return text.replace(time, QStringLiteral("\tT\\2\t"));
}

QString hopLines(int first, int last, bool names = false)
{
    // Only the hops that rows trace with --names are here; any other hop would get an empty name
    // after its tab.
    static const QHash<int, QString> Names{{1, "r1.rill.test"}, {2, "r2.rill.test"}, {3, "r3.rill.test"},
                                           {4, "dst.rill.test"}, {23, "far.rill.test"}};
    QString lines;
    for (int hop = first; hop <= last; ++hop) {
        lines += QStringLiteral("Hop #\t%1\tT\t10.77.%1.2").arg(hop);
        if (names)
            lines += u'\t' + Names.value(hop);
        lines += u'\n';
    }
    return lines;
}

QString header(const QString &target)
{
    return "Tracing Route to " + target + ":\n\n";
}

// Printed after the last hop only when the destination answered; rows ending in exit 2 never
// include it.
const QString Complete = QStringLiteral("\nTrace Route Complete\n");

// Hop 5's name in the hosts file holds ESC ] 0;pwned BEL ESC [31m: written escaped, it cannot
// retitle or recolour the terminal.
const QString EscapedHop5 = QStringLiteral("\\x1b]0;pwned\\x07\\x1b[31mn5.rill.test");

} // namespace

class TraceHeadlessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void traceLinesAndExit_data();
    void traceLinesAndExit();
    void icmpNotPermitted();
    void reportRows_data();
    void reportRows();
    void reportInterrupted();
    void reportEndsAtAnUnreachableAnswer();
    void lookups_data();
    void lookups();
    void hopNamesShownEscaped_data();
    void hopNamesShownEscaped();
    void jsonAndStatistics();
    void failedCalls_data();
    void failedCalls();

private:
    // Runs a command in the namespace netns-name through ip netns exec, failing the test unless it
    // exits 0 within 10 seconds.
    void inNamespace(const QString &name, const QStringList &command);
    // Runs trace (after prefix, a command that runs it) with no display and the given variables
    // (NAME=value) added; kills it if it runs longer than a minute.
    Run trace(const QStringList &arguments, const QStringList &prefix = {},
              const QStringList &environment = {});

    // Prefix of the namespace names, from RILL_NETNS; "src", "r2", "r3" and "far" are appended to
    // it.
    QString netns;
};

void TraceHeadlessTest::initTestCase()
{
    // The namespaces exist only when the script has built them, so without the variable every test
    // is skipped instead of failing.
    netns = qEnvironmentVariable("RILL_NETNS");
    if (netns.isEmpty())
        QSKIP("run through tests/netns/run-in-path.sh, which builds the namespaces");
}

// QtTest calls this after each test function and each data row, so every row starts from the same
// path whatever the previous row changed.
void TraceHeadlessTest::cleanup()
{
    // Undoes what the rows change: icmpNotPermitted narrows the ping group range, "no route"
    // deletes the default route, and the silent-router, silent-destination and rejecting rows add
    // rules to these three chains.
    inNamespace("src", {"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"});
    inNamespace("src", {"ip", "route", "replace", "default", "via", "10.77.1.2"});
    inNamespace("r2", {"iptables", "-F", "OUTPUT"});
    inNamespace("far", {"iptables", "-F", "INPUT"});
    inNamespace("r3", {"iptables", "-F", "FORWARD"});
}

void TraceHeadlessTest::inNamespace(const QString &name, const QStringList &command)
{
    QProcess process;
    process.start("ip", QStringList{"netns", "exec", netns + "-" + name} + command);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
}

Run TraceHeadlessTest::trace(const QStringList &arguments, const QStringList &prefix,
                             const QStringList &environment)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    // Each pair splits at its first '=' only: "ASAN_OPTIONS=a=1:b=2" sets ASAN_OPTIONS to
    // "a=1:b=2".
    for (const QString &pair : environment)
        env.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    process.setProcessEnvironment(env);
    // The prefix program gets TRACE_PATH and its arguments as its own, as in setpriv ...
    // TRACE_PATH --headless HOST, or failsyscall RULE -- TRACE_PATH ...
    const QStringList command = prefix + QStringList{TRACE_PATH} + arguments;
    process.start(command.first(), command.mid(1));
    Run run;
    // Longer than the command-line test allows: traces out to 30 hops and reports with several
    // tries a hop take time.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        // A marker that no expected err matches, so a hung run fails on its err comparison with a
        // readable reason.
        run.err = QStringLiteral("did not finish");
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

void TraceHeadlessTest::traceLinesAndExit_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Empty when the path is used as built; otherwise the namespace and then the command, applied
    // before the run and undone by cleanup.
    QTest::addColumn<QStringList>("setUp"); // a command run in a namespace first: name, command...
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::newRow("every hop answers") << QStringList{"--headless", "10.77.4.2"} << QStringList{} << 0
                                       << header("10.77.4.2") + hopLines(1, 4) + Complete << "";
    QTest::newRow("by name, with names") << QStringList{"--headless", "--names", "dst.rill.test"} << QStringList{} << 0
                                         << header("dst.rill.test") + hopLines(1, 4, true) + Complete << "";
    // r2 drops its time-exceeded answers: hop 2 times out, yet the trace goes on and ends 0
    // because the destination answered.
    QTest::newRow("a silent router")
            << QStringList{"--headless", "10.77.4.2"}
            << QStringList{"r2", "iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "time-exceeded", "-j", "DROP"}
            << 0 << header("10.77.4.2") + hopLines(1, 1) + "Hop #\t2\t*\tRequest timed out.\n" + hopLines(3, 4) + Complete
            << "";
    QString silentTail;
    // far is hop 23 and drops echo requests, so hops 23 to 30 each time out; the trace gives up
    // after hop 30 with exit 2 and a one-line notice on standard error.
    for (int hop = 23; hop < 31; ++hop)
        silentTail += QStringLiteral("Hop #\t%1\t*\tRequest timed out.\n").arg(hop);
    QTest::newRow("the destination drops echo requests")
            << QStringList{"--headless", "far.rill.test"}
            << QStringList{"far", "iptables", "-A", "INPUT", "-p", "icmp", "--icmp-type", "echo-request", "-j", "DROP"}
            << 2 << header("far.rill.test") + hopLines(1, 22) + silentTail
            << "trace: 10.77.23.2 did not answer: the hops beyond the last that answered stayed silent\n";
    // Resolution fails before tracing begins, so not even the header is printed.
    QTest::newRow("no such host") << QStringList{"--headless", "nowhere.rill.test"} << QStringList{} << 2 << ""
                                  << "trace: Unable to resolve nowhere.rill.test: Name or service not known\n";
    // Once the default route is gone, the header is already out when the first send fails; that
    // failure ends the run with 2.
    QTest::newRow("no route") << QStringList{"--headless", "198.51.100.1"}
                              << QStringList{"src", "ip", "route", "del", "default"} << 2 << header("198.51.100.1")
                              << "trace: Unable to send an echo request to 198.51.100.1: Network is unreachable\n";
    // An unreachable answer: its hop, what it said, 2; nothing on standard error.
    QTest::newRow("a router rejects")
            << QStringList{"--headless", "10.77.4.2"}
            << QStringList{"r3", "iptables", "-A", "FORWARD", "-d", "10.77.4.2", "-j", "REJECT", "--reject-with",
                           "icmp-host-unreachable"}
            << 2 << header("10.77.4.2") + hopLines(1, 3) + "Hop #\t4\tT !H\t10.77.3.2\n"
                                                            "Destination host unreachable, reported by 10.77.3.2\n"
            << "";
    QTest::newRow("a host down behind the last router")
            << QStringList{"--headless", "down.rill.test"} << QStringList{} << 2
            << header("down.rill.test") + "Hop #\t1\tT\t10.78.1.2\nHop #\t2\tT\t10.78.2.2\nHop #\t3\tT !H\t10.78.2.2\n"
                                          "Destination host unreachable, reported by 10.78.2.2\n"
            << "";
    // Bad input: bad usage, in the words all three programs use; nothing sent.
    const QString seeHelp = QStringLiteral("\nSee trace --help\n");
    // Address syntax is checked before any lookup: exit 1, nothing on standard output, and the
    // reason named.
    QTest::newRow("a malformed IPv6 address")
            << QStringList{"--headless", "fd77::4::2"} << QStringList{} << 1 << ""
            << "trace: HOST: 'fd77::4::2' is not an IPv6 address: \"::\" may appear only once" + seeHelp;
    QTest::newRow("a zone on an address that is not link-local")
            << QStringList{"--headless", "fd77:4::2%lo"} << QStringList{} << 1 << ""
            << "trace: HOST: 'fd77:4::2%lo' has a zone ('%lo') on fd77:4::2, which is not a link-local address "
               "(fe80::/10): only those take one" + seeHelp;
    QTest::newRow("a forbidden character in an international name")
            << QStringList{"--headless", QString::fromUtf8("bü/cher.rill.test")} << QStringList{} << 1 << ""
            << QString::fromUtf8("trace: HOST: 'bü/cher.rill.test' has '/' (U+002F), which a host name cannot have")
                    + seeHelp;
    QTest::newRow("a link-local address without its interface")
            << QStringList{"--headless", "fe80::2"} << QStringList{} << 1 << ""
            << "trace: HOST: 'fe80::2' is a link-local address without its interface: add it, as fe80::2%eth0"
                    + seeHelp;
    // An IPv4-mapped address is traced over IPv4, as traceroute -I traces it.
    QTest::newRow("an IPv4-mapped address") << QStringList{"--headless", "::ffff:10.77.4.2"} << QStringList{} << 0
                                            << header("::ffff:10.77.4.2") + hopLines(1, 4) + Complete << "";
    // The IPv6 rows need the path's IPv6 addresses, which the script sets up only when it sets
    // this variable.
    if (qEnvironmentVariableIsEmpty("RILL_NETNS_IPV6"))
        return;
    QString hops6;
    for (int hop = 1; hop <= 4; ++hop)
        hops6 += QStringLiteral("Hop #\t%1\tT\tfd77:%1::2\n").arg(hop);
    // -6 picks the name's IPv6 address, fd77:4::2, so the hops answer from fd77:k::2 while the
    // header keeps the name as typed.
    QTest::newRow("-6: a name with both families") << QStringList{"--headless", "-6", "dst.rill.test"} << QStringList{}
                                                   << 0 << header("dst.rill.test") + hops6 + Complete << "";
    QTest::newRow("an IPv6 address") << QStringList{"--headless", "fd77:4::2"} << QStringList{} << 0
                                     << header("fd77:4::2") + hops6 + Complete << "";
    // -4 leaves the name no address to use, so it fails as an unknown name before any header.
    QTest::newRow("-4: a name with only an IPv6 address")
            << QStringList{"--headless", "-4", "dst6.rill.test"} << QStringList{} << 2 << ""
            << "trace: Unable to resolve dst6.rill.test: Name or service not known\n";
    QTest::newRow("-6: an IPv4 address") << QStringList{"--headless", "-6", "10.77.4.2"} << QStringList{} << 2 << ""
                                         << "trace: Unable to resolve 10.77.4.2: Address family for hostname not supported\n";
    // Contrast the row "a name with both families" in lookups: without -6 the same name looks up
    // to 10.77.4.2.
    QTest::newRow("-6 --lookup: a name with both families")
            << QStringList{"--headless", "-6", "--lookup", "dst.rill.test"} << QStringList{} << 0 << "fd77:4::2\n" << "";
    QTest::newRow("-4 --lookup: an IPv6 address")
            << QStringList{"--headless", "-4", "--lookup", "fd77:4::2"} << QStringList{} << 2 << ""
            << "trace: Unable to look up fd77:4::2: Address family for hostname not supported\n";
}

// The trace box's lines on standard output, the exit status, and the one-line notice.
void TraceHeadlessTest::traceLinesAndExit()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, setUp);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    // The setup runs before the program starts, so the first packet already meets the changed
    // path.
    if (!setUp.isEmpty())
        inNamespace(setUp.first(), setUp.mid(1));
    const Run run = trace(arguments);
    // Times are masked only on standard output; standard error and the exit status are compared
    // exactly.
    QCOMPARE(withoutTimes(run.out), out);
    QCOMPARE(run.err, err);
    QCOMPARE(run.exitCode, exitCode);
}

// A user whom ping_group_range leaves out, without the raw-socket capability: the window's
// message and its help, and 2.
void TraceHeadlessTest::icmpNotPermitted()
{
    if (QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("setpriv (util-linux) is not installed");
    // The range "1 0" holds no group, so no one may open a ping socket. Together with setpriv's
    // uid and gid 65534 and no groups, the program has no way to send ICMP.
    inNamespace("src", {"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"});
    const Run run = trace({"--headless", "10.77.4.2"},
                          {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QString());
    // Only the first line and the two remedies are checked; each remedy must name this user's
    // group and this binary's path.
    QVERIFY2(run.err.startsWith("trace: Unable to Open an Icmp File Handle\n"), qPrintable(run.err));
    QVERIFY2(run.err.contains("sudo sysctl -w net.ipv4.ping_group_range=\"65534 65534\""), qPrintable(run.err));
    QVERIFY2(run.err.contains("sudo setcap cap_net_raw+p " TRACE_PATH), qPrintable(run.err));
}

void TraceHeadlessTest::reportRows_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("setUp");
    QTest::addColumn<int>("exitCode");
    // Each row holds the first four columns of one table line, joined by single spaces.
    QTest::addColumn<QStringList>("rows"); // hop, address, sent, loss
    // With --count 4 every hop gets 4 tries, and none is lost.
    const QStringList allFour{"1 10.77.1.2 4 0.0", "2 10.77.2.2 4 0.0", "3 10.77.3.2 4 0.0", "4 10.77.4.2 4 0.0"};
    QTest::newRow("every hop answers") << "10.77.4.2" << QStringList{} << 0 << allFour;
    QTest::newRow("a silent router")
            << "dst.rill.test"
            << QStringList{"r2", "iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "time-exceeded", "-j", "DROP"}
            << 0 << QStringList{"1 10.77.1.2 4 0.0", "2 ??? 4 100.0", "3 10.77.3.2 4 0.0", "4 10.77.4.2 4 0.0"};
    QStringList far;
    for (int hop = 1; hop <= 22; ++hop)
        far << QStringLiteral("%1 10.77.%1.2 4 0.0").arg(hop);
    QTest::newRow("23 hops, the destination silent")
            << "10.77.23.2"
            << QStringList{"far", "iptables", "-A", "INPUT", "-p", "icmp", "--icmp-type", "echo-request", "-j", "DROP"}
            << 2 << far + QStringList{"23 ??? 4 100.0"};
    if (!qEnvironmentVariableIsEmpty("RILL_NETNS_IPV6")) {
        QTest::newRow("IPv6, every hop answers")
                << "fd77:4::2" << QStringList{} << 0
                << QStringList{"1 fd77:1::2 4 0.0", "2 fd77:2::2 4 0.0", "3 fd77:3::2 4 0.0", "4 fd77:4::2 4 0.0"};
    }
}

void TraceHeadlessTest::reportRows()
{
    QFETCH(QString, target);
    QFETCH(QStringList, setUp);
    QFETCH(int, exitCode);
    QFETCH(QStringList, rows);
    if (!setUp.isEmpty())
        inNamespace(setUp.first(), setUp.mid(1));
    // Four tries a hop, 50 ms apart, keep each run short.
    const Run run = trace({"--headless", "--report", "--count", "4", "--every", "50", target});
    QCOMPARE(run.exitCode, exitCode);
    QStringList lines = run.out.split('\n');
    QCOMPARE(lines.takeFirst(), QStringLiteral("Report to %1 (%2), 4 tries a hop:")
                                        .arg(target, target.startsWith("dst") ? "10.77.4.2" : target));
    QVERIFY2(lines.takeFirst().startsWith("Hop  Address"), qPrintable(run.out));
    // The output ends in a line feed, so the split leaves an empty last element.
    QCOMPARE(lines.takeLast(), QString());
    QStringList found;
    for (const QString &line : std::as_const(lines)) {
        // Columns are separated by runs of spaces; only the first four are kept, since the later
        // ones carry times. value() gives empty cells for a short line, so it fails the comparison
        // rather than the test.
        const QStringList cells = line.split(' ', Qt::SkipEmptyParts);
        found << QStringList{cells.value(0), cells.value(1), cells.value(2), cells.value(3)}.join(' ');
    }
    QCOMPARE(found, rows);
}

// Ctrl+C halfway through a report: the rows gathered so far, at once, and 0 (the destination
// answered).
void TraceHeadlessTest::reportInterrupted()
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    process.setProcessEnvironment(env);
    // 1000 tries 100 ms apart would run for minutes, so only the interrupt can end the report
    // within the test's waits.
    process.start(TRACE_PATH, {"--headless", "--report", "--count", "1000", "--every", "100", "10.77.4.2"});
    QVERIFY(process.waitForStarted());
    // The first output means the report has begun sending, so the interrupt lands mid-report, not
    // during startup.
    QVERIFY(process.waitForReadyRead(5000)); // the report began
    QTest::qWait(1000);
    QElapsedTimer ending;
    ending.start();
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(5000));
    // Rows must come out within a second of the signal, not after the remaining tries or their
    // timeouts.
    QVERIFY(ending.elapsed() < 1000);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split('\n');
    // Title, column header, one row for each of the four hops, and the empty element after the
    // final line feed.
    QCOMPARE(lines.size(), 2 + 4 + 1);
    for (int hop = 1; hop <= 4; ++hop) {
        const QStringList cells = lines.at(1 + hop).split(' ', Qt::SkipEmptyParts);
        QCOMPARE(cells.value(1), QStringLiteral("10.77.%1.2").arg(hop));
        const int sent = cells.value(2).toInt();
        // About ten a second; fewer where a busy machine delays the tries' timers.
        QVERIFY2(sent >= 3 && sent <= 12, qPrintable(lines.at(1 + hop)));
        QCOMPARE(cells.value(3), QStringLiteral("0.0"));
    }
    // The notice goes to standard error only, leaving the table on standard output whole.
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), QStringLiteral("trace: interrupted\n"));
}

// A report stops at the hop that answered unreachable, and says so under its table.
void TraceHeadlessTest::reportEndsAtAnUnreachableAnswer()
{
    // r3 rejects packets for the destination, answering them as administratively prohibited.
    inNamespace("r3", {"iptables", "-A", "FORWARD", "-d", "10.77.4.2", "-j", "REJECT", "--reject-with",
                       "icmp-admin-prohibited"});
    const Run run = trace({"--headless", "--report", "--count", "3", "--every", "50", "10.77.4.2"});
    // Exit 2, yet nothing on standard error: the reason is printed on standard output under the
    // table.
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.err, QString());
    QStringList lines = run.out.split('\n');
    QCOMPARE(lines.takeLast(), QString());
    QCOMPARE(lines.takeLast(), QStringLiteral("Communication administratively prohibited, reported by 10.77.3.2"));
    QStringList rows;
    // mid(2) skips the title and the column header; the last two lines were already taken off.
    for (const QString &line : lines.mid(2))
        rows << line.split(' ', Qt::SkipEmptyParts).mid(0, 4).join(' ');
    // Row 4 shows r3's address, the hop that answered unreachable, and no row follows it.
    QCOMPARE(rows, (QStringList{"1 10.77.1.2 3 0.0", "2 10.77.2.2 3 0.0", "3 10.77.3.2 3 0.0", "4 10.77.3.2 3 0.0"}));
}

void TraceHeadlessTest::lookups_data()
{
    QTest::addColumn<QString>("lookup");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::newRow("a name") << "r2.rill.test" << 0 << "10.77.2.2\n" << "";
    QTest::newRow("an address") << "10.77.23.2" << 0 << "far.rill.test\n" << "";
    // Failed lookups use their own messages, not the trace's "Unable to resolve", and exit 2.
    QTest::newRow("no such name") << "nothing.rill.test" << 2 << ""
                                  << "trace: The IP Address for :nothing.rill.test does not exist\n";
    QTest::newRow("an address without a name") << "10.77.9.2" << 2 << ""
                                               << "trace: The Domain name for :10.77.9.2 does not exist\n";
    // An international name is looked up as typed; the reverse row prints it back in Unicode.
    QTest::newRow("an international name") << QString::fromUtf8("bücher.rill.test") << 0 << "10.77.200.1\n" << "";
    QTest::newRow("an address's international name") << "10.77.200.1" << 0 << QString::fromUtf8("bücher.rill.test\n") << "";
    QTest::newRow("a malformed IPv6 address") << "fd77::4::2" << 1 << ""
                                              << "trace: --lookup: 'fd77::4::2' is not an IPv6 address: \"::\" may "
                                                 "appear only once\nSee trace --help\n";
    QTest::newRow("a name that is no host name") << "bad name.rill.test" << 1 << ""
                                                 << "trace: --lookup: 'bad name.rill.test' has ' ' (U+0020), which a "
                                                    "host name cannot have\nSee trace --help\n";
    // Names from the hosts file: control characters escaped, mixed scripts in ASCII.
    QTest::newRow("a name with a terminal's escape sequences") << "10.77.5.2" << 0 << EscapedHop5 + "\n" << "";
    QTest::newRow("a name that mixes scripts") << "10.77.200.2" << 0 << "xn--pple-43d.rill.test\n" << "";
    if (qEnvironmentVariableIsEmpty("RILL_NETNS_IPV6"))
        return;
    QTest::newRow("an IPv6 address") << "fd77:4::2" << 0 << "dst.rill.test\n" << "";
    QTest::newRow("a name with only an IPv6 address") << "dst6.rill.test" << 0 << "fd77:4::2\n" << "";
    // Without -6, a name with both families looks up to its IPv4 address.
    QTest::newRow("a name with both families") << "dst.rill.test" << 0 << "10.77.4.2\n" << "";
}

void TraceHeadlessTest::lookups()
{
    QFETCH(QString, lookup);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const Run run = trace({"--headless", "--lookup", lookup});
    QCOMPARE(run.out, out);
    QCOMPARE(run.err, err);
    QCOMPARE(run.exitCode, exitCode);
}

void TraceHeadlessTest::hopNamesShownEscaped_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("line"); // the line of hop 5, times aside
    // The expected line is compared after withoutTimes, so the time column reads T.
    QTest::newRow("a trace") << QStringList{"--headless", "--names", "10.77.5.2"}
                             << "Hop #\t5\tT\t10.77.5.2\t" + EscapedHop5;
    // An empty line skips the exact-line check; the report's row is checked only through the
    // escaped name and the byte scan.
    QTest::newRow("a report") << QStringList{"--headless", "--report", "--names", "--count", "1", "--every", "10",
                                             "10.77.5.2"}
                              << "";
}

// A hop whose name holds control characters: its line in a trace and its row in a report show
// them escaped, and no control byte but the line feed and the tab between columns reaches
// standard output.
void TraceHeadlessTest::hopNamesShownEscaped()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, line);
    const Run run = trace(arguments);
    QCOMPARE(run.exitCode, 0);
    // Every character must be a line feed, a tab, or printable from the space up to anything but
    // DEL, so the ESC and BEL bytes from the hosts file fail the test.
    for (const QChar c : run.out)
        QVERIFY2(c == u'\n' || c == u'\t' || (c >= u' ' && c != u'\x7f'), qPrintable(run.out));
    QVERIFY2(run.out.contains(EscapedHop5), qPrintable(run.out));
    if (!line.isEmpty())
        QVERIFY2(withoutTimes(run.out).split(u'\n').contains(line), qPrintable(run.out));
}

// Every line is one JSON object; the statistics lines come on standard error every interval,
// the summary at the end, and count the requests and answers.
void TraceHeadlessTest::jsonAndStatistics()
{
    // Six tries a hop, 100 ms apart, with statistics every 0.2 s; the run lasts long enough for
    // several statistics lines before the summary.
    const Run run = trace({"--headless", "--json", "--report", "--count", "6", "--every", "100",
                           "--interval", "0.2", "10.77.4.2"});
    QCOMPARE(run.exitCode, 0);
    QStringList types;
    const QStringList out = run.out.split('\n', Qt::SkipEmptyParts);
    QList<QJsonObject> records, errLines;
    QString why;
    // readJsonLines must accept both streams whole; on failure why carries its reason.
    QVERIFY2(readJsonLines(run.out.toUtf8(), &records, &why), qPrintable(why));
    QVERIFY2(readJsonLines(run.err.toUtf8(), &errLines, &why), qPrintable(why));
    for (const QJsonObject &object : std::as_const(records)) {
        types << object.value("type").toString();
        // Each row counts all six tries sent and answered, with a positive average time.
        if (types.last() == QLatin1String("row")) {
            QCOMPARE(object.value("sent").toInt(), 6);
            QCOMPARE(object.value("received").toInt(), 6);
            QVERIFY(object.value("averageMs").toDouble() > 0);
        }
    }
    // Exactly one start record, one row for each of the four hops, and one end record, in that
    // order.
    QCOMPARE(types, (QStringList{"start", "row", "row", "row", "row", "end"}));
    QCOMPARE(QJsonDocument::fromJson(out.last().toUtf8()).object().value("reached").toBool(), true);

    const QStringList err = run.err.split('\n', Qt::SkipEmptyParts);
    // At least one statistics line besides the summary must appear, or the interval had no effect.
    QVERIFY2(err.size() >= 3, qPrintable(run.err));
    QJsonObject summary;
    // Every line must parse as a non-empty object; the last one typed "summary" is kept.
    for (const QString &line : err) {
        const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
        QVERIFY2(!object.isEmpty(), qPrintable(line));
        if (object.value("type").toString() == QLatin1String("summary"))
            summary = object;
    }
    // The summary has to be the very last line on standard error.
    QCOMPARE(QJsonDocument::fromJson(err.last().toUtf8()).object(), summary);
    // 6 tries of hops 1 to 4, and the first try of TTLs 5 to 16 sent before the target answered.
    const QJsonObject out_ = summary.value("out").toObject();
    // 6 × 4 + 12 = 36 requests sent, and 36 × 40 = 1440 bytes counted for them.
    QCOMPARE(out_.value("items").toInt(), 6 * 4 + 12);
    QCOMPARE(out_.value("bytes").toInt(), (6 * 4 + 12) * 40);
    // All 36 requests were answered, so the count of answers matches the count sent.
    QCOMPARE(summary.value("in").toObject().value("items").toInt(), 6 * 4 + 12);
}

void TraceHeadlessTest::failedCalls_data()
{
    // The call to fail and the error it returns, followed by conditions on its arguments; the
    // numbers come from this system's headers.
    QTest::addColumn<QStringList>("failing"); // failsyscall's rule
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    // The expected text is the system's own words for the error, in the current locale.
    const auto errorText = [](int error) { return QString::fromLocal8Bit(strerror(error)); };
    const QString recvErr = QString::number(IP_RECVERR), ttl = QString::number(IP_TTL);
    // IP_RECVERR is set while the socket is opened, before the header, so standard output stays
    // empty.
    QTest::newRow("IP_RECVERR") << QStringList{"setsockopt", QString::number(ENOPROTOOPT), "1=0", "2=" + recvErr}
                                << QStringList{"--headless", "10.77.4.2"} << 2 << ""
                                << "trace: Unable to Open an Icmp File Handle: setsockopt(IP_RECVERR): "
                                           + errorText(ENOPROTOOPT) + "\n";
    QTest::newRow("bind") << QStringList{"bind", QString::number(EADDRINUSE)}
                          << QStringList{"--headless", "10.77.4.2"} << 2 << ""
                          << "trace: Unable to Open an Icmp File Handle: bind: " + errorText(EADDRINUSE) + "\n";
    // The TTL is set for each request, so this fails only at the first send, after the header.
    QTest::newRow("the TTL") << QStringList{"setsockopt", QString::number(EINVAL), "1=0", "2=" + ttl}
                             << QStringList{"--headless", "10.77.4.2"} << 2 << header("10.77.4.2")
                             << "trace: Unable to send an echo request to 10.77.4.2: setsockopt(IP_TTL): "
                                        + errorText(EINVAL) + "\n";
    // Root holds the raw-socket capability: it must not run on with it.
    QTest::newRow("dropping the capability")
            << QStringList{"capset", QString::number(EPERM)} << QStringList{"--headless", "10.77.4.2"} << 2 << ""
            << "trace: cannot drop the raw-socket capability (CAP_NET_RAW): capset: " + errorText(EPERM) + "\n";
    // No thread can be made: the lookups fail as lookups, the program carries on.
    const QStringList noThreads{"clone3", QString::number(EAGAIN), "clone", QString::number(EAGAIN)};
    const QString noThread = "no thread for the lookup: " + errorText(EAGAIN);
    QTest::newRow("no thread for a lookup") << noThreads << QStringList{"--headless", "--lookup", "r1.rill.test"} << 2
                                            << "" << "trace: Unable to look up r1.rill.test: " + noThread + "\n";
    QTest::newRow("no thread for the target") << noThreads << QStringList{"--headless", "dst.rill.test"} << 2 << ""
                                              << "trace: Unable to resolve dst.rill.test: " + noThread + "\n";
    QString unnamed;
    // With no thread to look up names, each hop line ends in a tab and an empty name, and the
    // trace still completes with exit 0.
    for (int hop = 1; hop <= 4; ++hop)
        unnamed += QStringLiteral("Hop #\t%1\tT\t10.77.%1.2\t\n").arg(hop);
    QTest::newRow("no thread for the hops' names")
            << noThreads << QStringList{"--headless", "--names", "10.77.4.2"} << 0
            << header("10.77.4.2") + unnamed + Complete << "";
}

// A call that fails is reported with its name and the system's words, and nothing aborts.
void TraceHeadlessTest::failedCalls()
{
    QFETCH(QStringList, failing);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    // The leak checker of a sanitizer build needs a thread of its own at exit.
    const QString checks = qEnvironmentVariable("ASAN_OPTIONS");
    // detect_leaks=0 is added only when clone3 fails, keeping any options already set: "" gives
    // "ASAN_OPTIONS=detect_leaks=0", "x=1" gives "ASAN_OPTIONS=x=1:detect_leaks=0"; other rows
    // pass ASAN_OPTIONS on unchanged.
    const QStringList environment{failing.contains("clone3")
                                          ? "ASAN_OPTIONS=" + checks + (checks.isEmpty() ? "" : ":") + "detect_leaks=0"
                                          : "ASAN_OPTIONS=" + checks};
    // The command runs as FAILSYSCALL_PATH, then the rule, then "--", then TRACE_PATH and the
    // arguments.
    const Run run = trace(arguments, QStringList{FAILSYSCALL_PATH} + failing + QStringList{"--"}, environment);
    QCOMPARE(withoutTimes(run.out), out);
    QCOMPARE(run.err, err);
    QCOMPARE(run.exitCode, exitCode);
}

QTEST_GUILESS_MAIN(TraceHeadlessTest)
#include "tst_traceheadless.moc"
