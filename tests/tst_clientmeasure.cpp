// rillsend's window measuring the path: the Protocol and Measure menus by keyboard and mouse,
// stamped sends against echo peers, and the round trips in the statistics window.
#include "bytelistmodel.h"
#include "clientsession.h"
#include "echopeers.h"
#include "form2.h"
#include "roundtrippanel.h"
#include "scripteddialogs.h"
#include "statisticswindow.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QAccessible>
#include <QBarSet>
#include <QChartView>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QtTest>

using namespace rill;

class ClientMeasureTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void menusBesideClose();
    void menusByKeyboard();
    void menusByMouse();
    void protocolIsChosenWhileNotConnected();
    void stampedSendsMeasured_data();
    void stampedSendsMeasured();
    void withoutStampNothingIsMeasured();

private:
    // The window, its server preset (it connects once shown), UDP chosen first where asked.
    void start(quint16 port, bool udp = false);
    QMenu *menu(const char *name) const { return window->findChild<QMenu *>(QLatin1String(name)); }
    // Opens a menu of the bar by a click on its title, then clicks its entry.
    void clickEntry(QMenu *menu, QAction *entry);

    std::unique_ptr<VirtualClock> clock;
    std::unique_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<Form2> window;
};

void ClientMeasureTest::init()
{
    clock = std::make_unique<VirtualClock>();
    dialogs = std::make_unique<ScriptedDialogs>();
}

void ClientMeasureTest::cleanup()
{
    window.reset();
    dialogs.reset();
    clock.reset();
}

void ClientMeasureTest::start(quint16 port, bool udp)
{
    window = std::make_unique<Form2>(*dialogs);
    window->presetUdp(udp);
    window->presetConnection(QStringLiteral("127.0.0.1"), port);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void ClientMeasureTest::clickEntry(QMenu *menu, QAction *entry)
{
    QMenuBar *bar = window->menuBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menu->menuAction()).center());
    QTRY_VERIFY(menu->isVisible());
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());
    QTRY_VERIFY(!menu->isVisible());
}

// The Close menu stays as it is; the Protocol and Measure menus come after it, TCP chosen and
// nothing stamped at start-up.
void ClientMeasureTest::menusBesideClose()
{
    start(0);
    const QList<QAction *> menus = window->menuBar()->actions();
    QCOMPARE(menus.size(), 3);
    QCOMPARE(menus[0]->text(), QStringLiteral("Close"));
    QCOMPARE(menus[1]->text(), QStringLiteral("&Protocol"));
    QCOMPARE(menus[2]->text(), QStringLiteral("&Measure"));
    QCOMPARE(menu("mnustat")->actions().size(), 1);
    QCOMPARE(menu("mnustat")->actions().first()->text(), QStringLiteral("Close Application"));
    QVERIFY(window->tcpEntry()->isChecked());
    QVERIFY(!window->udpEntry()->isChecked());
    QVERIFY(!window->stampEntry()->isChecked());
    QVERIFY(!window->session().isUdp());
    QVERIFY(!window->session().isStamped());
    QCOMPARE(window->windowTitle(), QStringLiteral("Rillstone's TCP Client  "));
}

// Alt+P U chooses UDP, Alt+M S stamps, Alt+M T opens the statistics.
void ClientMeasureTest::menusByKeyboard()
{
    start(0);
    window->activateWindow();
    QTest::keyClick(window.get(), Qt::Key_P, Qt::AltModifier);
    QTRY_VERIFY(menu("mnuprotocol")->isVisible());
    QTest::keyClick(menu("mnuprotocol"), Qt::Key_U);
    QTRY_VERIFY(window->session().isUdp());
    QVERIFY(window->udpEntry()->isChecked());
    QVERIFY(!window->tcpEntry()->isChecked());

    QTest::keyClick(window.get(), Qt::Key_M, Qt::AltModifier);
    QTRY_VERIFY(menu("mnumeasure")->isVisible());
    QTest::keyClick(menu("mnumeasure"), Qt::Key_S);
    QTRY_VERIFY(window->session().isStamped());

    QTest::keyClick(window.get(), Qt::Key_M, Qt::AltModifier);
    QTRY_VERIFY(menu("mnumeasure")->isVisible());
    QTest::keyClick(menu("mnumeasure"), Qt::Key_T);
    QTRY_VERIFY(window->statisticsWindow() && window->statisticsWindow()->isVisible());
    QVERIFY(window->roundTripPanel()->isVisible()); // stamping: the round trips are shown
}

void ClientMeasureTest::menusByMouse()
{
    start(0);
    clickEntry(menu("mnuprotocol"), window->udpEntry());
    QVERIFY(window->session().isUdp());
    clickEntry(menu("mnuprotocol"), window->tcpEntry());
    QVERIFY(!window->session().isUdp());
    clickEntry(menu("mnumeasure"), window->stampEntry());
    QVERIFY(window->session().isStamped());
    clickEntry(menu("mnumeasure"), window->stampEntry());
    QVERIFY(!window->session().isStamped());
    clickEntry(menu("mnumeasure"), window->statisticsEntry());
    QTRY_VERIFY(window->statisticsWindow() && window->statisticsWindow()->isVisible());
}

// The protocol cannot change under an open socket: its entries are disabled while connected.
void ClientMeasureTest::protocolIsChosenWhileNotConnected()
{
    DatagramEchoPeer peer;
    start(peer.port(), true);
    QVERIFY(window->udpEntry()->isChecked());
    QTRY_COMPARE(control<QPushButton>(window.get(), "btnConnect")->text(), QStringLiteral("Disconnect"));
    QVERIFY(window->session().isConnected());
    QVERIFY(!window->tcpEntry()->isEnabled());
    QVERIFY(!window->udpEntry()->isEnabled());
    QVERIFY(!window->session().setUdp(false));
    click(window.get(), "btnConnect");
    QCOMPARE(control<QPushButton>(window.get(), "btnConnect")->text(), QStringLiteral("Connect"));
    QVERIFY(window->tcpEntry()->isEnabled());
    window->tcpEntry()->trigger();
    QVERIFY(!window->session().isUdp());
}

void ClientMeasureTest::stampedSendsMeasured_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("TCP") << false;
    QTest::newRow("UDP") << true;
}

// Stamp Payloads on: each Send Data Once carries a stamp, the echo still shows in the list as it
// came, and the statistics window shows its round trip: the figures, a point of the chart for
// each second with echoes, and the histogram's bars, all of them read by screen readers too.
void ClientMeasureTest::stampedSendsMeasured()
{
    QFETCH(bool, udp);
    StreamEchoPeer stream;
    DatagramEchoPeer datagrams;
    start(udp ? datagrams.port() : stream.port(), udp);
    window->presetPayload("ping");
    window->stampEntry()->trigger();
    QTRY_COMPARE(control<QPushButton>(window.get(), "btnConnect")->text(), QStringLiteral("Disconnect"));
    for (int i = 0; i < 3; ++i) {
        click(window.get(), "Command3");
        QTRY_COMPARE(window->session().echoCounts().answered, qint64(i + 1));
    }
    QCOMPARE(window->session().echoCounts().sent, qint64(3));
    // The echoes show as they came: a datagram an item; a stream's reads as they fell.
    QTRY_VERIFY(udp ? window->receivedItems().rowCount() == 3 : window->receivedItems().rowCount() >= 1);
    clock->advance(1000); // the sampler's second: the interval ends, a point of the chart

    window->statisticsEntry()->trigger();
    StatisticsWindow *statistics = window->statisticsWindow();
    QVERIFY(statistics && statistics->isVisible());
    RoundTripPanel *panel = window->roundTripPanel();
    QVERIFY(panel->isVisible());
    QCOMPARE(panel->window(), statistics);
    QCOMPARE(panel->figure("Sent")->text(), QStringLiteral("3"));
    QCOMPARE(panel->figure("Answered")->text(), QStringLiteral("3"));
    QCOMPARE(panel->figure("Lost")->text(), QStringLiteral("0"));
    QVERIFY(panel->figure("p50")->text().endsWith(QStringLiteral("s"))); // "52.0 µs"
    QCOMPARE(panel->figure("p99")->accessibleName(), QStringLiteral("Round trip p99: ") + panel->figure("p99")->text());
    clock->advance(1000);
    QCOMPARE(panel->p50Series()->count(), 1); // one second had echoes
    QCOMPARE(panel->p99Series()->count(), 1);
    qreal bars = 0;
    for (int i = 0; i < panel->histogramBars()->count(); ++i)
        bars += panel->histogramBars()->at(i);
    QCOMPARE(bars, 3.0);
    // Read as "16.0-32.0 µs: 2; 32.0-64.0 µs: 1": the bars' counts add up to the echoes.
    qint64 spoken = 0;
    for (const QString &bar : panel->histogramView()->accessibleDescription().split(QStringLiteral("; ")))
        spoken += bar.section(QStringLiteral(": "), 1).toLongLong();
    QCOMPARE(spoken, qint64(3));
    QVERIFY(panel->chartView()->accessibleDescription().contains(QStringLiteral("p99")));

    // The charts take the keyboard's focus, as the figures do, and are read by name.
    statistics->activateWindow();
    QWidget *reached = nullptr;
    for (int tab = 0; tab < 40 && reached != panel->chartView(); ++tab) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : statistics, Qt::Key_Tab);
        reached = QApplication::focusWidget();
    }
    QCOMPARE(reached, panel->chartView());
    QAccessibleInterface *chart = QAccessible::queryAccessibleInterface(panel->chartView());
    QVERIFY(chart);
    QCOMPARE(chart->text(QAccessible::Name), QStringLiteral("Round trip over time, p50 and p99"));
    QVERIFY(chart->text(QAccessible::Description).startsWith(QStringLiteral("Last second: p50 ")));
}

// Without Stamp Payloads the payload goes as it is, and nothing is measured or shown.
void ClientMeasureTest::withoutStampNothingIsMeasured()
{
    DatagramEchoPeer peer;
    start(peer.port(), true);
    window->presetPayload("plain");
    QTRY_COMPARE(control<QPushButton>(window.get(), "btnConnect")->text(), QStringLiteral("Disconnect"));
    click(window.get(), "Command3");
    QTRY_COMPARE(window->receivedItems().rowCount(), 1);
    QCOMPARE(peer.received, 1);
    QCOMPARE(window->session().echoCounts().sent, qint64(0));
    QCOMPARE(window->session().roundTrips().run().count(), qint64(0));
    window->statisticsEntry()->trigger();
    QVERIFY(window->statisticsWindow()->isVisible());
    QVERIFY(!window->roundTripPanel()->isVisible());
}

QTEST_MAIN(ClientMeasureTest)
#include "tst_clientmeasure.moc"
