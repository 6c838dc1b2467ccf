// Renders the windows to PNG files for the README, each in a state a user reaches by hand, on
// the offscreen platform (QWidget::grab), so no display is needed:
//   rillscreenshots client-server FOLDER   rillhost serving TCP on loopback port 8088 to rillsend,
//                                          which auto-sends, and to two plain peers, with
//                                          arrivals from all three in view; then rillhost's
//                                          statistics window after half a minute of it, with two
//                                          more peers that came and went (one closed, one reset)
//   rillscreenshots trace FOLDER           lookups and a finished trace route; run it through
//                                          tests/netns/run-in-path.sh, whose routers answer
// Everything shown is real traffic between real windows and sockets; scripts/screenshots runs it.
#include "dialogs.h"
#include "form2.h"
#include "frmmain1.h"
#include "icmpechosocket.h"
#include "ipdnslookupform.h"
#include "nameresolver.h"
#include "statisticswindow.h"
#include "windowdriver.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>
#include <sys/socket.h>

namespace {

const quint16 ServerPort = 8088;
const QString TraceTarget = QStringLiteral("10.77.4.2"); // the far end of the namespace path

// Answers as a user would: the client's address prompt with the loopback address, any other
// box with its default answer. Message boxes are printed, so a failed step shows.
class ScriptedDialogs : public rill::Dialogs
{
public:
    void message(Icon, const QString &title, const QString &text) override
    {
        std::fprintf(stderr, "message box \"%s\": %s\n", qPrintable(title), qPrintable(text));
    }
    void beep() override {}
    QString input(const QString &, const QString &, const QString &defaultAnswer) override
    {
        return defaultAnswer.isEmpty() ? QStringLiteral("127.0.0.1") : defaultAnswer;
    }
    QString openFile(const QString &, const QString &, const QString &) override { return {}; }
};

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool save(QWidget &window, const QString &file)
{
    const bool saved = window.grab().save(file);
    std::printf("%s %s\n", saved ? "wrote" : "could not write", qPrintable(file));
    return saved;
}

// A plain TCP peer of the server that sends a numbered line when told, and then now and then.
class Peer : public QObject
{
public:
    explicit Peer(int number) : m_number(number)
    {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), ServerPort);
        connect(&m_timer, &QTimer::timeout, this, &Peer::sendLine);
    }
    void sendLine()
    {
        m_socket.write(QStringLiteral("peer %1 reading %2\r\n").arg(m_number).arg(++m_lines).toLatin1());
    }
    void sendEvery(int ms) { m_timer.start(ms); }
    void sendBytes(const QByteArray &bytes) { m_socket.write(bytes); }
    void close() { m_socket.disconnectFromHost(); }
    // Ends with a reset rather than an orderly close.
    void reset()
    {
        const linger abort{1, 0};
        ::setsockopt(int(m_socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        m_socket.abort();
    }

private:
    QTcpSocket m_socket;
    QTimer m_timer;
    const int m_number;
    int m_lines = 0;
};

bool clientAndServer(const QString &folder)
{
    ScriptedDialogs dialogs;
    rill::frmMain1 server(dialogs);
    server.show();
    server.resize(900, 525); // enlarged, as a user does to reach every control
    runFor(2500);            // the listener's own start, on UDP 1025

    click(&server, "cmdListenClose");
    click(&server, "optTCP");
    type(&server, "txtListenPort", QString::number(ServerPort));
    click(&server, "cmdListen");

    rill::Form2 client(dialogs);
    client.show(); // asks for the server's address
    runFor(200);
    type(&client, "txtPort", QString::number(ServerPort));
    click(&client, "btnConnect"); // returns once connected: client 1
    Peer first(2), second(3);     // clients 2 and 3
    runFor(300);
    // The received-data list does not follow its newest items, so the rows in view are the
    // first arrivals: one from each peer, then rillsend's.
    first.sendLine();
    runFor(150);
    second.sendLine();
    runFor(150);
    type(&client, "Text1", QStringLiteral("250"));
    click(&client, "Check2"); // Randomize Data
    click(&client, "Command1"); // Start Auto
    first.sendEvery(900);
    second.sendEvery(1300);
    runFor(1500);

    click(&server, "optSend_1"); // send to a client by number
    for (const QString &line : {QStringLiteral("Welcome, client 1"), QStringLiteral("Rate noted: 4 sends a second")}) {
        type(&server, "txtSend", line);
        click(&server, "cmdSend");
        runFor(700);
    }
    runFor(2500);
    if (!save(client, folder + QStringLiteral("/rillsend.png")) || !save(server, folder + QStringLiteral("/rillhost.png")))
        return false;

    // Half a minute more, with the rate changing: a peer that sends a burst and closes, one that
    // is reset, and the client's interval shortened; then the statistics window.
    Peer fourth(4), fifth(5);
    runFor(300);
    fourth.sendBytes(QByteArray(200000, 'b'));
    fifth.sendBytes(QByteArray(50000, 'r'));
    runFor(4000);
    fourth.close();
    type(&client, "Text1", QStringLiteral("20"));
    click(&client, "Command2"); // Stop Auto: waits two seconds, closes
    runFor(3000);
    click(&client, "btnConnect");
    click(&client, "Command1"); // Start Auto at 20 ms
    runFor(8000);
    fifth.reset();
    first.sendEvery(40);
    runFor(10000);
    server.showStatistics();
    rill::StatisticsWindow *statistics = server.statisticsWindow();
    runFor(1500);
    return save(*statistics, folder + QStringLiteral("/rillhost-statistics.png"));
}

bool finishedTrace(const QString &folder)
{
    ScriptedDialogs dialogs;
    rill::SystemResolver resolver;
    rill::IPDnsLookUpForm window(dialogs, resolver, [] { return std::make_unique<rill::IcmpEchoSocket>(); });
    window.show();
    runFor(200);
    // One lookup at a time: the Search buttons wait while one runs.
    const auto lookUp = [&](const char *box, const QString &text, const char *button, const char *result) {
        type(&window, box, text);
        click(&window, button);
        if (!QTest::qWaitFor([&] { return !control<QLineEdit>(&window, result)->text().isEmpty(); }, 10000))
            std::fprintf(stderr, "the lookup of %s gave no answer\n", qPrintable(text));
    };
    lookUp("IPAddress", QStringLiteral("127.0.0.1"), "SearchDomain", "DomainNameSearch");
    lookUp("DomainName", QStringLiteral("localhost"), "SearchIP", "IPSearch");
    control<QComboBox>(&window, "Combo1")->setCurrentText(TraceTarget);
    click(&window, "command1"); // returns when the trace has ended
    runFor(200);
    if (!control<QPlainTextEdit>(&window, "text4")->toPlainText().endsWith(QStringLiteral("Trace Route Complete"))) {
        std::fprintf(stderr, "the trace did not complete; run through tests/netns/run-in-path.sh\n");
        return false;
    }
    return save(window, folder + QStringLiteral("/trace.png"));
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 3 || (arguments[1] != QLatin1String("client-server") && arguments[1] != QLatin1String("trace"))) {
        std::fprintf(stderr, "usage: rillscreenshots client-server|trace FOLDER\n");
        return 2;
    }
    QDir().mkpath(arguments[2]);
    const bool done = arguments[1] == QLatin1String("trace") ? finishedTrace(arguments[2]) : clientAndServer(arguments[2]);
    return done ? 0 : 1;
}
