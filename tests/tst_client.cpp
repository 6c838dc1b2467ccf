#include "bytelistmodel.h"
#include "defaultpayload.h"
#include "form2.h"
#include "periodictimer.h"
#include "randomtoken.h"
#include "scripteddialogs.h"
#include "secondcopy.h"
#include "socketcontrol.h"
#include "utimerctl.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QAbstractItemView>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <sys/socket.h>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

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
    void startUpOnTheSystemClock();

private:
    void start(const QStringList &answers = {QStringLiteral("127.0.0.1")});
    void connectToPeer();
    QString text(const char *name) { return control<QLineEdit>(window.get(), name)->text(); }
    bool enabled(const char *name) { return control(window.get(), name)->isEnabled(); }
    QCheckBox *check(const char *name) { return control<QCheckBox>(window.get(), name); }
    QString caption() { return control<QAbstractButton>(window.get(), "btnConnect")->text(); }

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
}

void ClientTest::startAutoInterval()
{
    QFETCH(QString, typed);
    QFETCH(QString, textAfter);
    QFETCH(int, interval);
    start();
    type(window.get(), "Text1", typed);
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
    verifySecondCopyExitsAtOnce(QStringLiteral(RILLSEND_PATH), QStringLiteral("rillsend.lock"));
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

QTEST_MAIN(ClientTest)
#include "tst_client.moc"
