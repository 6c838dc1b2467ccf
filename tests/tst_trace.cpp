#include "hoplines.h"
#include "icmppermission.h"
#include "ipdnslookup.h"
#include "ipdnslookupform.h"
#include "nameresolver.h"
#include "scripteddialogs.h"
#include "scriptedtrace.h"
#include "secondcopy.h"
#include "traceengine.h"
#include "tracemod.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QScrollBar>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTextOption>
#include <QtTest>
#include <csignal>
#include <netdb.h>
#include <unistd.h>

using namespace rill;

namespace {

// The path of the scripted traces: three routers, then the target.
const QStringList Path{"10.0.1.1", "10.0.2.1", "10.0.3.1", "192.0.2.7"};

using Answer = ScriptedEcho::Answer;
using Probe = ScriptedEcho::Probe;

// Every probe answered along Path, after 5 ms per hop.
std::optional<Answer> answerAlongPath(const Probe &probe)
{
    return Answer{Path.at(qMin<qsizetype>(probe.ttl, Path.size()) - 1), 5 * probe.ttl};
}

QList<int> ttlsOf(const QList<Probe> &probes)
{
    QList<int> ttls;
    for (const Probe &probe : probes)
        ttls << probe.ttl;
    return ttls;
}

// When the tries of one TTL were sent.
QList<qint64> sendTimesOf(const QList<Probe> &probes, int ttl)
{
    QList<qint64> times;
    for (const Probe &probe : probes) {
        if (probe.ttl == ttl)
            times << probe.sentAtMs;
    }
    return times;
}

} // namespace

class TraceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void layout_data();
    void layout();
    void loadState();
    void hopLineFormats_data();
    void hopLineFormats();
    void dataSizeSettles_data();
    void dataSizeSettles();
    void traceToCompletion();
    void outOfOrderRepliesWrittenInTtlOrder();
    void hopNamesColumn();
    void silentHopCostsAdaptiveWait_data();
    void silentHopCostsAdaptiveWait();
    void hopAnsweringOnRetryIsNotSilent();
    void slowRouterBeforeFastHopsIsNotLost_data();
    void slowRouterBeforeFastHopsIsNotLost();
    void silentTailEndsTrace_data();
    void silentTailEndsTrace();
    void endTestReadsText1Afresh_data();
    void endTestReadsText1Afresh();
    void stopsAfter255Hops();
    void unresolvableTarget_data();
    void unresolvableTarget();
    void pingGroupRangeSuggestion_data();
    void pingGroupRangeSuggestion();
    void icmpUnavailable();
    void refusedSendEndsTrace();
    void undeliverableHereEndsTrace();
    void slowHopNamesDoNotHoldUpProbing();
    void routerAnsweringManyTtlsNamedOnce();
    void noProbeBeyondAnsweringTarget_data();
    void noProbeBeyondAnsweringTarget();
    void closingDuringTraceStopsIt_data();
    void closingDuringTraceStopsIt();
    void closingEndsTheProgram();
    void lookupDuringTraceShowsAnswerOnArrival();
    void lookupsTakeTurns();
    void lookupsThroughSystemResolver();
    void lookupFailures_data();
    void lookupFailures();
    void lookupErrorWithFlagFalseShowsNothing();

    void unreachableAnswerEndsTheDisplay();
    void traceMovesTheFocusToTheTarget();
    void displayShowsItsNewestLine();
    void tabLeavesTheDisplay();
    void everyControlHasAnAccessibleName_data();
    void everyControlHasAnAccessibleName();
    void windowIsAWindowToScreenReaders();
    void ipv6AddressColumnWidens();

private:
    // Shows the window and makes it the active one, so that it takes the keyboard focus.
    void activate();
    // The display's tab stops, in pixels.
    QList<qreal> tabStops();
    void makeWindow(ScriptedEcho::Script script, bool opens = true, const QString &refusal = {});
    // Presses Trace; the target is resolved and the first probes are sent, at program time 0.
    void startTrace(const QString &target = QStringLiteral("target.test"));
    // Presses Trace and runs program time until the trace has ended; returns the time it took.
    qint64 trace(const QString &target = QStringLiteral("target.test"));
    // Runs program time, letting the queued events run too.
    void advance(qint64 ms);
    void runUntil(const std::function<bool()> &done, qint64 limitMs = 600000);
    QString display() { return control<QPlainTextEdit>(window.get(), "text4")->toPlainText(); }
    QString header() { return QStringLiteral("Tracing Route to target.test:\n\n"); }
    QLineEdit *box(const char *name) { return control<QLineEdit>(window.get(), name); }

    std::unique_ptr<VirtualClock> clock;
    std::unique_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<ScriptedResolver> resolver;
    std::unique_ptr<IPDnsLookUpForm> window;
    QList<Probe> probes;
};

void TraceTest::init()
{
    clock = std::make_unique<VirtualClock>();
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
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    clock.reset();
}

void TraceTest::makeWindow(ScriptedEcho::Script script, bool opens, const QString &refusal)
{
    window = std::make_unique<IPDnsLookUpForm>(*dialogs, *resolver, [=, this] {
        return std::make_unique<ScriptedEcho>(probes, script, opens, refusal);
    });
    window->show();
}

void TraceTest::advance(qint64 ms)
{
    QCoreApplication::processEvents();
    clock->advance(ms);
    QCoreApplication::processEvents();
}

void TraceTest::runUntil(const std::function<bool()> &done, qint64 limitMs)
{
    const qint64 start = clock->elapsedMs();
    QCoreApplication::processEvents();
    while (!done() && clock->elapsedMs() - start < limitMs)
        advance(1);
    QVERIFY2(done(), "program time ran out");
}

void TraceTest::startTrace(const QString &target)
{
    control<QComboBox>(window.get(), "Combo1")->setCurrentText(target);
    click(window.get(), "command1");
    QTRY_VERIFY(!probes.isEmpty() || !window->isTracing());
}

qint64 TraceTest::trace(const QString &target)
{
    const qint64 start = clock->elapsedMs();
    startTrace(target);
    runUntil([this] { return !window->isTracing(); });
    return clock->elapsedMs() - start;
}

void TraceTest::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<qreal>("points"); // 0: the window's default font
    QTest::addColumn<QString>("family");
    QTest::addColumn<QColor>("textColour"); // invalid: not set
    QTest::addColumn<QColor>("background"); // invalid: transparent or default
    QTest::addColumn<bool>("border");
    QTest::addColumn<bool>("centred");
    QTest::addColumn<bool>("readOnly");

    const QString sans = QStringLiteral("MS Sans Serif");
    const QColor blue(0, 0, 192), grey(224, 224, 224), none;
    auto row = [&](const char *name, const QString &caption, QRect place, qreal points,
                   const QString &family, QColor text, QColor back, bool border, bool centred,
                   bool readOnly) {
        QTest::newRow(name) << QString::fromLatin1(name) << caption << place << points << family
                            << text << back << border << centred << readOnly;
    };
    row("Label10", "Search for Domain Name", twips(1680, 0, 4095, 375), 12, sans, none, none, false, true, false);
    row("Label1", " Enter IP address ", twips(120, 360, 2415, 375), 9.75, sans, blue, grey, true, false, false);
    row("IPAddress", "", twips(2520, 360, 2055, 375), 8.25, sans, Qt::black, none, false, false, false);
    row("SearchDomain", "Search", twips(5160, 360, 1335, 855), 9.75, sans, none, none, false, false, false);
    row("Label2", " Domain name  is ", twips(120, 840, 2415, 375), 9.75, sans, blue, grey, true, false, false);
    row("DomainNameSearch", "", twips(2520, 840, 2055, 375), 8.25, sans, Qt::black, none, false, false, true);
    row("Label9", "Search for IP Address", twips(1680, 1440, 3975, 375), 12, sans, none, none, false, true, false);
    row("Label3", " Enter Domain Name ", twips(120, 1920, 2415, 375), 9.75, sans, blue, grey, true, false, false);
    row("DomainName", "", twips(2520, 1920, 2055, 375), 8.25, sans, Qt::black, none, false, false, false);
    row("SearchIP", "Search", twips(5160, 1920, 1335, 855), 9.75, sans, none, none, false, false, false);
    row("Label4", " IP address is", twips(120, 2400, 2415, 375), 9.75, sans, blue, grey, true, false, false);
    row("IPSearch", "", twips(2520, 2400, 2055, 375), 8.25, sans, Qt::black, none, false, false, true);
    row("Label8", "Trace Route of Host", twips(2160, 3000, 2895, 375), 12, sans, none, none, false, true, false);
    row("Label5", " Trace Route To:", twips(120, 3480, 1695, 375), 8.25, sans, blue, none, true, false, false);
    row("Combo1", "www.kernel.org", twips(1920, 3480, 3495, 315), 8.25, sans, none, none, false, false, false);
    row("command1", "Trace", twips(5760, 3480, 1335, 855), 8.25, sans, none, none, false, false, false);
    row("Label6", "Resolved Host IP", twips(120, 3960, 1695, 375), 8.25, sans, blue, none, true, false, false);
    row("Text1", "", twips(1920, 3960, 3495, 405), 8.25, sans, none, none, false, false, false);
    row("Check1", "Resolve Host  IP Addresses", twips(240, 5640, 2895, 255), 8.25, sans, none, none, false, false, false);
    row("Label7", "Trace Route Display", twips(3000, 5640, 2055, 255), 9.75, "Comic Sans MS", QColor(128, 0, 0), none, false, false, false);
    row("text4", "", twips(120, 6000, 7095, 1575), 0, QString(), none, none, false, false, false);
}

// Every control of the window as its layout gives it: place, caption, font, colours, border,
// centring and whether it can be edited.
void TraceTest::layout()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QRect, place);
    QFETCH(qreal, points);
    QFETCH(QString, family);
    QFETCH(QColor, textColour);
    QFETCH(QColor, background);
    QFETCH(bool, border);
    QFETCH(bool, centred);
    QFETCH(bool, readOnly);
    makeWindow(answerAlongPath);
    QWidget *widget = control(window.get(), name.toLatin1().constData());
    QCOMPARE(widget->geometry(), place);
    QVERIFY(window->rect().contains(place));
    QVERIFY(widget->isVisible());
    // Nothing covers the control: a click at its centre reaches it.
    QWidget *atCentre = window->childAt(place.center());
    QVERIFY(atCentre == widget || widget->isAncestorOf(atCentre));

    QString text;
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        text = label->text();
        QCOMPARE(label->frameShape() == QFrame::Box, border);
        QCOMPARE(bool(label->alignment() & Qt::AlignHCenter), centred);
        QCOMPARE(label->autoFillBackground(), background.isValid());
        if (background.isValid())
            QCOMPARE(label->palette().color(QPalette::Window), background);
        if (textColour.isValid())
            QCOMPARE(label->palette().color(QPalette::WindowText), textColour);
    } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        text = button->text();
    } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
        text = edit->text();
        QCOMPARE(edit->isReadOnly(), readOnly);
        if (textColour.isValid()) { // the lookup boxes: black on the button face
            QCOMPARE(edit->palette().color(QPalette::Text), textColour);
            QCOMPARE(edit->palette().color(QPalette::Base), edit->palette().color(QPalette::Button));
        }
    } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        text = combo->currentText();
    } else if (auto *plain = qobject_cast<QPlainTextEdit *>(widget)) {
        text = plain->toPlainText();
        QCOMPARE(plain->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(plain->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    }
    QCOMPARE(text, caption);

    if (points == 0) {
        QCOMPARE(widget->font(), window->font());
    } else {
        QCOMPARE(widget->font().family(), family);
        QCOMPARE(widget->font().pointSizeF(), points);
        QVERIFY(widget->font().bold());
    }
}

void TraceTest::loadState()
{
    makeWindow(answerAlongPath);
    QCOMPARE(window->windowTitle(), QStringLiteral("IP/DNS LookUp/Trace Route"));
    QCOMPARE(window->width(), qRound(7305 / 15.0));
    QVERIFY(window->height() >= qRound(7575 / 15.0)); // tall enough for the trace section
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(window->windowFlags() & Qt::Tool);
    QVERIFY(!(window->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QVERIFY(window->testAttribute(Qt::WA_QuitOnClose));
    QVERIFY(!window->windowIcon().isNull());

    auto *combo = control<QComboBox>(window.get(), "Combo1");
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->currentIndex(), 1);
    QVERIFY(combo->isEditable());
    QVERIFY(!control<QCheckBox>(window.get(), "Check1")->isChecked());
    QVERIFY(!control(window.get(), "Text3")->isVisible());
    QCOMPARE(box("Text3")->text(), QString());

    auto *text4 = control<QPlainTextEdit>(window.get(), "text4");
    const QList<QTextOption::Tab> tabs = text4->document()->defaultTextOption().tabs();
    const qreal unit = text4->fontMetrics().averageCharWidth() / 4.0;
    QList<qreal> positions;
    for (const QTextOption::Tab &tab : tabs)
        positions << tab.position;
    QCOMPARE(positions, (QList<qreal>{30 * unit, 54 * unit, 105 * unit, 182 * unit}));
}

void TraceTest::hopLineFormats_data()
{
    QTest::addColumn<quint32>("ms");
    QTest::addColumn<QString>("flag"); // of an unreachable answer; empty: none
    QTest::addColumn<QString>("timeText");
    QTest::newRow("0") << 0u << "" << "<10 ms";
    QTest::newRow("9") << 9u << "" << "<10 ms";
    QTest::newRow("10") << 10u << "" << "10 ms";
    QTest::newRow("1200") << 1200u << "" << "1200 ms";
    QTest::newRow("1201") << 1201u << "" << "*";
    QTest::newRow("unreachable, 9") << 9u << "!N" << "<10 ms !N";
    QTest::newRow("unreachable, 20") << 20u << "!X" << "20 ms !X";
    QTest::newRow("unreachable, 3068") << 3068u << "!H" << "3068 ms !H"; // an answer, not a "*"
}

void TraceTest::hopLineFormats()
{
    QFETCH(quint32, ms);
    QFETCH(QString, flag);
    QFETCH(QString, timeText);
    QCOMPARE(hopTimeText(ms, flag), timeText);
    QCOMPARE(hopLine(3, ms, "10.0.3.1", "r3.test", false, flag), "Hop #\t3\t" + timeText + "\t10.0.3.1\r\n");
    QCOMPARE(hopLine(3, ms, "10.0.3.1", "r3.test", true, flag), "Hop #\t3\t" + timeText + "\t10.0.3.1\tr3.test\r\n");
    QCOMPARE(hopLine(3, ms, "10.0.3.1", "", true, flag), "Hop #\t3\t" + timeText + "\t10.0.3.1\t\r\n");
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
    box("Text3")->setText(setting);
    trace();
    QCOMPARE(box("Text3")->text(), corrected);
    QVERIFY(!probes.isEmpty());
    for (const auto &probe : probes) {
        QCOMPARE(probe.payloadSize, size);
        QVERIFY(probe.payloadAllA);
    }
}

void TraceTest::traceToCompletion()
{
    makeWindow(answerAlongPath);
    startTrace();
    QVERIFY(!control(window.get(), "command1")->isEnabled());
    runUntil([this] { return !window->isTracing(); });
    QVERIFY(control(window.get(), "command1")->isEnabled());
    QCOMPARE(box("Text1")->text(), Path.last());
    // Answers from TTLs beyond the target (all in flight at once) are dropped.
    QCOMPARE(display(), header() + "Hop #\t1\t<10 ms\t10.0.1.1\n"
                                   "Hop #\t2\t10 ms\t10.0.2.1\n"
                                   "Hop #\t3\t15 ms\t10.0.3.1\n"
                                   "Hop #\t4\t20 ms\t192.0.2.7\n"
                                   "\nTrace Route Complete");
    // A window of TTLs is sent at once; it moves on as hops are written.
    QList<int> firstWindow;
    for (int ttl = 1; ttl <= TraceEngine::HopsInFlight; ++ttl)
        firstWindow << ttl;
    QCOMPARE(ttlsOf(probes).mid(0, TraceEngine::HopsInFlight), firstWindow);
    for (const Probe &probe : probes) {
        QCOMPARE(probe.target, AddressFromText(Path.last()));
        QCOMPARE(probe.sentAtMs, probe.ttl <= TraceEngine::HopsInFlight ? 0 : 5 * (probe.ttl - 16));
    }
    QVERIFY(dialogs->shown.isEmpty());
}

void TraceTest::outOfOrderRepliesWrittenInTtlOrder()
{
    // The nearer the hop, the later its answer comes; TTLs beyond the target answer with it.
    makeWindow([](const Probe &probe) -> std::optional<Answer> {
        const int hop = qMin<int>(probe.ttl, Path.size());
        return Answer{Path.at(hop - 1), 50 - 10 * hop};
    });
    startTrace();
    advance(35); // hops 2 to 4 have answered, hop 1 not yet
    QCOMPARE(display(), header());
    runUntil([this] { return !window->isTracing(); });
    QCOMPARE(clock->elapsedMs(), 40);
    QCOMPARE(display(), header() + "Hop #\t1\t40 ms\t10.0.1.1\n"
                                   "Hop #\t2\t30 ms\t10.0.2.1\n"
                                   "Hop #\t3\t20 ms\t10.0.3.1\n"
                                   "Hop #\t4\t10 ms\t192.0.2.7\n"
                                   "\nTrace Route Complete");
}

void TraceTest::hopNamesColumn()
{
    resolver->names.insert("10.0.2.1", "r2.test");
    resolver->delaysMs.insert("10.0.1.1", 500); // the first hop's name comes last
    makeWindow(answerAlongPath);
    control<QCheckBox>(window.get(), "Check1")->setChecked(true);
    trace();
    QCOMPARE(display(), header() + "Hop #\t1\t<10 ms\t10.0.1.1\t\n" // no name: ends in a TAB
                                   "Hop #\t2\t10 ms\t10.0.2.1\tr2.test\n"
                                   "Hop #\t3\t15 ms\t10.0.3.1\t\n"
                                   "Hop #\t4\t20 ms\t192.0.2.7\t\n"
                                   "\nTrace Route Complete");
}

void TraceTest::silentHopCostsAdaptiveWait_data()
{
    QTest::addColumn<int>("laterRoundTripMs");
    QTest::addColumn<int>("waitMs");
    QTest::newRow("ten round trips of the next hop") << 15 << 150;
    QTest::newRow("a fast next hop: the floor") << 0 << TraceEngine::WaitFloorMs;
    QTest::newRow("a slow next hop: the longest wait") << 300 << TraceEngine::MaxWaitMs;
}

// A silent router between answering ones is tried three times, each try waiting ten times the
// next hop's round trip (within the floor and the longest wait) before the next goes out; it is
// written as timed out once its first try has waited the longest wait too.
void TraceTest::silentHopCostsAdaptiveWait()
{
    QFETCH(int, laterRoundTripMs);
    QFETCH(int, waitMs);
    makeWindow([&](const Probe &probe) -> std::optional<Answer> {
        if (probe.ttl == 2)
            return std::nullopt;
        if (probe.ttl == 1)
            return answerAlongPath(probe);
        return Answer{Path.at(qMin<qsizetype>(probe.ttl, Path.size()) - 1), laterRoundTripMs};
    });
    const qint64 took = trace();
    QCOMPARE(sendTimesOf(probes, 2), (QList<qint64>{0, waitMs, 2 * waitMs}));
    QCOMPARE(took, qMax<qint64>(3 * waitMs, TraceEngine::MaxWaitMs));
    QCOMPARE(display(), header() + "Hop #\t1\t<10 ms\t10.0.1.1\n"
                                   "Hop #\t2\t*\tRequest timed out.\n"
                                   "Hop #\t3\t" + hopTimeText(laterRoundTripMs) + "\t10.0.3.1\n"
                                   "Hop #\t4\t" + hopTimeText(laterRoundTripMs) + "\t192.0.2.7\n"
                                   "\nTrace Route Complete");
}

void TraceTest::slowRouterBeforeFastHopsIsNotLost_data()
{
    QTest::addColumn<int>("lateMs");
    for (int late : {10, 20, 30, 100, 2000})
        QTest::addRow("%d ms", late) << late;
}

// The first router answers late, every time, and the hops behind it at once (it forwards at
// once and makes its Time Exceeded message on a slow path): its line gives its time, never
// "Request timed out.".
void TraceTest::slowRouterBeforeFastHopsIsNotLost()
{
    QFETCH(int, lateMs);
    makeWindow([&](const Probe &probe) -> std::optional<Answer> {
        return Answer{Path.at(qMin<qsizetype>(probe.ttl, Path.size()) - 1), probe.ttl == 1 ? lateMs : 0};
    });
    trace();
    QCOMPARE(display(), header() + "Hop #\t1\t" + hopTimeText(lateMs) + "\t10.0.1.1\n"
                                   "Hop #\t2\t<10 ms\t10.0.2.1\n"
                                   "Hop #\t3\t<10 ms\t10.0.3.1\n"
                                   "Hop #\t4\t<10 ms\t192.0.2.7\n"
                                   "\nTrace Route Complete");
}

void TraceTest::hopAnsweringOnRetryIsNotSilent()
{
    int attemptsAtThree = 0;
    makeWindow([&](const Probe &probe) -> std::optional<Answer> {
        if (probe.ttl == 3 && ++attemptsAtThree < 3)
            return std::nullopt;
        return answerAlongPath(probe);
    });
    trace();
    QCOMPARE(attemptsAtThree, 3);
    QCOMPARE(display(), header() + "Hop #\t1\t<10 ms\t10.0.1.1\n"
                                   "Hop #\t2\t10 ms\t10.0.2.1\n"
                                   "Hop #\t3\t15 ms\t10.0.3.1\n"
                                   "Hop #\t4\t20 ms\t192.0.2.7\n"
                                   "\nTrace Route Complete");
}

void TraceTest::silentTailEndsTrace_data()
{
    QTest::addColumn<int>("silentHops"); // beyond hop 3
    QTest::addColumn<bool>("destinationAnswers"); // after the silent hops, within 100 ms
    QTest::newRow("destination never answers") << 1000 << false;
    QTest::newRow("seven silent routers, then the destination") << 7 << true;
    QTest::newRow("ten silent routers, then the destination") << 10 << true;
}

// Eight TTLs in a row beyond the last answering hop that stay silent end the trace, without the
// completion line; silent routers before an answering hop do not, however many.
void TraceTest::silentTailEndsTrace()
{
    QFETCH(int, silentHops);
    QFETCH(bool, destinationAnswers);
    const int destination = 3 + silentHops + 1;
    makeWindow([&](const Probe &probe) -> std::optional<Answer> {
        if (probe.ttl <= 3)
            return answerAlongPath(probe);
        if (probe.ttl >= destination && destinationAnswers)
            return Answer{"192.0.2.7", 100};
        return std::nullopt;
    });
    const qint64 took = trace();
    QString expected = header() + "Hop #\t1\t<10 ms\t10.0.1.1\n"
                                  "Hop #\t2\t10 ms\t10.0.2.1\n"
                                  "Hop #\t3\t15 ms\t10.0.3.1\n";
    const int written = destinationAnswers ? silentHops : TraceEngine::SilentTail;
    for (int ttl = 4; ttl < 4 + written; ++ttl)
        expected += silentHopLine(ttl).replace("\r\n", "\n");
    if (destinationAnswers) {
        expected += "Hop #\t" + QString::number(destination) + "\t100 ms\t192.0.2.7\n"
                    "\nTrace Route Complete";
        QCOMPARE(took, 3 * 10 * 100); // each try waits ten round trips of the destination
    } else {
        QCOMPARE(took, 3 * TraceEngine::MaxWaitMs); // the silent hops are tried side by side
        // Why it stopped, as the command line says it.
        expected += "\n192.0.2.7 did not answer: the hops beyond the last that answered stayed silent";
    }
    QCOMPARE(display(), expected);
    QVERIFY(dialogs->shown.isEmpty());
}

void TraceTest::endTestReadsText1Afresh_data()
{
    QTest::addColumn<int>("editAtMs");
    QTest::addColumn<QString>("newText1");
    QTest::addColumn<QString>("ending");
    const QString afterHop2 = "Hop #\t2\t10 ms\t10.0.2.1\n\nTrace Route Complete";
    QTest::newRow("a router's address before its line") << 1 << "10.0.2.1" << afterHop2;
    // Hop 3 stays silent; while it is tried, Text1 takes hop 2's address, and the next
    // time-out ends the trace after hop 2.
    QTest::newRow("the latest hop's address while the next is tried") << 50 << "10.0.2.1" << afterHop2;
    // The target has answered, but before its line Text1 takes an address no hop has: the
    // trace goes on past the target, to the last TTL.
    QTest::newRow("no hop's address, after the target answered")
            << 50 << "10.9.9.9"
            << "Hop #\t254\t*\t192.0.2.7\nHop #\t255\t*\t192.0.2.7\n\n10.9.9.9 did not answer within 255 hops";
}

void TraceTest::endTestReadsText1Afresh()
{
    QFETCH(int, editAtMs);
    QFETCH(QString, newText1);
    QFETCH(QString, ending);
    makeWindow([](const Probe &probe) -> std::optional<Answer> {
        if (probe.ttl == 3)
            return std::nullopt;
        return answerAlongPath(probe);
    });
    startTrace();
    advance(editAtMs);
    QVERIFY(window->isTracing());
    box("Text1")->setText(newText1);
    runUntil([this] { return !window->isTracing(); });
    QVERIFY2(display().endsWith(ending), qPrintable(display().right(200)));
}

void TraceTest::stopsAfter255Hops()
{
    makeWindow([](const Probe &) -> std::optional<Answer> {
        return Answer{"10.0.9.9", 1}; // a path longer than 255 routers
    });
    trace();
    QCOMPARE(probes.size(), 255);
    QCOMPARE(probes.last().ttl, 255);
    QVERIFY(display().endsWith("Hop #\t254\t<10 ms\t10.0.9.9\nHop #\t255\t<10 ms\t10.0.9.9\n"
                               "\n192.0.2.7 did not answer within 255 hops"));
    QVERIFY(!display().contains("Trace Route Complete"));
}

void TraceTest::unresolvableTarget_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("message");
    QTest::newRow("no such name") << "nowhere.test"
                                  << "Unable to resolve nowhere.test: Name or service not known";
    QTest::newRow("resolver failure") << "broken.test"
                                      << "Unable to resolve broken.test: Temporary failure in name resolution";
    const QString empty = "Unable to resolve an empty host name: type the host name or IPv4 address to trace to";
    QTest::newRow("empty") << "" << empty;
    QTest::newRow("blanks") << "  " << empty;
    // Texts that are no hosts, in the words every program uses; control characters escaped.
    QTest::newRow("a link-local address without its interface")
            << "fe80::2" << "Invalid host: 'fe80::2' is a link-local address without its interface: add it, as fe80::2%eth0";
    QTest::newRow("a port") << "[::1]:8088" << "Invalid host: '[::1]:8088' has a port (':8088') where only the host belongs";
    QTest::newRow("a blank") << "bad name.test" << "Invalid host: 'bad name.test' has ' ' (U+0020), which a host name cannot have";
    QTest::newRow("a terminal's escape sequence")
            << "bad\x1b[31mRED" << "Invalid host: 'bad\\x1b[31mRED' has the control character U+001B, which a host name "
                                  "cannot have";
    QTest::newRow("a 64-character label")
            << QString(64, u'x') + ".test"
            << "Invalid host: '" + QString(64, u'x') + ".test' has a label of 64 characters ('xxxxxxxxxxxxxxxx…'), "
                                                       "longer than the 63 a label may have";
}

void TraceTest::unresolvableTarget()
{
    QFETCH(QString, target);
    QFETCH(QString, message);
    resolver->failures.insert("broken.test", {EAI_AGAIN, "Temporary failure in name resolution"});
    makeWindow(answerAlongPath);
    trace(target);
    QCOMPARE(dialogs->messageTexts(), QStringList{message});
    QCOMPARE(dialogs->shown.first().title, QStringLiteral("trace"));
    QVERIFY(probes.isEmpty());
    QCOMPARE(box("Text1")->text(), QString());
    QVERIFY(control(window.get(), "command1")->isEnabled());
}

void TraceTest::pingGroupRangeSuggestion_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<quint32>("group");
    QTest::addColumn<QString>("suggested");
    QTest::newRow("no group allowed") << "1\t0" << 1000u << "1000 1000";
    QTest::newRow("root's group only") << "0\t0" << 1000u << "0 1000";
    QTest::newRow("groups above") << "2000\t3000" << 1000u << "1000 3000";
    QTest::newRow("groups below") << "100 200" << 1000u << "100 1000";
    QTest::newRow("already allowed") << "0\t2147483647" << 1000u << "0 2147483647";
    QTest::newRow("highest group") << "0 10" << 4294967294u << "0 4294967294";
    QTest::newRow("unreadable") << "" << 1000u << "1000 1000";
    QTest::newRow("malformed") << "1 2 3" << 1000u << "1000 1000";
}

// The suggestion adds the user's group to the range and takes no group out of it.
void TraceTest::pingGroupRangeSuggestion()
{
    QFETCH(QString, current);
    QFETCH(quint32, group);
    QFETCH(QString, suggested);
    QCOMPARE(pingGroupRangeWith(current, group), suggested);
    const QString help = icmpPermissionHelp(current.simplified(), group, "/opt/bin/trace");
    QVERIFY(help.contains("sudo sysctl -w net.ipv4.ping_group_range=\"" + suggested + "\"\n"));
    QVERIFY(help.contains("echo 'net.ipv4.ping_group_range = " + suggested
                          + "' | sudo tee /etc/sysctl.d/"));
    QVERIFY(help.contains("sudo setcap cap_net_raw+p /opt/bin/trace"));
}

void TraceTest::icmpUnavailable()
{
    makeWindow(answerAlongPath, false);
    trace();
    QCOMPARE(dialogs->messageTexts(), QStringList{"Unable to Open an Icmp File Handle"});
    const ScriptedDialogs::Shown &shown = dialogs->shown.first();
    QCOMPARE(shown.title, QStringLiteral("The Varrow"));
    // This machine's own range, with this user's group added.
    const QString range = pingGroupRangeWith(currentPingGroupRange(), getegid());
    QVERIFY(shown.detail.contains("net.ipv4.ping_group_range=\"" + range + "\""));
    QVERIFY(shown.detail.contains("setcap cap_net_raw+p"));
    QVERIFY(probes.isEmpty());
    QVERIFY(control(window.get(), "command1")->isEnabled());
}

void TraceTest::refusedSendEndsTrace()
{
    makeWindow(answerAlongPath, true, "Network is unreachable");
    const qint64 took = trace();
    QCOMPARE(took, 0);
    QCOMPARE(dialogs->messageTexts(),
             QStringList{"Unable to send an echo request to 192.0.2.7: Network is unreachable"});
    QCOMPARE(display(), header()); // no hop line
    QVERIFY(control(window.get(), "command1")->isEnabled());
}

// No neighbour answers this host's address resolution for the target: about three seconds on,
// the host itself reports every request undeliverable. That is the trace's end, as a refused
// send is, not a hop.
void TraceTest::undeliverableHereEndsTrace()
{
    makeWindow([](const Probe &) -> std::optional<Answer> {
        return Answer{"10.0.1.1", 2900, "No route to host"};
    });
    const qint64 took = trace();
    QCOMPARE(took, 2900);
    QCOMPARE(dialogs->messageTexts(),
             QStringList{"Unable to send an echo request to 192.0.2.7: No route to host"});
    QCOMPARE(display(), header()); // no hop line
    for (const Probe &probe : probes)
        QVERIFY(probe.sentAtMs < 2900);
    QVERIFY(control(window.get(), "command1")->isEnabled());
}

// The first hop's name comes after a second; the lines wait for it, the probing does not.
void TraceTest::slowHopNamesDoNotHoldUpProbing()
{
    constexpr int targetHop = 24;
    resolver->delaysMs.insert("10.0.1.1", 1000);
    makeWindow([](const Probe &probe) -> std::optional<Answer> {
        if (probe.ttl >= targetHop)
            return Answer{"192.0.2.7", 1};
        return Answer{QStringLiteral("10.0.%1.1").arg(probe.ttl), 1};
    });
    control<QCheckBox>(window.get(), "Check1")->setChecked(true);
    const qint64 took = trace();
    QCOMPARE(took, 1 + 1000); // the first hop's answer, then its name
    QVERIFY(ttlsOf(probes).contains(targetHop));
    for (const Probe &probe : probes) // while the answers came, long before the name
        QVERIFY2(probe.sentAtMs <= 2, qPrintable(QString::number(probe.ttl)));
    QString expected = header();
    for (int ttl = 1; ttl < targetHop; ++ttl)
        expected += QStringLiteral("Hop #\t%1\t<10 ms\t10.0.%1.1\t\n").arg(ttl);
    expected += QStringLiteral("Hop #\t%1\t<10 ms\t192.0.2.7\t\n\nTrace Route Complete").arg(targetHop);
    QCOMPARE(display(), expected);
}

// Hop 3 answers every TTL from there on (unreachable answers): its name is looked up once, and
// every one of its lines carries it.
void TraceTest::routerAnsweringManyTtlsNamedOnce()
{
    resolver->names.insert("10.0.3.1", "r3.test");
    resolver->delaysMs.insert("10.0.3.1", 500);
    makeWindow([](const Probe &probe) -> std::optional<Answer> {
        return Answer{Path.at(qMin(probe.ttl, 3) - 1), 1};
    });
    control<QCheckBox>(window.get(), "Check1")->setChecked(true);
    trace();
    QCOMPARE(resolver->asked.count("10.0.3.1"), 1);
    const QStringList lines = display().split('\n');
    QCOMPARE(lines.size(), 2 + TraceEngine::MaxHops + 2);
    QCOMPARE(lines.at(2 + 2), QStringLiteral("Hop #\t3\t<10 ms\t10.0.3.1\tr3.test"));
    QCOMPARE(lines.at(2 + 254), QStringLiteral("Hop #\t255\t<10 ms\t10.0.3.1\tr3.test"));
    QCOMPARE(lines.at(2 + 256), QStringLiteral("192.0.2.7 did not answer within 255 hops"));
}

void TraceTest::noProbeBeyondAnsweringTarget_data()
{
    QTest::addColumn<bool>("slowNames"); // each router's name takes 100 ms more than the last's
    QTest::addColumn<int>("silentHop");  // 0: none
    QTest::addColumn<int>("routerMs");   // the routers' round trip; 0: 5 ms per hop
    QTest::addColumn<int>("targetMs");   // the target's round trip
    QTest::addColumn<QString>("lines");
    QTest::newRow("lines wait for the routers' names")
            << true << 0 << 0 << 20
            << "Hop #\t1\t<10 ms\t10.0.1.1\t\nHop #\t2\t10 ms\t10.0.2.1\t\n"
               "Hop #\t3\t15 ms\t10.0.3.1\t\nHop #\t4\t20 ms\t192.0.2.7\t\n";
    // Hop 3 waits ten times the target's round trip, up to the longest wait, for each try; the
    // TTLs beyond the target are due for their next try meanwhile.
    QTest::newRow("a silent router is tried again")
            << false << 3 << 0 << 300
            << "Hop #\t1\t<10 ms\t10.0.1.1\nHop #\t2\t10 ms\t10.0.2.1\n"
               "Hop #\t3\t*\tRequest timed out.\nHop #\t4\t300 ms\t192.0.2.7\n";
    // The routers' answers are taken in before the target's: the lines they complete must not
    // move the window past the target, whose answer is already there.
    QTest::newRow("the target's answer comes with the routers'")
            << false << 0 << 5 << 5
            << "Hop #\t1\t<10 ms\t10.0.1.1\nHop #\t2\t<10 ms\t10.0.2.1\n"
               "Hop #\t3\t<10 ms\t10.0.3.1\nHop #\t4\t<10 ms\t192.0.2.7\n";
}

// Once the target has answered (hop 4), no TTL beyond it is sent, neither a first try nor
// another: its line will end the trace. The target here answers only its first request.
void TraceTest::noProbeBeyondAnsweringTarget()
{
    QFETCH(bool, slowNames);
    QFETCH(int, silentHop);
    QFETCH(int, routerMs);
    QFETCH(int, targetMs);
    QFETCH(QString, lines);
    for (int hop = 1; slowNames && hop < Path.size(); ++hop)
        resolver->delaysMs.insert(Path.at(hop - 1), 100 * hop);
    bool targetAnswered = false;
    makeWindow([&](const Probe &probe) -> std::optional<Answer> {
        if (probe.ttl == silentHop)
            return std::nullopt;
        if (probe.ttl < Path.size())
            return Answer{Path.at(probe.ttl - 1), routerMs > 0 ? routerMs : 5 * probe.ttl};
        if (std::exchange(targetAnswered, true))
            return std::nullopt;
        return Answer{Path.last(), targetMs};
    });
    control<QCheckBox>(window.get(), "Check1")->setChecked(slowNames);
    trace();
    QCOMPARE(display(), header() + lines + "\nTrace Route Complete");
    for (const Probe &probe : probes) {
        if (probe.sentAtMs >= targetMs)
            QVERIFY2(probe.ttl <= 4, qPrintable(QStringLiteral("TTL %1 at %2 ms").arg(probe.ttl).arg(probe.sentAtMs)));
    }
}

void TraceTest::closingDuringTraceStopsIt_data()
{
    QTest::addColumn<int>("closeAtMs"); // -1: before the first probe goes out
    QTest::newRow("while a hop is retried") << 100;
    QTest::newRow("before the first probe") << -1;
}

void TraceTest::closingDuringTraceStopsIt()
{
    QFETCH(int, closeAtMs);
    makeWindow([](const Probe &probe) -> std::optional<Answer> {
        if (probe.ttl == 2)
            return std::nullopt;
        return answerAlongPath(probe);
    });
    if (closeAtMs < 0) { // the target is resolved, the probing not yet started
        control<QComboBox>(window.get(), "Combo1")->setCurrentText("target.test");
        click(window.get(), "command1");
        QCoreApplication::sendPostedEvents();
        QCOMPARE(display(), header());
    } else {
        startTrace();
        advance(closeAtMs);
    }
    const qsizetype sent = probes.size();
    window->close();
    QVERIFY(!window->isTracing());
    advance(10 * TraceEngine::MaxWaitMs);
    QCOMPARE(probes.size(), sent); // no try after the close
    QCOMPARE(display(), closeAtMs < 0 ? header() : header() + "Hop #\t1\t<10 ms\t10.0.1.1\n");
}

// The real program, as a process: closing its window ends it. The window is closed the way a
// session's end closes it, by SIGTERM, which the program turns into a close of its window.
void TraceTest::closingEndsTheProgram()
{
    QTemporaryDir runtime;
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.start(TRACE_PATH);
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(program.processId(), SIGTERM), 10000);
    ::kill(pid_t(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(5000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void TraceTest::lookupDuringTraceShowsAnswerOnArrival()
{
    resolver->addresses.insert("other.test", "198.51.100.3");
    resolver->delaysMs.insert("other.test", 300);
    makeWindow([](const Probe &probe) -> std::optional<Answer> {
        if (probe.ttl == 2)
            return std::nullopt; // a silent tail: the trace lasts 7.2 s
        return probe.ttl == 1 ? answerAlongPath(probe) : std::nullopt;
    });
    startTrace();
    advance(10);
    box("DomainName")->setText("other.test");
    click(window.get(), "SearchIP");
    advance(299);
    QCOMPARE(box("IPSearch")->text(), QString());
    advance(1);
    QCOMPARE(box("IPSearch")->text(), QStringLiteral("198.51.100.3"));
    QVERIFY(window->isTracing());
    runUntil([this] { return !window->isTracing(); });
}

// A Search while the other lookup runs waits: each result box and message belongs to its own
// request, even when the input boxes change meanwhile.
void TraceTest::lookupsTakeTurns()
{
    resolver->delaysMs.insert("slow.test", 4000);
    resolver->addresses.insert("fast.test", "198.51.100.9");
    resolver->names.insert("198.51.100.9", "fast.test");
    makeWindow(answerAlongPath);
    box("DomainName")->setText("slow.test"); // not found, after 4 s
    click(window.get(), "SearchIP");
    QVERIFY(!control(window.get(), "SearchIP")->isEnabled());
    QVERIFY(!control(window.get(), "SearchDomain")->isEnabled());
    box("DomainName")->setText("fast.test");
    box("IPAddress")->setText("198.51.100.9");
    click(window.get(), "SearchDomain"); // refused: the button waits
    click(window.get(), "SearchIP");
    advance(4000);
    QCOMPARE(dialogs->messageTexts(), QStringList{"The IP Address for :slow.test does not exist "});
    QCOMPARE(box("IPSearch")->text(), QString());
    QCOMPARE(box("DomainNameSearch")->text(), QString());
    QVERIFY(control(window.get(), "SearchIP")->isEnabled());
    QVERIFY(control(window.get(), "SearchDomain")->isEnabled());

    click(window.get(), "SearchDomain");
    advance(1);
    QCOMPARE(box("DomainNameSearch")->text(), QStringLiteral("fast.test"));
    QCOMPARE(dialogs->shown.size(), 1);
}

void TraceTest::lookupsThroughSystemResolver()
{
    // Names of /etc/hosts only: no query leaves the machine.
    SystemResolver system;
    IPDnsLookUpForm form(*dialogs, system, [] { return std::unique_ptr<EchoService>(); });
    auto *searchIP = control<QAbstractButton>(&form, "SearchIP");
    control<QLineEdit>(&form, "DomainName")->setText("localhost");
    click(&form, "SearchIP");
    QTRY_VERIFY(searchIP->isEnabled());
    QCOMPARE(control<QLineEdit>(&form, "IPSearch")->text(), QStringLiteral("127.0.0.1"));
    control<QLineEdit>(&form, "IPAddress")->setText("127.0.0.1");
    click(&form, "SearchDomain");
    QTRY_VERIFY(searchIP->isEnabled());
    QCOMPARE(control<QLineEdit>(&form, "DomainNameSearch")->text(), QStringLiteral("localhost"));
    QVERIFY(dialogs->shown.isEmpty());

    control<QLineEdit>(&form, "IPAddress")->setText("300.1.2.3"); // malformed: no query at all
    click(&form, "SearchDomain");
    QTRY_VERIFY(searchIP->isEnabled());
    QCOMPARE(dialogs->messageTexts(), QStringList{"Invalid host: '300.1.2.3' is not an IPv4 address (four numbers "
                                                  "from 0 to 255 with dots between, no leading zeros)"});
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
    QTest::newRow("resolver failure") << true << "broken.test"
                                      << "Unable to look up broken.test: Temporary failure in name resolution"
                                      << false;
    QTest::newRow("reverse resolver failure") << false << "192.0.2.50"
                                              << "Unable to look up 192.0.2.50: Temporary failure in name resolution"
                                              << false;
    QTest::newRow("a name with a tab") << true << "bad\tname.test"
                                       << "Invalid host: 'bad\\tname.test' has the control character U+0009, which a "
                                          "host name cannot have"
                                       << false;
    QTest::newRow("a name where an address belongs") << false << "nothing.test"
                                                     << "Invalid host: 'nothing.test' is not an IPv4 or IPv6 address"
                                                     << false;
}

void TraceTest::lookupFailures()
{
    QFETCH(bool, byName);
    QFETCH(QString, input);
    QFETCH(QString, message);
    QFETCH(bool, information);
    for (const char *key : {"broken.test", "192.0.2.50"})
        resolver->failures.insert(key, {EAI_AGAIN, "Temporary failure in name resolution"});
    makeWindow(answerAlongPath);
    box(byName ? "IPSearch" : "DomainNameSearch")->setText("old");
    box(byName ? "DomainName" : "IPAddress")->setText(input);
    click(window.get(), byName ? "SearchIP" : "SearchDomain");
    advance(1);
    QCOMPARE(dialogs->messageTexts(), QStringList{message});
    QCOMPARE(dialogs->shown.first().title, QStringLiteral("trace"));
    QCOMPARE(dialogs->shown.first().icon, information ? Dialogs::Icon::Information : Dialogs::Icon::None);
    QCOMPARE(box(byName ? "IPSearch" : "DomainNameSearch")->text(), QString());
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

void TraceTest::activate()
{
    window->show();
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
}

QList<qreal> TraceTest::tabStops()
{
    QList<qreal> positions;
    for (const QTextOption::Tab &tab : control<QPlainTextEdit>(window.get(), "text4")->document()->defaultTextOption().tabs())
        positions << tab.position;
    return positions;
}

// The last router answers Host Unreachable: its line, then what it said and who said it, and
// the trace is over without a completion line or a box.
void TraceTest::unreachableAnswerEndsTheDisplay()
{
    makeWindow([](const Probe &probe) -> std::optional<Answer> {
        if (probe.ttl >= 4)
            return Answer{"10.0.3.1", 20, {}, 1};
        return answerAlongPath(probe);
    });
    trace();
    QCOMPARE(display(), header() + "Hop #\t1\t<10 ms\t10.0.1.1\n"
                                   "Hop #\t2\t10 ms\t10.0.2.1\n"
                                   "Hop #\t3\t15 ms\t10.0.3.1\n"
                                   "Hop #\t4\t20 ms !H\t10.0.3.1\n"
                                   "Destination host unreachable, reported by 10.0.3.1");
    QVERIFY(dialogs->shown.isEmpty());
    QVERIFY(control(window.get(), "command1")->isEnabled());
    for (const Probe &probe : std::as_const(probes)) {
        if (probe.sentAtMs >= 20)
            QVERIFY(probe.ttl < 4);
    }
}

// Pressing Trace leaves the focus in the target box: what the user types next goes there, and
// not into Text1, whose text the end test reads.
void TraceTest::traceMovesTheFocusToTheTarget()
{
    makeWindow([](const Probe &probe) -> std::optional<Answer> {
        return Answer{Path.at(qMin<qsizetype>(probe.ttl, Path.size()) - 1), 100 * probe.ttl};
    });
    activate();
    auto *combo = control<QComboBox>(window.get(), "Combo1");
    combo->setCurrentText("target.test");
    QTest::mouseClick(control<QAbstractButton>(window.get(), "command1"), Qt::LeftButton);
    QTRY_VERIFY(!probes.isEmpty());
    QWidget *focus = QApplication::focusWidget();
    QVERIFY2(focus == combo || combo->isAncestorOf(focus), focus ? focus->objectName().toLatin1().constData() : "none");
    advance(150); // hop 1 is written
    QTest::keyClicks(focus, "next.test");
    runUntil([this] { return !window->isTracing(); }, 10000);
    QCOMPARE(box("Text1")->text(), Path.last());
    QVERIFY(display().endsWith("Hop #\t4\t400 ms\t192.0.2.7\n\nTrace Route Complete"));
    QCOMPARE(combo->currentText(), QStringLiteral("target.testnext.test"));
}

// A trace longer than the display: the display shows its newest line as it comes, as a terminal
// does; scrolled up by the user, it stays where the user put it.
void TraceTest::displayShowsItsNewestLine()
{
    constexpr int targetHop = 40;
    makeWindow([](const Probe &probe) -> std::optional<Answer> {
        if (probe.ttl >= targetHop)
            return Answer{"192.0.2.7", 10 * targetHop};
        return Answer{QStringLiteral("10.0.%1.1").arg(probe.ttl), 10 * probe.ttl};
    });
    QScrollBar *scroll = control<QPlainTextEdit>(window.get(), "text4")->verticalScrollBar();
    startTrace();
    advance(10 * 20); // twenty hops are written
    QVERIFY(scroll->maximum() > 0);
    QCOMPARE(scroll->value(), scroll->maximum());
    runUntil([this] { return !window->isTracing(); });
    QVERIFY(display().endsWith("Trace Route Complete"));
    QCOMPARE(scroll->value(), scroll->maximum());

    startTrace();
    advance(10 * 20);
    scroll->setValue(3); // the user looks at the first hops
    runUntil([this] { return !window->isTracing(); });
    QVERIFY(display().endsWith("Trace Route Complete"));
    QCOMPARE(scroll->value(), 3);
}

// Tab moves on from the trace display, as from every other box; nothing is typed into it.
void TraceTest::tabLeavesTheDisplay()
{
    makeWindow(answerAlongPath);
    activate();
    trace();
    const QString before = display();
    auto *text4 = control<QPlainTextEdit>(window.get(), "text4");
    text4->setFocus();
    QTRY_VERIFY(text4->hasFocus());
    QTest::keyClick(text4, Qt::Key_Tab);
    QVERIFY(!text4->hasFocus());
    QCOMPARE(display(), before);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QVERIFY(text4->hasFocus());
}

void TraceTest::everyControlHasAnAccessibleName_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("label"); // the label beside it, empty: none
    QTest::newRow("IPAddress") << "IPAddress" << "Enter IP address" << "Label1";
    QTest::newRow("SearchDomain") << "SearchDomain" << "Search for Domain Name" << "";
    QTest::newRow("DomainNameSearch") << "DomainNameSearch" << "Domain name is" << "Label2";
    QTest::newRow("DomainName") << "DomainName" << "Enter Domain Name" << "Label3";
    QTest::newRow("SearchIP") << "SearchIP" << "Search for IP Address" << "";
    QTest::newRow("IPSearch") << "IPSearch" << "IP address is" << "Label4";
    QTest::newRow("Combo1") << "Combo1" << "Trace Route To" << "Label5";
    QTest::newRow("command1") << "command1" << "Trace" << "";
    QTest::newRow("Text1") << "Text1" << "Resolved Host IP" << "Label6";
    QTest::newRow("Check1") << "Check1" << "Resolve Host IP Addresses" << "";
    QTest::newRow("text4") << "text4" << "Trace Route Display" << "Label7";
}

// A screen reader knows the window as a window named by its title (not as a filler).
void TraceTest::windowIsAWindowToScreenReaders()
{
    makeWindow(answerAlongPath);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(window.get());
    QVERIFY(accessible);
    QCOMPARE(accessible->role(), QAccessible::Window);
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("IP/DNS LookUp/Trace Route"));
}

// What a screen reader reads for each control: its name, from the label beside it, and the
// label it is labelled by; no two of the window's controls share a name.
void TraceTest::everyControlHasAnAccessibleName()
{
    QFETCH(QString, control);
    QFETCH(QString, name);
    QFETCH(QString, label);
    makeWindow(answerAlongPath);
    QWidget *widget = window->findChild<QWidget *>(control);
    QVERIFY(widget);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(accessible);
    // On Linux Qt reads a combo box's current text as its name, and its label as the label
    // that it is labelled by.
    if (qobject_cast<QComboBox *>(widget))
        QCOMPARE(widget->accessibleName(), name);
    else
        QCOMPARE(accessible->text(QAccessible::Name), name);
    if (!label.isEmpty()) {
        QStringList labels;
        for (const auto &[other, relation] : accessible->relations(QAccessible::Label))
            labels << other->object()->objectName();
        QCOMPARE(labels, QStringList{label});
    }
    QStringList names;
    for (QWidget *each : window->findChildren<QWidget *>()) {
        if (each->isVisibleTo(window.get()) && each->focusPolicy() != Qt::NoFocus
            && (qobject_cast<QLineEdit *>(each) || qobject_cast<QAbstractButton *>(each)
                || qobject_cast<QComboBox *>(each) || qobject_cast<QPlainTextEdit *>(each))) {
            const QString its = QAccessible::queryAccessibleInterface(each)->text(QAccessible::Name);
            QVERIFY2(!its.isEmpty(), qPrintable(each->objectName() + " " + each->metaObject()->className() + " of " + each->parent()->objectName()));
            QVERIFY2(!names.contains(its), qPrintable(its));
            names << its;
        }
    }
}

// IPv6 addresses are longer than the address column: it widens, so that the names stay in a
// column of their own; an IPv4 trace has the column as it always was.
void TraceTest::ipv6AddressColumnWidens()
{
    const QStringList path{"2001:db8:1111:2222:3333:4444:5555:1", "2001:db8:1111:2222:3333:4444:5555:2",
                           "2001:db8::7"};
    resolver->addresses.insert("six.test", path.last());
    resolver->names.insert(path.at(0), "r1.test");
    makeWindow([path](const Probe &probe) -> std::optional<Answer> {
        if (probe.target.protocol() != QAbstractSocket::IPv6Protocol)
            return answerAlongPath(probe);
        return Answer{path.at(qMin<qsizetype>(probe.ttl, path.size()) - 1), 5 * probe.ttl};
    });
    control<QCheckBox>(window.get(), "Check1")->setChecked(true);
    const QList<qreal> ipv4Stops = tabStops();
    trace("six.test");
    QCOMPARE(box("Text1")->text(), path.last());
    QCOMPARE(display(), "Tracing Route to six.test:\n\n"
                        "Hop #\t1\t<10 ms\t2001:db8:1111:2222:3333:4444:5555:1\tr1.test\n"
                        "Hop #\t2\t10 ms\t2001:db8:1111:2222:3333:4444:5555:2\t\n"
                        "Hop #\t3\t15 ms\t2001:db8::7\t\n"
                        "\nTrace Route Complete");
    const QList<qreal> stops = tabStops();
    const qreal addressWidth = control<QPlainTextEdit>(window.get(), "text4")->fontMetrics().horizontalAdvance(path.first());
    QCOMPARE(stops.mid(0, 3), ipv4Stops.mid(0, 3));
    QVERIFY2(stops.at(3) > stops.at(2) + addressWidth, qPrintable(QStringLiteral("%1 %2 %3").arg(stops.at(3)).arg(stops.at(2)).arg(addressWidth)));
    trace();
    QCOMPARE(tabStops(), ipv4Stops);
}

QTEST_MAIN(TraceTest)
#include "tst_trace.moc"
