// IPv6 through network namespaces that the test's wrapper builds (tests/netns/run-dual-stack.sh):
// the system's resolver over the namespace's own hosts file, names whose IPv6 address is silent
// (a black hole) or refuses while their IPv4 address accepts, the "localhost" with a
// server only on ::1, an international name, and a scoped link-local address across a veth pair;
// the socket control itself on the system clock, and the real rillsend and rillhost without a
// window. Skipped (exit 77, by the wrapper) without root or namespaces.
#include "connectionrace.h"
#include "descriptorlimit.h"
#include "hostresolver.h"
#include "socketcontrol.h"
#include "virtualclock.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

using namespace rill;

namespace {

const QString Rillsend = QStringLiteral(RILLSEND_PATH);
const QString Rillhost = QStringLiteral(RILLHOST_PATH);
const QHostAddress Here(QStringLiteral("10.78.1.1"));

QString farNamespace()
{
    return QString::fromLocal8Bit(qgetenv("RILL_NETNS")) + QStringLiteral("-far");
}

QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

// Runs a program to its end, letting this process's events run (its peers are here).
struct Run
{
    Run(const QString &program, const QStringList &arguments)
    {
        process.setProcessEnvironment(withoutDisplay());
        took.start();
        process.start(program, arguments);
        process.closeWriteChannel();
    }
    bool finish(int timeoutMs = 30000)
    {
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs))
            return false;
        elapsedMs = took.elapsed();
        out = process.readAllStandardOutput();
        err = process.readAllStandardError();
        return true;
    }
    int exitCode() const { return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1; }

    QProcess process;
    QElapsedTimer took;
    qint64 elapsedMs = 0;
    QByteArray out;
    QByteArray err;
};

// A TCP server that keeps what it is sent, on every address of this namespace or only on one.
struct Listener : QObject
{
    explicit Listener(const QHostAddress &on = QHostAddress(QHostAddress::Any))
    {
        server.listen(on, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                peers << socket->localAddress();
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { received += socket->readAll(); });
            }
        });
    }
    QTcpServer server;
    QList<QHostAddress> peers; // the address of this host that each connection came to
    QByteArray received;
};

} // namespace

class DualStackNetnsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void systemResolverGivesEveryAddressInOrder_data();
    void systemResolverGivesEveryAddressInOrder();
    void connectionFallsThroughQuickly_data();
    void connectionFallsThroughQuickly();
    void familiesTakeTurns();
    void programsReachDualStackNames_data();
    void programsReachDualStackNames();
    void scopedLinkLocalAcrossTheLink();
    void namesThatDoNotExistEndTheRun_data();
    void namesThatDoNotExistEndTheRun();
};

void DualStackNetnsTest::systemResolverGivesEveryAddressInOrder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("addresses");
    QTest::newRow("silent IPv6, then IPv4") << "silent.rill.test" << QStringList{"2001:db8:78:2::1", "10.78.1.1"};
    QTest::newRow("three IPv6 and an IPv4: the families take turns")
            << "three.rill.test" << QStringList{"2001:db8:78:2::1", "10.78.1.1", "2001:db8:78:2::2", "2001:db8:78:2::3"};
    QTest::newRow("localhost, both families") << "localhost" << QStringList{"::1", "127.0.0.1"};
    QTest::newRow("an international name's ASCII form") << "xn--bcher-kva.rill.test" << QStringList{"::1"};
    QTest::newRow("no such name") << "nothing.rill.test" << QStringList();
}

// Every address of a name, both families, in the order to be tried: the system's, the families
// taking turns.
void DualStackNetnsTest::systemResolverGivesEveryAddressInOrder()
{
    QFETCH(QString, name);
    QFETCH(QStringList, addresses);
    std::optional<HostAddresses> answer;
    QObject context;
    HostResolver::system().lookUp(name, &context, [&](const HostAddresses &found) { answer = found; });
    QTRY_VERIFY(answer);
    QStringList found;
    for (const QHostAddress &address : answer->addresses)
        found << address.toString();
    QCOMPARE(found, addresses);
    QCOMPARE(answer->failure, addresses.isEmpty() ? QStringLiteral("Host not found") : QString());
}

void DualStackNetnsTest::connectionFallsThroughQuickly_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("listenOn"); // "any" or "::1"
    QTest::addColumn<int>("attemptDelayMs");
    QTest::addColumn<QString>("connectedTo");
    QTest::addColumn<int>("atLeastMs");
    QTest::newRow("IPv6 silent: IPv4 after the attempt delay") << "silent.rill.test" << "any"
                                                              << ConnectionRace::DefaultAttemptDelayMs
                                                              << "10.78.1.1" << ConnectionRace::DefaultAttemptDelayMs;
    // A delay far longer than the test allows: only the refusal can start the IPv4 attempt.
    QTest::newRow("IPv6 refuses: IPv4 at once") << "refusing.rill.test" << "any" << 60000 << "10.78.1.1" << 0;
    QTest::newRow("localhost with a server only on ::1") << "localhost" << "::1"
                                                         << ConnectionRace::DefaultAttemptDelayMs << "::1" << 0;
    QTest::newRow("international name") << "bücher.rill.test" << "::1" << ConnectionRace::DefaultAttemptDelayMs
                                        << "::1" << 0;
}

// A name whose first address does not answer connects to the next well under a second, on the
// system's resolver and clock; State stays Connecting until then, and no error is raised.
void DualStackNetnsTest::connectionFallsThroughQuickly()
{
    QFETCH(QString, host);
    QFETCH(QString, listenOn);
    QFETCH(int, attemptDelayMs);
    QFETCH(QString, connectedTo);
    QFETCH(int, atLeastMs);
    Listener listener(listenOn == QLatin1String("any") ? QHostAddress(QHostAddress::Any) : QHostAddress(listenOn));
    QVERIFY(listener.server.isListening());
    SocketControl socket;
    socket.setConnectAttemptDelay(attemptDelayMs);
    QSignalSpy errors(&socket, &SocketControl::Error);
    QList<int> states;
    QElapsedTimer took;
    took.start();
    socket.Connect(host, listener.server.serverPort());
    QVERIFY(QTest::qWaitFor([&] {
        states << socket.State();
        return socket.State() != SocketControl::StateConnecting;
    }, 5000));
    const qint64 elapsed = took.elapsed();
    QCOMPARE(socket.State(), int(SocketControl::StateConnected));
    QCOMPARE(errors.count(), 0);
    QVERIFY(states.count(SocketControl::StateConnecting) == states.size() - 1);
    QCOMPARE(socket.peerAddress().toString(), connectedTo);
    QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed >= atLeastMs - 5, qPrintable(QString::number(elapsed)));
    socket.SendData(QByteArray("through"));
    QTRY_COMPARE(listener.received, QByteArray("through"));
}

// The system's resolver, noting when its answer has been handed on: the socket control starts
// its first attempt as it takes the answer.
struct NotingResolver : HostResolver
{
    void lookUp(const QString &name, QObject *context, Done done) override
    {
        HostResolver::system().lookUp(name, context, [this, done](const HostAddresses &found) {
            done(found);
            answered = true;
        });
    }
    bool answered = false;
};

// A name with three black-holed IPv6 addresses before its IPv4 one, on the system's resolver and
// program time: the second attempt, one attempt delay after the first, is the IPv4 address's,
// which connects; no further IPv6 attempt comes before it.
void DualStackNetnsTest::familiesTakeTurns()
{
    Listener listener;
    QVERIFY(listener.server.isListening());
    DescriptorLimit::waitUntilSettled();
    const int descriptors = DescriptorLimit::openCount();
    VirtualClock clock;
    NotingResolver resolver;
    SocketControl socket;
    socket.setResolver(&resolver);
    QSignalSpy errors(&socket, &SocketControl::Error);
    socket.Connect(QStringLiteral("three.rill.test"), listener.server.serverPort());
    QTRY_VERIFY(resolver.answered);
    QCOMPARE(DescriptorLimit::openCount(), descriptors + 1); // the first IPv6 address's attempt
    clock.advance(ConnectionRace::DefaultAttemptDelayMs - 1);
    QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
    QCOMPARE(DescriptorLimit::openCount(), descriptors + 1);
    clock.advance(1);
    QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
    QCOMPARE(socket.peerAddress().toString(), QStringLiteral("10.78.1.1"));
    QCOMPARE(errors.count(), 0);
    socket.SendData(QByteArray("second attempt"));
    QTRY_COMPARE(listener.received, QByteArray("second attempt"));
}

void DualStackNetnsTest::programsReachDualStackNames_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments"); // PORT: the listener's port
    QTest::addColumn<QString>("listenOn");      // "any", "::1", or "udp" (a datagram socket on any)
    QTest::addColumn<QByteArray>("arrives");
    const QStringList text = {"--text", "hello"};
    QTest::newRow("rillsend, IPv6 silent") << Rillsend << QStringList{"--connect", "silent.rill.test:PORT"} + text
                                           << "any" << QByteArray("hello");
    QTest::newRow("rillsend, three IPv6 silent") << Rillsend << QStringList{"--connect", "three.rill.test:PORT"} + text
                                                 << "any" << QByteArray("hello");
    QTest::newRow("rillsend, IPv6 refuses") << Rillsend << QStringList{"--connect", "refusing.rill.test:PORT"} + text
                                            << "any" << QByteArray("hello");
    QTest::newRow("rillsend, localhost to a server only on ::1")
            << Rillsend << QStringList{"--connect", "localhost:PORT"} + text << "::1" << QByteArray("hello");
    QTest::newRow("rillsend, international name")
            << Rillsend << QStringList{"--connect", "bücher.rill.test:PORT"} + text << "::1" << QByteArray("hello");
    QTest::newRow("rillhost, IPv6 silent") << Rillhost << QStringList{"--connect", "silent.rill.test:PORT",
                                                                      "--hello-burst", "1"}
                                           << "any" << QByteArray("Hello:  1\r\n");
    QTest::newRow("rillhost, three IPv6 silent")
            << Rillhost << QStringList{"--connect", "three.rill.test:PORT", "--hello-burst", "1"} << "any"
            << QByteArray("Hello:  1\r\n");
    QTest::newRow("rillhost UDP, international name")
            << Rillhost << QStringList{"--connect-udp", "bücher.rill.test:PORT", "--hello-burst", "1"} << "udp"
            << QByteArray("Hello:  1\r\n");
}

// rillsend and rillhost without a window reach what the names lead to, over the real resolver:
// through a silent or refusing IPv6 address to IPv4, to ::1 for localhost, to an international
// name; the silent address costs the attempt delay, not the connect time-out.
void DualStackNetnsTest::programsReachDualStackNames()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, listenOn);
    QFETCH(QByteArray, arrives);
    const bool udp = listenOn == QLatin1String("udp");
    Listener listener(listenOn == QLatin1String("::1") ? QHostAddress(QHostAddress::LocalHostIPv6)
                                                       : QHostAddress(QHostAddress::Any));
    QUdpSocket datagrams;
    QVERIFY(datagrams.bind(QHostAddress::Any, listener.server.serverPort()));
    arguments.replaceInStrings(QStringLiteral("PORT"), QString::number(listener.server.serverPort()));
    Run run(program, QStringList{"--headless"} + arguments);
    if (program == Rillhost) {
        // rillhost runs until told to end: once the line has come, it is.
        QByteArray got;
        QTRY_VERIFY2_WITH_TIMEOUT((got = udp ? (datagrams.hasPendingDatagrams() ? datagrams.receiveDatagram().data()
                                                                                 : got)
                                             : listener.received) == arrives,
                                  run.process.readAllStandardError().constData(), 10000);
        run.process.terminate();
        QVERIFY(run.finish());
        QVERIFY2(run.exitCode() == 0, run.err.constData());
        return;
    }
    QVERIFY(run.finish());
    QVERIFY2(run.exitCode() == 0, run.err.constData());
    QTRY_COMPARE(listener.received, arrives); // acknowledged by this host's system, read by now
    QVERIFY2(run.elapsedMs < 5000, qPrintable(QString::number(run.elapsedMs)));
}

// A scoped link-local address across the veth pair: rillhost listens in the far namespace,
// rillsend connects to [fe80::2%peer]:PORT, and rillhost names its client with the zone of its
// own side of the link; the socket control connects there too and names its peer likewise.
void DualStackNetnsTest::scopedLinkLocalAcrossTheLink()
{
    QProcess far;
    far.setProcessEnvironment(withoutDisplay());
    far.start(QStringLiteral("ip"), {"netns", "exec", farNamespace(), Rillhost, "--headless", "--tcp", "0"});
    QVERIFY(far.waitForStarted());
    auto stopFar = qScopeGuard([&] {
        far.terminate();
        far.waitForFinished(10000);
    });
    static const QRegularExpression listening(QStringLiteral("listening on TCP port (\\d+)"));
    QByteArray farErr;
    QRegularExpressionMatch match;
    QVERIFY(QTest::qWaitFor([&] {
        farErr += far.readAllStandardError();
        return (match = listening.match(QString::fromUtf8(farErr))).hasMatch();
    }, 10000));
    const QString port = match.captured(1);

    Run run(Rillsend, {"--headless", "--connect", "[fe80::2%peer]:" + port, "--text", "over the link"});
    QVERIFY(run.finish());
    QVERIFY2(run.exitCode() == 0, run.err.constData());

    SocketControl socket;
    socket.Connect(QStringLiteral("fe80::2%peer"), port.toDouble());
    QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
    QCOMPARE(socket.peerAddress().toString(), QStringLiteral("fe80::2%peer"));
    socket.Close();

    QByteArray farOut;
    static const QRegularExpression arrival(
            QStringLiteral("\tclient 1 \\[fe80::[0-9a-f:]+%back\\]:\\d+\t13\tover the link\n"));
    QVERIFY2(QTest::qWaitFor([&] {
                 farOut += far.readAllStandardOutput();
                 return arrival.match(QString::fromUtf8(farOut)).hasMatch();
             }, 10000),
             farOut.constData());
}

void DualStackNetnsTest::namesThatDoNotExistEndTheRun_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("error"); // the start of standard error
    QTest::newRow("rillsend") << Rillsend << QStringList{"--connect", "nowhere.rill.test:9", "--text", "x"}
                              << QByteArray("rillsend: nowhere.rill.test:9: ");
    QTest::newRow("rillhost, TCP") << Rillhost << QStringList{"--connect", "nowhere.rill.test:9"}
                                   << QByteArray("rillhost: TCP nowhere.rill.test:9: ");
    QTest::newRow("rillhost, UDP: looked up at the start, as TCP")
            << Rillhost << QStringList{"--connect-udp", "nowhere.rill.test:9", "--hello-every", "0.01"}
            << QByteArray("rillhost: UDP nowhere.rill.test:9: ");
}

// A name that does not exist ends a run with 2 and the resolver's words, before anything is
// sent or counted: for UDP too, whose datagrams would otherwise wait for a name that never comes.
void DualStackNetnsTest::namesThatDoNotExistEndTheRun()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, error);
    Run run(program, QStringList{"--headless"} + arguments);
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 2);
    QVERIFY2(run.err.startsWith(error) && run.err.count('\n') <= 2, run.err.constData());
    QVERIFY2(!run.err.contains(" items/s") && !run.err.contains("out 0 B 2 items"), run.err.constData());
}

QTEST_GUILESS_MAIN(DualStackNetnsTest)
#include "tst_dualstacknetns.moc"
