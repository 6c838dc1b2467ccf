// The server window preset from the command line: it listens on the given protocol and port as
// it starts (not on UDP 1025 two seconds later), and the outbound boxes hold the given host, port
// and local port. Without presets it starts as before.
#include "bytelistmodel.h"
#include "frmmain1.h"
#include "scripteddialogs.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "utimerctl.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QTcpServer>
#include <QUdpSocket>
#include <QtTest>

using namespace rill;

class ServerPresetsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void listensAtOnce_data();
    void listensAtOnce();
    void outboundBoxes();
    void busyPresetPortSaysSo();
};

void ServerPresetsTest::listensAtOnce_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("TCP") << true;
    QTest::newRow("UDP") << false;
}

void ServerPresetsTest::listensAtOnce()
{
    QFETCH(bool, tcp);
    VirtualClock clock;
    ScriptedDialogs dialogs;
    QUdpSocket udpProbe;
    QTcpServer tcpProbe;
    QVERIFY(udpProbe.bind(QHostAddress::Any, 0) && tcpProbe.listen(QHostAddress::Any, 0));
    const quint16 port = tcp ? tcpProbe.serverPort() : udpProbe.localPort();
    udpProbe.close();
    tcpProbe.close();
    frmMain1 window(dialogs);
    ServerWindowPresets presets;
    presets.listenProtocol = tcp ? ServerSession::Protocol::Tcp : ServerSession::Protocol::Udp;
    presets.listenPort = port;
    window.applyPresets(presets);
    window.show();
    QTRY_COMPARE(window.statusLines().count(), 1);
    QCOMPARE(window.statusLines().itemText(0), "Listening on port  " + QString::number(port));
    QCOMPARE(window.sckLocal()[0].State(), int(tcp ? SocketControl::StateListening : SocketControl::StateOpen));
    QCOMPARE(control<QRadioButton>(&window, tcp ? "optTCP" : "optUDP")->isChecked(), true);
    QCOMPARE(control<QLineEdit>(&window, "txtListenPort")->text(), QString::number(port));
    QVERIFY(!control(&window, "cmdListen")->isEnabled());
    clock.advance(5000); // the two-second start does not come on top
    QCOMPARE(window.statusLines().count(), 1);
    QVERIFY(dialogs.shown.isEmpty());
}

void ServerPresetsTest::outboundBoxes()
{
    VirtualClock clock;
    ScriptedDialogs dialogs;
    frmMain1 window(dialogs);
    window.utimerCTL1().setEnabled(false);
    ServerWindowPresets presets;
    presets.outboundHost = QStringLiteral("::1");
    presets.outboundPort = 9000;
    presets.localPort = 7000;
    window.applyPresets(presets);
    window.show();
    QCOMPARE(control<QLineEdit>(&window, "txtHostIP")->text(), QStringLiteral("::1"));
    QCOMPARE(control<QLineEdit>(&window, "txtHostPort")->text(), QStringLiteral("9000"));
    QVERIFY(control<QCheckBox>(&window, "chkLocalPort")->isChecked());
    QVERIFY(control(&window, "txtLocalPort")->isEnabled());
    QCOMPARE(control<QLineEdit>(&window, "txtLocalPort")->text(), QStringLiteral("7000"));
    QVERIFY(control<QRadioButton>(&window, "optUDP")->isChecked()); // the protocol stays the window's
    QCOMPARE(window.statusLines().count(), 0);                       // nothing connects by itself
}

// A preset port that is taken gets the window's own answer: the box, an empty port box, Start.
void ServerPresetsTest::busyPresetPortSaysSo()
{
    VirtualClock clock;
    ScriptedDialogs dialogs;
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    frmMain1 window(dialogs);
    ServerWindowPresets presets;
    presets.listenProtocol = ServerSession::Protocol::Tcp;
    presets.listenPort = holder.serverPort();
    window.applyPresets(presets);
    window.show();
    QTRY_COMPARE(dialogs.messageTexts(), QStringList{"Port in use, please use another port"});
    QTRY_COMPARE(control<QLineEdit>(&window, "txtListenPort")->text(), QStringLiteral("1025")); // refilled on activation
    QVERIFY(control(&window, "cmdListen")->isEnabled());
    QCOMPARE(window.statusLines().count(), 0);
}

QTEST_MAIN(ServerPresetsTest)
#include "tst_serverpresets.moc"
