#include "bytelistmodel.h"
#include "clientsession.h"
#include "defaultpayload.h"
#include "form2.h"
#include "payloadbox.h"
#include "payloadtext.h"
#include "periodictimer.h"
#include "randomtoken.h"
#include "scripteddialogs.h"
#include "secondcopy.h"
#include "threadscannotstart.h"
#include "socketcontrol.h"
#include "utimerctl.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGroupBox>
#include <QLabel>
#include <QAbstractItemView>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QProcess>
#include <sys/socket.h>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextBlock>
#include <QtTest>
#include <sys/stat.h>

using namespace rill;

// A TCP peer on loopback that collects everything the client sends.
class Peer : public QObject
{
public:
    Peer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, this, [this] { received += socket->readAll(); });
        });
    }
    QString port() const { return QString::number(server.serverPort()); }

    QTcpServer server;
    QTcpSocket *socket = nullptr;
    QByteArray received;
};

class ClientTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void startUpAndLayout();
    void defaultPayloadComposition();
    void cancelledAddressGoesToConnectUnchanged();
    void connectSendOnceAndDisconnect();
    void failedConnectKeepsCaption_data();
    void failedConnectKeepsCaption();
    void addressBoxTakesIpv6_data();
    void addressBoxTakesIpv6();
    void errorWhileConnectedKeepsDisconnectCaption();
    void secondConnectClickRunsInsideTheFirst();
    void sendOnceFillsEmptyPayloadButNeedsConnection();
    void importKeepsEveryByte();
    void importCancelOrMissingFileChangesNothing();
    void enterInPayloadOpensImport();
    void clearButtons_data();
    void clearButtons();
    void startAutoInterval_data();
    void startAutoInterval();
    void autoSendTicksOnlyWhileConnected();
    void randomizeGrowsPayloadNewestFirst();
    void randomTokenDraw();
    void stopAutoWaitsTwoSecondsAndCloses();
    void disconnectWhileAutoSending();
    void arrivalsShownAndCounted();
    void cutOffEveryTwoMinutes();
    void cutOffPausedAfterStopAuto();
    void cutOffCycleDoesNotReset();
    void serverCloseEndsProgram();
    void serverResetShowsWinsockError();
    void closeApplicationMenu();
    void secondCopyExitsAtOnce();
    void lockOfNoLiveProcessIsTakenOver_data();
    void lockOfNoLiveProcessIsTakenOver();
    void terminationSignalClosesTheWindow();
    void startUpOnTheSystemClock();
    void fullSendQueueSkipsTicks();
    void sendOnceLogsOnlyWhatWasQueued();
    void sendOnceOfALargePayloadLogsItAfterTheClick();
    void randomizeShowsTokensInBatches();
    void largePayloadShownAsPreview_data();
    void largePayloadShownAsPreview();
    void pastedLargePayloadShownAsPreview_data();
    void pastedLargePayloadShownAsPreview();
    void controlBytesDrawnDistinctly();
    void importRefusesWhatIsNotARegularFile_data();
    void importRefusesWhatIsNotARegularFile();
    void importReadsWhileTheWindowAnswers();
    void editKeepsUntouchedBytes_data();
    void editKeepsUntouchedBytes();
    void payloadTakesOnlySingleByteCharacters_data();
    void payloadTakesOnlySingleByteCharacters();
    void tabMovesFocusOutOfPayload();
    void enterImportsOnPressAndReleaseInBox_data();
    void enterImportsOnPressAndReleaseInBox();
    void importWithoutAThreadLeavesThePayload();
    void unwritableLockDoesNotStopTheProgram();
    void presetsFillTheWindow_data();
    void presetsFillTheWindow();

private:
    void start(const QStringList &answers = {QStringLiteral("127.0.0.1")});
    void connectToPeer();
    // Connects to a server that lets the system take the connection and never reads.
    void connectToSilentPeer(QTcpServer &silent);
    QString text(const char *name) { return control<QLineEdit>(window.get(), name)->text(); }
    bool enabled(const char *name) { return control(window.get(), name)->isEnabled(); }
    QCheckBox *check(const char *name) { return control<QCheckBox>(window.get(), name); }
    QString caption() { return control<QAbstractButton>(window.get(), "btnConnect")->text(); }
    QPlainTextEdit *payloadBox() { return control<QPlainTextEdit>(window.get(), "txtdata"); }
    QByteArray shownBytes() { return fromEditorText(payloadBox()->document()->toRawText()); }
    void importFile(const QString &fileName);

    std::unique_ptr<VirtualClock> clock;
    std::unique_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<Peer> peer;
    std::unique_ptr<Form2> window;
};

void ClientTest::init()
{
    clock = std::make_unique<VirtualClock>();
    dialogs = std::make_unique<ScriptedDialogs>();
    peer = std::make_unique<Peer>();
}

void ClientTest::cleanup()
{
    window.reset();
    peer.reset();
    dialogs.reset();
    clock.reset();
}

void ClientTest::start(const QStringList &answers)
{
    dialogs->answers = answers;
    window = std::make_unique<Form2>(*dialogs);
    window->show();
    QTRY_VERIFY(!dialogs->shown.isEmpty() || !text("txtIP").isEmpty());
}

void ClientTest::connectToPeer()
{
    type(window.get(), "txtPort", peer->port());
    click(window.get(), "btnConnect");
    QCOMPARE(caption(), QStringLiteral("Disconnect"));
    QTRY_VERIFY(peer->socket);
}

void ClientTest::connectToSilentPeer(QTcpServer &silent)
{
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    silent.pauseAccepting();
    type(window.get(), "txtPort", QString::number(silent.serverPort()));
    click(window.get(), "btnConnect");
    QCOMPARE(caption(), QStringLiteral("Disconnect"));
}

void ClientTest::startUpAndLayout()
{
    start();
    QCOMPARE(window->windowTitle(), QStringLiteral("Rillstone's TCP Client  "));
    QCOMPARE(text("txtPort"), QStringLiteral("88"));
    QCOMPARE(dialogs->shown.size(), 1);
    const auto &prompt = dialogs->shown.first();
    QCOMPARE(prompt.kind, ScriptedDialogs::Kind::Input);
    QCOMPARE(prompt.text, QStringLiteral("Please enter the IP address of the Rillstone SERVER that "
                                         "you would like to communicate to."));
    QCOMPARE(prompt.title, QStringLiteral("Rillmark"));
    QCOMPARE(prompt.detail, QString());
    QCOMPARE(text("txtIP"), QStringLiteral("127.0.0.1"));

    // The state table's initial row.
    QCOMPARE(caption(), QStringLiteral("Connect"));
    QVERIFY(enabled("txtdata"));
    QVERIFY(!enabled("btnSend"));
    QVERIFY(!enabled("Command3"));
    QVERIFY(check("Check1")->isChecked());
    QVERIFY(!check("Check2")->isChecked());
    QCOMPARE(text("Text1"), QStringLiteral("1000"));
    QVERIFY(window->Timer1().isEnabled());
    QCOMPARE(window->Timer1().interval(), 0);

    // Fixed border, no maximise button; the menu.
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(control<QMenu>(window.get(), "mnustat")->title(), QStringLiteral("Close"));
    QCOMPARE(window->findChild<QAction *>("mnuclapp")->text(), QStringLiteral("Close Application"));

    // Places in 1/1440 inch, and the controls below the visible client area.
    QCOMPARE(control(window.get(), "btnConnect")->geometry(), twips(2880, 360, 1095, 315));
    QCOMPARE(control(window.get(), "List1")->geometry(), twips(4560, 1200, 3855, 1950));
    QCOMPARE(control(window.get(), "Command2")->geometry(), twips(2160, 1200, 975, 375));
    QCOMPARE(control(window.get(), "Command2")->parentWidget()->objectName(), QStringLiteral("Frame1"));
    QCOMPARE(control(window.get(), "centralWidget")->size(), QSize(569, 409));
    for (const char *hidden : {"Label5", "Command5", "List2"})
        QVERIFY(control(window.get(), hidden)->y() >= 409);

    auto *counter = control<QLabel>(window.get(), "Label8");
    QCOMPARE(counter->text(), QStringLiteral("Label1"));
    clock->advance(500);
    QCOMPARE(counter->text(), QStringLiteral("Messages In        0"));
}

void ClientTest::defaultPayloadComposition()
{
    const QByteArray payload = defaultPayload();
    QCOMPARE(payload.size(), 914);
    QVERIFY(payload.endsWith("\r\n"));
    auto count = [](QByteArrayView part, auto predicate) {
        return std::count_if(part.begin(), part.end(), predicate);
    };
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const QByteArrayView letters = QByteArrayView(payload).sliced(0, 440);
    const QByteArrayView mixed = QByteArrayView(payload).sliced(440, 82);
    const QByteArrayView numbers = QByteArrayView(payload).sliced(522, 66);
    const QByteArrayView tail = QByteArrayView(payload).sliced(588, 324);
    QCOMPARE(count(letters, lower), 440);
    QCOMPARE(count(mixed, lower), 60);
    QCOMPARE(mixed.count('.'), 12);
    QCOMPARE(mixed.count(','), 7);
    QCOMPARE(mixed.count('/'), 2);
    QCOMPARE(mixed.count(';'), 1);
    QCOMPARE(*std::find_if_not(mixed.begin(), mixed.end(), lower), ';');
    QCOMPARE(count(numbers, digit), 63);
    QCOMPARE(numbers.count('-'), 3);
    QCOMPARE(numbers.front(), '-');
    QCOMPARE(count(tail, digit), 183);
    QCOMPARE(count(tail, lower), 139);
    QCOMPARE(tail.count(';'), 2);

    start();
    QCOMPARE(window->payload(), payload);
}

void ClientTest::cancelledAddressGoesToConnectUnchanged()
{
    start({});
    QCOMPARE(text("txtIP"), QString());
    click(window.get(), "btnConnect");
    QCOMPARE(caption(), QStringLiteral("Connect"));
    QCOMPARE(dialogs->shown.last().title, QStringLiteral("Client Winsock Error: "));
    QCOMPARE(dialogs->shown.last().icon, Dialogs::Icon::Critical);
    QCOMPARE(window->Winsock().State(), int(SocketControl::StateError));
}

void ClientTest::connectSendOnceAndDisconnect()
{
    start();
    connectToPeer();
    QVERIFY(enabled("txtdata") && enabled("btnSend") && enabled("Command3"));

    click(window.get(), "Command3");
    click(window.get(), "Command3");
    QTRY_COMPARE(peer->received, defaultPayload() + defaultPayload());
    QCOMPARE(window->sentItems().count(), 2);
    QCOMPARE(window->sentItems().item(0), defaultPayload());
    QCOMPARE(window->sentItems().item(1), defaultPayload());

    click(window.get(), "btnConnect");
    QCOMPARE(caption(), QStringLiteral("Connect"));
    QVERIFY(!enabled("txtdata") && !enabled("btnSend") && !enabled("Command3"));
    QCOMPARE(window->Winsock().State(), int(SocketControl::StateClosed));
    QTRY_COMPARE(peer->socket->state(), QAbstractSocket::UnconnectedState);
}

void ClientTest::failedConnectKeepsCaption_data()
{
    QTest::addColumn<QString>("port");
    QTest::newRow("nothing listening") << QString();
    QTest::newRow("letters as port") << QStringLiteral("abc");
}

void ClientTest::failedConnectKeepsCaption()
{
    QFETCH(QString, port);
    start();
    if (port.isEmpty()) {
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        port = QString::number(closed.serverPort());
    }
    type(window.get(), "txtPort", port);
    click(window.get(), "btnConnect");
    QCOMPARE(caption(), QStringLiteral("Connect"));
    QCOMPARE(dialogs->shown.size(), 2);
    QCOMPARE(dialogs->shown.last().title, QStringLiteral("Client Winsock Error: "));
    QVERIFY(!dialogs->shown.last().text.isEmpty());
    QVERIFY(enabled("txtdata"));
    QVERIFY(!enabled("Command3"));
}

void ClientTest::addressBoxTakesIpv6_data()
{
    QTest::addColumn<QString>("address"); // PORT: the server's port
    QTest::addColumn<QString>("port");    // the port box; PORT: the server's port
    QTest::addColumn<QString>("error");   // the box's text when the attempt fails
    QTest::newRow("IPv6 address") << "::1" << "PORT" << "";
    QTest::newRow("in brackets") << "[::1]" << "PORT" << "";
    QTest::newRow("with its port, over the port box's 88") << "[::1]:PORT" << "88" << "";
    QTest::newRow("unclosed bracket") << "[::1" << "PORT" << "Invalid host: '[::1' has no ']' after the IPv6 address";
    QTest::newRow("zone on loopback") << "::1%lo" << "PORT"
                                      << "Invalid host: '::1%lo' has a zone ('%lo') on ::1, which is not a "
                                         "link-local address (fe80::/10): only those take one";
    QTest::newRow("link-local without its interface") << "fe80::1" << "PORT"
            << "Invalid host: 'fe80::1' is a link-local address without its interface: add it, as fe80::1%eth0";
    QTest::newRow("a blank in a name") << "bad name.test" << "PORT"
                                       << "Invalid host: 'bad name.test' has ' ' (U+0020), which a host name cannot have";
    QTest::newRow("a name and a port") << "server.test:8088" << "PORT"
                                       << "Invalid host: 'server.test:8088' has a port (':8088') where only the host belongs";
    QTest::newRow("a terminal's escape sequence") << "bad\x1b[31mRED" << "PORT"
            << "Invalid host: 'bad\\x1b[31mRED' has the control character U+001B, which a host name cannot have";
    QTest::newRow("a 64-character label") << QString(64, u'x') + ".test" << "PORT"
            << "Invalid host: '" + QString(64, u'x') + ".test' has a label of 64 characters ('xxxxxxxxxxxxxxxx…'), "
                                                       "longer than the 63 a label may have";
}

// The address box takes IPv6 addresses, bare or in brackets, and one with its port (which wins;
// the port box is left as it was typed). A text that is no host shows the connection error's box
// with what is wrong; the caption and the controls stay as they were, nothing is connected.
void ClientTest::addressBoxTakesIpv6()
{
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(QString, error);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHostIPv6, 0));
    const QString serverPort = QString::number(server.serverPort());
    start({QString(address).replace(QLatin1String("PORT"), serverPort)});
    type(window.get(), "txtPort", QString(port).replace(QLatin1String("PORT"), serverPort));
    click(window.get(), "btnConnect");
    if (!error.isEmpty()) {
        QCOMPARE(caption(), QStringLiteral("Connect"));
        QCOMPARE(dialogs->shown.size(), 2);
        QCOMPARE(dialogs->shown.last().title, QStringLiteral("Client Winsock Error: "));
        QCOMPARE(dialogs->shown.last().icon, Dialogs::Icon::Critical);
        QCOMPARE(dialogs->shown.last().text, error);
        QVERIFY(enabled("txtdata") && !enabled("Command3"));
        QTest::qWait(50);
        QVERIFY(!server.hasPendingConnections());
        return;
    }
    QCOMPARE(caption(), QStringLiteral("Disconnect"));
    QCOMPARE(dialogs->shown.size(), 1); // the address prompt only
    QCOMPARE(text("txtPort"), QString(port).replace(QLatin1String("PORT"), serverPort));
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *accepted = server.nextPendingConnection();
    click(window.get(), "Command3");
    QByteArray received;
    QTRY_COMPARE(received += accepted->readAll(), defaultPayload());
}

void ClientTest::errorWhileConnectedKeepsDisconnectCaption()
{
    start();
    connectToPeer();
    // A failure of the established connection, as the socket reports it.
    Q_EMIT window->Winsock().Error(10053, QStringLiteral("Connection aborted"));
    QVERIFY(window->isVisible());
    QCOMPARE(caption(), QStringLiteral("Disconnect"));
    QCOMPARE(dialogs->shown.last().title, QStringLiteral("Client Winsock Error: "));
    QCOMPARE(dialogs->shown.last().text, QStringLiteral("Connection aborted"));
    click(window.get(), "btnConnect");
    QCOMPARE(caption(), QStringLiteral("Connect"));
    QCOMPARE(window->Winsock().State(), int(SocketControl::StateClosed));
}

void ClientTest::secondConnectClickRunsInsideTheFirst()
{
    start();
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    type(window.get(), "txtPort", QString::number(closed.serverPort()));
    closed.close();
    // The refused attempt's error box is open inside the first click's wait; the user fixes the
    // port and clicks Connect again.
    dialogs->whileShown = [this](const ScriptedDialogs::Shown &box) {
        if (box.title != QStringLiteral("Client Winsock Error: "))
            return;
        dialogs->whileShown = nullptr;
        control<QLineEdit>(window.get(), "txtPort")->setText(peer->port());
        click(window.get(), "btnConnect");
        QCOMPARE(caption(), QStringLiteral("Disconnect")); // the inner click connected
    };
    click(window.get(), "btnConnect");
    QCOMPARE(caption(), QStringLiteral("Disconnect")); // the outer wait saw the new connection
    QVERIFY(enabled("Command3"));
    QCOMPARE(window->Winsock().State(), int(SocketControl::StateConnected));
    QTRY_VERIFY(peer->socket);
}

void ClientTest::sendOnceFillsEmptyPayloadButNeedsConnection()
{
    start();
    connectToPeer();
    click(window.get(), "Command4");
    click(window.get(), "Command3");
    QCOMPARE(window->payload(), QByteArray(OneShotDefault));
    QTRY_COMPARE(peer->received, QByteArray(OneShotDefault));

    click(window.get(), "Command2"); // Stop Auto closes the connection, Send stays enabled
    QVERIFY(enabled("Command3"));
    click(window.get(), "Command4");
    click(window.get(), "Command3");
    QCOMPARE(window->payload(), QByteArray(OneShotDefault));
    QCOMPARE(window->sentItems().count(), 1);
}

void ClientTest::importKeepsEveryByte()
{
    QTemporaryDir folder;
    QByteArray bytes;
    for (int round = 0; round < 2; ++round) {
        for (int b = 0; b < 256; ++b)
            bytes.append(char(b));
    }
    bytes.append("\r\rlone CR\nlone LF\r\n");
    QFile file(folder.filePath("payload.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();

    start({QStringLiteral("127.0.0.1"), file.fileName()});
    connectToPeer();
    click(window.get(), "btnSend");
    const auto &dialog = dialogs->shown.last();
    QCOMPARE(dialog.kind, ScriptedDialogs::Kind::OpenFile);
    QCOMPARE(dialog.title, QStringLiteral("Open File..."));
    QCOMPARE(dialog.filter, QStringLiteral("All files (*.txt)|*.txt"));
    QCOMPARE(dialog.detail, QCoreApplication::applicationDirPath());
    QCOMPARE(window->payload(), bytes);

    click(window.get(), "Command3");
    QTRY_COMPARE(peer->received.size(), bytes.size());
    QCOMPARE(peer->received, bytes);

    // An empty file gives an empty payload.
    QFile empty(folder.filePath("empty.txt"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    dialogs->answers = {empty.fileName()};
    click(window.get(), "btnSend");
    QCOMPARE(window->payload(), QByteArray());
}

void ClientTest::importCancelOrMissingFileChangesNothing()
{
    QTemporaryDir folder;
    const QString missing = folder.filePath("missing.txt");
    start({QStringLiteral("127.0.0.1"), QString(), missing});
    connectToPeer();
    click(window.get(), "btnSend"); // cancelled
    QCOMPARE(window->payload(), defaultPayload());
    click(window.get(), "btnSend"); // a name that does not exist
    QCOMPARE(window->payload(), defaultPayload());
    QVERIFY(!QFile::exists(missing)); // importing creates nothing
}

void ClientTest::enterInPayloadOpensImport()
{
    start({QStringLiteral("127.0.0.1")}); // the file dialog is cancelled
    QVERIFY(!enabled("btnSend"));
    auto *box = control<QPlainTextEdit>(window.get(), "txtdata");
    box->moveCursor(QTextCursor::Start);
    QTest::keyClick(box, Qt::Key_Return);
    clock->advance(PayloadBox::EnterSettleMs);
    QCOMPARE(dialogs->shown.last().kind, ScriptedDialogs::Kind::OpenFile);
    QCOMPARE(window->payload(), "\r\n" + defaultPayload()); // the key's line break stays
}

void ClientTest::clearButtons_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("payloadEmptied");
    QTest::addColumn<bool>("sentEmptied");
    QTest::addColumn<bool>("receivedEmptied");
    QTest::newRow("Command4") << "Command4" << true << false << false;
    QTest::newRow("Command5") << "Command5" << false << false << true;
    QTest::newRow("Command6") << "Command6" << false << true << true;
    QTest::newRow("Command7") << "Command7" << true << true << true;
}

void ClientTest::clearButtons()
{
    QFETCH(QString, button);
    QFETCH(bool, payloadEmptied);
    QFETCH(bool, sentEmptied);
    QFETCH(bool, receivedEmptied);
    start();
    connectToPeer();
    click(window.get(), "Command3");
    peer->socket->write("reply");
    QTRY_COMPARE(window->receivedItems().count(), 1);

    click(window.get(), button.toLatin1().constData());
    QCOMPARE(window->payload().isEmpty(), payloadEmptied);
    QCOMPARE(window->sentItems().count() == 0, sentEmptied);
    QCOMPARE(window->receivedItems().count() == 0, receivedEmptied);
    clock->advance(500);
    QCOMPARE(control<QLabel>(window.get(), "Label8")->text(),
             QStringLiteral("Messages In        %1").arg(receivedEmptied ? 0 : 1));
}

void ClientTest::startAutoInterval_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("textAfter");
    QTest::addColumn<int>("interval");

    QTest::newRow("1000") << "1000" << "1000" << 1000;
    QTest::newRow("above the cap") << "70000" << "60000" << 60000;
    QTest::newRow("empty") << "" << "3000" << 3000;
    QTest::newRow("word") << "abc" << "3000" << 3000;
    QTest::newRow("fraction to 0") << "0.4" << "0.4" << 0;
    QTest::newRow("negative keeps the old interval") << "-5" << "-5" << 0;
    QTest::newRow("trailing letters keep the old interval") << "12abc" << "12abc" << 0;
    QTest::newRow("half to even") << "2.5" << "2.5" << 2;
    QTest::newRow("blanks around") << " 250 " << " 250 " << 250;
    QTest::newRow("10,000 nines: above the cap") << QString(10000, u'9') << "60000" << 60000;
}

void ClientTest::startAutoInterval()
{
    QFETCH(QString, typed);
    QFETCH(QString, textAfter);
    QFETCH(int, interval);
    start();
    if (typed.size() > 100) { // pasted
        control<QLineEdit>(window.get(), "Text1")->clear();
        QGuiApplication::clipboard()->setText(typed);
        QTest::keyClick(control(window.get(), "Text1"), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(text("Text1"), typed);
    } else {
        type(window.get(), "Text1", typed);
    }
    click(window.get(), "Command1");
    QCOMPARE(text("Text1"), textAfter);
    QCOMPARE(window->Timer1().interval(), interval);
    QVERIFY(window->Timer1().isEnabled());
    QVERIFY(!enabled("Command1"));
}

void ClientTest::autoSendTicksOnlyWhileConnected()
{
    start();
    click(window.get(), "Command1"); // 1000 ms, not connected: ticks send nothing
    check("Check2")->setChecked(true);
    clock->advance(3000);
    QCOMPARE(window->payload(), defaultPayload()); // and do not grow the payload

    check("Check2")->setChecked(false);
    connectToPeer();
    clock->advance(3000);
    QTRY_COMPARE(peer->received.size(), 3 * defaultPayload().size());
    QCOMPARE(peer->received, defaultPayload().repeated(3));
}

void ClientTest::randomizeGrowsPayloadNewestFirst()
{
    start();
    connectToPeer();
    click(window.get(), "Command4");
    QTest::keyClicks(control(window.get(), "txtdata"), QStringLiteral("P"));
    QCOMPARE(window->payload(), QByteArray("P"));
    check("Check2")->setChecked(true);
    click(window.get(), "Command1");

    QByteArray expectedPayload = "P";
    QByteArray expectedSent;
    for (int tick = 1; tick <= 3; ++tick) {
        clock->advance(1000);
        const QTime at = clock->now().time();
        expectedPayload.prepend(RandomToken(tokenTable(), at).toLatin1());
        expectedSent += expectedPayload;
        QCOMPARE(window->payload(), expectedPayload);
    }
    QTRY_COMPARE(peer->received, expectedSent);
    QVERIFY(window->payload().size() >= 4 && window->payload().size() <= 7);
}

void ClientTest::randomTokenDraw()
{
    const QStringList table = tokenTable();
    QCOMPARE(table.size(), 22);
    QCOMPARE(table.first(), QStringLiteral("@"));
    QCOMPARE(table.at(12), QStringLiteral("#$"));
    QCOMPARE(table.last(), QStringLiteral("!"));

    // The same time of day gives the same token; over many times every token comes, the two
    // ends about half as often as the others.
    QCOMPARE(RandomToken(table, QTime(12, 0, 1, 250)), RandomToken(table, QTime(12, 0, 1, 250)));
    QMap<QString, int> counts;
    const int draws = 88000;
    for (int i = 0; i < draws; ++i)
        counts[RandomToken(table, QTime(0, 0).addMSecs(i * 977))]++;
    QCOMPARE(counts.size(), 22);
    const double middle = double(draws) / 21;
    QVERIFY(qAbs(counts["@"] / middle - 0.5) < 0.1);
    QVERIFY(qAbs(counts["!"] / middle - 0.5) < 0.1);
    QVERIFY(qAbs(counts["LP"] / middle - 1.0) < 0.1);
}

void ClientTest::stopAutoWaitsTwoSecondsAndCloses()
{
    start();
    connectToPeer();
    click(window.get(), "Command1");
    peer->socket->write("during the wait");
    const qint64 before = clock->elapsedMs();
    click(window.get(), "Command2");
    const qint64 waited = clock->elapsedMs() - before;
    QVERIFY2(waited > 1000 && waited <= 2000, qPrintable(QString::number(waited)));
    QCOMPARE(window->receivedItems().count(), 1); // arrivals are shown during the wait
    QVERIFY(!window->Timer1().isEnabled());
    QCOMPARE(window->Winsock().State(), int(SocketControl::StateClosed));
    QVERIFY(enabled("Command1") && enabled("Command2"));
    QCOMPARE(caption(), QStringLiteral("Connect"));
    QVERIFY(enabled("txtdata") && enabled("btnSend") && enabled("Command3"));
    const auto &box = dialogs->shown.last();
    QCOMPARE(box.icon, Dialogs::Icon::Information);
    QCOMPARE(box.title, QStringLiteral("Client"));
    QCOMPARE(box.text, QStringLiteral("Your Connection has been Closed.  Please reconnect."));

    // Without a loop or a connection it says the same.
    dialogs->clear();
    click(window.get(), "Command2");
    QCOMPARE(dialogs->messageTexts(),
             QStringList{"Your Connection has been Closed.  Please reconnect."});
}

void ClientTest::disconnectWhileAutoSending()
{
    start();
    connectToPeer();
    click(window.get(), "Command1");
    clock->advance(1000);
    QTRY_COMPARE(peer->received.size(), defaultPayload().size());
    click(window.get(), "btnConnect");
    QVERIFY(window->Timer1().isEnabled());
    clock->advance(5000);
    QTest::qWait(50);
    QCOMPARE(peer->received.size(), defaultPayload().size());
}

void ClientTest::arrivalsShownAndCounted()
{
    start();
    connectToPeer();
    const QByteArray withControls("one\r\ntwo\0three", 14);
    peer->socket->write(withControls);
    QTRY_COMPARE(window->receivedItems().count(), 1);
    peer->socket->write("second");
    QTRY_COMPARE(window->receivedItems().count(), 2);
    QCOMPARE(window->receivedItems().item(0), withControls);
    QCOMPARE(window->receivedItems().item(1), QByteArray("second"));
    auto *list = control<QAbstractItemView>(window.get(), "List1");
    QCOMPARE(list->model()->index(0, 0).data().toString(),
             QStringLiteral("one\\r\\ntwo\\0three"));
    clock->advance(500);
    QCOMPARE(control<QLabel>(window.get(), "Label8")->text(), QStringLiteral("Messages In        2"));

    check("Check1")->setChecked(false);
    peer->socket->write("dropped");
    QTRY_COMPARE(peer->socket->bytesToWrite(), 0);
    QTest::qWait(50);
    QCOMPARE(window->receivedItems().count(), 2);
    QCOMPARE(window->Winsock().State(), int(SocketControl::StateConnected));
    clock->advance(500);
    QCOMPARE(control<QLabel>(window.get(), "Label8")->text(), QStringLiteral("Messages In        2"));
}

void ClientTest::cutOffEveryTwoMinutes()
{
    start();
    connectToPeer();
    peer->socket->write("x");
    QTRY_COMPARE(window->receivedItems().count(), 1);
    clock->advance(2 * 60000 - 10);
    QVERIFY(check("Check1")->isChecked());
    clock->advance(20);
    QCOMPARE(window->receivedItems().count(), 0);
    QVERIFY(!check("Check1")->isChecked());
}

void ClientTest::cutOffPausedAfterStopAuto()
{
    start();
    click(window.get(), "Command2"); // Stop Auto disables the auto-send timer
    check("Check1")->setChecked(true);
    clock->advance(5 * 60000);
    QVERIFY(check("Check1")->isChecked());
    click(window.get(), "Command1");
    clock->advance(2 * 60000);
    QVERIFY(!check("Check1")->isChecked());
}

void ClientTest::cutOffCycleDoesNotReset()
{
    start();
    clock->advance(2 * 60000 + 10);
    QVERIFY(!check("Check1")->isChecked());
    clock->advance(60000);
    check("Check1")->setChecked(true); // one minute after the cut-off
    clock->advance(60000 - 20);
    QVERIFY(check("Check1")->isChecked());
    clock->advance(20);
    QVERIFY(!check("Check1")->isChecked());
}

void ClientTest::serverCloseEndsProgram()
{
    start();
    connectToPeer();
    QVERIFY(window->isVisible());
    peer->socket->disconnectFromHost();
    QTRY_VERIFY(!window->isVisible());
    QCOMPARE(dialogs->messageTexts(), QStringList());
}

// A server that resets the connection is an error of the connection, not an orderly close:
// the window stays and says why.
void ClientTest::serverResetShowsWinsockError()
{
    start();
    connectToPeer();
    const linger abortive{1, 0};
    QCOMPARE(setsockopt(int(peer->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                        sizeof abortive), 0);
    const qsizetype shownBefore = dialogs->shown.size();
    peer->socket->abort();
    QTRY_COMPARE(dialogs->shown.size(), shownBefore + 1);
    QCOMPARE(dialogs->shown.last().title, QStringLiteral("Client Winsock Error: "));
    QCOMPARE(dialogs->shown.last().text, QStringLiteral("Connection reset by peer"));
    QVERIFY(window->isVisible());
    QCOMPARE(window->Winsock().State(), int(SocketControl::StateError));
}

void ClientTest::closeApplicationMenu()
{
    start();
    connectToPeer();
    window->findChild<QAction *>("mnuclapp")->trigger();
    QVERIFY(!window->isVisible());
    QCOMPARE(window->Winsock().State(), int(SocketControl::StateClosed)); // the connection ends too
    QTRY_COMPARE(peer->socket->state(), QAbstractSocket::UnconnectedState);
}

void ClientTest::secondCopyExitsAtOnce()
{
    verifySecondCopyExitsAtOnce(QStringLiteral(RILLSEND_PATH), QStringLiteral("rillsend.lock"),
                                {QStringLiteral("--connect"), QStringLiteral("127.0.0.1:9"),
                                 QStringLiteral("--text"), QStringLiteral("it's two")},
                                QStringLiteral("--connect 127.0.0.1:9 --text 'it'\\''s two'"));
}

void ClientTest::lockOfNoLiveProcessIsTakenOver_data()
{
    addLocksOfNoLiveProcess(QStringLiteral("rillsend"));
}

// A lock file that names no live process, whatever it holds, does not stop the program.
void ClientTest::lockOfNoLiveProcessIsTakenOver()
{
    QFETCH(QByteArray, lock);
    verifyLockOfNoLiveProcessIsTakenOver(QStringLiteral(RILLSEND_PATH), QStringLiteral("rillsend.lock"), lock);
}

// SIGTERM (a session logging out, kill) closes the window as its close button does, here while
// connected to a peer (preset, so that no prompt waits for an answer).
void ClientTest::terminationSignalClosesTheWindow()
{
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    verifyTerminationSignalClosesTheWindow(
            QStringLiteral(RILLSEND_PATH), QStringLiteral("rillsend.lock"),
            {QStringLiteral("--connect"), QStringLiteral("127.0.0.1:%1").arg(peer.serverPort())});
}

// The timers on the real clock: right after start-up nothing of the two-minute cycle has run.
void ClientTest::startUpOnTheSystemClock()
{
    clock.reset();
    start();
    QTest::qWait(600);
    QVERIFY(check("Check1")->isChecked());
    QVERIFY(window->utimerCTL2().isCounting());
    QCOMPARE(control<QLabel>(window.get(), "Label8")->text(), QStringLiteral("Messages In        0"));
}

// A file in the folder, holding the bytes given.
static QString writeFile(const QTemporaryDir &folder, const QString &name, const QByteArray &bytes)
{
    QFile file(folder.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    return file.fileName();
}

// Bytes of no short period, so that a send shifted or cut anywhere shows.
static QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 12345;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = char('a' + (x >> 16) % 26);
    }
    return bytes;
}

void ClientTest::importFile(const QString &fileName)
{
    dialogs->answers = {fileName};
    click(window.get(), "btnSend");
}

// A server that never reads: its connection is never even accepted, so once the system's
// buffers are full what the client sends waits in its own send queue.
// Send Data Once on a full send queue sends nothing, and its log shows nothing either.
void ClientTest::sendOnceLogsOnlyWhatWasQueued()
{
    QTcpServer silent;
    QTemporaryDir folder;
    const QByteArray payload = pattern(8 << 20);
    start();
    connectToSilentPeer(silent);
    importFile(writeFile(folder, "large.txt", payload));
    SocketControl &socket = window->Winsock();
    socket.setSendQueueLimit(1); // one send at a time

    click(window.get(), "Command3");
    QVERIFY(socket.unsentBytes() > 0); // more than the system takes from a peer that never reads
    QCOMPARE(control(window.get(), "Command3")->toolTip(), QString());
    click(window.get(), "Command3");
    QCOMPARE(window->sentItems().count(), 1);
    QCOMPARE(window->sentItems().item(0), payload);
    QVERIFY(socket.unsentBytes() <= payload.size());
    QCOMPARE(dialogs->messageTexts(), QStringList()); // a refused send is not an error to show
    // ... but the click says it did nothing: a beep, and why in the button's tool tip.
    QCOMPARE(dialogs->beeps, 1);
    QCOMPARE(control(window.get(), "Command3")->toolTip(), Form2::SendQueueFullTip);

    socket.setSendQueueLimit(SocketControl::SendQueueLimit); // room again: the next click sends
    click(window.get(), "Command3");
    QCOMPARE(window->sentItems().count(), 2);
    QCOMPARE(dialogs->beeps, 1);
    QCOMPARE(control(window.get(), "Command3")->toolTip(), QString());
}

// A payload too large to copy at once is logged without holding the window: the click returns
// with the send queued and the log item still going in, which then arrives whole.
void ClientTest::sendOnceOfALargePayloadLogsItAfterTheClick()
{
    QTcpServer silent;
    QTemporaryDir folder;
    const QByteArray payload = pattern(3 * ByteListModel::LargeItemSize + 5);
    start();
    connectToSilentPeer(silent);
    importFile(writeFile(folder, "large.txt", payload));
    click(window.get(), "Command3");
    QVERIFY(window->Winsock().unsentBytes() > 0);
    QCOMPARE(window->sentItems().count(), 0);
    QCOMPARE(window->sentItems().itemsGoingIn(), 1);
    QTRY_COMPARE(window->sentItems().count(), 1);
    QCOMPARE(window->sentItems().item(0), payload);
}

void ClientTest::fullSendQueueSkipsTicks()
{
    QTcpServer silent;
    QTemporaryDir folder;
    const QByteArray payload = pattern(4 << 20);
    start();
    connectToSilentPeer(silent);
    importFile(writeFile(folder, "large.txt", payload));
    QCOMPARE(window->payload().size(), payload.size());
    check("Check2")->setChecked(true);
    type(window.get(), "Text1", "10");
    click(window.get(), "Command1");

    // Tick on until three ticks in a row find no room for the payload in the queue.
    SocketControl &socket = window->Winsock();
    QList<qsizetype> sizes; // the payload's size after each tick
    for (int full = 0; full < 3 && sizes.size() < 200;) {
        const bool room = socket.hasRoomFor(window->payload().size() + 2);
        clock->advance(10);
        sizes << window->payload().size();
        QVERIFY(socket.unsentBytes() <= SocketControl::SendQueueLimit);
        full = room ? 0 : full + 1;
        QTest::qWait(2); // the socket hands what it can to the system
    }
    // Every tick that sent put one token in front; a tick that found the queue full left the
    // payload alone, and was counted.
    QList<qsizetype> sent;
    qsizetype previous = payload.size();
    for (const qsizetype size : std::as_const(sizes)) {
        QVERIFY(size - previous >= 0 && size - previous <= 2);
        if (size != previous)
            sent << size;
        previous = size;
    }
    QVERIFY(window->skippedTicks() >= 3);
    QCOMPARE(window->autoSends(), sent.size());
    QCOMPARE(window->autoSends() + window->skippedTicks(), sizes.size());

    // Once the server reads, every send arrives whole and in order: t1 P, t2 t1 P, and so on.
    const QByteArray final = window->payload();
    QCOMPARE(final.size(), sent.last());
    qint64 expected = 0;
    for (const qsizetype size : std::as_const(sent))
        expected += size;
    qint64 received = 0;
    qsizetype send = 0, inSend = 0;
    bool same = true;
    silent.resumeAccepting();
    QTRY_VERIFY(silent.hasPendingConnections());
    QTcpSocket *reader = silent.nextPendingConnection();
    auto take = [&] {
        const QByteArray chunk = reader->readAll();
        for (qsizetype at = 0; at < chunk.size() && same;) {
            if (send >= sent.size()) {
                same = false;
                break;
            }
            const QByteArrayView whole = QByteArrayView(final).last(sent[send]);
            const qsizetype n = qMin(chunk.size() - at, whole.size() - inSend);
            same = QByteArrayView(chunk).sliced(at, n) == whole.sliced(inSend, n);
            at += n;
            inSend += n;
            if (inSend == whole.size()) {
                ++send;
                inSend = 0;
            }
        }
        received += chunk.size();
    };
    connect(reader, &QTcpSocket::readyRead, this, take);
    take();
    QTRY_VERIFY_WITH_TIMEOUT(received >= expected || !same, 60000);
    QVERIFY(same);
    QCOMPARE(received, expected);
}

// At 1 ms a tick puts a token in front of the payload a thousand times a second; the box takes
// them in batches instead of laying its text out anew every time.
void ClientTest::randomizeShowsTokensInBatches()
{
    start();
    connectToPeer();
    auto *box = payloadBox();
    int changes = 0;
    connect(box->document(), &QTextDocument::contentsChange, this, [&] { ++changes; });
    check("Check2")->setChecked(true);
    type(window.get(), "Text1", "1");
    click(window.get(), "Command1");
    clock->advance(350);
    QCOMPARE(window->autoSends(), 350);
    QVERIFY2(changes <= 350 / PayloadBox::RefreshIntervalMs + 1, qPrintable(QString::number(changes)));
    QVERIFY(window->payload().size() >= defaultPayload().size() + 350);

    // Tokens not shown yet stay in front when the user edits the box meanwhile.
    QVERIFY(shownBytes() != window->payload());
    QVERIFY(window->payload().endsWith(shownBytes()));
    const QByteArray before = window->payload();
    box->moveCursor(QTextCursor::End);
    QTest::keyClicks(box, QStringLiteral("Z"));
    QCOMPARE(window->payload(), before + "Z");

    // Within one refresh the box shows the whole payload.
    check("Check2")->setChecked(false);
    clock->advance(PayloadBox::RefreshIntervalMs);
    QCOMPARE(shownBytes(), window->payload());
    QTRY_VERIFY(peer->received.endsWith(before + "Z"));
}

void ClientTest::largePayloadShownAsPreview_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("whole");
    QTest::addColumn<bool>("wholeAfterToken"); // after one token of Randomize Data

    const QByteArray line = pattern(98) + "\r\n";
    const qsizetype longest = PayloadBox::LongestShownLine;
    QTest::newRow("64 KiB of short lines") << line.repeated(655) << true << true;
    QTest::newRow("one line at the longest") << pattern(longest) << true << false;
    QTest::newRow("one line, longer") << pattern(longest + 1) << false << false;
    QTest::newRow("2 MiB of short lines") << line.repeated(20972) << false << false;
    QTest::newRow("1 MiB on one line") << pattern(1 << 20) << false << false;
    QTest::newRow("CR LF at the preview's end")
            << pattern(PayloadBox::PreviewSize - 1) + "\r\n" + pattern(longest + 1) << false << false;
}

// A payload too large to show whole is shown by its beginning, read-only, under a note that says
// so; the send still carries all of it.
void ClientTest::largePayloadShownAsPreview()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, whole);
    QFETCH(bool, wholeAfterToken);
    QTemporaryDir folder;
    start();
    connectToPeer();
    importFile(writeFile(folder, "payload.txt", payload));
    QCOMPARE(window->payload(), payload);

    auto checkShown = [&](bool expectWhole) {
        auto *box = payloadBox();
        const QByteArray bytes = window->payload();
        QCOMPARE(box->isReadOnly(), !expectWhole);
        if (expectWhole) {
            QCOMPARE(shownBytes(), bytes);
            return;
        }
        qsizetype shown = qMin(bytes.size(), PayloadBox::PreviewSize);
        if (bytes.at(shown - 1) == '\r' && bytes.at(shown) == '\n')
            --shown;
        const QTextBlock note = box->document()->firstBlock();
        QCOMPARE(note.text(), PayloadBox::previewNote(shown, bytes.size()));
        QVERIFY(note.text().contains(QString::number(bytes.size())));
        QVERIFY(note.charFormat().fontItalic() || note.begin().fragment().charFormat().fontItalic());
        QCOMPARE(fromEditorText(box->document()->toRawText().mid(note.length())),
                 bytes.first(shown));
    };
    checkShown(whole);

    click(window.get(), "Command3");
    QTRY_COMPARE(peer->received.size(), payload.size());
    QCOMPARE(peer->received, payload);

    check("Check2")->setChecked(true);
    type(window.get(), "Text1", "10");
    click(window.get(), "Command1");
    clock->advance(10);
    check("Check2")->setChecked(false);
    QCOMPARE(window->payload().size() - payload.size(), window->payload().indexOf(payload));
    clock->advance(PayloadBox::RefreshIntervalMs);
    checkShown(wholeAfterToken);

    click(window.get(), "Command4"); // emptied, the box is editable again
    QVERIFY(!payloadBox()->isReadOnly());
    QCOMPARE(payloadBox()->document()->toRawText(), QString());
}

void ClientTest::pastedLargePayloadShownAsPreview_data()
{
    QTest::addColumn<QByteArray>("before"); // the payload the paste goes into
    QTest::addColumn<int>("from");          // the selection it replaces, in the box's text
    QTest::addColumn<int>("to");
    QTest::addColumn<QByteArray>("pasted");
    QTest::addColumn<bool>("whole");
    const QByteArray line = pattern(98) + "\r\n";
    QTest::newRow("64 KiB of short lines") << QByteArray() << 0 << 0 << line.repeated(655) << true;
    QTest::newRow("one line, longer than a line is shown")
            << QByteArray() << 0 << 0 << pattern(PayloadBox::LongestShownLine + 1) << false;
    QTest::newRow("1 MiB on one line") << QByteArray() << 0 << 0 << pattern(1 << 20) << false;
    QTest::newRow("32 MiB on one line") << QByteArray() << 0 << 0 << pattern(32 << 20) << false;
    QTest::newRow("1 MiB with line breaks and controls, over a selection")
            << QByteArray("ab\r\ncd") << 1 << 4
            << pattern(1 << 20) + "\r\n\t\x01\x7f\xe9\r\n" + pattern(1 << 20) << false;
    QTest::newRow("1 MiB at the end of a line wider than the box")
            << pattern(900) << 900 << 900 << pattern(1 << 20) << false;
}

// Pasted text that makes the payload too large to show whole turns the box into the preview, as
// an import does, without the box ever laying it out (seconds for a line of megabytes): the
// payload is what the paste gives, exactly, and so is what goes out.
void ClientTest::pastedLargePayloadShownAsPreview()
{
    QFETCH(QByteArray, before);
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QByteArray, pasted);
    QFETCH(bool, whole);
    start();
    connectToPeer();
    click(window.get(), "Command4");
    window->session().setPayload(before);
    auto *box = payloadBox();
    QTextCursor selection(box->document());
    selection.setPosition(from);
    selection.setPosition(to, QTextCursor::KeepAnchor);
    box->setTextCursor(selection);
    const QString shown = box->document()->toRawText();
    const QByteArray expected = fromEditorText(QStringView(shown).first(from)) + pasted
            + fromEditorText(QStringView(shown).sliced(to));
    const bool scrolled = box->horizontalScrollBar()->value() > 0;
    QCOMPARE(scrolled, from > 100); // the caret at the end of a wide line
    int mostAdded = 0; // characters that the box took at once
    connect(box->document(), &QTextDocument::contentsChange, box,
            [&](int, int, int added) { mostAdded = qMax(mostAdded, added); });

    QApplication::clipboard()->setText(toEditorText(pasted));
    box->setFocus();
    QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(window->payload().size(), expected.size());
    QVERIFY(window->payload() == expected);
    QTRY_COMPARE(box->isReadOnly(), !whole);
    QCOMPARE(box->document()->firstBlock().text().startsWith(QStringLiteral("[First ")), !whole);
    if (!whole) {
        QVERIFY2(mostAdded < 2 * PayloadBox::PreviewSize, qPrintable(QString::number(mostAdded)));
        QCOMPARE(box->horizontalScrollBar()->value(), 0); // the note above it in view
    }
    click(window.get(), "Command3");
    QTRY_COMPARE(peer->received.size(), expected.size());
    QVERIFY(peer->received == expected);
}

// The payload box shows each control byte by a symbol of its own, which an installed face must
// draw (fonts-symbola): without one, every control byte is the same empty box.
void ClientTest::controlBytesDrawnDistinctly()
{
    start();
    QByteArray controls;
    for (char byte = 0; byte < 0x20; ++byte) {
        if (byte != '\t' && byte != '\n')
            controls += byte;
    }
    const QString shown = toEditorText(controls);
    QCOMPARE(shown.size(), controls.size());
    const QFontMetrics metrics(payloadBox()->font());
    QStringList missing;
    for (const QChar symbol : shown) {
        if (!metrics.inFont(symbol))
            missing << QString::number(symbol.unicode(), 16);
    }
    QVERIFY2(missing.isEmpty(), qPrintable("no face draws U+" + missing.join(", U+")));
}

void ClientTest::importRefusesWhatIsNotARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder") << "folder";
    QTest::newRow("named pipe with no writer") << "fifo";
    QTest::newRow("/dev/zero") << "/dev/zero";
    QTest::newRow("link to /dev/zero") << "link";
}

// Only a regular file is read: anything else leaves the payload as it was, at once.
void ClientTest::importRefusesWhatIsNotARegularFile()
{
    QFETCH(QString, kind);
    QTemporaryDir folder;
    QString name = kind;
    if (kind == "folder") {
        name = folder.path();
    } else if (kind == "fifo") {
        name = folder.filePath("pipe");
        QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
    } else if (kind == "link") {
        name = folder.filePath("zero.txt");
        QVERIFY(QFile::link("/dev/zero", name));
    }
    start();
    connectToPeer();
    importFile(name);
    QCOMPARE(dialogs->shown.last().kind, ScriptedDialogs::Kind::OpenFile);
    QCOMPARE(window->payload(), defaultPayload());
    QCOMPARE(dialogs->messageTexts(), QStringList());
}

// The file is read while the window goes on handling its events; closing the window meanwhile
// ends the import and leaves the payload as it was.
void ClientTest::importReadsWhileTheWindowAnswers()
{
    QTemporaryDir folder;
    const QByteArray contents = pattern(8 << 20);
    const QString fileName = writeFile(folder, "large.txt", contents);
    start();
    connectToPeer();

    bool answeredMeanwhile = false;
    QMetaObject::invokeMethod(window.get(), [&] {
        answeredMeanwhile = window->payload() == defaultPayload();
    }, Qt::QueuedConnection);
    importFile(fileName);
    QVERIFY(answeredMeanwhile);
    QCOMPARE(window->payload(), contents);

    click(window.get(), "Command4");
    QMetaObject::invokeMethod(window.get(), [&] { window->close(); }, Qt::QueuedConnection);
    importFile(fileName);
    QVERIFY(!window->isVisible());
    QCOMPARE(window->payload(), QByteArray());
}

// Bytes of every value, the non-breaking space among them, with line breaks and a lone CR.
static QByteArray everyByte()
{
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes.append(char(b));
    return bytes + "\r\nA\xa0" "B\xa0\r\r\n\xa0";
}

void ClientTest::editKeepsUntouchedBytes_data()
{
    QTest::addColumn<bool>("atStart");
    QTest::addColumn<bool>("deleteOne");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray bytes = everyByte();
    QTest::newRow("typed at the end") << false << false << "x" << bytes + "x";
    QTest::newRow("typed at the start") << true << false << "x" << "x" + bytes;
    QTest::newRow("line break typed at the end") << false << false << "\n" << bytes + "\r\n";
    QTest::newRow("first byte deleted") << true << true << "" << bytes.mid(1);
    QTest::newRow("last byte replaced") << false << true << "y" << bytes.chopped(1) + "y";
}

// Imported bytes survive an edit elsewhere in the box.
void ClientTest::editKeepsUntouchedBytes()
{
    QFETCH(bool, atStart);
    QFETCH(bool, deleteOne);
    QFETCH(QString, typed);
    QFETCH(QByteArray, expected);
    QTemporaryDir folder;
    start();
    connectToPeer();
    importFile(writeFile(folder, "bytes.txt", everyByte()));
    QCOMPARE(window->payload(), everyByte());

    auto *box = payloadBox();
    box->moveCursor(atStart ? QTextCursor::Start : QTextCursor::End);
    if (deleteOne)
        QTest::keyClick(box, atStart ? Qt::Key_Delete : Qt::Key_Backspace);
    for (const QChar c : typed)
        QTest::keyClick(box, c == u'\n' ? Qt::Key_Return : Qt::Key(c.toUpper().unicode()), {});
    QCOMPARE(window->payload(), expected);
    QCOMPARE(shownBytes(), expected);
}

void ClientTest::payloadTakesOnlySingleByteCharacters_data()
{
    QTest::addColumn<QString>("how"); // typed, pasted or composed (input method)
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("sent");

    QTest::newRow("typed, Latin-1") << "typed" << QStringLiteral("é\u00a0ÿ") << QByteArray("\xe9\xa0\xff");
    QTest::newRow("typed, euro sign refused") << "typed" << QStringLiteral("a€b") << QByteArray("ab");
    QTest::newRow("typed, CJK refused") << "typed" << QStringLiteral("日本") << QByteArray();
    QTest::newRow("pasted, mixed") << "pasted" << QStringLiteral("a€b\u00e9\u2603c") << QByteArray("ab\xe9" "c");
    QTest::newRow("pasted, lines") << "pasted" << QStringLiteral("one\ntwo\r\nthree") << QByteArray("one\r\ntwo\r\nthree");
    QTest::newRow("pasted, control characters") << "pasted" << QStringLiteral("\x01\tx\x1b")
                                                << QByteArray("\x01\tx\x1b");
    QTest::newRow("pasted, control pictures") << "pasted" << QStringLiteral("\u2400\u241b") << QByteArray("\0\x1b", 2);
    QTest::newRow("composed, outside Latin-1") << "composed" << QStringLiteral("€uro") << QByteArray("uro");
}

// What the box shows is what is sent: text outside Latin-1 is not taken in, however it comes.
void ClientTest::payloadTakesOnlySingleByteCharacters()
{
    QFETCH(QString, how);
    QFETCH(QString, text);
    QFETCH(QByteArray, sent);
    start();
    connectToPeer();
    click(window.get(), "Command4");
    auto *box = payloadBox();
    if (how == "typed") {
        for (const QChar c : text)
            QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
    } else if (how == "pasted") {
        QGuiApplication::clipboard()->setText(text);
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
    } else {
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QCoreApplication::sendEvent(box, &commit);
    }
    QCOMPARE(window->payload(), sent);
    QCOMPARE(box->document()->toRawText(), toEditorText(sent).replace(u'\n', QChar::ParagraphSeparator));
    click(window.get(), "Command3");
    QTRY_COMPARE(peer->received, sent.isEmpty() ? QByteArray(OneShotDefault) : sent);
}

void ClientTest::tabMovesFocusOutOfPayload()
{
    start();
    auto *box = payloadBox();
    QApplication::setActiveWindow(window.get());
    box->setFocus();
    QTRY_VERIFY(box->hasFocus());
    box->moveCursor(QTextCursor::End);
    QTest::keyClick(box, Qt::Key_Tab);
    QVERIFY(!box->hasFocus());
    QCOMPARE(window->payload(), defaultPayload());

    box->setFocus();
    QTest::keyClick(box, Qt::Key_Tab, Qt::ControlModifier); // types a tab
    QVERIFY(box->hasFocus());
    QCOMPARE(window->payload(), defaultPayload() + "\t");
}

void ClientTest::enterImportsOnPressAndReleaseInBox_data()
{
    // P and R: Enter pressed and released. p and r: a repeat of a held Enter, marked as one;
    // x: a repeat that the toolkit does not mark (a release and a press with one time stamp).
    // ".": the time for a release to count passes.
    QTest::addColumn<QString>("keys");
    QTest::addColumn<int>("imports");
    QTest::addColumn<int>("breaks"); // line breaks the keys put into the payload
    QTest::addColumn<bool>("fromFile"); // the file dialog gives a file rather than cancelling
    QTest::newRow("press and release") << "PR." << 1 << 1 << false;
    QTest::newRow("twice") << "PR.PR." << 2 << 2 << false;
    QTest::newRow("release of an Enter pressed elsewhere") << "R." << 0 << 0 << false;
    QTest::newRow("release of the Enter that closed the dialog") << "PR.R." << 1 << 1 << false;
    QTest::newRow("held down, repeats marked") << "PrprprR." << 1 << 1 << false;
    QTest::newRow("held down, repeats not marked") << "PxxxR." << 1 << 1 << false;
    QTest::newRow("held down from a dialog, repeats not marked") << "xxR." << 0 << 0 << false;
    QTest::newRow("repeats alone") << "rprp." << 0 << 0 << false;
    // Enter held to accept the dialog: its repeats reach the box once the dialog has closed.
    QTest::newRow("held through the dialog, repeats marked") << "PR.prprprpR." << 1 << 0 << true;
    QTest::newRow("held through the dialog, repeats not marked") << "PR.xxxxR." << 1 << 0 << true;
}

// Enter pressed and released in the box imports once the release counts; only a press that is
// not a repeat puts a line break into the payload, so a held Enter (on its way to the dialog, or
// coming back from it) never edits the payload.
void ClientTest::enterImportsOnPressAndReleaseInBox()
{
    QFETCH(QString, keys);
    QFETCH(int, imports);
    QFETCH(int, breaks);
    QFETCH(bool, fromFile);
    QTemporaryDir folder;
    const QByteArray fileBytes = "from the file";
    start(); // every file dialog is cancelled, or gives the file
    if (fromFile)
        dialogs->answers << writeFile(folder, "payload.txt", fileBytes);
    click(window.get(), "Command4");
    auto *box = payloadBox();
    quint64 now = 1000;
    auto send = [&](QEvent::Type type, bool markedRepeat, quint64 at) {
        QKeyEvent event(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), markedRepeat);
        event.setTimestamp(at);
        QCoreApplication::sendEvent(box, &event);
    };
    for (const QChar key : keys) {
        now += 40;
        switch (key.unicode()) {
        case u'P': send(QEvent::KeyPress, false, now); break;
        case u'R': send(QEvent::KeyRelease, false, now); break;
        case u'p': send(QEvent::KeyPress, true, now - 40); break; // with the release before it
        case u'r': send(QEvent::KeyRelease, true, now); break;
        case u'x':
            send(QEvent::KeyRelease, false, now);
            send(QEvent::KeyPress, false, now);
            break;
        default:
            clock->advance(PayloadBox::EnterSettleMs);
            QTRY_VERIFY(!window->session().isImporting());
            break;
        }
    }
    int shown = 0;
    for (const auto &box : std::as_const(dialogs->shown))
        shown += box.kind == ScriptedDialogs::Kind::OpenFile ? 1 : 0;
    QCOMPARE(shown, imports);
    QCOMPARE(window->payload(), (fromFile ? fileBytes : QByteArray()) + QByteArray("\r\n").repeated(breaks));
}

// A thread that cannot be started for reading the file is a failed import, as an unreadable
// file is: the payload stays as it was, no box, and the window goes on.
void ClientTest::importWithoutAThreadLeavesThePayload()
{
    QTemporaryDir folder;
    const QString name = writeFile(folder, "payload.txt", "from the file");
    start();
    connectToPeer();
    {
        const ThreadsCannotStart noThreads;
        importFile(name);
    }
    QCOMPARE(dialogs->shown.last().kind, ScriptedDialogs::Kind::OpenFile);
    QCOMPARE(window->payload(), defaultPayload());
    QCOMPARE(dialogs->messageTexts(), QStringList());
    QVERIFY(window->isVisible());
    importFile(name);
    QCOMPARE(window->payload(), QByteArray("from the file"));
}

void ClientTest::unwritableLockDoesNotStopTheProgram()
{
    verifyUnwritableLockStillStarts(QStringLiteral(RILLSEND_PATH), QStringLiteral("rillsend.lock"));
}

void ClientTest::presetsFillTheWindow_data()
{
    QTest::addColumn<bool>("address"); // the peer's address and port preset
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("interval");
    QTest::addColumn<bool>("randomize");
    QTest::newRow("address: connects without asking") << true << QByteArray() << QString() << false;
    QTest::newRow("payload, interval and Randomize")
            << false << QByteArray("pre\r\nset\0!", 10) << "25" << true;
    QTest::newRow("all of them") << true << QByteArray("x") << "1" << true;
}

// The command line's presets fill the boxes before the window shows; an address preset is
// connected to at start-up as a click on Connect would, instead of asking for it.
void ClientTest::presetsFillTheWindow()
{
    QFETCH(bool, address);
    QFETCH(QByteArray, payload);
    QFETCH(QString, interval);
    QFETCH(bool, randomize);
    dialogs->answers = {QStringLiteral("10.0.0.1")};
    window = std::make_unique<Form2>(*dialogs);
    if (address)
        window->presetConnection(QStringLiteral("127.0.0.1"), quint16(peer->port().toUInt()));
    if (!payload.isEmpty())
        window->presetPayload(payload);
    if (!interval.isEmpty())
        window->presetInterval(interval);
    window->presetRandomize(randomize);
    window->show();
    if (address) {
        QTRY_COMPARE(caption(), QStringLiteral("Disconnect"));
        QCOMPARE(dialogs->shown.size(), 0); // nothing asked
        QCOMPARE(text("txtIP"), QStringLiteral("127.0.0.1"));
        QCOMPARE(text("txtPort"), peer->port());
        QVERIFY(enabled("Command3") && enabled("btnSend"));
        QTRY_VERIFY(peer->socket);
    } else {
        QTRY_COMPARE(text("txtIP"), QStringLiteral("10.0.0.1")); // asked, as always
        QCOMPARE(text("txtPort"), QStringLiteral("88"));
        QCOMPARE(caption(), QStringLiteral("Connect"));
    }
    QCOMPARE(window->payload(), payload.isEmpty() ? defaultPayload() : payload);
    QCOMPARE(shownBytes(), window->payload());
    QCOMPARE(text("Text1"), interval.isEmpty() ? QStringLiteral("1000") : interval);
    QCOMPARE(check("Check2")->isChecked(), randomize);
    QVERIFY(!window->Timer1().isEnabled() || window->Timer1().interval() == 0); // not started
}

QTEST_MAIN(ClientTest)
#include "tst_client.moc"
