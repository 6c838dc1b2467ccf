// What the programs tell about their traffic: the sampler's figures in virtual time, the
// statistics window of each program (Ctrl+I, the lists' menu) against known traffic, rillhost's
// table of clients through connects, closes and resets, the warning when the system drops
// datagrams, and the source and time of every item in tool tips and saved files.
#include "bytelistmodel.h"
#include "clientsession.h"
#include "clientrecords.h"
#include "clienttablemodel.h"
#include "datagramdropwatch.h"
#include "echoservice.h"
#include "form2.h"
#include "frmmain1.h"
#include "ipdnslookupform.h"
#include "loglistview.h"
#include "peerdelegate.h"
#include "recordformat.h"
#include "scripteddialogs.h"
#include "scriptedtrace.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "statisticsreporter.h"
#include "statisticswindow.h"
#include "trafficsampler.h"
#include "utimerctl.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QChart>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rill;

namespace {

quint16 freePort(QAbstractSocket::SocketType type)
{
    if (type == QAbstractSocket::UdpSocket) {
        QUdpSocket probe;
        probe.bind(QHostAddress::LocalHost, 0);
        return probe.localPort();
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Sends datagrams back to back without the event loop, so a small receive buffer overflows.
void sendDatagrams(quint16 port, int count, int size)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const QByteArray datagram(size, 'd');
    for (int i = 0; i < count; ++i)
        ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to);
    ::close(fd);
}

// Ends a connection with a reset rather than an orderly close.
void reset(QTcpSocket &socket)
{
    const linger abort{1, 0};
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(int(socket.socketDescriptor()));
    socket.abort();
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QString label(QWidget *window, const char *name)
{
    return control<QLabel>(window, name)->text();
}

bool openListMenu(LogListView *view)
{
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Menu);
    return QTest::qWaitFor([&] { return QApplication::activePopupWidget() == view->contextMenu(); }, 2000);
}

} // namespace

class StatisticsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void samplerRatesTotalsAndClear();
    void samplerCarriesCountsOverARestart();
    void samplerKeepsTheLastMinutes();
    void windowOpensByKeyAndMenu_data();
    void windowOpensByKeyAndMenu();
    void serverFiguresAgainstKnownTraffic();
    void clientFiguresAgainstKnownTraffic();
    void figuresKeepTheirWordsAcrossProtocols();
    void screenReadersReadFiguresWithTheirHeadings_data();
    void screenReadersReadFiguresWithTheirHeadings();
    void clientTableFollowsConnectsClosesAndResets();
    void clientTableColumnsFitRowsThatComeLater();
    void clientTableTakesAPassOfClientsInOneInsertion();
    void clientTablePeersKeepTheirPorts_data();
    void clientTablePeersKeepTheirPorts();
    void dropWarningUnderADatagramFlood();
    void serverItemsKeepSourceAndTime_data();
    void serverItemsKeepSourceAndTime();
    void clientItemsKeepSourceAndTime();

private:
    void startServer();
    quint16 listen(const char *protocol);

    std::unique_ptr<VirtualClock> clock;
    ScriptedDialogs dialogs;
    std::unique_ptr<frmMain1> server;
};

void StatisticsTest::init()
{
    clock = std::make_unique<VirtualClock>();
    dialogs = ScriptedDialogs();
}

void StatisticsTest::cleanup()
{
    server.reset();
    clock.reset();
}

void StatisticsTest::startServer()
{
    server = std::make_unique<frmMain1>(dialogs);
    server->utimerCTL1().setEnabled(false);
    server->show();
    QVERIFY(QTest::qWaitForWindowExposed(server.get()));
    server->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(server.get()));
}

quint16 StatisticsTest::listen(const char *protocol)
{
    const quint16 port = freePort(QLatin1String(protocol) == QLatin1String("optUDP") ? QAbstractSocket::UdpSocket
                                                                                     : QAbstractSocket::TcpSocket);
    control<QAbstractButton>(server.get(), protocol)->click();
    control<QLineEdit>(server.get(), "txtListenPort")->setText(QString::number(port));
    click(server.get(), "cmdListen");
    return port;
}

// Figures given second by second: the rates are those of each second, the totals grow, and a
// Clear starts the counts since Clear without touching the totals or the rates.
void StatisticsTest::samplerRatesTotalsAndClear()
{
    TrafficFigures figures;
    figures.kernelDrops = 0;
    figures.clientsConnected = 2;
    TrafficSampler sampler([&] { return figures; });
    QSignalSpy sampled(&sampler, &TrafficSampler::sampled);

    figures.bytesIn = 3000;
    figures.itemsIn = 3;
    figures.bytesOut = 500;
    figures.itemsOut = 5;
    figures.sendQueueBytes = 70;
    clock->advance(999);
    QCOMPARE(sampled.count(), 0);
    clock->advance(1);
    QCOMPARE(sampled.count(), 1);
    QCOMPARE(sampler.rates().bytesInPerSecond, 3000.0);
    QCOMPARE(sampler.rates().itemsInPerSecond, 3.0);
    QCOMPARE(sampler.rates().bytesOutPerSecond, 500.0);
    QCOMPARE(sampler.rates().itemsOutPerSecond, 5.0);

    figures.bytesIn = 4000;
    figures.itemsIn = 4;
    figures.kernelDrops = 7;
    figures.sendsSkipped = 2;
    clock->advance(1000);
    QCOMPARE(sampler.rates().bytesInPerSecond, 1000.0);
    QCOMPARE(sampler.rates().bytesOutPerSecond, 0.0);
    QCOMPARE(sampler.total().bytesIn, 4000);
    QCOMPARE(sampler.total().kernelDrops, 7);
    QCOMPARE(sampler.total().sendQueueBytes, 70);
    QCOMPARE(sampler.sinceClear().bytesIn, 4000); // never cleared: since start
    QCOMPARE(sampler.clearedWallUs(), 0);

    figures.bytesIn = 4500; // read by the Clear, between two samples
    sampler.markCleared();
    QCOMPARE(sampler.clearedWallUs(), clock->wallMicroseconds());
    QCOMPARE(sampler.rates().bytesInPerSecond, 1000.0);
    figures.bytesIn = 5000;
    figures.itemsIn = 6;
    figures.kernelDrops = 9;
    clock->advance(1000);
    QCOMPARE(sampler.rates().bytesInPerSecond, 1000.0); // 4000 -> 5000: the Clear took nothing
    QCOMPARE(sampler.total().bytesIn, 5000);
    const TrafficFigures since = sampler.sinceClear();
    QCOMPARE(since.bytesIn, 500);
    QCOMPARE(since.itemsIn, 2);
    QCOMPARE(since.bytesOut, 0);
    QCOMPARE(since.kernelDrops, 2);
    QCOMPARE(since.sendsSkipped, 0);
    QCOMPARE(since.clientsConnected, 2);
}

// trace counts each run from 0, and a datagram socket opened again counts its drops from 0: the
// totals go on from where they were.
void StatisticsTest::samplerCarriesCountsOverARestart()
{
    TrafficFigures figures;
    TrafficSampler sampler([&] { return figures; });
    figures.itemsOut = 30;
    figures.bytesOut = 30 * 40;
    figures.itemsIn = 20;
    figures.kernelDrops = 5;
    clock->advance(1000);
    figures = TrafficFigures(); // a new run, no datagram socket
    figures.itemsOut = 4;
    figures.bytesOut = 4 * 40;
    clock->advance(1000);
    QCOMPARE(sampler.total().itemsOut, 34);
    QCOMPARE(sampler.total().bytesOut, 34 * 40);
    QCOMPARE(sampler.total().itemsIn, 20);
    QCOMPARE(sampler.total().kernelDrops, 5); // counted once, kept
    QCOMPARE(sampler.rates().itemsOutPerSecond, 4.0);
    figures.kernelDrops = 3; // a socket again, with drops of its own
    clock->advance(1000);
    QCOMPARE(sampler.total().kernelDrops, 8);
}

void StatisticsTest::samplerKeepsTheLastMinutes()
{
    qint64 bytes = 0;
    TrafficSampler sampler([&] {
        TrafficFigures figures;
        figures.bytesIn = bytes;
        return figures;
    });
    for (int second = 1; second <= TrafficSampler::HistorySeconds + 60; ++second) {
        bytes += second;
        clock->advance(1000);
    }
    const auto &history = sampler.history();
    QCOMPARE(qsizetype(history.size()), qsizetype(TrafficSampler::HistorySeconds));
    QCOMPARE(history.back().bytesInPerSecond, double(TrafficSampler::HistorySeconds + 60));
    QCOMPARE(history.front().bytesInPerSecond, 61.0); // the first minute has gone
    QCOMPARE(history.back().monotonicMs - history.front().monotonicMs, qint64(TrafficSampler::HistorySeconds - 1) * 1000);
}

void StatisticsTest::windowOpensByKeyAndMenu_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("itemsIn");
    QTest::newRow("rillhost") << "rillhost" << "datagrams"; // listening on UDP 1025 at start
    QTest::newRow("rillsend") << "rillsend" << "items";
    QTest::newRow("trace") << "trace" << "answers";
}

// Ctrl+I in the main window opens the program's one statistics window, and so does each list's
// Statistics… entry (trace has no list); the window is over the main window and closes by Escape.
void StatisticsTest::windowOpensByKeyAndMenu()
{
    QFETCH(QString, program);
    QFETCH(QString, itemsIn);
    dialogs.answers = {QStringLiteral("127.0.0.1")};
    ScriptedResolver resolver;
    std::unique_ptr<QWidget> window;
    std::function<StatisticsWindow *()> statistics;
    if (program == QLatin1String("rillhost")) {
        auto *host = new frmMain1(dialogs);
        host->utimerCTL1().setEnabled(false);
        window.reset(host);
        statistics = [host] { return host->statisticsWindow(); };
    } else if (program == QLatin1String("rillsend")) {
        auto *client = new Form2(dialogs);
        window.reset(client);
        statistics = [client] { return client->statisticsWindow(); };
    } else {
        auto *lookup = new IPDnsLookUpForm(dialogs, resolver, [] { return std::unique_ptr<EchoService>(); });
        window.reset(lookup);
        statistics = [lookup] { return lookup->statisticsWindow(); };
    }
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QVERIFY(!statistics()); // made when first asked for

    QTest::keyClick(window.get(), Qt::Key_I, Qt::ControlModifier);
    QTRY_VERIFY(statistics() && statistics()->isVisible());
    StatisticsWindow *opened = statistics();
    QCOMPARE(opened->windowTitle(), program + QStringLiteral(" statistics"));
    QCOMPARE(opened->parentWidget(), window.get());
    QVERIFY(opened->isWindow());
    QVERIFY(label(opened, "itemRateIn").endsWith(u' ' + itemsIn + QStringLiteral("/s")));
    QVERIFY(!opened->chart()->series().isEmpty());
    QCOMPARE(control<QTableView>(opened, "clientsTable")->isVisible(), program == QLatin1String("rillhost"));

    opened->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(opened));
    QTest::keyClick(opened, Qt::Key_Escape);
    QTRY_VERIFY(!opened->isVisible());

    const QList<LogListView *> lists = window->findChildren<LogListView *>();
    QCOMPARE(lists.size(), program == QLatin1String("trace") ? 0 : 2);
    for (LogListView *list : lists) {
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QVERIFY2(openListMenu(list), qPrintable(list->objectName()));
        QVERIFY(list->statisticsAction()->isEnabled());
        QTest::keyClick(list->contextMenu(), Qt::Key_T);
        QTRY_VERIFY(opened->isVisible());
        QCOMPARE(statistics(), opened); // one per program
        opened->close();
    }
}

// rillhost over TCP: two clients send known bytes, the server sends a line to one; the window's
// figures are the session's (those of the command line's statistics lines), second by second,
// and a Clear of the received list starts the counts since Clear.
void StatisticsTest::serverFiguresAgainstKnownTraffic()
{
    startServer();
    const quint16 port = listen("optTCP");
    QTcpSocket one, two;
    one.connectToHost(QHostAddress::LocalHost, port);
    two.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(one.waitForConnected(5000) && two.waitForConnected(5000));
    QTRY_COMPARE(server->session().figures().clientsConnected, 2);
    one.write(QByteArray(3000, 'a'));
    two.write(QByteArray(1000, 'b'));
    QTRY_COMPARE(server->session().figures().bytesIn, 4000);
    const qint64 itemsIn = server->session().figures().itemsIn;
    QTest::keyClick(server.get(), Qt::Key_I, Qt::ControlModifier);
    QTRY_VERIFY(server->statisticsWindow());
    StatisticsWindow *window = server->statisticsWindow();

    clock->advance(1000);
    QCOMPARE(label(window, "byteRateIn"), QStringLiteral("4.00 kB/s (32.00 kbit/s)"));
    QCOMPARE(label(window, "itemRateIn"), QStringLiteral("%1 items/s").arg(itemsIn));
    QCOMPARE(label(window, "totalIn"), QStringLiteral("4,000 bytes, %1 items").arg(itemsIn));
    QCOMPARE(label(window, "sinceClearIn"), label(window, "totalIn"));
    QCOMPARE(label(window, "byteRateOut"), QStringLiteral("0 B/s (0 bit/s)"));
    QCOMPARE(label(window, "clientsConnected"), QStringLiteral("2"));
    QCOMPARE(label(window, "kernelDrops"), QStringLiteral("\u2014 (no datagram socket)"));

    // A line to client 1 (of two: the box asks which): "hello" and CR LF out.
    dialogs.answers = {QStringLiteral("1")};
    control<QLineEdit>(server.get(), "txtSend")->setText(QStringLiteral("hello"));
    control<QAbstractButton>(server.get(), "optSend_1")->click();
    click(server.get(), "cmdSend");
    QTRY_COMPARE(one.bytesAvailable(), 7);
    QTRY_COMPARE(server->session().figures().bytesOut, 7);
    two.write(QByteArray(500, 'c'));
    QTRY_COMPARE(server->session().figures().bytesIn, 4500);
    clock->advance(1000);
    QCOMPARE(label(window, "byteRateIn"), QStringLiteral("500 B/s (4.00 kbit/s)"));
    QCOMPARE(label(window, "byteRateOut"), QStringLiteral("7 B/s (56 bit/s)"));
    QCOMPARE(label(window, "totalOut"), QStringLiteral("7 bytes, 1 item"));
    // The same figures as the command line's statistics line over the same second.
    const TrafficFigures session = server->session().figures();
    const TrafficFigures &sampled = server->trafficSampler().total();
    QCOMPARE(sampled.bytesIn, session.bytesIn);
    QCOMPARE(sampled.itemsIn, session.itemsIn);
    QCOMPARE(sampled.bytesOut, session.bytesOut);
    QCOMPARE(sampled.itemsOut, session.itemsOut);
    QVERIFY(StatisticsReporter::intervalLine(OutputFormat::Text, 1, 2, TrafficFigures(), sampled)
                    .contains("total in 4500 B"));
    // The chart: a point a second, the latest at 0.
    const auto *in = static_cast<QLineSeries *>(window->chart()->series().at(0));
    QCOMPARE(in->count(), 2);
    QCOMPARE(in->at(1), QPointF(0, 500.0 / 1000)); // in kB/s
    QCOMPARE(in->at(0), QPointF(-1, 4000.0 / 1000));

    // Clear of List2 by its menu: the counts since Clear start again, the totals stay.
    auto *list2 = control<LogListView>(server.get(), "List2");
    server->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(server.get()));
    QVERIFY(openListMenu(list2));
    QTest::keyClick(list2->contextMenu(), Qt::Key_L);
    QCOMPARE(server->receivedItems().count(), 0);
    QCOMPARE(label(window, "sinceClearIn"), QStringLiteral("0 bytes, 0 items"));
    QVERIFY(label(window, "clearedAt").startsWith(QStringLiteral("Cleared at 10:00:02")));
    one.write(QByteArray(250, 'd'));
    QTRY_COMPARE(server->session().figures().bytesIn, 4750);
    clock->advance(1000);
    QVERIFY(label(window, "sinceClearIn").startsWith(QStringLiteral("250 bytes, ")));
    QVERIFY(label(window, "totalIn").startsWith(QStringLiteral("4,750 bytes, ")));
    QCOMPARE(label(window, "sinceClearOut"), QStringLiteral("0 bytes, 0 items"));
}

// rillsend against a peer: what it sends once and what comes back, and the user's Clear
// (Command5) against the display cut-off, which is no Clear of the user's.
void StatisticsTest::clientFiguresAgainstKnownTraffic()
{
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    dialogs.answers = {QStringLiteral("127.0.0.1")};
    Form2 client(dialogs);
    client.show();
    QVERIFY(QTest::qWaitForWindowExposed(&client));
    QTRY_COMPARE(control<QLineEdit>(&client, "txtIP")->text(), QStringLiteral("127.0.0.1"));
    control<QLineEdit>(&client, "txtPort")->setText(QString::number(peer.serverPort()));
    click(&client, "btnConnect");
    QTRY_VERIFY(peer.hasPendingConnections());
    QTcpSocket *socket = peer.nextPendingConnection();
    client.session().setPayload("twelve bytes");
    click(&client, "Command3");
    QTRY_COMPARE(client.session().figures().bytesOut, 12);
    socket->write("back");
    QTRY_COMPARE(client.session().figures().bytesIn, 4);
    client.showStatistics();
    StatisticsWindow *window = client.statisticsWindow();
    clock->advance(1000);
    QCOMPARE(label(window, "totalOut"), QStringLiteral("12 bytes, 1 send"));
    QCOMPARE(label(window, "totalIn"), QStringLiteral("4 bytes, 1 item"));
    QCOMPARE(label(window, "itemRateOut"), QStringLiteral("1 send/s"));
    QVERIFY(!control<QTableView>(window, "clientsTable")->isVisible());
    QVERIFY(!control<QLabel>(window, "clientsConnected")->isVisible()); // no clients to a client

    click(&client, "Command5"); // Clear of List1
    QCOMPARE(label(window, "sinceClearIn"), QStringLiteral("0 bytes, 0 items"));
    QCOMPARE(label(window, "sinceClearOut"), QStringLiteral("0 bytes, 0 sends"));
    socket->write("more");
    QTRY_COMPARE(client.session().figures().bytesIn, 8);
    clock->advance(2 * 60 * 1000); // the display cut-off empties List1: not the user's Clear
    QCOMPARE(client.receivedItems().count(), 0);
    QCOMPARE(label(window, "sinceClearIn"), QStringLiteral("4 bytes, 1 item"));
}

// rillhost moves from TCP to UDP: each figure keeps the word of what it counted (the TCP items
// stay items, a figure of datagrams alone says datagrams, one of both items), a figure that has
// counted nothing takes the word of what comes next, and one of anything is singular.
void StatisticsTest::figuresKeepTheirWordsAcrossProtocols()
{
    startServer();
    const quint16 tcpPort = listen("optTCP");
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, tcpPort);
    QVERIFY(client.waitForConnected(5000));
    client.write("one");
    QTRY_COMPARE(server->session().figures().itemsIn, 1);
    QTest::keyClick(server.get(), Qt::Key_I, Qt::ControlModifier);
    QTRY_VERIFY(server->statisticsWindow());
    StatisticsWindow *window = server->statisticsWindow();
    clock->advance(1000);
    QCOMPARE(label(window, "totalIn"), QStringLiteral("3 bytes, 1 item"));
    QCOMPARE(label(window, "itemRateIn"), QStringLiteral("1 item/s"));
    QCOMPARE(label(window, "totalOut"), QStringLiteral("0 bytes, 0 items"));

    click(server.get(), "cmdListenClose");
    const quint16 udpPort = listen("optUDP");
    clock->advance(1000);
    QCOMPARE(label(window, "totalIn"), QStringLiteral("3 bytes, 1 item"));
    QCOMPARE(label(window, "itemRateIn"), QStringLiteral("0 datagrams/s"));
    QCOMPARE(label(window, "totalOut"), QStringLiteral("0 bytes, 0 datagrams"));

    click(window, "clearButton");
    QUdpSocket sender;
    QVERIFY(sender.bind(QHostAddress::LocalHost, 0));
    for (const char *datagram : {"two!", "three"})
        sender.writeDatagram(datagram, QHostAddress::LocalHost, udpPort);
    QTRY_COMPARE(server->session().figures().itemsIn, 3);
    // A line back to the sender, on the datagram socket.
    control<QAbstractButton>(server.get(), "optSend_1")->click();
    control<QLineEdit>(server.get(), "txtSend")->setText(QStringLiteral("hi"));
    click(server.get(), "cmdSend");
    QTRY_COMPARE(sender.pendingDatagramSize(), 4);
    QTRY_COMPARE(server->session().figures().bytesOut, 4); // told on the pass after it went
    clock->advance(1000);
    QCOMPARE(label(window, "itemRateIn"), QStringLiteral("2 datagrams/s"));
    QCOMPARE(label(window, "sinceClearIn"), QStringLiteral("9 bytes, 2 datagrams"));
    QCOMPARE(label(window, "totalIn"), QStringLiteral("12 bytes, 3 items"));
    QCOMPARE(label(window, "itemRateOut"), QStringLiteral("1 datagram/s"));
    QCOMPARE(label(window, "totalOut"), QStringLiteral("4 bytes, 1 datagram"));
}

void StatisticsTest::screenReadersReadFiguresWithTheirHeadings_data()
{
    QTest::addColumn<QString>("figure");
    QTest::addColumn<QString>("name"); // before the figure's text
    QTest::newRow("rate in") << "byteRateIn" << "Bytes/s, in: ";
    QTest::newRow("items out") << "itemRateOut" << "Items/s, out: ";
    QTest::newRow("total in") << "totalIn" << "Since start, in: ";
    QTest::newRow("since Clear out") << "sinceClearOut" << "Since Clear, out: ";
    QTest::newRow("drops") << "kernelDrops" << "Dropped by the system: ";
    QTest::newRow("clients") << "clientsConnected" << "Clients connected: ";
}

// To a screen reader the statistics window is a window named by its title, every figure reads
// with its headings, and the table of clients by its caption, as the main windows' boxes do.
void StatisticsTest::screenReadersReadFiguresWithTheirHeadings()
{
    QFETCH(QString, figure);
    QFETCH(QString, name);
    startServer();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listen("optTCP"));
    QVERIFY(client.waitForConnected(5000));
    client.write("abc");
    QTRY_COMPARE(server->session().figures().itemsIn, 1);
    server->showStatistics();
    StatisticsWindow *window = server->statisticsWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    clock->advance(1000);
    QAccessibleInterface *top = QAccessible::queryAccessibleInterface(window);
    QCOMPARE(top->role(), QAccessible::Window);
    QCOMPARE(top->text(QAccessible::Name), QStringLiteral("rillhost statistics"));
    QAccessibleInterface *table = QAccessible::queryAccessibleInterface(control<QTableView>(window, "clientsTable"));
    QCOMPARE(table->text(QAccessible::Name), QStringLiteral("Clients"));

    const QString text = label(window, qPrintable(figure));
    QVERIFY2(text.front().isDigit() || text.front() == u'\u2014', qPrintable(text)); // written
    QCOMPARE(QAccessible::queryAccessibleInterface(control<QLabel>(window, qPrintable(figure)))->text(QAccessible::Name),
             name + text);
}

// Three clients, one closing and one resetting; a fourth connecting while the window is open
// shows at once; the figures follow once a second; sorting by any column; Clear drops the closed
// rows; Stop closes the rest.
void StatisticsTest::clientTableFollowsConnectsClosesAndResets()
{
    startServer();
    const quint16 port = listen("optTCP");
    QTcpSocket one, two, three;
    for (QTcpSocket *socket : {&one, &two, &three}) {
        socket->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket->waitForConnected(5000));
        QTRY_COMPARE(server->session().clientRecords().count(), int(socket == &one ? 1 : socket == &two ? 2 : 3));
    }
    one.write(QByteArray(100, '1'));
    two.write(QByteArray(300, '2'));
    three.write(QByteArray(200, '3'));
    QTRY_COMPARE(server->session().figures().bytesIn, 600);
    clock->advance(1000);
    const quint16 threePort = three.localPort();
    two.disconnectFromHost();
    reset(three);
    QTRY_COMPARE(server->session().figures().clientsConnected, 1);

    server->showStatistics();
    StatisticsWindow *window = server->statisticsWindow();
    QTableView *table = control<QTableView>(window, "clientsTable");
    QVERIFY(table->isVisible());
    const QAbstractItemModel *shown = table->model();
    const auto cell = [&](int row, int column) { return shown->index(row, column).data().toString(); };
    QCOMPARE(shown->rowCount(), 3);
    QCOMPARE(shown->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Client"));
    const QStringList states{cell(0, ClientTableModel::State), cell(1, ClientTableModel::State),
                             cell(2, ClientTableModel::State)};
    QCOMPARE(states, (QStringList{"connected", "closed", "reset"}));
    QCOMPARE(cell(0, ClientTableModel::Peer), QStringLiteral("127.0.0.1:%1").arg(one.localPort()));
    QCOMPARE(cell(2, ClientTableModel::Peer), QStringLiteral("127.0.0.1:%1").arg(threePort));
    QCOMPARE(cell(1, ClientTableModel::BytesIn), QStringLiteral("300"));
    QCOMPARE(cell(0, ClientTableModel::ConnectedSince), QStringLiteral("10:00:00"));
    QCOMPARE(cell(0, ClientTableModel::LastActivity), QStringLiteral("10:00:00"));
    QVERIFY(shown->index(2, ClientTableModel::State).data(Qt::ToolTipRole).toString().startsWith("reset: "));
    // The Peer column keeps a cut peer's port, and its tool tip has the whole text.
    QVERIFY(qobject_cast<PeerDelegate *>(table->itemDelegateForColumn(ClientTableModel::Peer)));
    QCOMPARE(shown->index(0, ClientTableModel::Peer).data(Qt::ToolTipRole).toString(), cell(0, ClientTableModel::Peer));

    // A fourth client connects: its row comes at once, before any refresh.
    QTcpSocket four;
    four.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(four.waitForConnected(5000));
    QTRY_COMPARE(shown->rowCount(), 4);
    QCOMPARE(cell(3, ClientTableModel::Number), QStringLiteral("4"));
    QCOMPARE(cell(3, ClientTableModel::ConnectedSince), QStringLiteral("10:00:01"));
    // Its bytes show at the next second.
    four.write(QByteArray(1000, '4'));
    QTRY_COMPARE(server->session().figures().bytesIn, 1600);
    clock->advance(1000);
    QCOMPARE(cell(3, ClientTableModel::BytesIn), QStringLiteral("1,000"));
    QCOMPARE(cell(3, ClientTableModel::LastActivity), QStringLiteral("10:00:01"));

    // Sorted by a click on a header: bytes in, largest first after a second click.
    QHeaderView *header = table->horizontalHeader();
    const auto clickHeader = [&](int column) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    };
    clickHeader(ClientTableModel::BytesIn);
    const auto column = [&](int c) {
        QStringList values;
        for (int row = 0; row < shown->rowCount(); ++row)
            values << cell(row, c);
        return values;
    };
    QCOMPARE(column(ClientTableModel::Number), (QStringList{"1", "3", "2", "4"}));
    clickHeader(ClientTableModel::BytesIn);
    QCOMPARE(column(ClientTableModel::Number), (QStringList{"4", "2", "3", "1"}));
    clickHeader(ClientTableModel::State);
    QCOMPARE(column(ClientTableModel::State), (QStringList{"connected", "connected", "closed", "reset"}));
    clickHeader(ClientTableModel::Peer);
    clickHeader(ClientTableModel::Number);
    QCOMPARE(column(ClientTableModel::Number), (QStringList{"1", "2", "3", "4"}));

    // Clear: the closed rows go, the connected ones stay with their figures.
    click(window, "clearButton");
    QCOMPARE(column(ClientTableModel::Number), (QStringList{"1", "4"}));
    QCOMPARE(cell(1, ClientTableModel::BytesIn), QStringLiteral("1,000"));
    // Stop closes the connections here.
    click(server.get(), "cmdListenClose");
    QCOMPARE(column(ClientTableModel::State), (QStringList{"closed here", "closed here"}));
}

// The table opened before any client connects: the rows that come later fit their columns (the
// last column takes the rest of the width).
void StatisticsTest::clientTableColumnsFitRowsThatComeLater()
{
    startServer();
    const quint16 port = listen("optTCP");
    server->showStatistics();
    QTableView *table = control<QTableView>(server->statisticsWindow(), "clientsTable");
    QCOMPARE(table->model()->rowCount(), 0);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    client.write(QByteArray(1234567, 'b'));
    QTRY_COMPARE(server->session().figures().bytesIn, 1234567);
    client.disconnectFromHost();
    QTRY_COMPARE(server->session().figures().clientsConnected, 0);
    clock->advance(1000);
    QCOMPARE(table->model()->index(0, ClientTableModel::BytesIn).data().toString(), QStringLiteral("1,234,567"));
    for (int c = 0; c < ClientTableModel::LastActivity; ++c) {
        const QString text = table->model()->index(0, c).data().toString();
        QVERIFY2(table->columnWidth(c) > table->fontMetrics().horizontalAdvance(text),
                 qPrintable(QStringLiteral("column %1: %2").arg(c).arg(text)));
    }
}

void StatisticsTest::clientTableTakesAPassOfClientsInOneInsertion()
{
    // A storm of clients: the views hear of a pass's rows once, in the order they connected,
    // each as it is by then; rows there before the table was made are in it from the start.
    ClientRecords records;
    const QHostAddress loopback(QStringLiteral("127.0.0.1"));
    records.connected(ItemSource::fromClient(1, loopback, 40001), 1'000'000);
    ClientTableModel model(records);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.rowCount(), 1);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    for (int number = 2; number <= 300; ++number)
        records.connected(ItemSource::fromClient(number, loopback, quint16(40000 + number)), 2'000'000);
    records.ended(300, ClientRecord::State::Reset, QStringLiteral("Connection reset by peer"), 3'000'000);
    records.ended(1, ClientRecord::State::Closed, QString(), 3'000'000);
    QTRY_COMPARE(model.rowCount(), 300);
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(inserted.first().at(1).toInt(), 1);
    QCOMPARE(inserted.first().at(2).toInt(), 299);
    auto cell = [&](int row, int column) { return model.index(row, column).data().toString(); };
    for (int row = 0; row < 300; ++row) {
        QCOMPARE(cell(row, ClientTableModel::Number), QString::number(row + 1));
        QCOMPARE(cell(row, ClientTableModel::Peer), QStringLiteral("127.0.0.1:%1").arg(40001 + row));
    }
    QCOMPARE(cell(0, ClientTableModel::State), QStringLiteral("closed"));
    QCOMPARE(cell(1, ClientTableModel::State), QStringLiteral("connected"));
    QCOMPARE(cell(299, ClientTableModel::State), QStringLiteral("reset"));

    // Rows that go while others wait to be shown: the table is made again from what is left,
    // and nothing is inserted twice.
    records.connected(ItemSource::fromClient(301, loopback, 40301), 4'000'000);
    records.clearClosed();
    QCOMPARE(model.rowCount(), records.count());
    QCoreApplication::processEvents();
    QCOMPARE(model.rowCount(), 299);
    QCOMPARE(cell(0, ClientTableModel::Number), QStringLiteral("2"));
    QCOMPARE(cell(298, ClientTableModel::Number), QStringLiteral("301"));
    QCOMPARE(inserted.size(), 1);
}

void StatisticsTest::clientTablePeersKeepTheirPorts_data()
{
    QTest::addColumn<QString>("one");
    QTest::addColumn<QString>("other"); // of the same host, another port or address end
    QTest::addColumn<int>("widthChars"); // the column's room, in widths of 'x'
    QTest::addColumn<QString>("port");   // what must stay whole at the end
    QTest::newRow("long IPv6 peers") << "[fd00:232:1:0:1234:5678:9abc:def0]:50000"
                                     << "[fd00:232:1:0:1234:5678:9abc:def1]:50000" << 24 << "]:50000";
    QTest::newRow("long IPv6 peers, ports apart") << "[fd00:232:1:0:1234:5678:9abc:def0]:50000"
                                                  << "[fd00:232:1:0:1234:5678:9abc:def0]:50001" << 24 << "]:50000";
    QTest::newRow("a scoped peer") << "[fe80::1234:5678:9abc:def0%veth-long0]:443"
                                   << "[fe80::1234:5678:9abc:def0%veth-long1]:443" << 20 << "]:443";
    QTest::newRow("IPv4 in a very narrow column") << "255.255.255.255:65535" << "255.255.255.254:65535" << 14
                                                  << ":65535";
    QTest::newRow("room for the port alone") << "[fd00:232:1:0:1234:5678:9abc:def0]:50000"
                                             << "[fd00::1]:50001" << 8 << "]:50000";
}

// A peer wider than its column is cut in the middle of its address, never in its port: it fits,
// keeps the start of its address and its port, and two clients that differ read apart; one that
// fits is shown whole.
void StatisticsTest::clientTablePeersKeepTheirPorts()
{
    QFETCH(QString, one);
    QFETCH(QString, other);
    QFETCH(int, widthChars);
    QFETCH(QString, port);
    const QFontMetrics metrics(QApplication::font());
    const int width = metrics.horizontalAdvance(QString(widthChars, u'x'));
    const QString shown = PeerDelegate::elidedPeer(one, metrics, width);
    QVERIFY2(shown.endsWith(port), qPrintable(shown));
    QVERIFY2(shown.contains(u'…'), qPrintable(shown));
    QVERIFY2(metrics.horizontalAdvance(shown) <= qMax(width, metrics.horizontalAdvance(u'…' + port)), qPrintable(shown));
    const QString head = shown.left(shown.indexOf(u'…'));
    QVERIFY2(one.startsWith(head), qPrintable(shown));
    if (widthChars > 8)
        QVERIFY2(shown != PeerDelegate::elidedPeer(other, metrics, width), qPrintable(shown));
    QCOMPARE(PeerDelegate::elidedPeer(one, metrics, metrics.horizontalAdvance(one)), one);
}

// The system drops datagrams on a receive buffer made small: List1 says how many, since when,
// at most once a second, and every drop is in one warning.
void StatisticsTest::dropWarningUnderADatagramFlood()
{
    startServer();
    const quint16 port = listen("optUDP");
    QCOMPARE(server->statusLines().count(), 1); // "Listening on port ..."
    SocketControl &listener = server->sckLocal()[0];
    listener.setRequestedReceiveBuffer(4096);
    QVERIFY(listener.receiveBufferSize() < 64 * 1024);
    const auto lines = [&] {
        QStringList all;
        for (qsizetype i = 0; i < server->statusLines().count(); ++i)
            all << server->statusLines().itemText(i);
        return all;
    };

    sendDatagrams(port, 2000, 200);
    QTRY_VERIFY(listener.kernelDrops() > 0);
    const qint64 firstDrops = listener.kernelDrops();
    QTRY_COMPARE(firstDrops + server->receivedItems().count(), 2000); // the rest was taken
    QCOMPARE(server->statusLines().count(), 1); // not before the second is out
    clock->advance(1000);
    QCOMPARE(lines().size(), 2);
    QCOMPARE(lines().at(1), QStringLiteral("Warning! %1 datagrams dropped by the system since 10:00:00").arg(firstDrops));
    // The line is the program's own: shown as it is, no source but "status".
    QCOMPARE(server->statusLines().store().details(1).source.kind, ItemSource::Kind::Status);

    // More drops in the next half second: no word until the second is out, then since the
    // last warning.
    sendDatagrams(port, 2000, 200);
    QTRY_VERIFY(listener.kernelDrops() > firstDrops);
    clock->advance(500);
    QCOMPARE(lines().size(), 2);
    clock->advance(500);
    QCOMPARE(lines().size(), 3);
    const qint64 secondDrops = listener.kernelDrops() - firstDrops;
    QCOMPARE(lines().at(2), QStringLiteral("Warning! %1 datagrams dropped by the system since 10:00:01").arg(secondDrops));
    // No drops, no words.
    clock->advance(3000);
    QCOMPARE(lines().size(), 3);
    // The statistics say the same.
    server->showStatistics();
    QCOMPARE(server->trafficSampler().total().kernelDrops, firstDrops + secondDrops);
    QVERIFY(label(server->statisticsWindow(), "kernelDrops")
                    .startsWith(QLocale(QLocale::English).toString(firstDrops + secondDrops)));
    // Drops not told yet are told when the socket closes.
    sendDatagrams(port, 2000, 200);
    QTRY_VERIFY(listener.kernelDrops() > firstDrops + secondDrops);
    const qint64 lastDrops = listener.kernelDrops() - firstDrops - secondDrops;
    click(server.get(), "cmdListenClose");
    QCOMPARE(lines().mid(3), (QStringList{QStringLiteral("Warning! %1 datagrams dropped by the system since 10:00:02").arg(lastDrops),
                                          QStringLiteral("Port is now Closed")}));
    QCOMPARE(DatagramDropWatch::warningText(1, clock->wallMicroseconds()),
             QStringLiteral("Warning! 1 datagram dropped by the system since 10:00:05"));
}

void StatisticsTest::serverItemsKeepSourceAndTime_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("format");
    QTest::newRow("text") << "list2.txt" << int(OutputFormat::Text);
    QTest::newRow("raw") << "list2.bin" << int(OutputFormat::Raw);
    QTest::newRow("json lines") << "list2.jsonl" << int(OutputFormat::Json);
}

// Three TCP clients and a datagram sender feed rillhost's List2, a second apart: each item's
// tool tip names its client and peer and its time, and Save As through the list's menu writes
// exactly what the peers sent, with where and when, in the form the name asks for.
void StatisticsTest::serverItemsKeepSourceAndTime()
{
    QFETCH(QString, name);
    QFETCH(int, format);
    QTemporaryDir folder(QStringLiteral("/var/tmp/rill-statistics-XXXXXX"));
    QVERIFY(folder.isValid());
    startServer();
    const quint16 port = listen("optTCP");
    QByteArray every;
    for (int b = 0; b < 256; ++b)
        every.append(char(b));
    struct Sent
    {
        ItemSource source;
        qint64 wallUs;
        QByteArray bytes;
    };
    QList<Sent> sent;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    const QList<QByteArray> payloads{QByteArray("one\r\n"), every, QByteArray("three \\ \"x\"\t\n"),
                                     QByteArray(1000, 'z'), QByteArray("\0\r\n", 3)};
    for (int i = 0; i < payloads.size(); ++i) {
        const int client = i % 3 + 1;
        if (int(clients.size()) < client) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(clients.back()->waitForConnected(5000));
            QTRY_COMPARE(server->session().clientRecords().count(), client);
        }
        QTcpSocket &socket = *clients[size_t(client - 1)];
        socket.write(payloads[i]);
        QTRY_COMPARE(server->receivedItems().count(), qsizetype(i + 1));
        sent << Sent{ItemSource::fromClient(client, QHostAddress(QStringLiteral("127.0.0.1")), socket.localPort()),
                     clock->wallMicroseconds(), payloads[i]};
        clock->advance(1000);
    }
    ByteListModel &items = server->receivedItems();
    items.flush();
    QCOMPARE(items.data(items.index(1), Qt::ToolTipRole).toString().section(u'\n', 0, 0),
             QStringLiteral("10:00:01.000000 \u00b7 client 2 \u00b7 127.0.0.1:%1 \u00b7 256 bytes")
                     .arg(clients[1]->localPort()));

    dialogs.answers = {folder.filePath(name)};
    auto *list2 = control<LogListView>(server.get(), "List2");
    QSignalSpy saved(list2, &LogListView::saveFinished);
    server->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(server.get()));
    QVERIFY(openListMenu(list2));
    QTest::keyClick(list2->contextMenu(), Qt::Key_S);
    QTRY_COMPARE(saved.count(), 1);
    RecordFormat record{OutputFormat(format)};
    QByteArray expected;
    for (const Sent &item : sent)
        record.appendArrival(expected, item.wallUs, item.source, item.bytes);
    QCOMPARE(fileBytes(folder.filePath(name)), expected);
}

// rillsend: what comes back is from "server" and its address, what was sent once is "sent".
void StatisticsTest::clientItemsKeepSourceAndTime()
{
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    dialogs.answers = {QStringLiteral("127.0.0.1")};
    Form2 client(dialogs);
    client.show();
    QTRY_COMPARE(control<QLineEdit>(&client, "txtIP")->text(), QStringLiteral("127.0.0.1"));
    control<QLineEdit>(&client, "txtPort")->setText(QString::number(peer.serverPort()));
    click(&client, "btnConnect");
    QTRY_VERIFY(peer.hasPendingConnections());
    QTcpSocket *socket = peer.nextPendingConnection();
    clock->advance(1500);
    socket->write("reply\r\n");
    QTRY_COMPARE(client.receivedItems().count(), 1);
    client.session().setPayload("ping");
    click(&client, "Command3");
    QCOMPARE(client.sentItems().count(), 1);
    const ItemDetails received = client.receivedItems().store().details(0);
    QCOMPARE(received.source.text(), QStringLiteral("server 127.0.0.1:%1").arg(peer.serverPort()));
    QCOMPARE(received.wallUs, clock->wallMicroseconds());
    QCOMPARE(client.sentItems().store().details(0).source.text(), QStringLiteral("sent"));
    client.receivedItems().flush();
    const QString tip = client.receivedItems().data(client.receivedItems().index(0), Qt::ToolTipRole).toString();
    QCOMPARE(tip, QStringLiteral("10:00:01.500000 \u00b7 server \u00b7 127.0.0.1:%1 \u00b7 7 bytes\nreply\\r\\n")
                          .arg(peer.serverPort()));
}

QTEST_MAIN(StatisticsTest)
#include "tst_statistics.moc"
