// rillhost's window and what it measures: the lists' Echo arrivals entry, ticked by keyboard (the
// Menu key, then its access key) and unticked by mouse (a right click, then a click on the
// entry), echoing a client's bytes while ticked and not after; stamped arrivals shown in the
// statistics window (a figure that screen readers read with its heading) and in the client table.
#include "bytelistmodel.h"
#include "clienttablemodel.h"
#include "frmmain1.h"
#include "loglistview.h"
#include "scripteddialogs.h"
#include "stampscript.h"
#include "statisticswindow.h"
#include "utimerctl.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace rill;

namespace {

quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool menuShown(LogListView *view)
{
    return QTest::qWaitFor([&] { return QApplication::activePopupWidget() == view->contextMenu(); }, 2000);
}

} // namespace

class ServerEchoWindowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void echoEntryByKeyboardAndMouse();
    void stampedArrivalsShown();

private:
    quint16 startListeningOnTcp();

    std::unique_ptr<VirtualClock> clock;
    ScriptedDialogs dialogs;
    std::unique_ptr<frmMain1> server;
};

void ServerEchoWindowTest::init()
{
    clock = std::make_unique<VirtualClock>();
    dialogs = ScriptedDialogs();
    server = std::make_unique<frmMain1>(dialogs);
    server->utimerCTL1().setEnabled(false);
    server->show();
    QVERIFY(QTest::qWaitForWindowExposed(server.get()));
    server->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(server.get()));
}

void ServerEchoWindowTest::cleanup()
{
    server.reset();
    clock.reset();
}

quint16 ServerEchoWindowTest::startListeningOnTcp()
{
    const quint16 port = freeTcpPort();
    control<QAbstractButton>(server.get(), "optTCP")->click();
    control<QLineEdit>(server.get(), "txtListenPort")->setText(QString::number(port));
    click(server.get(), "cmdListen");
    return port;
}

void ServerEchoWindowTest::echoEntryByKeyboardAndMouse()
{
    auto *list1 = control<LogListView>(server.get(), "List1");
    auto *list2 = control<LogListView>(server.get(), "List2");
    QAction *echo = server->echoAction();
    // One entry, in both menus, just before Statistics…; off at start-up.
    for (LogListView *list : {list1, list2}) {
        const QList<QAction *> actions = list->contextMenu()->actions();
        const qsizetype at = actions.indexOf(echo);
        QVERIFY(at > 0);
        QCOMPARE(actions.at(at + 2), list->statisticsAction());
    }
    QCOMPARE(echo->text(), QStringLiteral("&Echo arrivals"));
    QVERIFY(echo->isCheckable() && !echo->isChecked());
    QVERIFY(!server->session().isEchoing());
    const quint16 port = startListeningOnTcp();
    QTRY_COMPARE(server->statusLines().rowCount(), 1); // "Listening on port ..."
    const int statusLines = server->statusLines().rowCount();

    // Keyboard: the Menu key on the received list, then E.
    list2->setFocus();
    QTest::keyClick(list2, Qt::Key_Menu);
    QVERIFY(menuShown(list2));
    QTest::keyClick(list2->contextMenu(), Qt::Key_E);
    QTRY_VERIFY(echo->isChecked());
    QVERIFY(server->session().isEchoing());

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    const QByteArray binary = QByteArray("echo me\r\n") + QByteArray(1, '\0') + char(0xFF);
    client.write(binary);
    QByteArray back;
    QTRY_VERIFY((back += client.readAll()).size() >= binary.size());
    QCOMPARE(back, binary);
    // The arrival is one item; the echo adds no line anywhere and counts as a send.
    QTRY_COMPARE(server->receivedItems().rowCount(), 1);
    QCOMPARE(server->statusLines().rowCount(), statusLines);
    QCOMPARE(server->session().figures().itemsOut, 1);

    // Mouse: a right click on the status list, then a click on the entry.
    server->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(server.get()));
    QTest::mouseClick(server->windowHandle(), Qt::RightButton, {},
                      list1->viewport()->mapTo(server.get(), list1->viewport()->rect().center()));
    QVERIFY(menuShown(list1));
    QMenu *menu = list1->contextMenu();
    QVERIFY(menu->actionGeometry(echo).isValid());
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(echo).center());
    QTRY_VERIFY(!echo->isChecked());
    QVERIFY(!server->session().isEchoing());
    client.write("not echoed");
    QTRY_COMPARE(server->receivedItems().rowCount(), 2);
    QCOMPARE(server->session().figures().itemsOut, 1);
    QVERIFY(!client.waitForReadyRead(100) && client.bytesAvailable() == 0);
}

void ServerEchoWindowTest::stampedArrivalsShown()
{
    const quint16 port = startListeningOnTcp();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    const QByteArray stream = stampscript::stream(QStringLiteral("0 1 3 3 x10 2 5"));
    client.write(stream);
    QTRY_COMPARE(server->session().figures().bytesIn, qint64(stream.size()));

    QTest::keyClick(server.get(), Qt::Key_I, Qt::ControlModifier);
    QTRY_VERIFY(server->statisticsWindow() && server->statisticsWindow()->isVisible());
    StatisticsWindow *statistics = server->statisticsWindow();
    clock->advance(1000); // the next sample
    auto *figure = control<QLabel>(statistics, "stampedArrivals");
    QVERIFY(figure->isVisible());
    const QString text = QStringLiteral("5 received, 1 lost, 1 reordered, 1 duplicated, jitter ");
    QVERIFY2(figure->text().startsWith(text), qPrintable(figure->text()));
    QVERIFY(figure->text().endsWith(QStringLiteral(" ms, 10 unstamped bytes")));
    QCOMPARE(figure->accessibleName(), QStringLiteral("Stamped arrivals: ") + figure->text());

    // The client's row: its counts in the stamp columns, "—" where nothing is stamped.
    QSortFilterProxyModel *table = statistics->sortedTable();
    QCOMPARE(table->rowCount(), 1);
    auto cell = [&](int column) { return table->index(0, column).data().toString(); };
    QCOMPARE(cell(ClientTableModel::Stamped), QStringLiteral("5"));
    QCOMPARE(cell(ClientTableModel::Lost), QStringLiteral("1"));
    QCOMPARE(cell(ClientTableModel::Reordered), QStringLiteral("1"));
    QCOMPARE(cell(ClientTableModel::Duplicated), QStringLiteral("1"));
    QVERIFY(cell(ClientTableModel::Jitter).endsWith(QStringLiteral(" ms")));
    QCOMPARE(cell(ClientTableModel::Unstamped), QStringLiteral("10"));
    QCOMPARE(table->headerData(ClientTableModel::Stamped, Qt::Horizontal).toString(), QStringLiteral("Stamped"));

    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(plain.waitForConnected(5000));
    plain.write("no stamp here");
    QTRY_COMPARE(table->rowCount(), 2);
    QTRY_COMPARE(server->session().figures().bytesIn, qint64(stream.size()) + 13);
    clock->advance(1000);
    const QModelIndex plainRow = table->index(table->index(0, ClientTableModel::Number).data().toInt() == 2 ? 0 : 1,
                                              ClientTableModel::Stamped);
    QCOMPARE(plainRow.data().toString(), QStringLiteral("\u2014"));
}

QTEST_MAIN(ServerEchoWindowTest)
#include "tst_serverechowindow.moc"
