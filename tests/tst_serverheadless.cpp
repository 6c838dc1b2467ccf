// rillhost --headless as a user runs it from a shell: the real program with loopback peers.
// Arrivals from several clients with their sources, connect/close/reset lines, the raw bytes
// exactly, JSON that parses, standard input sent to a client, to all or outbound, datagrams, a
// busy port or a refused connection (exit 2 with the system's words), bad options (exit 1 naming
// the option and the value), the summary on SIGINT, and a reader of standard output that stalls.
#include "jsonlines.h"
#include "processprobe.h"
#include "stampscript.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Program = QStringLiteral(RILLHOST_PATH);

// The environment of a terminal with no display at all.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

// A running rillhost --headless, with what it wrote so far.
struct Host
{
    // setUp: what the test does to the process before it starts (where its output goes).
    explicit Host(const QStringList &arguments, bool readOutput = true,
                  const std::function<void(QProcess &)> &setUp = nullptr)
    {
        process.setProcessEnvironment(withoutDisplay());
        if (!readOutput)
            process.setStandardOutputFile(QProcess::nullDevice());
        if (setUp)
            setUp(process);
        process.start(Program, QStringList{"--headless"} + arguments);
    }
    ~Host()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Waits for the notice that names the port it listens on.
    quint16 waitForPort()
    {
        static const QRegularExpression notice(QStringLiteral("listening on (TCP|UDP) port (\\d+)"));
        QRegularExpressionMatch match;
        if (!QTest::qWaitFor([&] { return (match = notice.match(readErr())).hasMatch(); }, 10000))
            return 0;
        return quint16(match.captured(2).toUInt());
    }
    QString readErr()
    {
        err += process.readAllStandardError();
        return QString::fromUtf8(err);
    }
    QByteArray readOut()
    {
        out += process.readAllStandardOutput();
        return out;
    }
    // SIGINT, then the exit; the rest of what it wrote is read.
    int interrupt()
    {
        ::kill(pid_t(process.processId()), SIGINT);
        if (!process.waitForFinished(15000))
            return -1;
        readOut();
        readErr();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    QList<QByteArray> outLines() { return readOut().split('\n').mid(0, readOut().count('\n')); }

    QProcess process;
    QByteArray out;
    QByteArray err;
};

// Runs rillhost to its end; returns the exit code, with standard error in err.
int runToEnd(const QStringList &arguments, QString *err)
{
    QProcess process;
    process.setProcessEnvironment(withoutDisplay());
    process.start(Program, arguments);
    if (!process.waitForFinished(15000))
        return -1;
    *err = QString::fromUtf8(process.readAllStandardError());
    return process.exitCode();
}

void resetConnection(QTcpSocket &socket)
{
    const linger hard{1, 0};
    setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket.close();
}

QString peer(const QAbstractSocket &socket)
{
    return QStringLiteral("127.0.0.1:%1").arg(socket.localPort());
}


} // namespace

class ServerHeadlessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void arrivalsAndEventsInEachFormat_data();
    void arrivalsAndEventsInEachFormat();
    void rawGivesEveryByteValueExactly();
    void datagramsWithTheirSenders();
    void burstsOfDatagramsAllWrittenInOrder_data();
    void burstsOfDatagramsAllWrittenInOrder();
    void standardInputToTheTarget_data();
    void standardInputToTheTarget();
    void helloLines_data();
    void helloLines();
    void ipv6PeersNamed_data();
    void ipv6PeersNamed();
    void outboundToIpv6_data();
    void outboundToIpv6();
    void networkFailuresExitTwo_data();
    void networkFailuresExitTwo();
    void badOptionsExitOne_data();
    void badOptionsExitOne();
    void statisticsEveryIntervalAndSeveralCopies();
    void stalledReaderLosesNothingAndMemoryStaysFlat();
    void readerGoneEndsTheRun();
    void eventsStayInOrderWithASlowReader_data();
    void eventsStayInOrderWithASlowReader();
    void outboundRunEndsWhenNothingIsLeft_data();
    void outboundRunEndsWhenNothingIsLeft();
    void linesBeforeAnyDatagramAreSkipped();
    void helloBurstGoesOnToTheClientsStillThere();
    void echoAndStampFigures_data();
    void echoAndStampFigures();
};

void ServerHeadlessTest::arrivalsAndEventsInEachFormat_data()
{
    QTest::addColumn<QString>("format"); // "", "--json", "--raw"
    QTest::newRow("text") << "";
    QTest::newRow("json") << "--json";
    QTest::newRow("raw") << "--raw";
}

// Two clients: one sends and closes, the other sends and resets. Each arrival is a record with
// its client number and peer; the connects, the close and the reset are records of their own
// (notices on stderr with --raw); SIGINT ends the run with exit 0 and the summary.
void ServerHeadlessTest::arrivalsAndEventsInEachFormat()
{
    QFETCH(QString, format);
    Host host(format.isEmpty() ? QStringList{"--tcp", "0"} : QStringList{"--tcp", "0", format});
    const quint16 port = host.waitForPort();
    QVERIFY2(port, qPrintable(host.readErr()));
    QTcpSocket one, two;
    one.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(one.waitForConnected(5000));
    two.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(two.waitForConnected(5000));
    const QString a = "client 1 " + peer(one), b = "client 2 " + peer(two);
    const QByteArray first("hello\r\n"), second(QByteArray("tab\there\0\x7f\xe9", 11));
    one.write(first);
    QVERIFY(one.waitForBytesWritten(5000));
    QTRY_VERIFY(host.readOut().contains(format == "--raw" ? "hello" : "hello"));
    two.write(second);
    QVERIFY(two.waitForBytesWritten(5000));
    // Each step waits for the record of the one before, so the lines come in this order.
    if (format == "--raw")
        QTRY_COMPARE(host.readOut().size(), first.size() + second.size());
    else
        QTRY_COMPARE(host.readOut().count('\n'), 4);
    one.close();
    if (format == "--raw")
        QTRY_VERIFY(host.readErr().contains(a + " closed"));
    else
        QTRY_COMPARE(host.readOut().count('\n'), 5);
    resetConnection(two);
    if (format == "--raw")
        QTRY_VERIFY(host.readErr().contains(b + " reset"));
    else
        QTRY_COMPARE(host.readOut().count('\n'), 6);
    QCOMPARE(host.interrupt(), 0);
    QVERIFY2(host.err.contains("summary"), host.err.constData());

    if (format == "--raw") {
        QCOMPARE(host.out, first + second);
        for (const QString &notice : {a + " connected", b + " connected", a + " closed",
                                      b + " reset: Connection reset by peer"})
            QVERIFY2(host.err.contains(notice.toUtf8()), host.err.constData());
        return;
    }
    const QList<QByteArray> lines = host.outLines();
    QCOMPARE(lines.size(), 6);
    if (format == "--json") {
        QList<QJsonObject> records, notices;
        QString why;
        QVERIFY2(readJsonLines(host.out, &records, &why), qPrintable(why));
        QVERIFY2(readJsonLines(host.err, &notices, &why), qPrintable(why));
        QCOMPARE(notices.first().value("type").toString(), QStringLiteral("listening"));
        QCOMPARE(notices.first().value("port").toInt(), int(port));
        QCOMPARE(notices.last().value("type").toString(), QStringLiteral("summary"));
        QStringList seen;
        for (const QJsonObject &object : std::as_const(records)) {
            QVERIFY(object.contains("time"));
            seen << object["source"].toString() + u' '
                            + (object.contains("event") ? object["event"].toString()
                                                        : QString::number(object["size"].toInt()) + u' '
                                                                  + object["data"].toString());
        }
        QCOMPARE(seen, (QStringList{a + " connected", b + " connected", a + " 7 " + QString::fromLatin1(first),
                                    b + " 11 " + QString::fromLatin1(second), a + " closed", b + " reset"}));
        return;
    }
    auto fields = [](const QByteArray &line) { return line.split('\t').mid(1); };
    QCOMPARE(fields(lines[0]), (QList<QByteArray>{a.toUtf8(), "connected"}));
    QCOMPARE(fields(lines[2]), (QList<QByteArray>{a.toUtf8(), "7", "hello\\r\\n"}));
    QCOMPARE(fields(lines[3]), (QList<QByteArray>{b.toUtf8(), "11", "tab\\there\\0\\x7f\xc3\xa9"}));
    QCOMPARE(fields(lines[5]), (QList<QByteArray>{b.toUtf8(), "reset: Connection reset by peer"}));
    QVERIFY(QDateTime::fromString(QString::fromLatin1(lines[0].split('\t').first()), Qt::ISODateWithMs).isValid());
}

void ServerHeadlessTest::rawGivesEveryByteValueExactly()
{
    Host host({"--tcp", "0", "--raw"});
    const quint16 port = host.waitForPort();
    QVERIFY(port);
    QByteArray all;
    for (int round = 0; round < 4096; ++round) {
        for (int b = 0; b < 256; ++b)
            all += char((b + round) & 0xff);
    }
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    client.write(all);
    client.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(host.readOut().size(), all.size(), 20000);
    QCOMPARE(host.interrupt(), 0);
    QCOMPARE(host.out, all);
}

void ServerHeadlessTest::datagramsWithTheirSenders()
{
    Host host({"--udp", "0"});
    const quint16 port = host.waitForPort();
    QVERIFY(port);
    QUdpSocket one, two;
    QVERIFY(one.bind(QHostAddress::LocalHost, 0) && two.bind(QHostAddress::LocalHost, 0));
    one.writeDatagram("first", QHostAddress::LocalHost, port);
    QTRY_COMPARE(host.readOut().count('\n'), 1);
    two.writeDatagram("second\n", QHostAddress::LocalHost, port);
    QTRY_COMPARE(host.readOut().count('\n'), 2);
    QCOMPARE(host.interrupt(), 0);
    const QList<QByteArray> lines = host.outLines();
    QCOMPARE(lines[0].split('\t').mid(1), (QList<QByteArray>{"datagram " + peer(one).toUtf8(), "5", "first"}));
    QCOMPARE(lines[1].split('\t').mid(1), (QList<QByteArray>{"datagram " + peer(two).toUtf8(), "7", "second\\n"}));
    QVERIFY2(host.err.contains("drops 0"), host.err.constData()); // the summary counts the system's drops
}

void ServerHeadlessTest::burstsOfDatagramsAllWrittenInOrder_data()
{
    QTest::addColumn<QString>("format"); // "" or "--raw"
    QTest::newRow("text") << "";
    QTest::newRow("raw") << "--raw";
}

// Bursts of every size about the socket's reads (one datagram, a read's worth and one either
// side, a pass's worth and one either side): each burst is all written before the next is sent,
// with nothing else happening to move the output on, in the order sent, and the summary counts
// every one.
void ServerHeadlessTest::burstsOfDatagramsAllWrittenInOrder()
{
    QFETCH(QString, format);
    Host host(format.isEmpty() ? QStringList{"--udp", "0"} : QStringList{"--udp", "0", format});
    const quint16 port = host.waitForPort();
    QVERIFY2(port, qPrintable(host.readErr()));
    QUdpSocket sender;
    QVERIFY(sender.bind(QHostAddress::LocalHost, 0));
    auto datagram = [](int i) { return QByteArray("d") + QByteArray::number(i).rightJustified(6, '0') + ';'; };
    QByteArray sent;
    int count = 0;
    for (const int burst : {1, 31, 32, 33, 1, 255, 256, 257, 2, 600}) {
        for (int i = 0; i < burst; ++i, ++count) {
            QCOMPARE(sender.writeDatagram(datagram(count), QHostAddress::LocalHost, port), qint64(8));
            sent += datagram(count);
        }
        if (format == "--raw")
            QTRY_COMPARE(host.readOut().size(), sent.size());
        else
            QTRY_COMPARE(host.readOut().count('\n'), count);
    }
    QCOMPARE(host.interrupt(), 0);
    if (format == "--raw") {
        QCOMPARE(host.out, sent);
    } else {
        QByteArray written;
        for (const QByteArray &line : host.outLines())
            written += line.split('\t').last();
        QCOMPARE(written, sent);
    }
    QVERIFY2(host.err.contains(QByteArray(" ") + QByteArray::number(count) + " items") && host.err.contains("drops 0"),
             host.err.constData());
}

void ServerHeadlessTest::standardInputToTheTarget_data()
{
    QTest::addColumn<QString>("sendTo"); // "" for the default
    QTest::addColumn<QList<int>>("receivers"); // clients 1, 2; 3 stands for the outbound peer
    QTest::newRow("client 2") << "2" << QList<int>{2};
    QTest::newRow("all") << "all" << QList<int>{1, 2};
    QTest::newRow("outbound (default with --connect)") << "" << QList<int>{3};
}

// Lines typed on standard input go out as the send box sends them: with CR LF.
void ServerHeadlessTest::standardInputToTheTarget()
{
    QFETCH(QString, sendTo);
    QFETCH(QList<int>, receivers);
    QTcpServer outboundPeer;
    QVERIFY(outboundPeer.listen(QHostAddress::LocalHost, 0));
    QStringList arguments{"--tcp", "0", "--connect", QStringLiteral("127.0.0.1:%1").arg(outboundPeer.serverPort())};
    if (!sendTo.isEmpty())
        arguments << "--send-to" << sendTo;
    Host host(arguments);
    const quint16 port = host.waitForPort();
    QVERIFY(port);
    QTRY_VERIFY(outboundPeer.hasPendingConnections());
    QTcpSocket *remote = outboundPeer.nextPendingConnection();
    QTcpSocket clients[2];
    for (QTcpSocket &client : clients) {
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
    }
    QTRY_VERIFY(host.readOut().contains("\tclient 2 " + peer(clients[1]).toUtf8() + "\tconnected"));
    host.process.write("one\ntwo\r\n\nthree");
    host.process.closeWriteChannel(); // the last line has no line end
    const QByteArray expected("one\r\ntwo\r\n\r\nthree\r\n");
    QByteArray got[3];
    QTcpSocket *sockets[3] = {&clients[0], &clients[1], remote};
    for (int i = 0; i < 3; ++i)
        QTRY_COMPARE(got[i] += sockets[i]->readAll(), receivers.contains(i + 1) ? expected : QByteArray());
    QCOMPARE(host.interrupt(), 0);
    // Nothing more came before the end closed the connections.
    for (int i = 0; i < 3; ++i) {
        QTRY_VERIFY(sockets[i]->state() == QAbstractSocket::UnconnectedState || sockets[i]->atEnd());
        QCOMPARE(got[i] += sockets[i]->readAll(), receivers.contains(i + 1) ? expected : QByteArray());
    }
}

void ServerHeadlessTest::helloLines_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("expected"); // what the client gets first
    QTest::newRow("burst, once the first client is there")
            << QStringList{"--hello-burst", "3"} << QByteArray("Hello:  1\r\nHello:  2\r\nHello:  3\r\n");
    QTest::newRow("every 0.2 s") << QStringList{"--hello-every", "0.2"} << QByteArray("Hello: ");
}

// Hello lines go to the target as typed lines do: a burst starts once its target is connected,
// Timer-mode lines come every period.
void ServerHeadlessTest::helloLines()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, expected);
    Host host(QStringList{"--tcp", "0", "--interval", "0.1"} + options);
    const quint16 port = host.waitForPort();
    QVERIFY(port);
    const bool burst = options.first() == "--hello-burst";
    // Nobody to send to yet: a burst waits; ticks are skipped, and the statistics count them.
    static const QRegularExpression skippedTicks(QStringLiteral("\\] in .*; skipped [1-9]"));
    if (burst)
        QTRY_VERIFY(host.readErr().contains("] in "));
    else
        QTRY_VERIFY(skippedTicks.match(host.readErr()).hasMatch());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    QByteArray got;
    QTRY_VERIFY((got += client.readAll()).count("\r\n") >= (burst ? 3 : 2));
    QVERIFY2(got.startsWith(expected), got.constData());
    if (!burst) {
        static const QRegularExpression line(QStringLiteral("^(Hello: [^\\r\\n]+ \\d+:\\d\\d:\\d\\d[^\\r\\n]*\\r\\n)+"));
        QVERIFY2(line.match(QString::fromLatin1(got)).hasMatch(), got.constData());
    }
    QCOMPARE(host.interrupt(), 0);
    // Timer-mode lines due while nobody was connected were skipped, and counted; a burst of three
    // is three lines, no more, and skips nothing.
    static const QRegularExpression summary(QStringLiteral("summary .*, out (\\d+) B (\\d+) items.*; skipped (\\d+)"));
    const QRegularExpressionMatch figures = summary.match(QString::fromUtf8(host.err));
    QVERIFY2(figures.hasMatch(), host.err.constData());
    if (burst) {
        QCOMPARE(figures.captured(2).toInt(), 3);
        QCOMPARE(figures.captured(3).toInt(), 0);
    } else {
        QVERIFY2(figures.captured(3).toInt() > 0, host.err.constData());
    }
}

void ServerHeadlessTest::ipv6PeersNamed_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("TCP") << true;
    QTest::newRow("UDP") << false;
}

// The dual-stack listener's lines name an IPv6 peer as [::1]:port and an IPv4 peer as
// 127.0.0.1:port (never ::ffff:127.0.0.1).
void ServerHeadlessTest::ipv6PeersNamed()
{
    QFETCH(bool, tcp);
    Host host({tcp ? "--tcp" : "--udp", "0"});
    const quint16 port = host.waitForPort();
    QVERIFY2(port, qPrintable(host.readErr()));
    const QHostAddress v6(QHostAddress::LocalHostIPv6), v4(QHostAddress::LocalHost);
    QString v6Source, v4Source;
    if (tcp) {
        QTcpSocket six, four;
        six.connectToHost(v6, port);
        QVERIFY(six.waitForConnected(5000));
        six.write("six");
        QVERIFY(six.waitForBytesWritten(5000));
        QTRY_VERIFY(host.readOut().contains("\tsix"));
        four.connectToHost(v4, port);
        QVERIFY(four.waitForConnected(5000));
        four.write("four");
        QVERIFY(four.waitForBytesWritten(5000));
        QTRY_VERIFY(host.readOut().contains("\tfour"));
        v6Source = QStringLiteral("client 1 [::1]:%1").arg(six.localPort());
        v4Source = QStringLiteral("client 2 127.0.0.1:%1").arg(four.localPort());
    } else {
        QUdpSocket six, four;
        QVERIFY(six.bind(v6, 0) && four.bind(v4, 0));
        six.writeDatagram("six", v6, port);
        QTRY_VERIFY(host.readOut().contains("\tsix"));
        four.writeDatagram("four", v4, port);
        QTRY_VERIFY(host.readOut().contains("\tfour"));
        v6Source = QStringLiteral("datagram [::1]:%1").arg(six.localPort());
        v4Source = QStringLiteral("datagram 127.0.0.1:%1").arg(four.localPort());
    }
    QCOMPARE(host.interrupt(), 0);
    QList<QByteArray> arrivals; // time, source, size, bytes; events have no size
    for (const QByteArray &line : host.outLines()) {
        if (line.count('\t') == 3)
            arrivals << line.split('\t').mid(1).join('\t');
        else
            QVERIFY2(line.contains(tcp ? "\tclient " : "\tnothing"), line.constData());
    }
    QCOMPARE(arrivals, (QList<QByteArray>{v6Source.toUtf8() + "\t3\tsix", v4Source.toUtf8() + "\t4\tfour"}));
    QVERIFY2(!host.out.contains("::ffff:"), host.out.constData());
}

void ServerHeadlessTest::outboundToIpv6_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("--connect [::1]:PORT --local-port") << true;
    QTest::newRow("--connect-udp [::1]:PORT --local-port") << false;
}

// The outbound connection to an IPv6 peer from a chosen local port: the notice names the peer as
// given, standard input's lines reach it, and what it sends back is from "outbound [::1]:PORT".
void ServerHeadlessTest::outboundToIpv6()
{
    QFETCH(bool, tcp);
    const QHostAddress v6(QHostAddress::LocalHostIPv6);
    QTcpServer tcpPeer;
    QUdpSocket udpPeer;
    QVERIFY(tcp ? tcpPeer.listen(v6, 0) : udpPeer.bind(v6, 0));
    const quint16 port = tcp ? tcpPeer.serverPort() : udpPeer.localPort();
    // A local port free for both protocols (the tests running alongside take ports too).
    quint16 local = 0;
    for (int attempt = 0; attempt < 50 && local == 0; ++attempt) {
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress::Any, 0));
        QTcpServer tcpProbe;
        if (!tcp || tcpProbe.listen(QHostAddress::Any, probe.localPort()))
            local = probe.localPort();
    }
    QVERIFY(local != 0);
    const QString peer = QStringLiteral("[::1]:%1").arg(port);
    Host host({tcp ? "--connect" : "--connect-udp", peer, "--local-port", QString::number(local)});
    const QString notice = tcp ? QStringLiteral("rillhost: connected to %1 from local port %2").arg(peer).arg(local)
                               : QStringLiteral("rillhost: sending UDP to %1 from local port %2").arg(peer).arg(local);
    QTRY_VERIFY2(host.readErr().contains(notice), qPrintable(host.readErr()));
    host.process.write("line one\n");
    QByteArray received;
    if (tcp) {
        QTRY_VERIFY(tcpPeer.hasPendingConnections());
        QTcpSocket *remote = tcpPeer.nextPendingConnection();
        QCOMPARE(remote->peerPort(), local);
        QTRY_COMPARE(received += remote->readAll(), QByteArray("line one\r\n"));
        remote->write("back");
    } else {
        QTRY_VERIFY(udpPeer.hasPendingDatagrams());
        const QNetworkDatagram datagram = udpPeer.receiveDatagram();
        QCOMPARE(datagram.data(), QByteArray("line one\r\n"));
        QCOMPARE(datagram.senderPort(), int(local));
        udpPeer.writeDatagram("back", datagram.senderAddress(), local);
    }
    QTRY_VERIFY(host.readOut().contains("\tback"));
    QCOMPARE(host.interrupt(), 0);
    QVERIFY2(host.out.contains(("\toutbound " + peer + "\t4\tback\n").toUtf8()), host.out.constData());
}

void ServerHeadlessTest::networkFailuresExitTwo_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("TCP port in use") << "tcp";
    QTest::newRow("UDP port in use") << "udp";
    QTest::newRow("connection refused") << "connect";
    QTest::newRow("IPv6 connection refused") << "connect6";
    QTest::newRow("interface this host does not have") << "zone";
}

void ServerHeadlessTest::networkFailuresExitTwo()
{
    QFETCH(QString, kind);
    QTcpServer tcpHolder;
    QUdpSocket udpHolder;
    QVERIFY(tcpHolder.listen(QHostAddress::Any, 0));
    QVERIFY(udpHolder.bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress));
    QString err;
    if (kind == "zone") {
        QCOMPARE(runToEnd({"--headless", "--connect", "[fe80::1%nosuch0]:80"}, &err), 2);
        QCOMPARE(err, QStringLiteral("rillhost: TCP [fe80::1%nosuch0]:80: Address not available: this host has "
                                     "no interface 'nosuch0'\n"));
        return;
    }
    if (kind == "connect" || kind == "connect6") {
        const QString refused = (kind == "connect" ? QStringLiteral("127.0.0.1:%1") : QStringLiteral("[::1]:%1"))
                                        .arg(tcpHolder.serverPort());
        tcpHolder.close();
        QCOMPARE(runToEnd({"--headless", "--connect", refused}, &err), 2);
        QCOMPARE(err, "rillhost: TCP " + refused + ": Connection is refused\n");
        return;
    }
    const quint16 port = kind == "tcp" ? tcpHolder.serverPort() : udpHolder.localPort();
    QCOMPARE(runToEnd({"--headless", "--" + kind, QString::number(port)}, &err), 2);
    QCOMPARE(err, QStringLiteral("rillhost: %1 port %2: Address in use\n").arg(kind.toUpper()).arg(port));
}

void ServerHeadlessTest::badOptionsExitOne_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message"); // the first line of standard error
    // (The rules and kinds that the three programs share are in tst_headlessshell.)
    QTest::newRow("nothing to do") << QStringList{"--headless"}
                                   << "rillhost: --headless: needs --tcp PORT, --udp PORT, --connect HOST:PORT or "
                                      "--connect-udp HOST:PORT";
    QTest::newRow("bare IPv6") << QStringList{"--headless", "--connect", "::1:80"}
                               << "rillhost: --connect: '::1:80' ";
    QTest::newRow("unclosed bracket") << QStringList{"--headless", "--connect", "[::1:80"}
                                      << "rillhost: --connect: '[::1:80' has no ']' after the IPv6 address";
    QTest::newRow("closing bracket alone") << QStringList{"--headless", "--connect-udp", "::1]:x"}
                                           << "rillhost: --connect-udp: '::1]:x' has a ']' without the '[' that "
                                              "must begin it";
    QTest::newRow("zone on a global address")
            << QStringList{"--headless", "--connect", "[2001:db8::1%lo]:80"}
            << "rillhost: --connect: '[2001:db8::1%lo]:80' has a zone ('%lo') on 2001:db8::1, which is not a "
               "link-local address (fe80::/10): only those take one";
    QTest::newRow("IDN with a forbidden character")
            << QStringList{"--headless", "--connect", "bü/cher.test:80"}
            << "rillhost: --connect: 'bü/cher.test:80' has '/' (U+002F), which a host name cannot have";
    QTest::newRow("client number for UDP") << QStringList{"--headless", "--udp", "0", "--send-to", "3"}
                                           << "rillhost: --send-to: '3' needs --tcp (a client number)";
    QTest::newRow("unknown target") << QStringList{"--headless", "--tcp", "0", "--send-to", "everyone"}
                                    << "rillhost: --send-to: 'everyone' is not a client number (1 to 32767), all or outbound";
    QTest::newRow("outbound without --connect") << QStringList{"--headless", "--tcp", "0", "--send-to", "outbound"}
                                                << "rillhost: --send-to: 'outbound' needs --connect or --connect-udp";
    QTest::newRow("all without a listener") << QStringList{"--headless", "--connect", "127.0.0.1:9", "--send-to", "all"}
                                            << "rillhost: --send-to: 'all' needs --tcp or --udp";
    QTest::newRow("unknown option") << QStringList{"--headless", "--tcp", "0", "--colour"}
                                    << "rillhost: Unknown option 'colour'.";
}

void ServerHeadlessTest::badOptionsExitOne()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QString err;
    QCOMPARE(runToEnd(arguments, &err), 1);
    QVERIFY2(err.section(u'\n', 0, 0).startsWith(message), qPrintable(err));
    QCOMPARE(err.section(u'\n', 1, 1), QStringLiteral("See rillhost --help"));
}

// --interval lines on stderr (JSON with --json), and a second copy runs beside the first: no
// lock keeps it out.
void ServerHeadlessTest::statisticsEveryIntervalAndSeveralCopies()
{
    Host first({"--udp", "0", "--json", "--interval", "0.2"});
    Host second({"--udp", "0", "--interval", "0.2"});
    const quint16 port = first.waitForPort();
    QVERIFY(port && second.waitForPort());
    QUdpSocket sender;
    for (int i = 0; i < 10; ++i)
        sender.writeDatagram("x", QHostAddress::LocalHost, port);
    QTRY_COMPARE(first.readOut().count('\n'), 10);
    QTRY_VERIFY(first.readErr().count("\"interval\"") >= 3);
    QCOMPARE(first.interrupt(), 0);
    QCOMPARE(second.interrupt(), 0);
    int intervals = 0;
    bool summary = false;
    QList<QJsonObject> lines, records;
    QString why;
    QVERIFY2(readJsonLines(first.err, &lines, &why), qPrintable(why));
    QVERIFY2(readJsonLines(first.out, &records, &why), qPrintable(why));
    QCOMPARE(records.size(), 10);
    for (const QJsonObject &object : std::as_const(lines)) {
        if (object["type"] == QLatin1String("interval"))
            ++intervals;
        if (object["type"] == QLatin1String("summary")) {
            summary = true;
            QCOMPARE(object["totalIn"].toObject()["items"].toInt(), 10);
            QCOMPARE(object["kernelDrops"].toInt(), 0);
        }
    }
    QVERIFY(intervals >= 3 && summary);
    QVERIFY2(second.err.contains("] in "), second.err.constData());
}

// Standard output is a pipe whose reader stops for seconds while a client floods: the program
// takes nothing more (the client is held back), its memory stays flat, and once the reader goes
// on every byte comes out exactly.
void ServerHeadlessTest::stalledReaderLosesNothingAndMemoryStaysFlat()
{
    QTemporaryDir folder;
    const QString fifo = folder.filePath("out");
    QVERIFY(mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    Host host({"--tcp", "0", "--raw"}, true, [&](QProcess &process) { process.setStandardOutputFile(fifo); });
    QProcess &process = host.process;
    const quint16 port = host.waitForPort();
    QVERIFY(port);

    QByteArray sent(96 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < sent.size(); ++i)
        sent[i] = char(i * 13 + i / 65521);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    client.write(sent);
    // Nobody reads: the program's writer waits in its write to standard output, and the client
    // is held back with most of what it sent; the program's memory never grew past a few bounds.
    QTRY_VERIFY_WITH_TIMEOUT(threadWaitsInWrite(process.processId(), STDOUT_FILENO)
                                     && client.bytesToWrite() > sent.size() / 2,
                             20000);
    const qint64 peakKiB = statusKiB(process.processId(), "VmHWM");
    QVERIFY2(peakKiB > 0 && peakKiB < 64 * 1024, qPrintable(QString::number(peakKiB)));

    QByteArray received;
    received.reserve(sent.size());
    char buffer[1 << 16];
    QVERIFY(QTest::qWaitFor([&] {
        for (;;) {
            const ssize_t got = ::read(reader, buffer, sizeof buffer);
            if (got <= 0)
                break;
            received.append(buffer, got);
        }
        return received.size() >= sent.size();
    }, 60000));
    ::close(reader);
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
}

// A reader of standard output that goes away ends the run with 2 and says so: what arrives
// afterwards would be lost.
void ServerHeadlessTest::readerGoneEndsTheRun()
{
    QProcess shell;
    shell.setProcessEnvironment(withoutDisplay());
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("\"$0\" --headless --tcp 0 | true; echo \"exit ${PIPESTATUS[0]}\" >&2"),
                 Program});
    QRegularExpressionMatch match;
    static const QRegularExpression notice(QStringLiteral("listening on TCP port (\\d+)"));
    QByteArray err;
    QVERIFY(QTest::qWaitFor([&] {
        err += shell.readAllStandardError();
        return (match = notice.match(QString::fromUtf8(err))).hasMatch();
    }, 10000));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(match.captured(1).toUInt()));
    QVERIFY(client.waitForConnected(5000));
    // The reader may still be starting when the first line comes (it then sits in the pipe), so
    // lines keep coming until a write meets the closed pipe.
    QVERIFY(QTest::qWaitFor([&] {
        if (shell.state() == QProcess::NotRunning)
            return true;
        client.write("lost\n");
        client.waitForBytesWritten(100);
        return shell.waitForFinished(100);
    }, 15000));
    err += shell.readAllStandardError();
    QVERIFY2(err.contains("rillhost: standard output: Broken pipe\n"), err.constData());
    QVERIFY2(err.endsWith("exit 2\n"), err.constData());
}

void ServerHeadlessTest::eventsStayInOrderWithASlowReader_data()
{
    QTest::addColumn<bool>("readerComesBack");
    QTest::newRow("the reader comes back: everything, in order") << true;
    QTest::newRow("SIGINT while it stalls: what was not written is said") << false;
}

// Twenty clients each send 300,000 bytes and leave while the reader of standard output takes
// nothing (more than the output's bound, so the program holds their data back in their sockets):
// each client's records still come in the order of its events (connected, its data, closed),
// with every byte when the reader comes back. A SIGINT while it still stalls ends the run within
// the shell's bound, with 2 and the bytes and clients that were not written.
void ServerHeadlessTest::eventsStayInOrderWithASlowReader()
{
    QFETCH(bool, readerComesBack);
    int pipeEnds[2];
    QVERIFY(::pipe2(pipeEnds, O_CLOEXEC) == 0);
    const int writeEnd = pipeEnds[1];
    Host host({"--tcp", "0", "--json"}, true, [writeEnd](QProcess &process) {
        process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
    });
    QProcess &process = host.process;
    ::close(pipeEnds[1]);
    const quint16 port = host.waitForPort();
    QVERIFY(port);
    constexpr int Clients = 20;
    constexpr int Bytes = 300000;
    for (int i = 0; i < Clients; ++i) {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
        client.write(QByteArray(Bytes, char('A' + i)));
        QVERIFY(client.waitForBytesWritten(5000));
        client.disconnectFromHost();
        if (client.state() != QAbstractSocket::UnconnectedState)
            QVERIFY(client.waitForDisconnected(5000));
    }
    QTRY_VERIFY(threadWaitsInWrite(process.processId(), STDOUT_FILENO));
    QByteArray out;
    auto readSome = [&] {
        char buffer[1 << 16];
        ssize_t n;
        ::fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
        while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, n);
        return n == 0; // the end
    };
    QElapsedTimer ending;
    if (readerComesBack) {
        QVERIFY(QTest::qWaitFor([&] { readSome(); return out.count("\"event\":\"closed\"") == Clients; }, 30000));
        ::kill(pid_t(process.processId()), SIGINT);
        QVERIFY(QTest::qWaitFor([&] { return readSome(); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 10000));
        QCOMPARE(process.exitCode(), 0);
    } else {
        ending.start();
        ::kill(pid_t(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(10000));
        QVERIFY2(ending.elapsed() < 2000 + 1500, qPrintable(QString::number(ending.elapsed())));
        QCOMPARE(process.exitCode(), 2);
        readSome();
    }
    ::close(pipeEnds[0]);
    const QByteArray err = host.readErr().toUtf8();

    QList<QJsonObject> records, lines;
    QString why;
    QVERIFY2(readJsonLines(out, &records, &why, !readerComesBack), qPrintable(why));
    QVERIFY2(readJsonLines(err, &lines, &why), qPrintable(why));
    QHash<int, QStringList> events;
    QHash<int, qint64> bytes;
    for (const QJsonObject &record : std::as_const(records)) {
        const int client = record.value("client").toInt();
        const QString type = record.value("type").toString();
        events[client] << (type == QLatin1String("arrival") ? QStringLiteral("data") : record.value("event").toString());
        if (type == QLatin1String("arrival")) {
            bytes[client] += record.value("size").toInt();
            QCOMPARE(record.value("data").toString(), QString(record.value("size").toInt(), QChar('A' + client - 1)));
        }
    }
    for (auto client = events.cbegin(); client != events.cend(); ++client) {
        QStringList seen = client.value();
        seen.removeAll(QStringLiteral("data"));
        const QStringList order = readerComesBack ? QStringList{"connected", "closed"} : seen.mid(0, 2);
        QVERIFY2(seen == order && seen.value(0) == QLatin1String("connected"), qPrintable(client.value().join(u' ')));
        if (seen.contains(QStringLiteral("closed")))
            QCOMPARE(client.value().last(), QStringLiteral("closed")); // nothing after its close
        if (readerComesBack)
            QCOMPARE(bytes.value(client.key()), qint64(Bytes));
    }
    if (readerComesBack) {
        QCOMPARE(events.size(), Clients);
        return;
    }
    const QJsonObject said = lines.value(lines.size() - 1);
    QCOMPARE(said.value("type").toString(), QStringLiteral("error"));
    QVERIFY(said.value("unwrittenBytes").toInteger() > 0);
    QVERIFY(said.value("clients").toInt() > 0 && said.value("clients").toInt() <= Clients);
    QVERIFY2(said.value("text").toString().startsWith("standard output: "), qPrintable(said.value("text").toString()));
}

void ServerHeadlessTest::outboundRunEndsWhenNothingIsLeft_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("the peer closes") << "closes" << QStringList{} << 0;
    QTest::newRow("the peer resets") << "resets" << QStringList{} << 2;
    QTest::newRow("a burst of 1000 Hello lines, then the peer closes")
            << "closes after 1000 lines" << QStringList{"--hello-burst", "1000", "--interval", "1"} << 0;
    QTest::newRow("UDP: standard input ended, nothing comes back") << "udp" << QStringList{} << 0;
}

// Without a listener, the run has something to do only while its outbound connection lives:
// its end (the peer's close, 0; a reset, 2) ends the run. A UDP socket, which has no end, ends
// once standard input ended and nothing came back for a moment.
void ServerHeadlessTest::outboundRunEndsWhenNothingIsLeft()
{
    QFETCH(QString, peer);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QTcpServer tcp;
    QUdpSocket udp;
    QVERIFY(peer == "udp" ? udp.bind(QHostAddress::LocalHost, 0) : tcp.listen(QHostAddress::LocalHost, 0));
    const quint16 port = peer == "udp" ? udp.localPort() : tcp.serverPort();
    QByteArray received;
    connect(&tcp, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *socket = tcp.nextPendingConnection();
        if (peer == "closes")
            socket->disconnectFromHost();
        else if (peer == "resets")
            resetConnection(*socket);
        connect(socket, &QTcpSocket::readyRead, socket, [&received, socket, &peer] {
            received += socket->readAll();
            if (peer == "closes after 1000 lines" && received.count("\r\n") == 1000)
                socket->disconnectFromHost();
        });
    });
    QProcess process;
    process.setProcessEnvironment(withoutDisplay());
    process.start(Program, QStringList{"--headless", peer == "udp" ? "--connect-udp" : "--connect",
                                       QStringLiteral("127.0.0.1:%1").arg(port)} + options);
    if (peer == "udp")
        process.write("one\ntwo\n");
    process.closeWriteChannel();
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 15000));
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(process.exitCode() == exitCode, err.constData());
    QVERIFY2(err.contains("summary ["), err.constData());
    if (peer == "closes after 1000 lines") {
        QCOMPARE(received.count("\r\n"), 1000);
        QVERIFY(received.endsWith("Hello:  1000\r\n"));
    }
    if (peer == "udp") {
        QStringList datagrams;
        while (udp.hasPendingDatagrams())
            datagrams << QString::fromLatin1(udp.receiveDatagram().data());
        QCOMPARE(datagrams, (QStringList{"one\r\n", "two\r\n"}));
    }
}

// With --udp the lines of standard input go to the sender of the latest datagram: before any
// datagram there is none, so they are not sent and are counted as skipped; once one came, they go
// to its sender.
void ServerHeadlessTest::linesBeforeAnyDatagramAreSkipped()
{
    Host host({"--udp", "0", "--interval", "0.05"});
    const quint16 port = host.waitForPort();
    QVERIFY(port);
    host.process.write("early one\nearly two\n");
    static const QRegularExpression skippedTwo(QStringLiteral("\\] in .*; skipped 2"));
    QTRY_VERIFY(skippedTwo.match(host.readErr()).hasMatch());
    QUdpSocket sender;
    QVERIFY(sender.bind(QHostAddress::LocalHost, 0));
    sender.writeDatagram("hello", QHostAddress::LocalHost, port);
    QTRY_VERIFY(host.readOut().contains("\thello\n"));
    host.process.write("late\n");
    QTRY_VERIFY(sender.hasPendingDatagrams());
    QCOMPARE(sender.receiveDatagram().data(), QByteArray("late\r\n"));
    QCOMPARE(host.interrupt(), 0);
    static const QRegularExpression summary(QStringLiteral("summary .*, out \\d+ B 1 items.*; skipped 2"));
    QVERIFY2(summary.match(QString::fromUtf8(host.err)).hasMatch(), host.err.constData());
    QVERIFY2(!host.err.contains("error"), host.err.constData());
}

// A Hello burst to every client goes on when one of them leaves, and says so; with none left it
// waits at the line that found no one, and goes on from it with the next client.
void ServerHeadlessTest::helloBurstGoesOnToTheClientsStillThere()
{
    Host host({"--tcp", "0", "--hello-burst", "100000000"}, false);
    const quint16 port = host.waitForPort();
    QVERIFY(port);
    QTcpSocket first, second;
    first.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(first.waitForConnected(5000));
    QByteArray fromFirst;
    QTRY_VERIFY((fromFirst += first.readAll()).size() > 100000);
    second.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(second.waitForConnected(5000));
    QByteArray fromSecond;
    QTRY_VERIFY((fromSecond += second.readAll()).size() > 100000);
    first.abort();
    QTRY_VERIFY(host.readErr().contains("left during the Hello burst"));
    QVERIFY2(host.readErr().contains("it goes on to the 1 client still there"), host.err.constData());
    // The second client still gets lines, numbered on.
    const qsizetype before = fromSecond.size();
    QTRY_VERIFY((fromSecond += second.readAll()).size() > before + 1000000);
    second.abort();
    static const QRegularExpression waits(QStringLiteral("the Hello burst waits at line (\\d+) of 100000000"));
    QRegularExpressionMatch waiting;
    QTRY_VERIFY((waiting = waits.match(host.readErr())).hasMatch());
    QTcpSocket third;
    third.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(third.waitForConnected(5000));
    QByteArray fromThird;
    QTRY_VERIFY((fromThird += third.readAll()).contains("\r\n"));
    QVERIFY2(fromThird.startsWith("Hello:  " + waiting.captured(1).toLatin1() + "\r\n"), fromThird.left(40).constData());
    QCOMPARE(host.interrupt(), 0);
}

void ServerHeadlessTest::echoAndStampFigures_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<bool>("json");
    QTest::newRow("TCP, text") << false << false;
    QTest::newRow("TCP, JSON") << false << true;
    QTest::newRow("UDP, text") << true << false;
    QTest::newRow("UDP, JSON") << true << true;
}

// --echo sends every arrival back as it came; the stamped ones among them are counted, and the
// summary (and the interval lines) end with their figures.
void ServerHeadlessTest::echoAndStampFigures()
{
    QFETCH(bool, udp);
    QFETCH(bool, json);
    QStringList arguments{"--echo", udp ? "--udp" : "--tcp", "0", "--interval", "0.2"};
    if (json)
        arguments << "--json";
    Host host(arguments);
    const quint16 port = host.waitForPort();
    QVERIFY(port);
    // 0 1 3, 3 again, ten bytes of no stamp, then 2 late.
    const QList<QByteArray> pieces = stampscript::pieces(QStringLiteral("0 1 3 3 x10 2"));
    QByteArray back;
    if (udp) {
        QUdpSocket socket;
        QVERIFY(socket.bind(QHostAddress::LocalHost, 0));
        QList<QByteArray> echoes;
        for (const QByteArray &piece : pieces) {
            socket.writeDatagram(piece, QHostAddress::LocalHost, port);
            const qsizetype expected = echoes.size() + 1;
            QVERIFY(QTest::qWaitFor([&] {
                while (socket.hasPendingDatagrams())
                    echoes << socket.receiveDatagram().data();
                return echoes.size() == expected;
            }, 5000));
        }
        QCOMPARE(echoes, pieces);
    } else {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket.waitForConnected(5000));
        const QByteArray stream = pieces.join();
        socket.write(stream);
        QTRY_VERIFY((back += socket.readAll()).size() >= stream.size());
        QCOMPARE(back, stream);
    }
    QTRY_VERIFY(host.readErr().contains(json ? "\"stamped\"" : "; stamped "));
    QCOMPARE(host.interrupt(), 0);
    if (!json) {
        const QString summary = host.err.mid(host.err.lastIndexOf("summary"));
        QVERIFY2(summary.contains(QStringLiteral("; stamped 4 lost 0 reordered 1 duplicated 1 jitter ")),
                 qPrintable(summary));
        QVERIFY2(summary.contains(QStringLiteral(" ms unstamped 10 B")), qPrintable(summary));
        QVERIFY2(summary.contains(QStringLiteral("in %1 B ").arg(pieces.join().size())), qPrintable(summary));
        if (udp)
            QVERIFY2(summary.contains(QStringLiteral(" 6 items")), qPrintable(summary));
        return;
    }
    QList<QJsonObject> records;
    QString why;
    QVERIFY2(readJsonLines(host.err, &records, &why), qPrintable(why));
    const QJsonObject summary = records.last();
    QCOMPARE(summary.value("type").toString(), QStringLiteral("summary"));
    const QJsonObject stamped = summary.value("stamped").toObject();
    QCOMPARE(stamped.value("senders").toInt(), 1);
    QCOMPARE(stamped.value("received").toInt(), 4);
    QCOMPARE(stamped.value("lost").toInt(), 0);
    QCOMPARE(stamped.value("reordered").toInt(), 1);
    QCOMPARE(stamped.value("duplicated").toInt(), 1);
    QCOMPARE(stamped.value("unstampedBytes").toInt(), 10);
    QVERIFY(stamped.value("jitterMs").isDouble());
    // Every arrival went back as one send.
    QCOMPARE(summary.value("totalOut").toObject().value("items").toInt(),
             summary.value("totalIn").toObject().value("items").toInt());
    if (udp)
        QCOMPARE(summary.value("totalIn").toObject().value("items").toInt(), 6);
    bool intervalHadThem = false;
    for (const QJsonObject &record : records)
        intervalHadThem = intervalHadThem || (record.value("type") == QStringLiteral("interval") && record.contains("stamped"));
    QVERIFY(intervalHadThem);
}

QTEST_GUILESS_MAIN(ServerHeadlessTest)
#include "tst_serverheadless.moc"
