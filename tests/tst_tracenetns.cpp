// Real traces through network namespaces that tests/netns/run-in-path.sh builds:
// the path, dual-stack, src 10.77.1.1 -- r1 10.77.1.2 -- r2 10.77.2.2 -- r3 10.77.3.2 -- dst
// 10.77.4.2 -- ... -- far 10.77.23.2 (hop k answers from 10.77.k.2 and fd77:k::2); the limited
// path with the kernel's default ICMP rate limits, src 10.78.1.1 -- q1 10.78.1.2 -- q2 10.78.2.2
// -- q3 10.78.3.3, a host down at 10.78.3.2 (fd78:... alike); and the LAN, where g1 10.79.1.2
// redirects src to g2 10.79.1.3 on the way to t 10.79.2.2.
#include "hoplines.h"
#include "icmpechosocket.h"
#include "ipdnslookupform.h"
#include "nameresolver.h"
#include "scripteddialogs.h"
#include "traceengine.h"
#include "windowdriver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>
#include <csignal>
#include <sys/stat.h>

using namespace rill;

namespace {

const QString Far = QStringLiteral("10.77.23.2");
constexpr int FarHop = 23;

// The display's lines for hops first to last answering, each from 10.77.k.2.
QStringList answeringHops(int first, int last)
{
    QStringList lines;
    for (int hop = first; hop <= last; ++hop)
        lines << QStringLiteral("Hop #\t%1\tT\t10.77.%1.2").arg(hop);
    return lines;
}

QStringList withHeader(const QString &target, const QStringList &hops)
{
    return QStringList{"Tracing Route to " + target + ":", ""} + hops;
}

const QStringList Complete{"", "Trace Route Complete"};

// Times in the display vary from run to run: they read "T" (an unreachable answer's flag stays).
QStringList withoutTimes(QString display)
{
    static const QRegularExpression time(QStringLiteral("\t(<10 ms|\\d+ ms)( ![^\t]+)?\t"));
    return display.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(time, "\tT\\2\t").split('\n');
}

// A private X server for the tests that run the real program and use it by mouse and keyboard.
class XServer
{
public:
    ~XServer()
    {
        m_server.terminate(); // so that it removes its socket and lock files
        if (!m_server.waitForFinished(5000)) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }
    // Empty when it runs, else why not.
    QString start()
    {
        for (const char *tool : {"Xvfb", "xdotool", "xclip"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty())
                return QStringLiteral("%1 is not installed").arg(tool);
        }
        // Xvfb takes the first display number that is free, atomically through its lock file,
        // and writes it on its standard output once it listens: tests running side by side
        // never pick the same one. It does not reset when its last client goes (each xdotool
        // run is a client that comes and goes): a client that connects during a reset fails.
        m_server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp",
                                "-noreset"});
        if (!m_server.waitForStarted())
            return QStringLiteral("Xvfb does not start");
        QDeadlineTimer deadline(10000);
        while (!m_server.canReadLine() && !deadline.hasExpired() && m_server.state() == QProcess::Running)
            m_server.waitForReadyRead(100);
        const QByteArray number = m_server.readLine().trimmed();
        if (number.isEmpty())
            return QStringLiteral("Xvfb did not say which display it took");
        display = ":" + QString::fromLatin1(number);
        while (!deadline.hasExpired() && m_server.state() == QProcess::Running) {
            if (tool("xdotool", {"getmouselocation"}).first)
                return QString();
            QThread::msleep(50);
        }
        return QStringLiteral("Xvfb did not come up on %1").arg(display);
    }
    // Runs an X tool against this server: whether it succeeded, and what it printed.
    QPair<bool, QByteArray> tool(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        const bool ok = process.waitForFinished(10000) && process.exitCode() == 0;
        return {ok, process.readAllStandardOutput()};
    }

    QString display;

private:
    QProcess m_server;
};

// The real trace program on an X server, driven by mouse and keyboard through xdotool.
class TraceProgram
{
public:
    explicit TraceProgram(XServer &x) : m_x(x) {}
    ~TraceProgram()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    // Starts it (prefix: a command that runs it, such as setpriv) and finds its window.
    bool start(const QString &program, const QStringList &prefix, const QString &runtimeDir,
               const QStringList &arguments = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", m_x.display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_RUNTIME_DIR", runtimeDir);
        m_process.setProcessEnvironment(env);
        if (prefix.isEmpty())
            m_process.start(program, arguments);
        else
            m_process.start(prefix.first(), prefix.mid(1) + QStringList{program} + arguments);
        const auto found = m_x.tool("xdotool", {"search", "--sync", "--name", "^IP/DNS LookUp/Trace Route$"});
        m_window = QString::fromLatin1(found.second).split('\n').value(0);
        return found.first && !m_window.isEmpty();
    }
    // The text of a box of the window, copied from it to the clipboard (read-only boxes too).
    QString boxText(const QRect &place)
    {
        click(place.center());
        keys({"ctrl+a", "ctrl+c"});
        return QString::fromUtf8(m_x.tool("xclip", {"-o", "-selection", "clipboard"}).second);
    }
    // A click at a place of the window, in its own pixels.
    void click(QPoint at)
    {
        m_x.tool("xdotool", {"mousemove", "--window", m_window, QString::number(at.x()),
                             QString::number(at.y()), "click", "1"});
    }
    void keys(const QStringList &keys) { m_x.tool("xdotool", QStringList{"key", "--clearmodifiers"} + keys); }
    void type(const QString &text) { m_x.tool("xdotool", {"type", text}); }
    // Types the target into Combo1 and clicks Trace.
    void trace(const QString &target)
    {
        click(twips(1920, 3480, 3495, 315).center());
        keys({"ctrl+a"});
        type(target);
        click(twips(5760, 3480, 1335, 855).center());
    }
    // The trace display's text, copied from it to the clipboard.
    QString display()
    {
        click(twips(120, 6000, 7095, 1575).center());
        keys({"ctrl+a", "ctrl+c"});
        return QString::fromUtf8(m_x.tool("xclip", {"-o", "-selection", "clipboard"}).second);
    }
    // One line of /proc/<pid>/status, such as CapEff.
    QString status(const QString &field)
    {
        QFile file(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        for (const QString &line : QString::fromLatin1(file.readAll()).split('\n')) {
            if (line.startsWith(field + ':'))
                return line.mid(field.size() + 1).trimmed();
        }
        return QString();
    }
    QProcess &process() { return m_process; }

private:
    XServer &m_x;
    QProcess m_process;
    QString m_window;
};

} // namespace

class TraceNetnsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void allHopsAnswer_data();
    void allHopsAnswer();
    void silentRouterGivesTimedOutLine();
    void silentDestinationOnLongPath();
    void localAddressCompletesAtFirstHop();
    void unreachableAnswerEndsTrace_data();
    void unreachableAnswerEndsTrace();
    void ipv6Paths_data();
    void ipv6Paths();
    void redirectIsNoHop_data();
    void redirectIsNoHop();
    void damagedReplyIsNoAnswer_data();
    void damagedReplyIsNoAnswer();
    void ipv6AndInternationalLookups_data();
    void ipv6AndInternationalLookups();
    void refusedSends_data();
    void refusedSends();
    void rawSocketCapabilityRaisedThenDropped();
    void closingMidTraceEndsTheProgram();
    void headlessPrintsTheWindowsLines_data();
    void headlessPrintsTheWindowsLines();
    void commandLinePresetsTheWindow_data();
    void commandLinePresetsTheWindow();

private:
    // Runs a command in one of the path's namespaces.
    void inNamespace(const QString &name, const QStringList &command);
    QStringList hopLines(const QString &target);
    // The display of a trace with the window, as it is.
    QString traceDisplay(const QString &target);
    // Gives src a new address of its own on the limited path or the LAN, the source of all its
    // traffic there from now on: the routers there keep their rate limits and redirects per
    // source, so each test meets them afresh.
    void freshSource(const QString &network);
    void skipWithoutIpv6();

    QString prefix;
    std::unique_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<SystemResolver> resolver;
};

void TraceNetnsTest::initTestCase()
{
    prefix = qEnvironmentVariable("RILL_NETNS");
    if (prefix.isEmpty())
        QSKIP("run through tests/netns/run-in-path.sh, which builds the namespaces");
}

void TraceNetnsTest::init()
{
    dialogs = std::make_unique<ScriptedDialogs>();
    resolver = std::make_unique<SystemResolver>();
}

void TraceNetnsTest::cleanup()
{
    inNamespace("src", {"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"});
    inNamespace("src", {"ip", "route", "replace", "default", "via", "10.77.1.2"});
    inNamespace("r2", {"iptables", "-F", "OUTPUT"});
    inNamespace("far", {"iptables", "-F", "INPUT"});
    inNamespace("r3", {"iptables", "-F", "FORWARD"});
    inNamespace("src", {"sysctl", "-qw", "net.ipv4.neigh.next.retrans_time_ms=1000"});
    inNamespace("dst", {"iptables", "-F", "INPUT"});
    inNamespace("dst", {"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=0"});
    inNamespace("q2", {"iptables", "-F", "FORWARD"});
    if (!qEnvironmentVariableIsEmpty("RILL_NETNS_IPV6")) {
        inNamespace("src", {"ip", "-6", "route", "replace", "default", "via", "fd77:1::2"});
        inNamespace("src", {"sysctl", "-qw", "net.ipv6.neigh.next.retrans_time_ms=1000"});
        inNamespace("r2", {"ip6tables", "-F", "OUTPUT"});
        inNamespace("far", {"ip6tables", "-F", "INPUT"});
        inNamespace("r3", {"ip6tables", "-F", "FORWARD"});
        inNamespace("q2", {"ip6tables", "-F", "FORWARD"});
    }
}

void TraceNetnsTest::skipWithoutIpv6()
{
    if (qEnvironmentVariableIsEmpty("RILL_NETNS_IPV6"))
        QSKIP("the namespaces carry no ICMPv6 here");
}

void TraceNetnsTest::freshSource(const QString &network)
{
    static int next = 10;
    const QString host = QString::number(next++);
    if (network == QLatin1String("limited")) {
        inNamespace("src", {"ip", "addr", "add", "10.78.1." + host + "/24", "dev", "lim"});
        inNamespace("src", {"ip", "route", "replace", "10.78.0.0/16", "via", "10.78.1.2", "src", "10.78.1." + host});
        if (!qEnvironmentVariableIsEmpty("RILL_NETNS_IPV6")) {
            inNamespace("src", {"ip", "-6", "addr", "add", "fd78:1::" + host + "/64", "dev", "lim", "nodad"});
            inNamespace("src", {"ip", "-6", "route", "replace", "fd78::/16", "via", "fd78:1::2", "src", "fd78:1::" + host});
        }
    } else {
        inNamespace("src", {"ip", "addr", "add", "10.79.1." + host + "/24", "dev", "lan"});
        inNamespace("src", {"ip", "route", "replace", "10.79.2.0/24", "via", "10.79.1.2", "src", "10.79.1." + host});
    }
}

void TraceNetnsTest::inNamespace(const QString &name, const QStringList &command)
{
    QProcess process;
    process.start("ip", QStringList{"netns", "exec", prefix + "-" + name} + command);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
}

// Traces to the target with the window and returns the display's lines, times replaced by "T".
QStringList TraceNetnsTest::hopLines(const QString &target)
{
    return withoutTimes(traceDisplay(target));
}

QString TraceNetnsTest::traceDisplay(const QString &target)
{
    IPDnsLookUpForm window(*dialogs, *resolver, [] { return std::make_unique<IcmpEchoSocket>(); });
    window.show();
    control<QComboBox>(&window, "Combo1")->setCurrentText(target);
    click(&window, "command1");
    if (!QTest::qWaitFor([&] { return !window.isTracing(); }, 30000))
        return QStringLiteral("the trace did not end");
    return control<QPlainTextEdit>(&window, "text4")->toPlainText();
}

void TraceNetnsTest::allHopsAnswer_data()
{
    QTest::addColumn<bool>("datagramSocketAllowed");
    QTest::addColumn<int>("targetHop");
    QTest::newRow("ICMP datagram socket") << true << 4;
    QTest::newRow("raw socket") << false << 4;
    QTest::newRow("23 hops") << true << FarHop;
}

void TraceNetnsTest::allHopsAnswer()
{
    QFETCH(bool, datagramSocketAllowed);
    QFETCH(int, targetHop);
    if (!datagramSocketAllowed)
        inNamespace("src", {"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"});
    IcmpEchoSocket probe;
    QVERIFY(probe.open(QAbstractSocket::IPv4Protocol));
    QCOMPARE(probe.isRaw(), !datagramSocketAllowed);
    probe.close();

    // Another program's pings to the same routers must not be taken for our hops.
    QProcess otherPing;
    otherPing.start("ping", {"-i", "0.2", "-c", "40", "10.77.2.2"});
    const QString target = QStringLiteral("10.77.%1.2").arg(targetHop);
    const QStringList lines = hopLines(target);
    otherPing.kill();
    otherPing.waitForFinished();
    QCOMPARE(lines, withHeader(target, answeringHops(1, targetHop)) + Complete);
    QVERIFY(dialogs->shown.isEmpty());
}

void TraceNetnsTest::silentRouterGivesTimedOutLine()
{
    inNamespace("r2", {"iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "time-exceeded",
                       "-j", "DROP"});
    QCOMPARE(hopLines("10.77.4.2"),
             withHeader("10.77.4.2", answeringHops(1, 1) + QStringList{"Hop #\t2\t*\tRequest timed out."}
                                             + answeringHops(3, 4))
                     + Complete);
}

// A destination that drops echo requests: every router answers, then eight silent TTLs end the
// trace without the completion line.
void TraceNetnsTest::silentDestinationOnLongPath()
{
    inNamespace("far", {"iptables", "-A", "INPUT", "-p", "icmp", "--icmp-type", "echo-request",
                        "-j", "DROP"});
    QStringList silent;
    for (int hop = FarHop; hop < FarHop + TraceEngine::SilentTail; ++hop)
        silent << QStringLiteral("Hop #\t%1\t*\tRequest timed out.").arg(hop);
    QCOMPARE(hopLines(Far), withHeader(Far, answeringHops(1, FarHop - 1) + silent)
                                    + (QStringList{"", silentTailText(Far)}));
}

void TraceNetnsTest::localAddressCompletesAtFirstHop()
{
    QCOMPARE(hopLines("10.77.1.1"),
             withHeader("10.77.1.1", {"Hop #\t1\tT\t10.77.1.1"}) + Complete);
}

void TraceNetnsTest::unreachableAnswerEndsTrace_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QList<QStringList>>("setUp"); // commands: the namespace, then the command
    QTest::addColumn<QString>("network");          // "limited": a fresh source on the limited path
    QTest::addColumn<bool>("rawSocket");
    QTest::addColumn<QStringList>("hops");         // the lines after the header
    const auto reject = [](const QString &node, const QString &tables, const QString &chain,
                           const QString &destination, const QString &with) {
        return QList<QStringList>{{node, tables, "-A", chain, "-d", destination, "-j", "REJECT", "--reject-with", with}};
    };
    // The hop that answers unreachable: its time, and the code as traceroute flags it.
    const auto toDst = [](const char *flag) {
        return answeringHops(1, 3) + QStringList{QStringLiteral("Hop #\t4\tT %1\t10.77.3.2").arg(QLatin1String(flag))};
    };
    QTest::newRow("a router rejects: host unreachable")
            << "10.77.4.2" << reject("r3", "iptables", "FORWARD", "10.77.4.2", "icmp-host-unreachable") << "" << false
            << toDst("!H") + QStringList{"Destination host unreachable, reported by 10.77.3.2"};
    QTest::newRow("a router rejects: host unreachable, raw socket")
            << "10.77.4.2" << reject("r3", "iptables", "FORWARD", "10.77.4.2", "icmp-host-unreachable") << "" << true
            << toDst("!H") + QStringList{"Destination host unreachable, reported by 10.77.3.2"};
    QTest::newRow("a router rejects: administratively prohibited")
            << "10.77.4.2" << reject("r3", "iptables", "FORWARD", "10.77.4.2", "icmp-admin-prohibited") << "" << false
            << toDst("!X") + QStringList{"Communication administratively prohibited, reported by 10.77.3.2"};
    // The destination answers, and says no: no completion.
    QTest::newRow("the destination rejects: administratively prohibited")
            << "10.77.4.2" << reject("dst", "iptables", "INPUT", "10.77.4.2", "icmp-admin-prohibited") << "" << false
            << answeringHops(1, 3)
                       + QStringList{"Hop #\t4\tT !X\t10.77.4.2",
                                     "Communication administratively prohibited, reported by 10.77.4.2"};
    // The kernel's default rate limits: q2 gives up on the address resolution after three
    // seconds and answers the requests queued meanwhile, as many as its limits let it.
    // Its answer comes after those three seconds: its time, not a "*".
    const QStringList toDown{"Hop #\t1\tT\t10.78.1.2", "Hop #\t2\tT\t10.78.2.2", "Hop #\t3\tT !H\t10.78.2.2",
                             "Destination host unreachable, reported by 10.78.2.2"};
    QTest::newRow("default limits: a host down behind the last router")
            << "10.78.3.2" << QList<QStringList>{} << "limited" << false << toDown;
    QTest::newRow("default limits: a host down behind the last router, raw socket")
            << "down.rill.test" << QList<QStringList>{} << "limited" << true << toDown;
    const auto toQ3 = [](const char *flag) {
        return QStringList{"Hop #\t1\tT\t10.78.1.2", "Hop #\t2\tT\t10.78.2.2",
                           QStringLiteral("Hop #\t3\tT %1\t10.78.2.2").arg(QLatin1String(flag))};
    };
    QTest::newRow("default limits: a router rejects, host unreachable")
            << "10.78.3.3" << reject("q2", "iptables", "FORWARD", "10.78.3.3", "icmp-host-unreachable") << "limited"
            << false << toQ3("!H") + QStringList{"Destination host unreachable, reported by 10.78.2.2"};
    QTest::newRow("default limits: a router rejects, administratively prohibited")
            << "10.78.3.3" << reject("q2", "iptables", "FORWARD", "10.78.3.3", "icmp-admin-prohibited") << "limited"
            << false << toQ3("!X") + QStringList{"Communication administratively prohibited, reported by 10.78.2.2"};
    QStringList toDst6;
    for (int hop = 1; hop <= 3; ++hop)
        toDst6 << QStringLiteral("Hop #\t%1\tT\tfd77:%1::2").arg(hop);
    const auto toDst6With = [toDst6](const char *flag) {
        return toDst6 + QStringList{QStringLiteral("Hop #\t4\tT %1\tfd77:3::2").arg(QLatin1String(flag))};
    };
    QTest::newRow("IPv6: a router rejects: address unreachable")
            << "fd77:4::2" << reject("r3", "ip6tables", "FORWARD", "fd77:4::2", "icmp6-addr-unreachable") << ""
            << false << toDst6With("!H") + QStringList{"Destination address unreachable, reported by fd77:3::2"};
    QTest::newRow("IPv6: a router rejects: administratively prohibited, raw socket")
            << "fd77:4::2" << reject("r3", "ip6tables", "FORWARD", "fd77:4::2", "icmp6-adm-prohibited") << ""
            << true
            << toDst6With("!X")
                       + QStringList{"Communication with destination administratively prohibited, reported by fd77:3::2"};
    QTest::newRow("IPv6, default limits: a host down behind the last router")
            << "fd78:3::2" << QList<QStringList>{} << "limited" << false
            << QStringList{"Hop #\t1\tT\tfd78:1::2", "Hop #\t2\tT\tfd78:2::2", "Hop #\t3\tT !H\tfd78:2::2",
                           "Destination address unreachable, reported by fd78:2::2"};
}

// A router (or the destination) that answers Destination Unreachable ends the trace at that
// hop, with what it said and who said it: no junk lines beyond it, no completion, and with the
// kernel's default rate limits too.
void TraceNetnsTest::unreachableAnswerEndsTrace()
{
    QFETCH(QString, target);
    QFETCH(QList<QStringList>, setUp);
    QFETCH(QString, network);
    QFETCH(bool, rawSocket);
    QFETCH(QStringList, hops);
    if (target.contains(':'))
        skipWithoutIpv6();
    for (const QStringList &command : setUp)
        inNamespace(command.first(), command.mid(1));
    if (!network.isEmpty())
        freshSource(network);
    if (rawSocket)
        inNamespace("src", {"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"});
    QCOMPARE(hopLines(target), withHeader(target, hops));
    QVERIFY(dialogs->shown.isEmpty());
}

void TraceNetnsTest::ipv6Paths_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("setUp"); // a namespace, then a command
    QTest::addColumn<bool>("rawSocket");
    QTest::addColumn<QStringList>("lines");
    const auto hops6 = [](int first, int last) {
        QStringList lines;
        for (int hop = first; hop <= last; ++hop)
            lines << QStringLiteral("Hop #\t%1\tT\tfd77:%1::2").arg(hop);
        return lines;
    };
    QTest::newRow("every hop answers") << "fd77:4::2" << QStringList{} << false
                                       << withHeader("fd77:4::2", hops6(1, 4)) + Complete;
    QTest::newRow("every hop answers, raw socket") << "fd77:4::2" << QStringList{} << true
                                                   << withHeader("fd77:4::2", hops6(1, 4)) + Complete;
    QTest::newRow("23 hops") << "fd77:23::2" << QStringList{} << false
                             << withHeader("fd77:23::2", hops6(1, FarHop)) + Complete;
    QTest::newRow("a silent router")
            << "fd77:4::2"
            << QStringList{"r2", "ip6tables", "-A", "OUTPUT", "-p", "icmpv6", "--icmpv6-type", "time-exceeded", "-j", "DROP"}
            << false
            << withHeader("fd77:4::2", hops6(1, 1) + QStringList{"Hop #\t2\t*\tRequest timed out."} + hops6(3, 4)) + Complete;
    QStringList silent;
    for (int hop = FarHop; hop < FarHop + TraceEngine::SilentTail; ++hop)
        silent << QStringLiteral("Hop #\t%1\t*\tRequest timed out.").arg(hop);
    QTest::newRow("a silent destination")
            << "far6.rill.test"
            << QStringList{"far", "ip6tables", "-A", "INPUT", "-p", "icmpv6", "--icmpv6-type", "echo-request", "-j", "DROP"}
            << false
            << withHeader("far6.rill.test", hops6(1, FarHop - 1) + silent)
                       + QStringList{"", silentTailText(QStringLiteral("fd77:%1::2").arg(FarHop))};
    QTest::newRow("a name with only an IPv6 address") << "dst6.rill.test" << QStringList{} << false
                                                      << withHeader("dst6.rill.test", hops6(1, 4)) + Complete;
    // A name with both families is traced as it always was: over IPv4.
    QTest::newRow("a name with both families") << "dst.rill.test" << QStringList{} << false
                                               << withHeader("dst.rill.test", answeringHops(1, 4)) + Complete;
}

// ICMPv6 echo requests of rising hop limit, on the datagram socket or the raw one: the same
// lines as over IPv4, the IPv6 addresses in the address column.
void TraceNetnsTest::ipv6Paths()
{
    QFETCH(QString, target);
    QFETCH(QStringList, setUp);
    QFETCH(bool, rawSocket);
    QFETCH(QStringList, lines);
    skipWithoutIpv6();
    if (!setUp.isEmpty())
        inNamespace(setUp.first(), setUp.mid(1));
    if (rawSocket)
        inNamespace("src", {"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"});
    IcmpEchoSocket probe;
    QVERIFY(probe.open(QAbstractSocket::IPv6Protocol));
    QCOMPARE(probe.isRaw(), rawSocket);
    probe.close();
    QCOMPARE(hopLines(target), lines);
    QVERIFY(dialogs->shown.isEmpty());
}

// ICMP Redirects this host has taken in (IcmpMsg InType5 of its statistics).
static int redirectsTaken()
{
    QFile snmp("/proc/net/snmp");
    if (!snmp.open(QIODevice::ReadOnly))
        return -1;
    QStringList names;
    for (const QString &line : QString::fromLatin1(snmp.readAll()).split('\n')) {
        if (!line.startsWith("IcmpMsg:"))
            continue;
        const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
        if (names.isEmpty()) {
            names = fields;
        } else {
            const qsizetype at = names.indexOf("InType5");
            return at < 0 ? 0 : fields.value(at).toInt();
        }
    }
    return 0;
}

void TraceNetnsTest::redirectIsNoHop_data()
{
    QTest::addColumn<bool>("rawSocket");
    QTest::newRow("ICMP datagram socket") << false;
    QTest::newRow("raw socket") << true;
}

// On the LAN g1 forwards the requests to g2 on the same link, and tells src so with an ICMP
// Redirect: hop 2 is g2, which answers it, not g1, which only redirected it.
void TraceNetnsTest::redirectIsNoHop()
{
    QFETCH(bool, rawSocket);
    freshSource("lan");
    if (rawSocket)
        inNamespace("src", {"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"});
    const int redirectsBefore = redirectsTaken();
    const QStringList lines = hopLines("10.79.2.2");
    QVERIFY2(redirectsTaken() > redirectsBefore, "g1 sent no redirect: the test shows nothing");
    QCOMPARE(lines, withHeader("10.79.2.2", {"Hop #\t1\tT\t10.79.1.2", "Hop #\t2\tT\t10.79.1.3",
                                             "Hop #\t3\tT\t10.79.2.2"})
                     + Complete);
}

void TraceNetnsTest::damagedReplyIsNoAnswer_data()
{
    QTest::addColumn<bool>("rawSocket");
    QTest::newRow("raw socket") << true;
    QTest::newRow("ICMP datagram socket") << false;
}

// dst answers each request first with an echo reply whose ICMP checksum is wrong, then 300 ms
// later with a right one: the damaged reply is no answer, the right one is.
void TraceNetnsTest::damagedReplyIsNoAnswer()
{
    QFETCH(bool, rawSocket);
    if (rawSocket)
        inNamespace("src", {"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"});
    inNamespace("dst", {"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"});
    QProcess replier;
    replier.start("ip", {"netns", "exec", prefix + "-dst", DAMAGEDREPLIER_PATH, "300"});
    QVERIFY(replier.waitForReadyRead(5000));
    QCOMPARE(replier.readLine().trimmed(), QByteArray("ready"));
    const QStringList lines = traceDisplay("10.77.4.2").split('\n');
    replier.kill();
    replier.waitForFinished();
    QCOMPARE(withoutTimes(lines.mid(0, 5).join('\n')), withHeader("10.77.4.2", answeringHops(1, 3)));
    static const QRegularExpression answered(QStringLiteral("^Hop #\t4\t(\\d+) ms\t10\\.77\\.4\\.2$"));
    const QRegularExpressionMatch match = answered.match(lines.value(5));
    QVERIFY2(match.hasMatch() && match.captured(1).toInt() >= 300, qPrintable(lines.value(5)));
    QCOMPARE(lines.mid(6), Complete);
}

void TraceNetnsTest::ipv6AndInternationalLookups_data()
{
    QTest::addColumn<QString>("box");       // typed into
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("resultBox");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("message");   // of the box shown; empty: none
    QTest::newRow("an IPv6 address's name") << "IPAddress" << "fd77:4::2" << "DomainNameSearch" << "dst.rill.test" << "";
    QTest::newRow("a name with only an IPv6 address") << "DomainName" << "dst6.rill.test" << "IPSearch" << "fd77:4::2" << "";
    QTest::newRow("a name with both families") << "DomainName" << "dst.rill.test" << "IPSearch" << "10.77.4.2" << "";
    QTest::newRow("an international name's address")
            << "DomainName" << QString::fromUtf8("bücher.rill.test") << "IPSearch" << "10.77.200.1" << "";
    QTest::newRow("an address's international name")
            << "IPAddress" << "10.77.200.1" << "DomainNameSearch" << QString::fromUtf8("bücher.rill.test") << "";
    QTest::newRow("a forbidden character")
            << "DomainName" << QString::fromUtf8("bü cher.rill.test") << "IPSearch" << ""
            << QString::fromUtf8("Invalid host: 'bü cher.rill.test' has ' ' (U+0020), which a host name cannot have");
    QTest::newRow("a malformed IPv6 address")
            << "IPAddress" << "fd77::4::2" << "DomainNameSearch" << ""
            << "Invalid host: 'fd77::4::2' is not an IPv6 address: \"::\" may appear only once";
    QTest::newRow("a name where an address belongs")
            << "IPAddress" << "dst.rill.test" << "DomainNameSearch" << ""
            << "Invalid host: 'dst.rill.test' is not an IPv4 or IPv6 address";
    QTest::newRow("an address's name that mixes scripts: in ASCII")
            << "IPAddress" << "10.77.200.2" << "DomainNameSearch" << "xn--pple-43d.rill.test" << "";
    QTest::newRow("an address's name with a terminal's escape sequences")
            << "IPAddress" << "10.77.5.2" << "DomainNameSearch" << "\\x1b]0;pwned\\x07\\x1b[31mn5.rill.test" << "";
}

// The lookups take IPv6 addresses and international names, and show names in Unicode.
void TraceNetnsTest::ipv6AndInternationalLookups()
{
    QFETCH(QString, box);
    QFETCH(QString, text);
    QFETCH(QString, resultBox);
    QFETCH(QString, result);
    QFETCH(QString, message);
    if (text.contains(':') || (text.startsWith("dst") && box == QLatin1String("DomainName")))
        skipWithoutIpv6();
    IPDnsLookUpForm window(*dialogs, *resolver, [] { return std::make_unique<IcmpEchoSocket>(); });
    window.show();
    control<QLineEdit>(&window, box.toLatin1().constData())->setText(text);
    click(&window, box == QLatin1String("IPAddress") ? "SearchDomain" : "SearchIP");
    QTRY_VERIFY(control(&window, "SearchIP")->isEnabled());
    QCOMPARE(control<QLineEdit>(&window, resultBox.toLatin1().constData())->text(), result);
    QCOMPARE(dialogs->messageTexts(), message.isEmpty() ? QStringList{} : QStringList{message});
}

void TraceNetnsTest::refusedSends_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QList<QStringList>>("inSrc"); // commands run in src first
    QTest::addColumn<QString>("reason");
    const QStringList noDefaultRoute{"ip", "route", "del", "default"};
    // No neighbour on src's own link answers for the target: src itself reports it unreachable
    // once its address resolution has failed (three solicitations, 100 ms apart here).
    const QStringList quickResolution{"sysctl", "-qw", "net.ipv4.neigh.next.retrans_time_ms=100"};
    const QStringList rawSocket{"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"};
    QTest::newRow("no route") << "198.51.100.1" << QList<QStringList>{noDefaultRoute} << "Network is unreachable";
    QTest::newRow("broadcast") << "255.255.255.255" << QList<QStringList>{} << "Permission denied";
    QTest::newRow("unspecified address") << "0.0.0.0" << QList<QStringList>{} << "Destination address required";
    QTest::newRow("no neighbour answers")
            << "10.77.1.99" << QList<QStringList>{quickResolution} << "No route to host";
    QTest::newRow("no neighbour answers, raw socket")
            << "10.77.1.98" << QList<QStringList>{quickResolution, rawSocket} << "No route to host";
    if (qEnvironmentVariableIsEmpty("RILL_NETNS_IPV6"))
        return;
    const QStringList quickDiscovery{"sysctl", "-qw", "net.ipv6.neigh.next.retrans_time_ms=100"};
    QTest::newRow("IPv6: no route") << "2001:db8::1" << QList<QStringList>{{"ip", "-6", "route", "del", "default"}}
                                    << "Network is unreachable";
    QTest::newRow("IPv6: the unspecified address") << "::" << QList<QStringList>{} << "Destination address required";
    QTest::newRow("IPv6: no neighbour answers")
            << "fd77:1::99" << QList<QStringList>{quickDiscovery} << "No route to host";
    QTest::newRow("IPv6: no neighbour answers, raw socket")
            << "fd77:1::98" << QList<QStringList>{quickDiscovery, rawSocket} << "No route to host";
}

// A send the system refuses, or a request that this host itself reports undeliverable, ends
// the trace at once with its reason; no hop is written.
void TraceNetnsTest::refusedSends()
{
    QFETCH(QString, target);
    QFETCH(QList<QStringList>, inSrc);
    QFETCH(QString, reason);
    for (const QStringList &command : inSrc)
        inNamespace("src", command);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(hopLines(target), withHeader(target, {""})); // no hop line
    QVERIFY(clock.elapsed() < 2000);
    QCOMPARE(dialogs->messageTexts(),
             QStringList{"Unable to send an echo request to " + target + ": " + reason});
}

// The program given the raw-socket capability in its permitted set only, run by a user whom
// ping_group_range leaves out: it traces over its raw socket and runs without the capability.
void TraceNetnsTest::rawSocketCapabilityRaisedThenDropped()
{
    if (QStandardPaths::findExecutable("setcap").isEmpty() || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("setcap (libcap2-bin) or setpriv (util-linux) is not installed");
    XServer x;
    if (const QString why = x.start(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    chmod(folder.path().toLocal8Bit().constData(), 0755);
    const QString copy = folder.filePath("trace");
    QVERIFY(QFile::copy(TRACE_PATH, copy));
    QVERIFY(QProcess::execute("setcap", {"cap_net_raw+p", copy}) == 0);
    const QString runtime = folder.filePath("runtime");
    QVERIFY(QDir().mkdir(runtime));
    QVERIFY(QProcess::execute("chown", {"65534:65534", runtime}) == 0);
    chmod(runtime.toLocal8Bit().constData(), 0700);
    inNamespace("src", {"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"});

    TraceProgram program(x);
    QVERIFY(program.start(copy, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, runtime));
    QCOMPARE(program.status("Uid").section('\t', 0, 0), QStringLiteral("65534"));
    QCOMPARE(program.status("CapEff"), QStringLiteral("0000000000000000"));
    QCOMPARE(program.status("CapPrm"), QStringLiteral("0000000000000000"));
    program.trace("10.77.4.2");
    QStringList lines;
    QVERIFY(QTest::qWaitFor([&] {
        return (lines = withoutTimes(program.display())).endsWith("Trace Route Complete");
    }, 10000));
    QCOMPARE(lines, withHeader("10.77.4.2", answeringHops(1, 4)) + Complete);
    QCOMPARE(program.status("CapEff"), QStringLiteral("0000000000000000"));
    if (qEnvironmentVariableIsEmpty("RILL_NETNS_IPV6"))
        return;
    // Over IPv6 too, on the raw ICMPv6 socket opened at start-up.
    program.trace("fd77:4::2");
    QVERIFY(QTest::qWaitFor([&] {
        return (lines = withoutTimes(program.display())).endsWith("Trace Route Complete");
    }, 10000));
    QCOMPARE(lines, withHeader("fd77:4::2", {"Hop #\t1\tT\tfd77:1::2", "Hop #\t2\tT\tfd77:2::2",
                                             "Hop #\t3\tT\tfd77:3::2", "Hop #\t4\tT\tfd77:4::2"})
                     + Complete);
}

// The real program, closed while a trace waits on silent hops, ends at once. The close comes as
// SIGTERM (a session ending), which the program turns into a close of its window.
void TraceNetnsTest::closingMidTraceEndsTheProgram()
{
    XServer x;
    if (const QString why = x.start(); !why.isEmpty())
        QSKIP(qPrintable(why));
    inNamespace("far", {"iptables", "-A", "INPUT", "-p", "icmp", "--icmp-type", "echo-request",
                        "-j", "DROP"});
    QTemporaryDir runtime;
    TraceProgram program(x);
    QVERIFY(program.start(TRACE_PATH, {}, runtime.path()));
    program.trace(Far);
    // The trace writes the routers' lines, then waits on the silent tail.
    QVERIFY(QTest::qWaitFor([&] { return program.display().contains("Hop #\t22\t"); }, 5000));
    QVERIFY(!program.display().contains("Request timed out."));
    QElapsedTimer closing;
    closing.start();
    ::kill(pid_t(program.process().processId()), SIGTERM);
    QVERIFY(program.process().waitForFinished(5000));
    QVERIFY(closing.elapsed() < 2000); // not after the rest of the trace (7.2 s)
    QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process().exitCode(), 0);
}

void TraceNetnsTest::headlessPrintsTheWindowsLines_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("names");
    QTest::addColumn<QStringList>("setUp"); // a command run in a namespace first: name, command...
    QTest::newRow("every hop answers") << "10.77.4.2" << false << QStringList{};
    QTest::newRow("names") << "dst.rill.test" << true << QStringList{};
    QTest::newRow("a silent router")
            << "10.77.4.2" << false
            << QStringList{"r2", "iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "time-exceeded", "-j", "DROP"};
    QTest::newRow("a silent destination")
            << "far.rill.test" << true
            << QStringList{"far", "iptables", "-A", "INPUT", "-p", "icmp", "--icmp-type", "echo-request", "-j", "DROP"};
    QTest::newRow("an unreachable answer")
            << "10.77.4.2" << false
            << QStringList{"r3", "iptables", "-A", "FORWARD", "-d", "10.77.4.2", "-j", "REJECT", "--reject-with",
                           "icmp-host-unreachable"};
    if (!qEnvironmentVariableIsEmpty("RILL_NETNS_IPV6"))
        QTest::newRow("IPv6, names") << "dst6.rill.test" << true << QStringList{};
}

// trace --headless writes what the window's trace box shows for the same trace, line for line
// (times aside), every line ended by a line feed; why a trace stopped short of its target, the
// box's last line, goes to standard error as a notice.
void TraceNetnsTest::headlessPrintsTheWindowsLines()
{
    QFETCH(QString, target);
    QFETCH(bool, names);
    QFETCH(QStringList, setUp);
    if (!setUp.isEmpty())
        inNamespace(setUp.first(), setUp.mid(1));
    IPDnsLookUpForm window(*dialogs, *resolver, [] { return std::make_unique<IcmpEchoSocket>(); });
    window.show();
    control<QCheckBox>(&window, "Check1")->setChecked(names);
    control<QComboBox>(&window, "Combo1")->setCurrentText(target);
    click(&window, "command1");
    QVERIFY(QTest::qWaitFor([&] { return !window.isTracing(); }, 30000));
    QString display = control<QPlainTextEdit>(&window, "text4")->toPlainText();
    const QString whyStopped = "\n\n" + silentTailText(control<QLineEdit>(&window, "Text1")->text());
    const bool stoppedShort = display.endsWith(whyStopped);
    if (stoppedShort)
        display.chop(whyStopped.size() - 1);

    QProcess headless;
    QStringList arguments{"--headless", target};
    if (names)
        arguments.prepend("--names");
    headless.start(TRACE_PATH, arguments);
    QVERIFY(headless.waitForFinished(30000));
    const QString out = QString::fromUtf8(headless.readAllStandardOutput());
    // The box's last line may lack its line break; a terminal's never does.
    QCOMPARE(withoutTimes(out), withoutTimes(display.endsWith('\n') ? display : display + '\n'));
    QCOMPARE(headless.exitCode(), display.endsWith("Trace Route Complete") ? 0 : 2);
    if (stoppedShort)
        QCOMPARE(QString::fromUtf8(headless.readAllStandardError()), "trace: " + whyStopped.mid(2) + '\n');
}

void TraceNetnsTest::commandLinePresetsTheWindow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QRect>("box");     // whose text is read: the trace box or a result box
    QTest::addColumn<QString>("text");  // what it holds in the end (trace times read "T")
    const QRect display = twips(120, 6000, 7095, 1575);
    QTest::newRow("a host, with names")
            << QStringList{"--names", "dst.rill.test"} << display
            << "Tracing Route to dst.rill.test:\n\nHop #\t1\tT\t10.77.1.2\tr1.rill.test\n"
               "Hop #\t2\tT\t10.77.2.2\tr2.rill.test\nHop #\t3\tT\t10.77.3.2\tr3.rill.test\n"
               "Hop #\t4\tT\t10.77.4.2\tdst.rill.test\n\nTrace Route Complete";
    QTest::newRow("a name's address") << QStringList{"--lookup", "r2.rill.test"}
                                      << twips(2520, 2400, 2055, 375) << "10.77.2.2";
    QTest::newRow("an address's name") << QStringList{"--lookup", "10.77.3.2"}
                                       << twips(2520, 840, 2055, 375) << "r3.rill.test";
    if (!qEnvironmentVariableIsEmpty("RILL_NETNS_IPV6")) {
        QTest::newRow("an IPv6 address's name") << QStringList{"--lookup", "fd77:3::2"}
                                                << twips(2520, 840, 2055, 375) << "r3.rill.test";
    }
}

// The options given without --headless set the window up as a user would, and it does the rest.
void TraceNetnsTest::commandLinePresetsTheWindow()
{
    QFETCH(QStringList, arguments);
    QFETCH(QRect, box);
    QFETCH(QString, text);
    XServer x;
    if (const QString why = x.start(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QTemporaryDir runtime;
    TraceProgram program(x);
    QVERIFY(program.start(TRACE_PATH, {}, runtime.path(), arguments));
    QString found;
    const bool done = QTest::qWaitFor([&] {
        found = program.boxText(box);
        found = withoutTimes(found).join(u'\n');
        return found == text;
    }, 10000);
    QVERIFY2(done, qPrintable(found));
}

QTEST_MAIN(TraceNetnsTest)
#include "tst_tracenetns.moc"
