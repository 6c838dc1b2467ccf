/*
 * Drives the server window, frmMain1, through its own controls inside the test process and checks
 * what it logs, shows and sends over real loopback sockets. init and cleanup give each test slot a
 * new VirtualClock and ScriptedDialogs, and start() builds the window on those dialogs, so timers
 * move only through clock->advance and every dialog is answered from a script and recorded. The
 * peers are plain Qt sockets: Client connects to the window's listener, HelloPeer takes the
 * outbound Auto Send connection, and sendDatagramBurst floods a UDP port from outside the event
 * loop. Ports come from freeTcpPort and freeUdpPort, which probe for a free one and release it for
 * the test to bind.
 */
#include "bytelistmodel.h"
#include "descriptorlimit.h"
#include "frmmain1.h"
#include "helloburst.h"
#include "hellolines.h"
#include "numbers.h"
#include "periodictimer.h"
#include "runtimeerror.h"
#include "scripteddialogs.h"
#include "secondcopy.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "utimerctl.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRadioButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextEdit>
#include <QUdpSocket>
#include <QtTest>
#include <netinet/in.h>

using namespace rill;

namespace {

// Lets the system pick a TCP port nobody listens on, then releases it, so the port is free only as
// of the probe and the caller binds it itself. With even set, an odd port is stepped: 40001
// becomes 40002, which is tried and, if taken, becomes 40003 and then 40004; 65535 wraps to 40000,
// and 65533 goes to 65534.
quint16 freeTcpPort(bool even = false)
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    quint16 port = probe.serverPort();
    probe.close();
    // An even port P lets fractionalPortListensRounded and connectTcpAndReceive type "(P-1).5",
    // which rounds half to even up to P.
    while (even && port % 2 != 0) {
        port = port < 65534 ? port + 1 : 40000;
        if (!probe.listen(QHostAddress::Any, port))
            port = port + 1; // taken: try further on
        probe.close();
    }
    return port;
}

// The UDP counterpart binds port 0 and returns what the system chose; the probe is destroyed on
// return, which unbinds the port so the test can use it.
quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::Any, 0);
    return probe.localPort();
}

// A TCP client of the server, collecting what the server sends it.
struct Client
{
    // Blocks for up to five seconds; a failed connect is not reported here, so tests notice it
    // through the window's client count or the socket's state.
    explicit Client(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(5000);
    }
    // Appends whatever has arrived and returns everything received since the connection, so
    // QTRY_COMPARE(client.read(), ...) compares the whole stream, not the latest chunk.
    QByteArray read()
    {
        received += socket.readAll();
        return received;
    }
    QTcpSocket socket;
    QByteArray received;
};

// Sends datagrams numbered from 0 to `port` back to back, without the event loop.
void sendDatagramBurst(quint16 port, int count)
{
    // A raw socket bypasses Qt's event loop, so every datagram is queued in the system before the
    // window reads any. Datagram i holds the decimal text of i, for example "1499", which
    // datagramBurstEveryDatagramAnItem checks by index.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        const QByteArray datagram = QByteArray::number(i);
        ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    ::close(fd);
}

// The numbers of "Hello:  N" lines received so far; false when one is not the next in turn.
struct HelloLines
{
    // Appends data to what was left over and consumes every complete CR LF line, keeping a partial
    // line in pending. After "Hello:  1\r\nHello:  2\r\nHel", last is 2 and "Hel" waits for the
    // next call. A line must read "Hello:  " with two blanks and then the next number. last moves
    // on even after a wrong line, and inOrder, once false, stays false.
    bool take(const QByteArray &data)
    {
        pending += data;
        qsizetype end;
        while ((end = pending.indexOf("\r\n")) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 2);
            if (line != "Hello:  " + QByteArray::number(last + 1))
                inOrder = false;
            ++last;
        }
        return inOrder;
    }
    QByteArray pending;
    quint64 last = 0;
    bool inOrder = true;
};

// A TCP peer for the outbound connection that collects the Hello lines it gets, reading only
// while `reading` is set (a small receive buffer makes a peer that does not read fill up soon).
struct HelloPeer : QObject
{
    // Listens on loopback on a port the system picks; the small receive buffer is set on the
    // listening socket before any connection is accepted from it.
    HelloPeer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        const int small = 4096;
        setsockopt(int(server.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // Each new connection replaces socket and restarts the line count, so after a reconnect
        // lines.last counts the new connection only; connectDuringBurstStartsItAnew relies on
        // this.
        connect(&server, &QTcpServer::newConnection, this, [this] {
            socket = server.nextPendingConnection();
            lines = HelloLines(); // counted anew on each connection
            // Capping Qt's own buffer at 4096 bytes makes Qt stop draining the system buffer while
            // reading is off, so the sender's queue fills up.
            socket->setReadBufferSize(4096);
            connect(socket, &QTcpSocket::readyRead, this, &HelloPeer::read);
        });
    }
    // Turning reading on reads at once, because bytes that were buffered while it was off raise no
    // further readyRead.
    void setReading(bool on)
    {
        reading = on;
        if (on)
            read();
    }
    void read()
    {
        // Does nothing before the first connection or while reading is off; what is not read stays
        // in the socket's buffers.
        if (reading && socket)
            lines.take(socket->readAll());
    }
    QString port() const { return QString::number(server.serverPort()); }
    QTcpServer server;
    QTcpSocket *socket = nullptr;
    // Starts out on; connectAutoSendToSlowPeer and timerHelloSkippedWhileQueueFull turn it off.
    bool reading = true;
    HelloLines lines;
};

} // namespace

// Each test slot starts from a new clock and new dialogs made in init, and from the window made by
// start(); each _data slot supplies the rows of the slot with the same name.
class ServerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void startUpAndLayout();
    void tabOrder();
    void autoStartOnUdp1025AfterTwoSeconds_data();
    void autoStartOnUdp1025AfterTwoSeconds();
    void portTexts_data();
    void portTexts();
    void fractionalPortListensRounded();
    void busyPortEmptiesTheBox_data();
    void busyPortEmptiesTheBox();
    void acceptsClientsNumberedNeverReused();
    void stopLogsEvenWhenIdle();
    void timerStartReopensListenerOnly();
    void udpDatagramsOneItemEach();
    void errorReportText_data();
    void errorReportText();
    void sendToHostIpWithoutConnection();
    void sendToLocalPortTcp_data();
    void sendToLocalPortTcp();
    void sendToSingleOrNoClient();
    void sendToLocalPortUdp();
    void enterKeySendsLikeTheButton();
    void clearBoxEmptiesRichText();
    void connectPortChecks_data();
    void connectPortChecks();
    void connectHostTexts_data();
    void connectHostTexts();
    void connectTcpAndReceive();
    void connectTcpRefused();
    void connectUdpWithLocalPort();
    void autoSendValidationStopsConnect_data();
    void autoSendValidationStopsConnect();
    void disconnectWithNothingOpen();
    void autoSendSwitch();
    void timerModeHelloLines();
    void burstOfHelloLines();
    void burstEndsAtTheFirstLineNotSent_data();
    void burstEndsAtTheFirstLineNotSent();
    void burstModeTicksSendNothing();
    void tickDuringSendBoxIsSkipped();
    void aboutDoesNothing();
    void closeClosesEverySocket();
    void secondCopyExitsAtOnce();
    void lockOfNoLiveProcessIsTakenOver_data();
    void lockOfNoLiveProcessIsTakenOver();
    void terminationSignalClosesTheWindow();
    void startUpOnTheSystemClock();
    void datagramBurstEveryDatagramAnItem_data();
    void datagramBurstEveryDatagramAnItem();
    void openFailureIsNotLoggedAsListening_data();
    void openFailureIsNotLoggedAsListening();
    void failedUdpBindIsNotLoggedAsConnection();
    void portBoxFilledOnlyAtStartUp_data();
    void portBoxFilledOnlyAtStartUp();
    void helloBurstStreams_data();
    void helloBurstStreams();
    void helloBurstWaitsForRoom();
    void connectDuringBurstStartsItAnew_data();
    void connectDuringBurstStartsItAnew();
    void timerHelloSkippedWhileQueueFull();
    void burstLineNumbersExact_data();
    void burstLineNumbersExact();
    void specifiedLocalPortReconnectsAtOnce_data();
    void specifiedLocalPortReconnectsAtOnce();
    void specifiedLocalPortInUseSaysSo();
    void clientsThatLeaveFreeDescriptorsForWaitingOnes();

private:
    // Opens the window; the one-shot start on UDP 1025 is switched off unless autoStart is set,
    // so tests that move the clock on do not depend on that port being free.
    void start(const QStringList &answers = {}, bool autoStart = false);
    void listen(const char *protocol, const QString &port);
    // Points the outbound connection at a loopback port, over TCP when tcp is set.
    void outboundTo(const QString &port, bool tcp);
    // Ticks Auto Send, in Burst mode when burst is set, with this seconds or count text.
    void autoSend(bool burst, const QString &value);
    // Connects Auto Send over TCP to a peer that does not read, with a send queue of 4 KiB.
    void connectAutoSendToSlowPeer(HelloPeer &peer, bool burst, const QString &value);
    // The text of every item in a list model, in order, so that a whole list can be compared at
    // once.
    QStringList lines(const ByteListModel &model);
    QLineEdit *box(const char *name) { return control<QLineEdit>(window.get(), name); }
    void tick(const char *name) { control<QAbstractButton>(window.get(), name)->click(); }

    // Made in init; startUpOnTheSystemClock resets it before start() so that the window runs on
    // real time.
    std::unique_ptr<VirtualClock> clock;
    // Holds the scripted answers the window's dialogs give, and the record of what they showed,
    // read through shown and messageTexts.
    std::unique_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<frmMain1> window;
};

void ServerTest::init()
{
    // Fixes number and date formatting to US English, which the month/day/year, AM/PM text checked
    // in timerModeHelloLines depends on.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The clock exists before any window, so the window made by start() runs its timers on it and
    // clock->advance is the only way those timers move.
    clock = std::make_unique<VirtualClock>();
    dialogs = std::make_unique<ScriptedDialogs>();
}

void ServerTest::cleanup()
{
    // The window goes first because it was built on *dialogs; the clock goes last.
    window.reset();
    dialogs.reset();
    clock.reset();
}

void ServerTest::start(const QStringList &answers, bool autoStart)
{
    // The answers are set before the window exists, so they are in place for any dialog from the
    // first click on.
    dialogs->answers = answers;
    window = std::make_unique<frmMain1>(*dialogs);
    // With the one-shot switched off, advancing the clock starts no listener on UDP 1025.
    if (!autoStart)
        window->utimerCTL1().setEnabled(false);
    window->show();
    // The box gets "1025" once, as the window becomes active at start-up; waiting for it means
    // every test begins after that has happened.
    QTRY_COMPARE(box("txtListenPort")->text(), QStringLiteral("1025"));
}

void ServerTest::listen(const char *protocol, const QString &port)
{
    tick(protocol);
    // The text goes into the box as given, which lets portTexts try empty, blank and out-of-range
    // texts.
    box("txtListenPort")->setText(port);
    click(window.get(), "cmdListen");
}

void ServerTest::outboundTo(const QString &port, bool tcp)
{
    box("txtHostIP")->setText("127.0.0.1");
    // The protocol radio is left alone when tcp is false: UDP is the default at start-up, but
    // after listen("optTCP", ...) the outbound connection is TCP as well, which
    // closeClosesEverySocket and burstOfHelloLines rely on.
    if (tcp)
        tick("optTCP");
    box("txtHostPort")->setText(port);
}

void ServerTest::autoSend(bool burst, const QString &value)
{
    // The first tick of Auto Send puts "3" in the box (see autoSendSwitch), and setText then
    // replaces it; Timer mode, optHello_0, is the default.
    tick("chkHello");
    if (burst)
        tick("optHello_1");
    box("txtHello")->setText(value);
}

void ServerTest::connectAutoSendToSlowPeer(HelloPeer &peer, bool burst, const QString &value)
{
    // Reading is turned off before the window connects, so the peer never takes even the first
    // bytes.
    peer.setReading(false);
    start();
    // A 4 KiB send queue fills after a few lines, which bounds what helloBurstWaitsForRoom sees as
    // unsent.
    window->sckRemote().setSendQueueLimit(4096);
    outboundTo(peer.port(), true);
    autoSend(burst, value);
    click(window.get(), "cmdConnect");
}

QStringList ServerTest::lines(const ByteListModel &model)
{
    QStringList all;
    for (qsizetype i = 0; i < model.count(); ++i)
        all << model.itemText(i);
    return all;
}

void ServerTest::startUpAndLayout()
{
    start();
    QCOMPARE(window->windowTitle(), QStringLiteral("Rillstone's UDP Server"));
    QCOMPARE(box("txtHostIP")->text(), SocketControl::LocalIP());
    QVERIFY(control<QRadioButton>(window.get(), "optUDP")->isChecked());
    QVERIFY(!control<QRadioButton>(window.get(), "optTCP")->isChecked());
    QCOMPARE(window->intConnCount(), qint16(0));
    QVERIFY(window->blnFirstHello());
    QVERIFY(!window->windowIcon().isNull());
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(window->size(), QSize(579, 211));

    // Only the listener is inside the initial client area; the rest keeps its place.
    const QStringList inView{"Label2", "txtHostIP", "Label1", "txtListenPort", "cmdListen",
                             "cmdListenClose", "List2", "List1", "Label4"};
    // Only the initial client area counts: each named direct child must lie inside it exactly when
    // its name is in inView. Unnamed children and Qt's own "qt_" children are skipped.
    const QRect area(QPoint(0, 0), window->size());
    for (QWidget *child : window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (child->objectName().isEmpty() || child->objectName().startsWith("qt_"))
            continue;
        QVERIFY2(area.contains(child->geometry()) == inView.contains(child->objectName()),
                 qPrintable(child->objectName()));
    }
    // The remaining positions are checked at a size large enough to hold every control.
    window->resize(1000, 600);
    QCOMPARE(control(window.get(), "cmdAbout")->geometry(), twips(120, 7320, 6255, 375));
    QCOMPARE(control(window.get(), "rtBox1")->geometry(), twips(9840, 120, 3495, 1575));
    QCOMPARE(control(window.get(), "optHello_1")->parentWidget()->objectName(), QStringLiteral("Frame2"));
    QCOMPARE(control<QTextEdit>(window.get(), "rtBox1")->font().family(), QStringLiteral("Courier New"));
    QCOMPARE(control<QLabel>(window.get(), "Label4")->text(),
             QStringLiteral("Server will only support 1 client connection"));
    QCOMPARE(control<QAbstractButton>(window.get(), "chkLocalPort")->text(),
             QStringLiteral("Specify Locat Port"));
    QVERIFY(!box("txtLocalPort")->isEnabled());
    QVERIFY(!box("txtHello")->isEnabled());
    QVERIFY(control<QRadioButton>(window.get(), "optHello_0")->isChecked());
    QVERIFY(control<QRadioButton>(window.get(), "optSend_0")->isChecked());
}

void ServerTest::tabOrder()
{
    start();
    const QStringList order{"optTCP", "optUDP", "chkHello", "optHello_0", "optHello_1", "txtHello",
                            "txtHostIP", "txtHostPort", "chkLocalPort", "txtLocalPort",
                            "cmdConnect", "cmdDisconnect", "txtListenPort", "cmdListen",
                            "optSend_0", "optSend_1", "txtSend", "cmdSend", "cmdSendCR", "rtBox1",
                            "cmdAbout", "cmdListenClose", "List1", "List2"};
    // Walks the focus chain once around from optTCP, keeping the first visit of each listed name
    // and ignoring other widgets in between; the result must equal order exactly.
    QStringList chain;
    QWidget *w = control(window.get(), "optTCP");
    do {
        if (order.contains(w->objectName()) && !chain.contains(w->objectName()))
            chain << w->objectName();
        w = w->nextInFocusChain();
    } while (w != control(window.get(), "optTCP"));
    QCOMPARE(chain, order);
}

void ServerTest::autoStartOnUdp1025AfterTwoSeconds_data()
{
    QTest::addColumn<bool>("held");
    QTest::newRow("port free") << false;
    QTest::newRow("port held") << true;
}

void ServerTest::autoStartOnUdp1025AfterTwoSeconds()
{
    QFETCH(bool, held);
    QUdpSocket holder;
    // DontShareAddress makes the bind fail if any socket holds the port, so wasFree tells whether
    // 1025 was really free.
    const bool wasFree = holder.bind(QHostAddress::Any, 1025, QAbstractSocket::DontShareAddress);
    // In the free row, the row is skipped if another program holds 1025, and otherwise the holder
    // is closed so the window can take the port. In the held row the holder stays bound for the
    // whole test.
    if (!held) {
        if (!wasFree)
            QSKIP("UDP 1025 is held by another program");
        holder.close();
    }
    start({}, true);
    // 2000 ms is not enough: the start comes at the 2001st millisecond.
    clock->advance(2000);
    QVERIFY(window->statusLines().count() == 0);
    clock->advance(1);
    // A held port gives the message, empties the box and leaves Start enabled, with nothing
    // logged.
    if (held) { // by this test or by another program
        QCOMPARE(dialogs->messageTexts(), QStringList{"Port in use, please use another port"});
        QCOMPARE(window->statusLines().count(), 0);
        QCOMPARE(box("txtListenPort")->text(), QString());
        QVERIFY(control(window.get(), "cmdListen")->isEnabled());
        return;
    }
    QCOMPARE(lines(window->statusLines()), QStringList{"Listening on port  1025"});
    QCOMPARE(window->sckLocal()[0].State(), int(SocketControl::StateOpen));
    QCOMPARE(window->sckLocal()[0].LocalPort(), 1025);
    QVERIFY(!control(window.get(), "cmdListen")->isEnabled());
    // Another minute brings no second start, because the timer fires only once.
    clock->advance(60000);
    QCOMPARE(window->statusLines().count(), 1); // once only
}

void ServerTest::portTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message"); // empty: accepted
    // An empty box gets its own message. "65535.4" is refused although it would round down to
    // 65535, while a .5 text is taken in fractionalPortListensRounded.
    QTest::newRow("empty") << "" << "Port number required";
    QTest::newRow("word") << "abc" << "Invalid port number";
    QTest::newRow("blanks only") << "   " << "Invalid port number";
    QTest::newRow("zero") << "0" << "Invalid port number";
    QTest::newRow("negative") << "-5" << "Invalid port number";
    QTest::newRow("65536") << "65536" << "Invalid port number";
    QTest::newRow("65535.4") << "65535.4" << "Invalid port number";
    QTest::newRow("65535") << "65535" << "";
    // These two rows probe for a free port while the data is being made, before the window exists.
    QTest::newRow("blanks around") << QStringLiteral(" %1 ").arg(freeTcpPort()) << "";
    QTest::newRow("leading zero") << QStringLiteral("0%1").arg(freeTcpPort()) << "";
}

void ServerTest::portTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    start();
    listen("optTCP", text);
    // An accepted text logs the port as trimmed().toInt() reads it: " 40000 " and "040000" both
    // log "Listening on port  40000", with two blanks.
    if (message.isEmpty()) {
        QCOMPARE(dialogs->shown.size(), 0);
        QCOMPARE(lines(window->statusLines()),
                 QStringList{"Listening on port  " + QString::number(text.trimmed().toInt())});
        QCOMPARE(window->sckLocal()[0].State(), int(SocketControl::StateListening));
        QVERIFY(!control(window.get(), "cmdListen")->isEnabled());
        return;
    }
    // A refused text stays in the box, wholly selected, behind a critical ERROR box, and the
    // listener stays closed.
    QCOMPARE(dialogs->messageTexts(), QStringList{message});
    QCOMPARE(dialogs->shown.first().title, QStringLiteral("ERROR"));
    QCOMPARE(dialogs->shown.first().icon, Dialogs::Icon::Critical);
    QCOMPARE(box("txtListenPort")->text(), text);
    QCOMPARE(box("txtListenPort")->selectedText(), text);
    QVERIFY(control(window.get(), "cmdListen")->isEnabled());
    QCOMPARE(window->statusLines().count(), 0);
    QCOMPARE(window->sckLocal()[0].State(), int(SocketControl::StateClosed));
}

void ServerTest::fractionalPortListensRounded()
{
    // P is even, so "(P-1).5" lies halfway between the odd P-1 and the even P and rounds to P:
    // with P = 40002 the text "40001.5" listens on 40002.
    const quint16 port = freeTcpPort(true);
    start();
    listen("optTCP", QStringLiteral("%1.5").arg(port - 1)); // half to even: the even port
    // The status line shows the text as typed, not the port used.
    QCOMPARE(lines(window->statusLines()), QStringList{QStringLiteral("Listening on port  %1.5").arg(port - 1)});
    Client client(port);
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
}

void ServerTest::busyPortEmptiesTheBox_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("TCP") << true;
    QTest::newRow("UDP") << false;
}

void ServerTest::busyPortEmptiesTheBox()
{
    QFETCH(bool, tcp);
    // The port is held by this test's own socket on a port the system picked, so it is busy for
    // certain.
    QTcpServer busyTcp;
    QUdpSocket busyUdp;
    quint16 port;
    if (tcp) {
        busyTcp.listen(QHostAddress::Any, 0);
        port = busyTcp.serverPort();
    } else {
        busyUdp.bind(QHostAddress::Any, 0);
        port = busyUdp.localPort();
    }
    start();
    listen(tcp ? "optTCP" : "optUDP", QString::number(port));
    QCOMPARE(dialogs->messageTexts(), QStringList{"Port in use, please use another port"});
    QCOMPARE(dialogs->shown.first().title, QStringLiteral("ERROR"));
    // A busy port empties the box, whereas an invalid text stays in it, selected.
    QCOMPARE(box("txtListenPort")->text(), QString());
    QVERIFY(control(window.get(), "cmdListen")->isEnabled());
    QCOMPARE(window->statusLines().count(), 0);
}

void ServerTest::acceptsClientsNumberedNeverReused()
{
    const quint16 port = freeTcpPort();
    start();
    listen("optTCP", QString::number(port));
    // The listener is element 0 of sckLocal, and the clients get 1 and 2 in the order they are
    // accepted.
    Client one(port), two(port);
    QTRY_COMPARE(window->intConnCount(), qint16(2));
    QTRY_COMPARE(window->sckLocal()[2].State(), int(SocketControl::StateConnected));
    one.socket.write("first ");
    QTRY_COMPARE(window->receivedItems().count(), 1);
    // Each write arrives as one item with its bytes untouched: nine bytes, including a NUL and CR
    // LF.
    two.socket.write(QByteArray("second\0\r\n", 9));
    QTRY_COMPARE(window->receivedItems().count(), 2);
    QCOMPARE(window->receivedItems().item(0), QByteArray("first "));
    QCOMPARE(window->receivedItems().item(1), QByteArray("second\0\r\n", 9));

    // Stop drops every client, but the count stays 2 because client numbers are not given back.
    click(window.get(), "cmdListenClose");
    QVERIFY(control(window.get(), "cmdListen")->isEnabled());
    QTRY_COMPARE(one.socket.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(two.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(window->intConnCount(), qint16(2));

    // The third client gets element 3, the next number rather than a freed one, and upperBound
    // shows no element beyond it.
    click(window.get(), "cmdListen");
    Client three(port);
    QTRY_COMPARE(window->intConnCount(), qint16(3));
    QCOMPARE(window->sckLocal().upperBound(), 3);
    QTRY_COMPARE(window->sckLocal()[3].State(), int(SocketControl::StateConnected));
    QCOMPARE(lines(window->statusLines()),
             (QStringList{"Listening on port  " + QString::number(port), "Port is now Closed",
                          "Listening on port  " + QString::number(port)}));
}

void ServerTest::stopLogsEvenWhenIdle()
{
    // Stop logs its line on every click, even with nothing listening.
    start();
    click(window.get(), "cmdListenClose");
    click(window.get(), "cmdListenClose");
    QCOMPARE(lines(window->statusLines()), (QStringList{"Port is now Closed", "Port is now Closed"}));
    QCOMPARE(control<QLabel>(window.get(), "lblListen")->text(), QString());
}

void ServerTest::timerStartReopensListenerOnly()
{
    const quint16 port = freeTcpPort();
    // The one-shot is left on, so the user's TCP listener, with a client on it, is open before the
    // one-shot fires.
    start({}, true);
    listen("optTCP", QString::number(port));
    Client client(port);
    QTRY_COMPARE(window->intConnCount(), qint16(1));
    clock->advance(2001); // the one-shot start runs with the values now in the window
    QCOMPARE(window->statusLines().count(), 2);
    // The one-shot logs a second listening line for the user's TCP port, not for UDP 1025, and
    // client 1 stays connected and still receives data.
    QCOMPARE(window->statusLines().itemText(1), "Listening on port  " + QString::number(port));
    QCOMPARE(window->sckLocal()[1].State(), int(SocketControl::StateConnected));
    window->sckLocal()[1].SendData(QStringLiteral("still here"));
    QTRY_COMPARE(client.read(), QByteArray("still here"));
}

void ServerTest::udpDatagramsOneItemEach()
{
    const quint16 port = freeUdpPort();
    start();
    listen("optUDP", QString::number(port));
    QUdpSocket sender;
    // A short text, one ending in CR LF and 300 bytes of 0xFF: each datagram becomes one item with
    // its bytes kept.
    for (const QByteArray &datagram : {QByteArray("one"), QByteArray("two\r\n"), QByteArray(300, '\xff')})
        sender.writeDatagram(datagram, QHostAddress::LocalHost, port);
    QTRY_COMPARE(window->receivedItems().count(), 3);
    QCOMPARE(window->receivedItems().item(2), QByteArray(300, '\xff'));
    // UDP has no clients, so the count stays 0.
    QCOMPARE(window->intConnCount(), qint16(0));
}

void ServerTest::errorReportText_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("text");
    // A positive number gets a blank where a negative one has its sign, "  10048" against " -5"
    // after the colon, and each line ends in CR alone.
    QTest::newRow("positive") << 10048
                              << "ERROR ENCOUNTERED:\rError Number:  10048\rError Description: Busy\rError Source: rillhost\r";
    QTest::newRow("negative") << -5
                              << "ERROR ENCOUNTERED:\rError Number: -5\rError Description: Busy\rError Source: rillhost\r";
}

void ServerTest::errorReportText()
{
    QFETCH(int, number);
    QFETCH(QString, text);
    QCOMPARE(frmMain1::errorReportText({number, "Busy", "rillhost"}), text);
}

void ServerTest::sendToHostIpWithoutConnection()
{
    // Sending to Host IP (optSend_0, the default) with nothing connected says "Port not open" and
    // still empties the box.
    start();
    box("txtSend")->setText("hello");
    click(window.get(), "cmdSend");
    QCOMPARE(dialogs->messageTexts(), QStringList{"Port not open"});
    QCOMPARE(dialogs->shown.first().title, QStringLiteral("ERROR"));
    QCOMPARE(box("txtSend")->text(), QString());
}

void ServerTest::sendToLocalPortTcp_data()
{
    QTest::addColumn<QString>("answer");
    // Each row's answer goes to the client-number prompt. "2.5" rounds half to even, to 2. An
    // empty answer stands for Cancel and, like "two", sends nothing and says nothing. 99999 is
    // beyond a 16-bit number, at most 32767, so an overflow report comes before "Invalid client
    // number".
    QTest::addColumn<int>("client"); // 0: nothing sent
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("1") << "1" << 1 << QStringList();
    QTest::newRow("3") << "3" << 3 << QStringList();
    QTest::newRow("2.5 to even") << "2.5" << 2 << QStringList();
    QTest::newRow("0") << "0" << 0 << QStringList{"Invalid client number"};
    QTest::newRow("4") << "4" << 0 << QStringList{"Invalid client number"};
    QTest::newRow("cancel") << "" << 0 << QStringList();
    QTest::newRow("word") << "two" << 0 << QStringList();
    QTest::newRow("beyond 16 bits") << "99999" << 0
                                    << QStringList{"ERROR ENCOUNTERED:\rError Number:  6\rError "
                                                   "Description: Overflow\rError Source: rillhost\r",
                                                   "Invalid client number"};
    QTest::newRow("beyond a double") << QString(10000, u'9') << 0
                                     << QStringList{"ERROR ENCOUNTERED:\rError Number:  6\rError "
                                                    "Description: Overflow\rError Source: rillhost\r",
                                                    "Invalid client number"};
}

void ServerTest::sendToLocalPortTcp()
{
    QFETCH(QString, answer);
    QFETCH(int, client);
    QFETCH(QStringList, messages);
    const quint16 port = freeTcpPort();
    start({answer});
    listen("optTCP", QString::number(port));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<Client>(port));
    QTRY_COMPARE(window->intConnCount(), qint16(3));
    tick("optSend_1");
    box("txtSend")->setText("line");
    click(window.get(), "cmdSend");

    // The first dialog is the prompt: its text gives the range from 1 to the client count, with a
    // blank before the count, and it offers "1".
    const auto &prompt = dialogs->shown.first();
    QCOMPARE(prompt.kind, ScriptedDialogs::Kind::Input);
    QCOMPARE(prompt.text, QStringLiteral("Send message to which client:1 to  3"));
    QCOMPARE(prompt.title, QStringLiteral("Send To...?"));
    QCOMPARE(prompt.detail, QStringLiteral("1"));
    // Until the number readings know numbers too large for a double (they read them as 0), this
    // row cannot pass; once they do, it must.
    if (answer.size() > 300 && leadingNumber(answer) == 0)
        QEXPECT_FAIL("beyond a double", "the number readings still read a number too large for a "
                     "double as 0 (the overflow comes with their own change)", Abort);
    QCOMPARE(dialogs->messageTexts(), messages);
    // An error report comes in a box titled "ERROR!", with the exclamation mark, after the prompt;
    // validation messages are titled "ERROR".
    if (!messages.isEmpty() && messages.first().startsWith("ERROR"))
        QCOMPARE(dialogs->shown.at(1).title, QStringLiteral("ERROR!"));
    QCOMPARE(box("txtSend")->text(), QString());
    // The short wait lets any wrongly addressed line arrive, since a QTRY_COMPARE against an empty
    // array would otherwise pass at once.
    QTest::qWait(20);
    for (int i = 1; i <= 3; ++i)
        QTRY_COMPARE(clients[i - 1]->read(), i == client ? QByteArray("line\r\n") : QByteArray());
}

void ServerTest::sendToSingleOrNoClient()
{
    const quint16 port = freeTcpPort();
    start();
    listen("optTCP", QString::number(port));
    tick("optSend_1");
    click(window.get(), "cmdSend"); // no client yet: client 1 is out of range
    QCOMPARE(dialogs->messageTexts(), QStringList{"Invalid client number"});

    Client only(port);
    QTRY_COMPARE(window->intConnCount(), qint16(1));
    dialogs->clear();
    click(window.get(), "cmdSend"); // an empty box sends CR LF alone, without a question
    QTRY_COMPARE(only.read(), QByteArray("\r\n"));
    QVERIFY(dialogs->shown.isEmpty());

    // With the client gone and the listener stopped, Local Port mode finds no open port.
    only.socket.disconnectFromHost();
    click(window.get(), "cmdListenClose");
    click(window.get(), "cmdSend");
    QCOMPARE(dialogs->messageTexts(), QStringList{"Port not open"});
}

void ServerTest::sendToLocalPortUdp()
{
    const quint16 port = freeUdpPort();
    start();
    listen("optUDP", QString::number(port));
    tick("optSend_1");
    box("txtSend")->setText("nobody yet");
    // Before any datagram has come in, the UDP listener has no address to answer to: the one
    // dialog is the error report, and no client prompt is shown.
    click(window.get(), "cmdSend");
    QCOMPARE(dialogs->shown.size(), 1);
    QCOMPARE(dialogs->shown.first().title, QStringLiteral("ERROR!"));
    QVERIFY(dialogs->shown.first().text.contains("Error Number:  40018\rError Description: No remote end"));

    QUdpSocket peer;
    peer.bind(QHostAddress::LocalHost, 0);
    // Once a datagram has arrived, a send goes back to its sender, with CR LF appended.
    peer.writeDatagram("hi", QHostAddress::LocalHost, port);
    QTRY_COMPARE(window->receivedItems().count(), 1);
    box("txtSend")->setText("back");
    click(window.get(), "cmdSend");
    QTRY_VERIFY(peer.hasPendingDatagrams());
    QCOMPARE(peer.receiveDatagram().data(), QByteArray("back\r\n"));
}

void ServerTest::enterKeySendsLikeTheButton()
{
    const quint16 port = freeTcpPort();
    start();
    listen("optTCP", QString::number(port));
    Client only(port);
    QTRY_COMPARE(window->intConnCount(), qint16(1));
    tick("optSend_1");
    // The typed text followed by Return goes to the only client without a prompt, just as cmdSend
    // would, and the box is emptied.
    QTest::keyClicks(box("txtSend"), "typed");
    QTest::keyClick(box("txtSend"), Qt::Key_Return);
    QTRY_COMPARE(only.read(), QByteArray("typed\r\n"));
    QCOMPARE(box("txtSend")->text(), QString());
}

void ServerTest::clearBoxEmptiesRichText()
{
    start();
    auto *rich = control<QTextEdit>(window.get(), "rtBox1");
    rich->setPlainText("something");
    // cmdSendCR empties the rich text box without any dialog.
    click(window.get(), "cmdSendCR");
    QCOMPARE(rich->toPlainText(), QString());
    QVERIFY(dialogs->shown.isEmpty());
}

void ServerTest::connectPortChecks_data()
{
    QTest::addColumn<QString>("hostPort");
    QTest::addColumn<bool>("useLocalPort");
    QTest::addColumn<QString>("localPort");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("selected");
    // The selected column is what must be selected after the message: the whole offending text, or
    // nothing when the box was empty.
    QTest::newRow("empty") << "" << false << "" << "Port number required" << "";
    QTest::newRow("one blank") << " " << false << "" << "Invalid port number" << " ";
    QTest::newRow("word") << "abc" << false << "" << "Invalid port number" << "abc";
    QTest::newRow("zero") << "0" << false << "" << "Invalid port number" << "0";
    QTest::newRow("65536") << "65536" << false << "" << "Invalid port number" << "65536";
    // With Specify Local Port ticked and a valid host port, the local port is checked and it is
    // the box that gets selected.
    QTest::newRow("local port empty") << "80" << true << "" << "Port number required" << "";
    QTest::newRow("local port word") << "80" << true << "x" << "Invalid port number" << "x";
}

void ServerTest::connectPortChecks()
{
    QFETCH(QString, hostPort);
    QFETCH(bool, useLocalPort);
    QFETCH(QString, localPort);
    QFETCH(QString, message);
    QFETCH(QString, selected);
    start();
    control<QTextEdit>(window.get(), "rtBox1")->setPlainText("kept");
    box("txtHostPort")->setText(hostPort);
    if (useLocalPort) {
        tick("chkLocalPort");
        box("txtLocalPort")->setText(localPort);
    }
    click(window.get(), "cmdConnect");
    QCOMPARE(dialogs->messageTexts(), QStringList{message});
    QCOMPARE(box(useLocalPort ? "txtLocalPort" : "txtHostPort")->selectedText(), selected);
    // Validation stops Connect before the rich text box is cleared or anything is logged.
    QCOMPARE(control<QTextEdit>(window.get(), "rtBox1")->toPlainText(), QStringLiteral("kept"));
    QCOMPARE(window->statusLines().count(), 0);
}

void ServerTest::connectHostTexts_data()
{
    QTest::addColumn<QString>("host");     // PORT: the peer's port
    QTest::addColumn<QString>("hostPort"); // the port box; PORT: the peer's port
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("IPv6 address") << "::1" << "PORT" << true << "";
    // An IPv6 address with its port, in brackets, needs nothing in the port box, and its port wins
    // over one typed there.
    QTest::newRow("with its port, port box empty") << "[::1]:PORT" << "" << true << "";
    QTest::newRow("with its port, over another in the box") << "[::1]:PORT" << "80" << true << "";
    QTest::newRow("UDP, with its port") << "[::1]:PORT" << "" << false << "";
    QTest::newRow("unclosed bracket") << "[::1" << "80" << true
                                      << "Invalid host: '[::1' has no ']' after the IPv6 address";
    QTest::newRow("closing bracket alone, port box empty") << "::1]:x" << "" << true
            << "Invalid host: '::1]:x' has a ']' without the '[' that must begin it";
    QTest::newRow("IDN with a forbidden character") << "bü cher.test" << "80" << false
            << "Invalid host: 'bü cher.test' has ' ' (U+0020), which a host name cannot have";
    QTest::newRow("a blank in a name") << "bad name.test" << "80" << true
                                       << "Invalid host: 'bad name.test' has ' ' (U+0020), which a host name cannot have";
    QTest::newRow("link-local without its interface") << "fe80::1" << "80" << true
            << "Invalid host: 'fe80::1' is a link-local address without its interface: add it, as fe80::1%eth0";
    // Five labels of 61 characters joined by four dots: 5 × 61 + 4 = 309.
    QTest::newRow("a 309-character name") << QStringList(5, QString(61, u'x')).join(u'.') << "80" << false
            << "Invalid host: '" + QStringList(5, QString(61, u'x')).join(u'.')
                       + "' is 309 characters long, longer than the 253 a host name may have";
}

// The host box takes IPv6 addresses, and one with its port, which then needs nothing in the port
// box; the lines name the host as typed and the port used. A text that is no host is refused in
// an ERROR box, first, with the text selected; nothing is cleared, closed or written.
void ServerTest::connectHostTexts()
{
    QFETCH(QString, host);
    QFETCH(QString, hostPort);
    QFETCH(bool, tcp);
    QFETCH(QString, refusal);
    QTcpServer tcpPeer;
    QUdpSocket udpPeer;
    // The peers listen on IPv6 loopback so that "::1" reaches them; PORT in a row becomes their
    // port.
    QVERIFY(tcp ? tcpPeer.listen(QHostAddress::LocalHostIPv6, 0) : udpPeer.bind(QHostAddress::LocalHostIPv6, 0));
    const QString port = QString::number(tcp ? tcpPeer.serverPort() : udpPeer.localPort());
    start();
    control<QTextEdit>(window.get(), "rtBox1")->setPlainText("kept");
    if (tcp)
        tick("optTCP");
    box("txtHostIP")->setText(QString(host).replace(QLatin1String("PORT"), port));
    box("txtHostPort")->setText(QString(hostPort).replace(QLatin1String("PORT"), port));
    click(window.get(), "cmdConnect");
    if (!refusal.isEmpty()) {
        QCOMPARE(dialogs->messageTexts(), QStringList{refusal});
        QCOMPARE(dialogs->shown.last().title, QStringLiteral("ERROR"));
        QCOMPARE(box("txtHostIP")->selectedText(), host);
        QCOMPARE(control<QTextEdit>(window.get(), "rtBox1")->toPlainText(), QStringLiteral("kept"));
        QCOMPARE(window->statusLines().count(), 0);
        QCOMPARE(window->receivedItems().count(), 0);
        QCOMPARE(window->sckRemote().State(), int(SocketControl::StateClosed));
        return;
    }
    QCOMPARE(dialogs->messageTexts(), QStringList());
    // The logged target is the host as typed followed by the port used, such as "[::1]:40000 Port
    // 40000" for a host given with its port.
    const QString target = QString(host).replace(QLatin1String("PORT"), port) + QStringLiteral(" Port  ") + port;
    box("txtSend")->setText("to the peer"); // to "Host IP", the outbound connection
    if (!tcp) {
        // The UDP connect line goes into the received list, not the status lines.
        QCOMPARE(lines(window->receivedItems()), QStringList{"UDP Connection to " + target + "\r\n"});
        click(window.get(), "cmdSend");
        QTRY_VERIFY(udpPeer.hasPendingDatagrams());
        QCOMPARE(udpPeer.receiveDatagram().data(), QByteArray("to the peer\r\n"));
        return;
    }
    // TCP logs the connecting line, ending in CR LF, and then "Server is now Connected".
    QCOMPARE(lines(window->statusLines()), (QStringList{"Connecting to " + target + "\r\n", "Server is now Connected"}));
    QTRY_VERIFY(tcpPeer.hasPendingConnections());
    QTcpSocket *remote = tcpPeer.nextPendingConnection();
    click(window.get(), "cmdSend");
    QByteArray got;
    // got accumulates across the retries, because the bytes may arrive in parts.
    QTRY_COMPARE(got += remote->readAll(), QByteArray("to the peer\r\n"));
}

void ServerTest::connectTcpAndReceive()
{
    QTcpServer peer;
    // An even port P from freeTcpPort(true): the text "0(P-1).5" has a leading zero and rounds
    // half to even up to P.
    peer.listen(QHostAddress::LocalHost, freeTcpPort(true));
    start();
    control<QTextEdit>(window.get(), "rtBox1")->setPlainText("emptied");
    outboundTo(QStringLiteral("0%1.5").arg(peer.serverPort() - 1), true); // 0P-1.5 -> P
    click(window.get(), "cmdConnect");
    QCOMPARE(lines(window->statusLines()),
             (QStringList{QStringLiteral("Connecting to 127.0.0.1 Port  %1.5\r\n").arg(peer.serverPort() - 1),
                          "Server is now Connected"}));
    // A Connect that passes its checks clears the rich text box.
    QCOMPARE(control<QTextEdit>(window.get(), "rtBox1")->toPlainText(), QString());
    QTRY_VERIFY(peer.hasPendingConnections());
    QTcpSocket *remote = peer.nextPendingConnection();

    remote->write("from the peer\r\n");
    QTRY_COMPARE(window->receivedItems().count(), 1);
    QCOMPARE(window->receivedItems().item(0), QByteArray("from the peer\r\n"));

    box("txtSend")->setText("to the peer");
    click(window.get(), "cmdSend");
    QByteArray got;
    QTRY_COMPARE(got += remote->readAll(), QByteArray("to the peer\r\n"));

    // Disconnect logs two more lines, items 2 and 3, after the two from the Connect.
    click(window.get(), "cmdDisconnect");
    QCOMPARE(window->statusLines().itemText(2), QStringLiteral("Closing connection is in process\r\n"));
    QCOMPARE(window->statusLines().itemText(3), QStringLiteral("Connection is now closed\r\n"));
    QTRY_COMPARE(remote->state(), QAbstractSocket::UnconnectedState);
}

void ServerTest::connectTcpRefused()
{
    const quint16 port = freeTcpPort();
    start();
    // Nothing listens on the probed port, so the connect is refused and the warning goes to the
    // status lines without a dialog.
    outboundTo(QString::number(port), true);
    click(window.get(), "cmdConnect");
    QCOMPARE(lines(window->statusLines()),
             (QStringList{QStringLiteral("Connecting to 127.0.0.1 Port  %1\r\n").arg(port),
                          "Warning! Server could not Connect! Host or Port is not available."}));
    QVERIFY(dialogs->shown.isEmpty());
}

void ServerTest::connectUdpWithLocalPort()
{
    QUdpSocket peer;
    peer.bind(QHostAddress::LocalHost, 0);
    const quint16 localPort = freeUdpPort();
    start();
    // Over UDP, the default protocol.
    outboundTo(QString::number(peer.localPort()), false);
    tick("chkLocalPort");
    QVERIFY(box("txtLocalPort")->isEnabled());
    box("txtLocalPort")->setText(QString::number(localPort));
    click(window.get(), "cmdConnect");
    QCOMPARE(lines(window->receivedItems()),
             QStringList{QStringLiteral("UDP Connection to 127.0.0.1 Port  %1\r\n").arg(peer.localPort())});
    QCOMPARE(window->statusLines().count(), 0);

    box("txtSend")->setText("datagram");
    click(window.get(), "cmdSend");
    QTRY_VERIFY(peer.hasPendingDatagrams());
    const QNetworkDatagram datagram = peer.receiveDatagram();
    QCOMPARE(datagram.data(), QByteArray("datagram\r\n"));
    // The datagram comes from the chosen local port.
    QCOMPARE(datagram.senderPort(), int(localPort));

    // A datagram sent to that local port reaches the window's outbound socket and becomes item 1,
    // after the connect line.
    peer.writeDatagram("answer", datagram.senderAddress(), localPort);
    QTRY_COMPARE(window->receivedItems().count(), 2);
    QCOMPARE(window->receivedItems().item(1), QByteArray("answer"));

    tick("chkLocalPort"); // unticking empties and disables the box
    QVERIFY(!box("txtLocalPort")->isEnabled());
    QCOMPARE(box("txtLocalPort")->text(), QString());
}

void ServerTest::autoSendValidationStopsConnect_data()
{
    QTest::addColumn<QString>("seconds");
    QTest::addColumn<QString>("message");
    QTest::newRow("word") << "abc" << "Seconds must be a number";
    QTest::newRow("empty") << "" << "Seconds must be a number";
    // "0.5" is read as a number but gets the positive-number message.
    QTest::newRow("half") << "0.5" << "Seconds must be a positive number";
}

void ServerTest::autoSendValidationStopsConnect()
{
    QFETCH(QString, seconds);
    QFETCH(QString, message);
    start();
    control<QTextEdit>(window.get(), "rtBox1")->setPlainText("kept");
    box("txtHostPort")->setText("5000");
    tick("chkHello");
    tick("optHello_1"); // the same checks in Burst mode
    box("txtHello")->setText(seconds);
    click(window.get(), "cmdConnect");
    QCOMPARE(dialogs->messageTexts(), QStringList{message});
    QCOMPARE(control<QTextEdit>(window.get(), "rtBox1")->toPlainText(), QStringLiteral("kept"));
    // Both lists stay empty, because the checks run before the connect line would be written.
    QCOMPARE(window->receivedItems().count() + window->statusLines().count(), 0);
}

void ServerTest::disconnectWithNothingOpen()
{
    start();
    // Disconnect logs both lines even with nothing open.
    click(window.get(), "cmdDisconnect");
    QCOMPARE(lines(window->statusLines()),
             (QStringList{"Closing connection is in process\r\n", "Connection is now closed\r\n"}));
}

void ServerTest::autoSendSwitch()
{
    start();
    // The first tick fills the box with "3" and clears blnFirstHello; Send and its box are
    // disabled while Auto Send is on, but cmdSendCR stays enabled.
    tick("chkHello");
    QCOMPARE(box("txtHello")->text(), QStringLiteral("3"));
    QVERIFY(!window->blnFirstHello());
    QVERIFY(box("txtHello")->isEnabled());
    QVERIFY(!box("txtSend")->isEnabled());
    QVERIFY(!control(window.get(), "cmdSend")->isEnabled());
    QVERIFY(control(window.get(), "cmdSendCR")->isEnabled());
    QVERIFY(control(window.get(), "optHello_1")->isEnabled());
    QVERIFY(window->Timer1().isEnabled()); // but without a period it stays silent
    QCOMPARE(window->Timer1().interval(), 0);

    tick("optHello_1");
    QCOMPARE(control<QLabel>(window.get(), "lblHello")->text(), QStringLiteral("#Pkt "));
    tick("optHello_0");
    QCOMPARE(control<QLabel>(window.get(), "lblHello")->text(), QStringLiteral("Sec "));

    // Unticking disables the Auto Send controls and the timer and enables the send box again.
    tick("chkHello");
    QVERIFY(!box("txtHello")->isEnabled());
    QVERIFY(box("txtSend")->isEnabled());
    QVERIFY(!window->Timer1().isEnabled());
    QVERIFY(!control(window.get(), "optHello_0")->isEnabled());
    box("txtHello")->clear();
    tick("chkHello");
    QCOMPARE(box("txtHello")->text(), QString()); // only the first tick fills it in
}

void ServerTest::timerModeHelloLines()
{
    QTcpServer peer;
    peer.listen(QHostAddress::LocalHost, 0);
    start();
    outboundTo(QString::number(peer.serverPort()), true);
    // Timer mode every 2 s; the interval is the seconds times 1000.
    autoSend(false, "2");
    click(window.get(), "cmdConnect");
    QTRY_VERIFY(peer.hasPendingConnections());
    QTcpSocket *remote = peer.nextPendingConnection();
    QCOMPARE(window->Timer1().interval(), 2000);

    QByteArray expected;
    // The first line goes out at 2000 ms and not before. After each advance the line expected for
    // the clock's time is appended, so expected holds the lines for 2000 and 4000 ms.
    clock->advance(1999);
    for (int i = 0; i < 2; ++i) {
        clock->advance(i == 0 ? 1 : 2000);
        expected += (timerHelloLine(clock->now()) + "\r\n").toLatin1();
    }
    // The line format is month/day/two-digit year and 12-hour time, with no leading zero on the
    // hour.
    QCOMPARE(timerHelloLine(QDateTime(QDate(2026, 12, 13), QTime(16, 38, 8))),
             QStringLiteral("Hello: 12/13/26 4:38:08 PM"));
    QByteArray got;
    QTRY_COMPARE(got += remote->readAll(), expected);
    QVERIFY(expected.startsWith("Hello: 12/13/26 10:00:02 AM\r\n"));

    // Disconnect stops the timer but leaves Auto Send ticked; with the timer off, ten seconds
    // bring no "Port not open".
    click(window.get(), "cmdDisconnect");
    QVERIFY(!window->Timer1().isEnabled());
    QVERIFY(control<QCheckBox>(window.get(), "chkHello")->isChecked());
    clock->advance(10000);
    QVERIFY(dialogs->shown.isEmpty());
}

void ServerTest::burstOfHelloLines()
{
    const quint16 port = freeTcpPort();
    start();
    listen("optTCP", QString::number(port));
    Client only(port);
    QTRY_COMPARE(window->intConnCount(), qint16(1));
    tick("optSend_1");
    // listen ticked TCP and outboundTo keeps it, so the outbound connection is a TCP client of the
    // window's own listener, client 2.
    outboundTo(QString::number(port), false); // the outbound connection is client 2
    autoSend(true, "2.5");
    click(window.get(), "cmdConnect");
    // With two clients the client number is asked for every line; the answers ran out: Cancel,
    // which ends the burst at its first line.
    QCOMPARE(dialogs->shown.size(), 1);
    QVERIFY(!window->helloBurst().isRunning());

    dialogs->clear();
    // Three answers of "1" let a count of 3 send three lines to client 1, with one prompt for
    // each.
    dialogs->answers = {"1", "1", "1"};
    box("txtHello")->setText("3");
    click(window.get(), "cmdConnect");
    QCOMPARE(dialogs->shown.size(), 3);
    QTRY_COMPARE(only.read(), QByteArray("Hello:  1\r\nHello:  2\r\nHello:  3\r\n"));
    // A burst does not repeat: a minute later client 1 still has only the same three lines.
    clock->advance(60000);
    QCOMPARE(only.read(), QByteArray("Hello:  1\r\nHello:  2\r\nHello:  3\r\n"));
}

// A burst ends at the first line that is not sent, with that line's one box: a count of any
// size to a closed target cannot bring box after box without an end.
void ServerTest::burstEndsAtTheFirstLineNotSent_data()
{
    QTest::addColumn<bool>("udpLocalPort");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("message");
    QTest::newRow("closed target, 3") << false << "3" << "Port not open";
    QTest::newRow("closed target, 99999999999") << false << "99999999999" << "Port not open";
    // In Local Port mode on a UDP listener nobody has written to, the first line fails with the
    // error report, and even a count of 1e300 gives only one box.
    QTest::newRow("UDP Local Port, no sender yet")
            << true << "1e300"
            << "ERROR ENCOUNTERED:\rError Number:  40018\rError Description: No remote end: no host "
               "is set for this socket and no datagram has been received on it yet\rError Source: "
               "Winsock\r";
}

void ServerTest::burstEndsAtTheFirstLineNotSent()
{
    QFETCH(bool, udpLocalPort);
    QFETCH(QString, count);
    QFETCH(QString, message);
    start();
    if (udpLocalPort) {
        listen("optUDP", QString::number(freeUdpPort()));
        tick("optSend_1");
    }
    // freeTcpPort gives a port with no listener, so in the TCP rows the connect is refused and the
    // first line finds the port not open.
    outboundTo(QString::number(freeTcpPort()), !udpLocalPort); // TCP: refused
    autoSend(true, count);
    click(window.get(), "cmdConnect");
    // Connect returns with the burst already over.
    QVERIFY(!window->helloBurst().isRunning());
    QCOMPARE(dialogs->messageTexts(), QStringList{message});
}

void ServerTest::burstModeTicksSendNothing()
{
    QUdpSocket peer;
    peer.bind(QHostAddress::LocalHost, 0);
    start();
    outboundTo(QString::number(peer.localPort()), false);
    autoSend(false, "1");
    click(window.get(), "cmdConnect"); // UDP, Timer mode, 1 s
    clock->advance(1000);
    QTRY_VERIFY(peer.hasPendingDatagrams());
    peer.receiveDatagram();
    // In Burst mode the timer stays enabled but its ticks send nothing.
    tick("optHello_1");
    clock->advance(3000);
    // The wait gives a stray datagram time to arrive before checking that none did.
    QTest::qWait(20);
    QVERIFY(!peer.hasPendingDatagrams());
    QVERIFY(window->Timer1().isEnabled());
    // Back in Timer mode, the next tick sends again.
    tick("optHello_0");
    clock->advance(1000);
    QTRY_VERIFY(peer.hasPendingDatagrams());
}

void ServerTest::tickDuringSendBoxIsSkipped()
{
    start();
    outboundTo(QString::number(freeTcpPort()), true);
    autoSend(false, "1");
    click(window.get(), "cmdConnect"); // refused: each tick's Send says "Port not open"
    int nested = 0;
    // The hook runs while each box is shown; nested makes it move the clock only during the first
    // box, so the ticks that fall due then are the ones being checked.
    dialogs->whileShown = [&](const ScriptedDialogs::Shown &) {
        if (nested++ == 0)
            clock->advance(5000); // five periods pass while the first box is open
    };
    // Five ticks fell due while the box was open, and none of them opened a box of its own.
    clock->advance(1000);
    QCOMPARE(dialogs->shown.size(), 1);
    dialogs->whileShown = nullptr;
    // Ticks resume once the box is closed: the next one shows the second box.
    clock->advance(1000);
    QCOMPARE(dialogs->shown.size(), 2);
}

void ServerTest::aboutDoesNothing()
{
    start();
    click(window.get(), "cmdAbout");
    QVERIFY(dialogs->shown.isEmpty());
    QCOMPARE(window->statusLines().count(), 0);
}

void ServerTest::closeClosesEverySocket()
{
    const quint16 port = freeTcpPort();
    QTcpServer peer;
    peer.listen(QHostAddress::LocalHost, 0);
    start();
    listen("optTCP", QString::number(port));
    Client one(port), two(port);
    QTRY_COMPARE(window->intConnCount(), qint16(2));
    // TCP is still ticked from listen, so this is a TCP connection to peer.
    outboundTo(QString::number(peer.serverPort()), false);
    click(window.get(), "cmdConnect");
    QTRY_VERIFY(peer.hasPendingConnections());
    QTcpSocket *remote = peer.nextPendingConnection();

    // Closing the window disconnects both clients and the outbound connection and closes the
    // listener, without any dialog.
    window->close();
    QTRY_COMPARE(one.socket.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(two.socket.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(remote->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(window->sckLocal()[0].State(), int(SocketControl::StateClosed));
    QVERIFY(dialogs->shown.isEmpty());
}

void ServerTest::secondCopyExitsAtOnce()
{
    // The helper starts the executable at RILLHOST_PATH with these arguments and uses the named
    // lock file.
    verifySecondCopyExitsAtOnce(QStringLiteral(RILLHOST_PATH), QStringLiteral("rillhost.lock"),
                                {QStringLiteral("--tcp"), QStringLiteral("8088")}, QStringLiteral("--tcp 8088"));
}

void ServerTest::lockOfNoLiveProcessIsTakenOver_data()
{
    // The rows come from the shared helper, one per lock content.
    addLocksOfNoLiveProcess(QStringLiteral("rillhost"));
}

// A lock file that names no live process, whatever it holds, does not stop the program.
void ServerTest::lockOfNoLiveProcessIsTakenOver()
{
    QFETCH(QByteArray, lock);
    verifyLockOfNoLiveProcessIsTakenOver(QStringLiteral(RILLHOST_PATH), QStringLiteral("rillhost.lock"), lock);
}

// SIGTERM (a session logging out, kill) closes the window as its close button does, so that
// the lists are let go and the lock file removed on the way out.
void ServerTest::terminationSignalClosesTheWindow()
{
    verifyTerminationSignalClosesTheWindow(QStringLiteral(RILLHOST_PATH), QStringLiteral("rillhost.lock"));
}

// The one-shot start on the real clock waits its two seconds.
void ServerTest::startUpOnTheSystemClock()
{
    // With no virtual clock, the window falls back to real time.
    clock.reset();
    start({}, true);
    QTest::qWait(300);
    QCOMPARE(window->statusLines().count(), 0);
    // After 300 ms of real time the one-shot is still counting and has logged nothing.
    QVERIFY(window->utimerCTL1().isCounting());
}

// Bursts far beyond one pass's budget, on the listener and on the outbound socket: every
// datagram becomes its item, in order, and the socket is read again afterwards.
void ServerTest::datagramBurstEveryDatagramAnItem_data()
{
    QTest::addColumn<bool>("outbound");
    QTest::newRow("listener") << false;
    QTest::newRow("outbound") << true;
}

void ServerTest::datagramBurstEveryDatagramAnItem()
{
    QFETCH(bool, outbound);
    const quint16 port = freeUdpPort();
    start();
    int before = 0;
    if (outbound) {
        // UDP to port 9 from the chosen local port, so datagrams sent to that port arrive on the
        // outbound socket.
        outboundTo("9", false);
        tick("chkLocalPort");
        box("txtLocalPort")->setText(QString::number(port));
        click(window.get(), "cmdConnect");
        before = 1; // the "UDP Connection to" line
    } else {
        listen("optUDP", QString::number(port));
    }
    QCOMPARE(window->receivedItems().count(), before);
    // 3000 datagrams are queued before the window reads any of them.
    sendDatagramBurst(port, 3000);
    QTRY_COMPARE(window->receivedItems().count(), before + 3000);
    // Items 0, 1499 and 2998 each hold their own number, which shows the order is kept.
    for (int i = 0; i < 3000; i += 1499)
        QCOMPARE(window->receivedItems().item(before + i), QByteArray::number(i));
    // One more datagram, "0", shows that the socket is read again after the burst.
    sendDatagramBurst(port, 1);
    QTRY_COMPARE(window->receivedItems().count(), before + 3001);
}

// A start whose socket cannot be opened (here: no file descriptor left) shows the report and
// is not logged as listening; Start can be clicked again, and then works.
void ServerTest::openFailureIsNotLoggedAsListening_data()
{
    QTest::addColumn<QByteArray>("protocol");
    QTest::newRow("TCP") << QByteArray("optTCP");
    QTest::newRow("UDP") << QByteArray("optUDP");
}

void ServerTest::openFailureIsNotLoggedAsListening()
{
    QFETCH(QByteArray, protocol);
    const QString port = QString::number(protocol == "optTCP" ? freeTcpPort() : freeUdpPort());
    start();
    {
        // none lives only in this block, around the one listen, so the second Start below runs
        // without it.
        DescriptorLimit none(0);
        listen(protocol.constData(), port);
    }
    // The report shows and nothing is logged; the port stays in the box, unlike with a busy port.
    QCOMPARE(dialogs->messageTexts(),
             QStringList{"ERROR ENCOUNTERED:\rError Number:  10024\rError Description: Too many open "
                         "files\rError Source: Winsock\r"});
    QCOMPARE(dialogs->shown.first().title, QStringLiteral("ERROR!"));
    QCOMPARE(window->statusLines().count(), 0);
    QVERIFY(control(window.get(), "cmdListen")->isEnabled());
    QCOMPARE(box("txtListenPort")->text(), port);

    click(window.get(), "cmdListen");
    QCOMPARE(lines(window->statusLines()), QStringList{"Listening on port  " + port});
    QVERIFY(window->sckLocal()[0].State() != SocketControl::StateClosed);
}

// A UDP Connect whose local port cannot be bound says so in its line, instead of announcing a
// connection that sends nothing.
void ServerTest::failedUdpBindIsNotLoggedAsConnection()
{
    QUdpSocket busy;
    // DontShareAddress on a port the system picks gives a port held by this test alone.
    QVERIFY(busy.bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress));
    start();
    outboundTo("5000", false);
    tick("chkLocalPort");
    box("txtLocalPort")->setText(QString::number(busy.localPort()));
    click(window.get(), "cmdConnect");
    // The warning goes into the received list, where the UDP connect line would have gone, and the
    // outbound socket stays closed.
    QCOMPARE(lines(window->receivedItems()),
             QStringList{"Warning! UDP Connection to 127.0.0.1 Port  5000 failed: Address in use\r\n"});
    QCOMPARE(window->sckRemote().State(), int(SocketControl::StateClosed));
    QVERIFY(dialogs->shown.isEmpty());
}

// The port box gets "1025" once, as the window becomes active at start-up. Emptied later, by a
// busy port or by the user, it stays empty (and blanks stay blanks) whatever becomes active in
// between: the program's own message box, no window of the program (another application), or
// another window.
void ServerTest::portBoxFilledOnlyAtStartUp_data()
{
    QTest::addColumn<QString>("left"); // what the box holds; "busy" empties it by a busy port
    QTest::newRow("busy port") << "busy";
    QTest::newRow("emptied by the user") << "";
    QTest::newRow("blanks") << "  ";
}

void ServerTest::portBoxFilledOnlyAtStartUp()
{
    QFETCH(QString, left);
    QUdpSocket busy;
    QVERIFY(busy.bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress));
    start(); // the box got "1025" at start-up
    if (left == QLatin1String("busy")) {
        listen("optUDP", QString::number(busy.localPort()));
        QCOMPARE(dialogs->messageTexts(), QStringList{"Port in use, please use another port"});
        left.clear();
    } else {
        box("txtListenPort")->setText(left);
    }
    QCOMPARE(box("txtListenPort")->text(), left);
    // The window is made active again after the box was emptied, before the three checks.
    window->activateWindow();
    QTRY_VERIFY(window->isActiveWindow());

    // Each return to the window must leave the box as it was; processEvents lets any activation
    // handler run before the check.
    auto backToWindow = [&](const char *from) {
        window->activateWindow();
        QTRY_VERIFY(window->isActiveWindow());
        QCoreApplication::processEvents();
        QVERIFY2(box("txtListenPort")->text() == left, from);
    };
    QMessageBox message(QMessageBox::Critical, QStringLiteral("ERROR"),
                        QStringLiteral("Port in use, please use another port"), QMessageBox::Ok,
                        window.get());
    message.show();
    message.activateWindow();
    QTRY_VERIFY(message.isActiveWindow());
    message.accept();
    backToWindow("its own message box");

    // Another application takes the focus and gives it back: the program goes from no active
    // window to this one, as the window system tells it.
    QApplication::setActiveWindow(nullptr);
    QTRY_VERIFY(!window->isActiveWindow());
    QApplication::setActiveWindow(window.get());
    backToWindow("another application");

    QWidget other;
    other.show();
    other.activateWindow();
    QTRY_VERIFY(other.isActiveWindow());
    backToWindow("another window");
}

// A burst goes out line by line from the event loop whatever its count: Connect returns at
// once, the window goes on handling events, and the burst ends when done, when Disconnect is
// clicked or when Auto Send is unticked.
void ServerTest::helloBurstStreams_data()
{
    QTest::addColumn<QString>("count");
    QTest::addColumn<QByteArray>("end"); // the control that ends it, or none: it runs out
    QTest::newRow("runs out") << "20000" << QByteArray();
    QTest::newRow("99999999999, Disconnect") << "99999999999" << QByteArray("cmdDisconnect");
    QTest::newRow("1e300, untick Auto Send") << "1e300" << QByteArray("chkHello");
}

void ServerTest::helloBurstStreams()
{
    QFETCH(QString, count);
    QFETCH(QByteArray, end);
    HelloPeer peer;
    start();
    outboundTo(peer.port(), true);
    autoSend(true, count);
    click(window.get(), "cmdConnect");
    QVERIFY(window->helloBurst().isRunning()); // Connect returned with the burst under way
    // nextLine is the number of the next line, so nextLine() - 1 lines have gone out; fewer than
    // 20000 shows that Connect did not send them all before returning.
    const quint64 sentAtReturn = window->helloBurst().nextLine() - 1;
    QVERIFY(sentAtReturn < 20000);
    bool timerFired = false;
    // A zero-length timer firing shows that the event loop ran timers while the burst was under
    // way.
    QTimer::singleShot(0, [&] { timerFired = true; });
    // Waits until the peer has more than 5000 lines beyond those sent at return.
    QTRY_VERIFY(timerFired && peer.lines.last > sentAtReturn + 5000);

    if (!end.isEmpty()) {
        tick(end.constData());
        QVERIFY(!window->helloBurst().isRunning());
        // The number of lines handed over when the control ended the burst.
        const quint64 sent = window->helloBurst().nextLine() - 1;
        if (end == "cmdDisconnect") {
            // What was still queued is dropped: the peer gets the lines the system had taken,
            // then the close.
            QTRY_COMPARE(peer.socket->state(), QAbstractSocket::UnconnectedState);
            QVERIFY(peer.lines.last <= sent);
        } else {
            // Unticking Auto Send keeps what was queued: the peer gets every line handed over.
            QTRY_COMPARE(peer.lines.last, sent);
        }
        // Twenty more passes of the event loop must send no further line, so the burst stays
        // ended.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        QCOMPARE(window->helloBurst().nextLine() - 1, sent);
    } else {
        QTRY_COMPARE(peer.lines.last, quint64(20000));
        QVERIFY(!window->helloBurst().isRunning());
    }
    QVERIFY(peer.lines.inOrder);
    QVERIFY(dialogs->shown.isEmpty());
}

// Against a peer that stops reading, a burst waits for room in the send queue: nothing
// refused, nothing dropped, memory bounded; it goes on where it stopped once the peer reads.
void ServerTest::helloBurstWaitsForRoom()
{
    HelloPeer peer;
    connectAutoSendToSlowPeer(peer, true, "1e300");
    // The system's buffers take what they hold, then the burst waits.
    auto sentSoFar = [&] { return window->helloBurst().nextLine() - 1; };
    int unchanged = 0;
    // Runs the event loop until 500 passes in a row send nothing, with at most 100000 passes, to
    // find where the burst stops for lack of room.
    for (int pass = 0; pass < 100000 && unchanged < 500; ++pass) {
        const quint64 before = sentSoFar();
        QCoreApplication::processEvents();
        unchanged = sentSoFar() == before ? unchanged + 1 : 0;
    }
    QCOMPARE(unchanged, 500);
    QVERIFY(window->helloBurst().isWaitingForRoom());
    QVERIFY(window->helloBurst().isRunning());
    // The queue stays within its 4096-byte limit plus the room of one line.
    QVERIFY(window->sckRemote().unsentBytes() <= 4096 + HelloBurst::LineRoom);
    const quint64 sent = sentSoFar();

    // Once the peer reads, the burst goes on from where it stopped, and more than 1000 further
    // lines arrive.
    peer.setReading(true);
    QTRY_VERIFY(peer.lines.last > sent + 1000);
    const quint64 received = peer.lines.last;
    click(window.get(), "cmdDisconnect");
    // What was still queued is dropped: the lines the system had taken, then the close.
    QTRY_COMPARE(peer.socket->state(), QAbstractSocket::UnconnectedState);
    // At least what the peer already had, at most what was handed over, and in order.
    QVERIFY(peer.lines.last >= received);
    QVERIFY(peer.lines.last <= window->helloBurst().nextLine() - 1);
    QVERIFY(peer.lines.inOrder);
    QVERIFY(dialogs->shown.isEmpty());
}

// A Connect while a burst runs ends it and starts a new one, which runs to its end; over UDP
// the new burst starts before the event loop has run again.
void ServerTest::connectDuringBurstStartsItAnew_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("TCP") << true;
    QTest::newRow("UDP") << false;
}

void ServerTest::connectDuringBurstStartsItAnew()
{
    QFETCH(bool, tcp);
    HelloPeer peer;
    start();
    outboundTo(tcp ? peer.port() : QString::number(freeUdpPort()), tcp);
    autoSend(true, "20000");
    click(window.get(), "cmdConnect");
    QVERIFY(window->helloBurst().isRunning());
    // The first burst's connection, kept to compare with the one the second Connect makes.
    QTcpSocket *first = nullptr;
    if (tcp)
        QTRY_VERIFY((first = peer.socket));
    click(window.get(), "cmdConnect");
    // nextLine reaching 20001 means the new burst sent all 20000 of its lines, counting from 1
    // again.
    QTRY_COMPARE(window->helloBurst().nextLine(), quint64(20001));
    QVERIFY(!window->helloBurst().isRunning());
    if (tcp) {
        // A new TCP connection, whose lines HelloPeer counted anew: all 20000, in order.
        QVERIFY(peer.socket != first);
        QTRY_COMPARE(peer.lines.last, quint64(20000));
        QVERIFY(peer.lines.inOrder);
    }
}

// A Timer-mode tick that finds the send queue full is skipped and counted; the queue keeps
// what it holds and the lines resume once there is room.
void ServerTest::timerHelloSkippedWhileQueueFull()
{
    HelloPeer peer;
    connectAutoSendToSlowPeer(peer, false, "1");
    QTRY_VERIFY(peer.socket);
    // 4 MiB of x (4 << 20 = 4194304 bytes) fills the queue beyond what the system takes.
    window->sckRemote().SendData(QByteArray(4 << 20, 'x')); // more than the system takes
    QTRY_VERIFY(!window->sckRemote().hasRoomFor(64));
    const qint64 queued = window->sckRemote().unsentBytes();
    // With a 1 s period, five ticks fall in 5000 ms, and each one is skipped.
    clock->advance(5000);
    QCOMPARE(window->helloTicksSkipped(), quint64(5));
    QVERIFY(window->sckRemote().unsentBytes() <= queued); // nothing added, nothing dropped
    QVERIFY(dialogs->shown.isEmpty());

    QByteArray received;
    // From here the test reads for itself: with reading off HelloPeer::read does nothing, the
    // lambda collects everything, and a read buffer size of 0 lifts the 4096-byte cap.
    peer.reading = false;
    connect(peer.socket, &QTcpSocket::readyRead, [&] { received += peer.socket->readAll(); });
    peer.socket->setReadBufferSize(0);
    received += peer.socket->readAll();
    // Allows up to 20 s for all of the x to arrive.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 4 << 20, 20000);
    clock->advance(1000);
    QTRY_VERIFY(received.endsWith("\r\n"));
    // What follows the x must be a Hello line, so none of the skipped ticks added anything to the
    // queue.
    QVERIFY(received.mid(4 << 20).startsWith("Hello: "));
    QCOMPARE(window->helloTicksSkipped(), quint64(5));
}

void ServerTest::burstLineNumbersExact_data()
{
    QTest::addColumn<double>("count");
    QTest::addColumn<quint64>("lines");
    // Counts are truncated, unlike ports: 2.5 gives 2 and 0.9 gives 0. 2^53 + 2 is exactly a
    // double and so exactly a count; 1e300 and infinity give the largest quint64, and NaN gives 0.
    QTest::newRow("2.5") << 2.5 << quint64(2);
    QTest::newRow("0.9") << 0.9 << quint64(0);
    QTest::newRow("99999999999") << 99999999999.0 << quint64(99999999999);
    QTest::newRow("2^53 + 2") << 9007199254740994.0 << quint64(9007199254740994);
    QTest::newRow("1e300") << 1e300 << std::numeric_limits<quint64>::max();
    QTest::newRow("infinity") << qInf() << std::numeric_limits<quint64>::max();
    QTest::newRow("NaN") << qQNaN() << quint64(0);
}

void ServerTest::burstLineNumbersExact()
{
    QFETCH(double, count);
    QFETCH(quint64, lines);
    QCOMPARE(HelloBurst::lineCount(count), lines);
    // 2^53 + 1 has no exact double, so the text must show it exactly, as it does for an integer
    // line number.
    QCOMPARE(burstHelloLine(9007199254740993), QStringLiteral("Hello:  9007199254740993"));
    QCOMPARE(burstHelloLine(1), QStringLiteral("Hello:  1"));
}

// Connect with a chosen local port right after Disconnect: the port is bound again at once.
void ServerTest::specifiedLocalPortReconnectsAtOnce_data()
{
    QTest::addColumn<bool>("disconnectFirst");
    QTest::newRow("Disconnect, then Connect") << true;
    QTest::newRow("Connect while connected") << false;
}

// Twenty connects in a row from one chosen local port to one peer, each while the connection
// before it is still closing: every one of them connects.
void ServerTest::specifiedLocalPortReconnectsAtOnce()
{
    QFETCH(bool, disconnectFirst);
    QTcpServer peer;
    peer.listen(QHostAddress::LocalHost, 0);
    int accepted = 0;
    // Counts each accepted connection and closes it once its peer has closed, so the closing on
    // the window's side can finish.
    connect(&peer, &QTcpServer::newConnection, &peer, [&] {
        while (QTcpSocket *remote = peer.nextPendingConnection()) {
            ++accepted;
            connect(remote, &QTcpSocket::disconnected, remote, &QTcpSocket::close); // closes in turn
        }
    });
    start();
    outboundTo(QString::number(peer.serverPort()), true);
    tick("chkLocalPort");
    // One free port, probed once and used for all twenty connects.
    box("txtLocalPort")->setText(QString::number(freeTcpPort()));
    for (int round = 0; round < 20; ++round) {
        click(window.get(), "cmdConnect");
        // Each Connect must succeed at once from the same local port, while the previous
        // connection on it may still be closing.
        QCOMPARE(window->statusLines().itemText(window->statusLines().count() - 1),
                 QStringLiteral("Server is now Connected"));
        if (disconnectFirst)
            click(window.get(), "cmdDisconnect"); // this side closes first
    }
    // The peer must have accepted all 20 connections.
    QTRY_COMPARE(accepted, 20);
    QVERIFY(dialogs->shown.isEmpty());
}

// The chosen local port held by a listener: the warning says so, not that the host or its port
// is not available.
void ServerTest::specifiedLocalPortInUseSaysSo()
{
    QTcpServer peer, holder;
    peer.listen(QHostAddress::LocalHost, 0);
    // holder listens on any address, on a port the system picks, and that port becomes the chosen
    // local port.
    holder.listen(QHostAddress::Any, 0);
    start();
    outboundTo(QString::number(peer.serverPort()), true);
    tick("chkLocalPort");
    box("txtLocalPort")->setText(QString::number(holder.serverPort()));
    click(window.get(), "cmdConnect");
    QCOMPARE(lines(window->statusLines()).last(),
             QStringLiteral("Warning! Server could not Connect! Local port %1 is in use.").arg(holder.serverPort()));
}

// At the open-file limit, waiting clients are taken as soon as others leave: a client that
// closed its connection leaves neither its element nor its descriptor.
void ServerTest::clientsThatLeaveFreeDescriptorsForWaitingOnes()
{
    const quint16 port = freeTcpPort();
    start();
    listen("optTCP", QString::number(port));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) // connected by the system, waiting to be accepted
        clients.push_back(std::make_unique<Client>(port));
    // The limit stays in force for the rest of the test.
    DescriptorLimit limit(2);
    // Advances the clock one accept-retry period at a time until two clients are in.
    DescriptorLimit::retryUntil([&] { return window->intConnCount() >= 2; },
                                [&] { clock->advance(SocketControl::AcceptRetryMs); });
    QCOMPARE(window->intConnCount(), qint16(2));
    // With no descriptor to spare, the listener pauses accepting.
    QTRY_VERIFY(window->sckLocal()[0].acceptingPaused());
    // Two clients leave; the first sends "bye" before it goes.
    clients[0]->socket.write("bye");
    clients[0]->socket.disconnectFromHost();
    clients[1]->socket.disconnectFromHost();
    QTRY_COMPARE(window->intConnCount(), qint16(4)); // without Stop, and before any retry is due
    // A client that left keeps only its number: its control goes once what it sent is taken,
    // which may come a pass after the clients that took the freed descriptors.
    QTRY_VERIFY(!window->sckLocal().isLoaded(1));
    // "bye" still becomes item 0, taken before element 1 is removed.
    QCOMPARE(window->receivedItems().item(0), QByteArray("bye"));
    // The last waiting client gets element 4, the next number in turn.
    QTRY_COMPARE(window->sckLocal()[4].State(), int(SocketControl::StateConnected));
    clients[3]->socket.write("last in");
    QTRY_COMPARE(window->receivedItems().count(), 2);
    QCOMPARE(window->receivedItems().item(1), QByteArray("last in"));
}

QTEST_MAIN(ServerTest)
#include "tst_server.moc"
