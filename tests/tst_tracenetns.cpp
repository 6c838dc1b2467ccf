// Real traces through network namespaces that tests/netns/run-in-path.sh builds:
// src 10.77.1.1 -- r1 10.77.1.2 -- r2 10.77.2.2 -- r3 10.77.3.2 -- dst 10.77.4.2 -- ... --
// far 10.77.23.2 (hop k answers from 10.77.k.2).
#include "icmpechosocket.h"
#include "ipdnslookupform.h"
#include "nameresolver.h"
#include "scripteddialogs.h"
#include "traceengine.h"
#include "windowdriver.h"

#include <QCheckBox>
#include <QComboBox>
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

// Times in the display vary from run to run: they read "T".
QStringList withoutTimes(QString display)
{
    static const QRegularExpression time(QStringLiteral("\t(<10 ms|\\d+ ms)\t"));
    return display.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(time, "\tT\t").split('\n');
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
        // never pick the same one.
        m_server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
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
    void unreachableAnswersAreHops();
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
    IPDnsLookUpForm window(*dialogs, *resolver, [] { return std::make_unique<IcmpEchoSocket>(); });
    window.show();
    control<QComboBox>(&window, "Combo1")->setCurrentText(target);
    click(&window, "command1");
    if (!QTest::qWaitFor([&] { return !window.isTracing(); }, 30000))
        return {"the trace did not end"};
    return withoutTimes(control<QPlainTextEdit>(&window, "text4")->toPlainText());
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
    QVERIFY(probe.open());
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
    QCOMPARE(hopLines(Far), withHeader(Far, answeringHops(1, FarHop - 1) + silent) + QStringList{""});
}

void TraceNetnsTest::localAddressCompletesAtFirstHop()
{
    QCOMPARE(hopLines("10.77.1.1"),
             withHeader("10.77.1.1", {"Hop #\t1\tT\t10.77.1.1"}) + Complete);
}

// r3 refuses to forward to dst with Host Unreachable: each such answer is written as a hop and
// the trace goes on, up to TTL 255.
void TraceNetnsTest::unreachableAnswersAreHops()
{
    inNamespace("r3", {"iptables", "-A", "FORWARD", "-d", "10.77.4.2", "-j", "REJECT",
                       "--reject-with", "icmp-host-unreachable"});
    QStringList hops = answeringHops(1, 3);
    for (int hop = 4; hop <= TraceEngine::MaxHops; ++hop)
        hops << QStringLiteral("Hop #\t%1\tT\t10.77.3.2").arg(hop);
    QCOMPARE(hopLines("10.77.4.2"), withHeader("10.77.4.2", hops) + QStringList{""});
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
}

// trace --headless writes what the window's trace box shows for the same trace, line for line
// (times aside), every line ended by a line feed.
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
    const QString display = control<QPlainTextEdit>(&window, "text4")->toPlainText();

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
