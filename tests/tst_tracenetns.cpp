// Real traces through network namespaces that tests/netns/run-in-path.sh builds:
// src 10.77.1.1 -- r1 10.77.1.2 -- r2 10.77.2.2 -- r3 10.77.3.2 -- dst 10.77.4.2
#include "icmpechosocket.h"
#include "ipdnslookupform.h"
#include "nameresolver.h"
#include "scripteddialogs.h"
#include "windowdriver.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

using namespace rill;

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
    void localAddressCompletesAtFirstHop();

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
    inNamespace("r2", {"iptables", "-F", "OUTPUT"});
}

void TraceNetnsTest::inNamespace(const QString &name, const QStringList &command)
{
    QProcess process;
    process.start("ip", QStringList{"netns", "exec", prefix + "-" + name} + command);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
}

// Traces to the target and returns the display's lines, times replaced by "T".
QStringList TraceNetnsTest::hopLines(const QString &target)
{
    IPDnsLookUpForm window(*dialogs, *resolver, [] { return std::make_unique<IcmpEchoSocket>(); });
    window.show();
    control<QComboBox>(&window, "Combo1")->setCurrentText(target);
    click(&window, "command1");
    static const QRegularExpression time(QStringLiteral("\t(<10 ms|\\d+ ms)\t"));
    return control<QPlainTextEdit>(&window, "text4")->toPlainText().replace(time, "\tT\t").split('\n');
}

void TraceNetnsTest::allHopsAnswer_data()
{
    QTest::addColumn<bool>("datagramSocketAllowed");
    QTest::newRow("ICMP datagram socket") << true;
    QTest::newRow("raw socket") << false;
}

void TraceNetnsTest::allHopsAnswer()
{
    QFETCH(bool, datagramSocketAllowed);
    if (!datagramSocketAllowed)
        inNamespace("src", {"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"});
    IcmpEchoSocket probe;
    QVERIFY(probe.open());
    QCOMPARE(probe.isRaw(), !datagramSocketAllowed);
    probe.close();

    // Another program's pings to the same routers must not be taken for our hops.
    QProcess otherPing;
    otherPing.start("ping", {"-i", "0.2", "-c", "40", "10.77.2.2"});
    const QStringList lines = hopLines("10.77.4.2");
    otherPing.kill();
    otherPing.waitForFinished();
    QCOMPARE(lines, (QStringList{"Tracing Route to 10.77.4.2:", "",
                                 "Hop #\t1\tT\t10.77.1.2", "Hop #\t2\tT\t10.77.2.2",
                                 "Hop #\t3\tT\t10.77.3.2", "Hop #\t4\tT\t10.77.4.2", "",
                                 "Trace Route Complete"}));
    QVERIFY(dialogs->shown.isEmpty());
}

void TraceNetnsTest::silentRouterGivesTimedOutLine()
{
    inNamespace("r2", {"iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "time-exceeded",
                       "-j", "DROP"});
    const QStringList lines = hopLines("10.77.4.2");
    QCOMPARE(lines, (QStringList{"Tracing Route to 10.77.4.2:", "",
                                 "Hop #\t1\tT\t10.77.1.2", "Hop #\t2\t*\tRequest timed out.",
                                 "Hop #\t3\tT\t10.77.3.2", "Hop #\t4\tT\t10.77.4.2", "",
                                 "Trace Route Complete"}));
}

void TraceNetnsTest::localAddressCompletesAtFirstHop()
{
    QCOMPARE(hopLines("10.77.1.1"), (QStringList{"Tracing Route to 10.77.1.1:", "",
                                                 "Hop #\t1\tT\t10.77.1.1", "",
                                                 "Trace Route Complete"}));
}

QTEST_MAIN(TraceNetnsTest)
#include "tst_tracenetns.moc"
