// The real client window against the real server window, over loopback.
#include "bytelistmodel.h"
#include "defaultpayload.h"
#include "form2.h"
#include "frmmain1.h"
#include "scripteddialogs.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "virtualclock.h"
#include "windowdriver.h"

#include <QTcpServer>
#include <QtTest>

using namespace rill;

class EndToEndTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The server and client windows get scripted dialogs in place of real ones and talk over TCP
    // on loopback.
    void clientAutoSendsAndServerAnswers()
    {
        VirtualClock clock;
        ScriptedDialogs serverDialogs, clientDialogs;
        frmMain1 server(serverDialogs);
        server.show();
        // Waits until the window has filled in its default port.
        QTRY_COMPARE(control<QLineEdit>(&server, "txtListenPort")->text(), QStringLiteral("1025"));

        // Port 0 lets the system pick a free port. The probe is closed so the server can listen on
        // it.
        QTcpServer probe;
        probe.listen(QHostAddress::Any, 0);
        const QString port = QString::number(probe.serverPort());
        probe.close();
        control<QAbstractButton>(&server, "optTCP")->click();
        type(&server, "txtListenPort", port);
        click(&server, "cmdListen");
        QCOMPARE(server.statusLines().itemText(0), "Listening on port  " + port);

        // The client's first dialog is answered with the loopback address, which then shows in
        // txtIP.
        clientDialogs.answers = {QStringLiteral("127.0.0.1")};
        Form2 client(clientDialogs);
        client.show();
        QTRY_COMPARE(control<QLineEdit>(&client, "txtIP")->text(), QStringLiteral("127.0.0.1"));
        type(&client, "txtPort", port);
        click(&client, "btnConnect");
        QTRY_COMPARE(server.intConnCount(), qint16(1));

        click(&client, "Command1"); // Start Auto, every 1000 ms
        // Three auto-send periods of 1000 ms.
        clock.advance(3000);
        QByteArray arrived;
        // Received items are joined until at least three payloads' worth has come in.
        QTRY_VERIFY([&] {
            arrived.clear();
            for (qsizetype i = 0; i < server.receivedItems().count(); ++i)
                arrived += server.receivedItems().item(i);
            return arrived.size() >= 3 * defaultPayload().size();
        }());
        QCOMPARE(arrived, defaultPayload().repeated(3));

        // Selects client 1 as the target of the server's send.
        control<QAbstractButton>(&server, "optSend_1")->click();
        control<QLineEdit>(&server, "txtSend")->setText(QStringLiteral("reply to client 1"));
        click(&server, "cmdSend");
        QTRY_COMPARE(client.receivedItems().count(), 1);
        // The server appends CR LF to the text it sends.
        QCOMPARE(client.receivedItems().item(0), QByteArray("reply to client 1\r\n"));
        QVERIFY(serverDialogs.shown.isEmpty());

        click(&client, "Command2"); // Stop Auto closes the connection after its wait
        QCOMPARE(clientDialogs.messageTexts(),
                 QStringList{"Your Connection has been Closed.  Please reconnect."});
        QTRY_VERIFY(!server.sckLocal().isLoaded(1)); // the server saw the client go
    }
};

QTEST_MAIN(EndToEndTest)
#include "tst_endtoend.moc"
