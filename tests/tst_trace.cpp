#include "hoplines.h"
#include "ipdnslookup.h"
#include "ipdnslookupform.h"
#include "nameresolver.h"
#include "scripteddialogs.h"
#include "scriptedtrace.h"
#include "tracemod.h"
#include "windowdriver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QTextOption>
#include <QtTest>
#include <netdb.h>

using namespace rill;

namespace {

// The path of the scripted traces: three routers, then the target.
const QStringList Path{"10.0.1.1", "10.0.2.1", "10.0.3.1", "192.0.2.7"};

EchoReply from(const QString &dotted, quint32 ms)
{
    return {AddressFromText(dotted), ms};
}

} // namespace

class TraceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void loadAndLayout();
    void hopLineFormats_data();
    void hopLineFormats();
    void dataSizeSettles_data();
    void dataSizeSettles();
    void traceToCompletion();
    void hopNamesColumn();
    void silentHopIsRetriedThenPassed();
    void hopAnsweringOnRetryIsNotSilent();
    void stopsAfter255Hops();
    void unresolvableTarget();
    void icmpUnavailable();
    void closingDuringTraceStopsIt();
    void lookupsUsableDuringTrace();
    void lookupsThroughSystemResolver();
    void lookupFailures_data();
    void lookupFailures();
    void lookupErrorWithFlagFalseShowsNothing();

private:
    void makeWindow(ScriptedEcho::Script script, bool opens = true);
    void trace(const QString &target = QStringLiteral("target.test"));
    QString display() { return control<QPlainTextEdit>(window.get(), "text4")->toPlainText(); }
    QString header() { return QStringLiteral("Tracing Route to target.test:\n\n"); }

    std::unique_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<ScriptedResolver> resolver;
    std::unique_ptr<IPDnsLookUpForm> window;
    QList<ScriptedEcho::Probe> probes;
};

void TraceTest::init()
{
    dialogs = std::make_unique<ScriptedDialogs>();
    resolver = std::make_unique<ScriptedResolver>();
    resolver->addresses.insert("target.test", Path.last());
    probes.clear();
}

void TraceTest::cleanup()
{
    window.reset();
    resolver.reset();
    dialogs.reset();
}

void TraceTest::makeWindow(ScriptedEcho::Script script, bool opens)
{
    window = std::make_unique<IPDnsLookUpForm>(*dialogs, *resolver, [this, script, opens] {
        return std::make_unique<ScriptedEcho>(probes, script, opens);
    });
    window->show();
}

void TraceTest::trace(const QString &target)
{
    control<QComboBox>(window.get(), "Combo1")->setCurrentText(target);
    click(window.get(), "command1");
}

// Every probe answered along Path, taking 5 ms per hop.
static int answerAlongPath(const ScriptedEcho::Probe &probe, EchoReply &reply)
{
    reply = from(Path.at(qMin<qsizetype>(probe.ttl, Path.size()) - 1), quint32(5 * probe.ttl));
    return 1;
}

void TraceTest::loadAndLayout()
{
    makeWindow(answerAlongPath);
    QCOMPARE(window->windowTitle(), QStringLiteral("IP/DNS LookUp/Trace Route"));
    auto *combo = control<QComboBox>(window.get(), "Combo1");
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->currentIndex(), 1);
    QCOMPARE(combo->currentText(), combo->itemText(1));
    QVERIFY(combo->isEditable());
    QCOMPARE(display(), QString());
    QVERIFY(!control(window.get(), "Text3")->isVisible());
    QCOMPARE(control(window.get(), "text4")->geometry(), twips(120, 6000, 7095, 1575));
    QVERIFY(window->rect().contains(control(window.get(), "text4")->geometry()));
    QVERIFY(window->rect().contains(control(window.get(), "command1")->geometry()));
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(window->windowFlags() & Qt::Tool);
    QVERIFY(!(window->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));

    auto *text4 = control<QPlainTextEdit>(window.get(), "text4");
    const QList<QTextOption::Tab> tabs = text4->document()->defaultTextOption().tabs();
    QCOMPARE(tabs.size(), 4);
    const qreal unit = text4->fontMetrics().averageCharWidth() / 4.0;
    QCOMPARE(tabs.at(0).position, 30 * unit);
    QCOMPARE(tabs.at(3).position, 182 * unit);
}

void TraceTest::hopLineFormats_data()
{
    QTest::addColumn<quint32>("ms");
    QTest::addColumn<QString>("timeText");
    QTest::newRow("0") << 0u << "<10 ms";
    QTest::newRow("9") << 9u << "<10 ms";
    QTest::newRow("10") << 10u << "10 ms";
    QTest::newRow("1200") << 1200u << "1200 ms";
    QTest::newRow("1201") << 1201u << "*";
}

void TraceTest::hopLineFormats()
{
    QFETCH(quint32, ms);
    QFETCH(QString, timeText);
    QCOMPARE(hopTimeText(ms), timeText);
    QCOMPARE(hopLine(3, ms, "10.0.3.1", "r3.test", false), "Hop #\t3\t" + timeText + "\t10.0.3.1\r\n");
    QCOMPARE(hopLine(3, ms, "10.0.3.1", "r3.test", true), "Hop #\t3\t" + timeText + "\t10.0.3.1\tr3.test\r\n");
    QCOMPARE(hopLine(3, ms, "10.0.3.1", "", true), "Hop #\t3\t" + timeText + "\t10.0.3.1\t\r\n");
}

void TraceTest::dataSizeSettles_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("corrected");
    QTest::newRow("empty") << "" << 32 << "32";
    QTest::newRow("word") << "abc" << 32 << "32";
    QTest::newRow("below") << "20" << 32 << "32";
    QTest::newRow("within") << "64" << 64 << "64";
    QTest::newRow("above") << "200" << 128 << "128";
}

void TraceTest::dataSizeSettles()
{
    QFETCH(QString, setting);
    QFETCH(int, size);
    QFETCH(QString, corrected);
    makeWindow(answerAlongPath);
    control<QLineEdit>(window.get(), "Text3")->setText(setting);
    trace();
    QCOMPARE(control<QLineEdit>(window.get(), "Text3")->text(), corrected);
    QVERIFY(!probes.isEmpty());
    for (const auto &probe : probes) {
        QCOMPARE(probe.payloadSize, size);
        QVERIFY(probe.payloadAllA);
    }
}

void TraceTest::traceToCompletion()
{
    bool buttonDisabledDuringTrace = false;
    makeWindow([&](const ScriptedEcho::Probe &probe, EchoReply &reply) {
        buttonDisabledDuringTrace = !control(window.get(), "command1")->isEnabled();
        return answerAlongPath(probe, reply);
    });
    trace();
    QVERIFY(buttonDisabledDuringTrace);
    QVERIFY(control(window.get(), "command1")->isEnabled());
    QCOMPARE(control<QLineEdit>(window.get(), "Text1")->text(), Path.last());
    QCOMPARE(display(), header() + "Hop #\t1\t<10 ms\t10.0.1.1\n"
                                   "Hop #\t2\t10 ms\t10.0.2.1\n"
                                   "Hop #\t3\t15 ms\t10.0.3.1\n"
                                   "Hop #\t4\t20 ms\t192.0.2.7\n"
                                   "\nTrace Route Complete");
    QCOMPARE(probes.size(), 4);
    QCOMPARE(probes.first().target, AddressFromText(Path.last()));
    QVERIFY(dialogs->shown.isEmpty());
}

void TraceTest::hopNamesColumn()
{
    resolver->names.insert("10.0.2.1", "r2.test");
    makeWindow(answerAlongPath);
    control<QCheckBox>(window.get(), "Check1")->setChecked(true);
    trace();
    QVERIFY(display().contains("Hop #\t1\t<10 ms\t10.0.1.1\t\n")); // no name: the line ends in a TAB
    QVERIFY(display().contains("Hop #\t2\t10 ms\t10.0.2.1\tr2.test\n"));
}

void TraceTest::silentHopIsRetriedThenPassed()
{
    makeWindow([](const ScriptedEcho::Probe &probe, EchoReply &reply) {
        return probe.ttl == 2 ? 0 : answerAlongPath(probe, reply);
    });
    trace();
    QList<int> ttls;
    for (const auto &probe : probes)
        ttls << probe.ttl;
    QCOMPARE(ttls, (QList<int>{1, 2, 2, 2, 3, 4}));
    QCOMPARE(display(), header() + "Hop #\t1\t<10 ms\t10.0.1.1\n"
                                   "Hop #\t2\t*\tRequest timed out.\n"
                                   "Hop #\t3\t15 ms\t10.0.3.1\n"
                                   "Hop #\t4\t20 ms\t192.0.2.7\n"
                                   "\nTrace Route Complete");
}

void TraceTest::hopAnsweringOnRetryIsNotSilent()
{
    int attemptsAtThree = 0;
    makeWindow([&](const ScriptedEcho::Probe &probe, EchoReply &reply) {
        if (probe.ttl == 3 && ++attemptsAtThree < 3)
            return 0;
        return answerAlongPath(probe, reply);
    });
    trace();
    QCOMPARE(attemptsAtThree, 3);
    QVERIFY(!display().contains("Request timed out."));
    QVERIFY(display().contains("Hop #\t3\t15 ms\t10.0.3.1\n"));
    QVERIFY(display().endsWith("Trace Route Complete"));
}

void TraceTest::stopsAfter255Hops()
{
    makeWindow([](const ScriptedEcho::Probe &, EchoReply &reply) {
        reply = from("10.0.9.9", 1); // a path longer than 255 routers
        return 1;
    });
    trace();
    QCOMPARE(probes.size(), 255);
    QVERIFY(display().endsWith("Hop #\t255\t<10 ms\t10.0.9.9\n"));
    QVERIFY(!display().contains("Trace Route Complete"));
}

void TraceTest::unresolvableTarget()
{
    makeWindow(answerAlongPath);
    trace("nowhere.test");
    QCOMPARE(dialogs->messageTexts(), QStringList{"Unable to resolve nowhere.test"});
    QCOMPARE(dialogs->shown.first().title, QStringLiteral("trace"));
    QVERIFY(probes.isEmpty());
    QCOMPARE(control<QLineEdit>(window.get(), "Text1")->text(), QString());
    QVERIFY(control(window.get(), "command1")->isEnabled());
}

void TraceTest::icmpUnavailable()
{
    makeWindow(answerAlongPath, false);
    trace();
    QCOMPARE(dialogs->messageTexts(), QStringList{"Unable to Open an Icmp File Handle"});
    QCOMPARE(dialogs->shown.first().title, QStringLiteral("The Varrow"));
    QVERIFY(probes.isEmpty());
}

void TraceTest::closingDuringTraceStopsIt()
{
    makeWindow([&](const ScriptedEcho::Probe &probe, EchoReply &reply) {
        if (probe.ttl == 2)
            window->close();
        return answerAlongPath(probe, reply);
    });
    trace();
    QCOMPARE(probes.size(), 2);
    QVERIFY(!window->isVisible());
    QVERIFY(!window->isTracing());
    QCOMPARE(display(), header() + "Hop #\t1\t<10 ms\t10.0.1.1\n"); // nothing written after the close
}

void TraceTest::lookupsUsableDuringTrace()
{
    resolver->addresses.insert("other.test", "198.51.100.3");
    makeWindow([&](const ScriptedEcho::Probe &probe, EchoReply &reply) {
        if (probe.ttl == 1) {
            control<QLineEdit>(window.get(), "DomainName")->setText("other.test");
            click(window.get(), "SearchIP");
        }
        return answerAlongPath(probe, reply);
    });
    trace();
    QCOMPARE(control<QLineEdit>(window.get(), "IPSearch")->text(), QStringLiteral("198.51.100.3"));
    QVERIFY(display().endsWith("Trace Route Complete"));
}

void TraceTest::lookupsThroughSystemResolver()
{
    // Names of /etc/hosts only: no query leaves the machine.
    SystemResolver system;
    IPDnsLookUpForm form(*dialogs, system, [] { return std::unique_ptr<EchoService>(); });
    control<QLineEdit>(&form, "DomainName")->setText("localhost");
    click(&form, "SearchIP");
    QCOMPARE(control<QLineEdit>(&form, "IPSearch")->text(), QStringLiteral("127.0.0.1"));
    control<QLineEdit>(&form, "IPAddress")->setText("127.0.0.1");
    click(&form, "SearchDomain");
    QCOMPARE(control<QLineEdit>(&form, "DomainNameSearch")->text(), QStringLiteral("localhost"));
    QVERIFY(dialogs->shown.isEmpty());

    control<QLineEdit>(&form, "IPAddress")->setText("300.1.2.3"); // malformed: no query at all
    click(&form, "SearchDomain");
    QCOMPARE(dialogs->messageTexts(), QStringList{"\"300.1.2.3\" is not an IPv4 address"});
    QCOMPARE(dialogs->shown.first().title, QStringLiteral("trace"));
    QCOMPARE(control<QLineEdit>(&form, "DomainNameSearch")->text(), QString());
}

void TraceTest::lookupFailures_data()
{
    QTest::addColumn<bool>("byName");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("information");
    QTest::newRow("no such name") << true << "nothing.test"
                                  << "The IP Address for :nothing.test does not exist " << true;
    QTest::newRow("address without name") << false << "192.0.2.99"
                                          << "The Domain name for :192.0.2.99 does not exist " << true;
    QTest::newRow("resolver failure") << true << "broken.test" << "Temporary failure in name resolution"
                                      << false;
}

void TraceTest::lookupFailures()
{
    QFETCH(bool, byName);
    QFETCH(QString, input);
    QFETCH(QString, message);
    QFETCH(bool, information);
    resolver->failures.insert("broken.test", {EAI_AGAIN, "Temporary failure in name resolution"});
    makeWindow(answerAlongPath);
    control<QLineEdit>(window.get(), byName ? "IPSearch" : "DomainNameSearch")->setText("old");
    control<QLineEdit>(window.get(), byName ? "DomainName" : "IPAddress")->setText(input);
    click(window.get(), byName ? "SearchIP" : "SearchDomain");
    QCOMPARE(dialogs->messageTexts(), QStringList{message});
    QCOMPARE(dialogs->shown.first().title, QStringLiteral("trace"));
    QCOMPARE(dialogs->shown.first().icon, information ? Dialogs::Icon::Information : Dialogs::Icon::None);
    QCOMPARE(control<QLineEdit>(window.get(), byName ? "IPSearch" : "DomainNameSearch")->text(), QString());
}

void TraceTest::lookupErrorWithFlagFalseShowsNothing()
{
    makeWindow(answerAlongPath);
    auto *lookup = window->findChild<IPDNSLookUp *>();
    QVERIFY(lookup);
    bool flag = false;
    QString message = QStringLiteral("not shown");
    Q_EMIT lookup->LookupError(flag, message);
    QVERIFY(dialogs->shown.isEmpty());
}

QTEST_MAIN(TraceTest)
#include "tst_trace.moc"
