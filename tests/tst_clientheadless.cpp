// rillsend without a window, as a user runs it from a shell: the real program against loopback
// peers, its standard output, standard error and exit status.
#include "echopeers.h"
#include "jsonlines.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QTimer>
#include <QtTest>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const QString Program = QStringLiteral(RILLSEND_PATH);

// A TCP server on loopback for the client: it keeps what each connection sends and does what the
// test asks on arrival and on connection.
class Peer : public QObject
{
public:
    Peer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                sockets << socket;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                    const QByteArray data = socket->readAll();
                    if (keepReceived)
                        received += data;
                    if (onData)
                        onData(socket, data);
                });
                if (onConnection)
                    onConnection(socket);
            }
        });
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }

    QTcpServer server;
    QList<QTcpSocket *> sockets;
    QByteArray received;
    bool keepReceived = true;
    std::function<void(QTcpSocket *)> onConnection;
    std::function<void(QTcpSocket *, const QByteArray &)> onData;
};

// A listener that never accepts: the system takes connections, and data until its buffers are
// full. With a backlog filled up, further connection attempts get no answer at all.
class RawListener
{
public:
    explicit RawListener(int backlog = 16)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_fd, backlog);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~RawListener()
    {
        for (const int fd : std::as_const(m_fillers))
            ::close(fd);
        ::close(m_fd);
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    quint16 port() const { return m_port; }
    // Whether a connection waits in the backlog, taken by the system and not yet accepted.
    bool hasWaitingConnection() const
    {
        pollfd ready{m_fd, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }
    // Accepts one connection, reads it to the end of its input, answers, and closes it; returns
    // what it read.
    QByteArray answerAtEndOfInput(const QByteArray &answer)
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, 20000) != 1)
            return QByteArray();
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        QByteArray read;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) {
            if (n > 0)
                read.append(buffer, n);
            else
                ::poll(nullptr, 0, 1);
        }
        ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
        ::close(fd);
        return read;
    }
    // Connects until the backlog is full: the next attempt waits unanswered.
    void fillBacklog()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            m_fillers << fd;
        }
        QThread::msleep(200);
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    QList<int> m_fillers;
};

// The connections to this loopback port that wait for their answer (SYN_SENT in the system's
// table of this namespace's TCP sockets).
int connectionsUnanswered(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray remote = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    int waiting = 0;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[2].endsWith(remote) && fields[3] == "02")
            ++waiting;
    }
    return waiting;
}

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 12345;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

QByteArray everyByte(int times = 1)
{
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes += char(b);
    return bytes.repeated(times);
}

// One run of the program, without a display, in a runtime folder of its own.
class Run
{
public:
    explicit Run(const QStringList &arguments, const QByteArray &input = QByteArray(),
                 std::function<void()> childSetUp = nullptr)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QLatin1String(name));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        process.setProcessEnvironment(environment);
        if (childSetUp)
            process.setChildProcessModifier(childSetUp);
        process.start(Program, arguments);
        process.waitForStarted();
        if (!input.isNull()) {
            process.write(input);
            process.closeWriteChannel();
        }
    }
    ~Run()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    // Lets events run (the peers are in this process) until the program ends.
    bool finish(int timeoutMs = 30000)
    {
        QElapsedTimer waited;
        waited.start();
        while (process.state() != QProcess::NotRunning && waited.elapsed() < timeoutMs)
            QTest::qWait(5);
        if (process.state() != QProcess::NotRunning)
            return false;
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        return true;
    }
    int exitCode() const
    {
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    void signal(int number) { ::kill(pid_t(process.processId()), number); }
    QByteArray firstErrorLine() const { return err.left(err.indexOf('\n')); }
    QList<QByteArray> outLines() const
    {
        QList<QByteArray> lines = out.split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    QTemporaryDir runtime;
    QProcess process;
    QByteArray out;
    QByteArray err;
};

QStringList withAddress(QStringList arguments, const QString &address)
{
    arguments.replaceInStrings(QStringLiteral("%ADDRESS"), address);
    return arguments;
}

// Whether `arrived` is n sends of the randomized loop over `payload`: each send is the one before
// with a token of one or two characters in front.
bool isGrowingSends(const QByteArray &arrived, const QByteArray &payload, int n)
{
    std::function<bool(qsizetype, const QByteArray &, int)> rest =
            [&](qsizetype at, const QByteArray &previous, int left) {
                if (left == 0)
                    return at == arrived.size();
                for (const qsizetype grow : {1, 2}) {
                    const qsizetype size = previous.size() + grow;
                    if (at + size > arrived.size())
                        continue;
                    const QByteArray send = arrived.sliced(at, size);
                    if (send.endsWith(previous) && rest(at + size, send, left - 1))
                        return true;
                }
                return false;
            };
    return rest(0, payload, n);
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

class ClientHeadlessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sendsAndEnds_data();
    void sendsAndEnds();
    void durationMakesItsSends_data();
    void durationMakesItsSends();
    void arrivalsAsLines_data();
    void arrivalsAsLines();
    void rawGivesBackEveryByteValue();
    void jsonLinesParse();
    void badUsage_data();
    void badUsage();
    void stampedRunRecords_data();
    void stampedRunRecords();
    void refusedDatagramsEndWithTwo();
    void inputTooLargeForADatagram();
    void ipv6Servers_data();
    void ipv6Servers();
    void networkFailures_data();
    void networkFailures();
    void firstSignalEndsTheRunWithItsSummary_data();
    void firstSignalEndsTheRunWithItsSummary();
    void secondSignalEndsAtOnce();
    void stalledReaderLosesNothing();
    void severalRunsAtOnceWithoutALock();
    void runsWithoutThreads();
    void windowPresetConnectsAtStartUp();
    void oneShotGetsItsReply_data();
    void oneShotGetsItsReply();
    void textGoesOutAsGiven();
    void payloadIsStreamed_data();
    void payloadIsStreamed();
};

void ClientHeadlessTest::sendsAndEnds_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input"); // standard input; null for none
    QTest::addColumn<QByteArray>("arrives");
    QTest::addColumn<int>("growingSends"); // randomized: the sends of the payload `arrives`

    // (The server sends nothing back: no reading on after the last send.)
    const QStringList run = {QStringLiteral("--headless"), QStringLiteral("--idle"), QStringLiteral("0"),
                             QStringLiteral("--connect"), QStringLiteral("%ADDRESS")};
    QTest::newRow("--text, once") << run + QStringList{"--text", "hello\nworld"} << QByteArray()
                                  << QByteArray("hello\nworld") << 0;
    QTest::newRow("standard input, every byte value")
            << run << everyByte(3) << everyByte(3) << 0;
    QTest::newRow("--file -: standard input") << run + QStringList{"--file", "-"}
                                              << QByteArray("dash\r\n") << QByteArray("dash\r\n") << 0;
    QTest::newRow("--every 20 --count 5") << run + QStringList{"--text", "abc", "--every", "20", "--count", "5"}
                                          << QByteArray() << QByteArray("abc").repeated(5) << 0;
    QTest::newRow("--every 10 --count 4 --randomize")
            << run + QStringList{"--text", "P", "--every", "10", "--count", "4", "--randomize"}
            << QByteArray() << QByteArray("P") << 4;
    QTest::newRow("--randomize, once")
            << run + QStringList{"--text", "P", "--randomize"} << QByteArray() << QByteArray("P") << 1;
}

// Sends once, or on the loop for a count, and ends with 0 once the server has everything, with
// the summary on standard error and nothing on standard output (the server sent nothing back).
void ClientHeadlessTest::sendsAndEnds()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, arrives);
    QFETCH(int, growingSends);
    Peer peer;
    Run run(withAddress(arguments, peer.address()), input);
    QVERIFY(run.finish());
    QVERIFY2(run.exitCode() == 0, run.err.constData());
    QCOMPARE(run.out, QByteArray());
    QVERIFY2(run.err.startsWith("summary ["), run.err.constData());
    if (growingSends > 0)
        QVERIFY2(isGrowingSends(peer.received, arrives, growingSends), peer.received.constData());
    else
        QCOMPARE(peer.received, arrives);
    const qsizetype bytesOut = peer.received.size();
    QVERIFY2(run.err.contains(", out " + QByteArray::number(bytesOut) + " B "), run.err.constData());
}

void ClientHeadlessTest::durationMakesItsSends_data()
{
    QTest::addColumn<QString>("every");
    QTest::addColumn<QString>("duration");
    QTest::addColumn<int>("sends");
    QTest::newRow("every 1 ms for 0.3 s") << "1" << "0.3" << 300;
    QTest::newRow("every 5 ms for 0.2 s") << "5" << "0.2" << 40;
    QTest::newRow("every 50 ms for 0.5 s") << "50" << "0.5" << 10;
    QTest::newRow("every 30 ms for 0.1 s: the fourth would come after it") << "30" << "0.1" << 3;
    QTest::newRow("a duration shorter than one interval") << "100" << "0.05" << 0;
}

// --every N --duration S makes exactly S/N sends, the first one interval in (whole intervals
// only), however the machine's timers run; all of them arrive, and the summary counts them.
void ClientHeadlessTest::durationMakesItsSends()
{
    QFETCH(QString, every);
    QFETCH(QString, duration);
    QFETCH(int, sends);
    Peer peer;
    Run run({"--headless", "--connect", peer.address(), "--text", "d;", "--every", every, "--duration", duration,
             "--idle", "0"});
    QVERIFY(run.finish());
    QVERIFY2(run.exitCode() == 0, run.err.constData());
    QCOMPARE(peer.received, QByteArray("d;").repeated(sends));
    QVERIFY2(run.err.contains(", out " + QByteArray::number(2 * sends) + " B " + QByteArray::number(sends) + " item"),
             run.err.constData());
}

void ClientHeadlessTest::arrivalsAsLines_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("serverCloses");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("three sends, their answers") << QStringList{"--every", "100", "--count", "3"} << false << 0;
    QTest::newRow("the server closes a loop without an end")
            << QStringList{"--every", "100"} << true << 0;
    QTest::newRow("the server closes before the count") << QStringList{"--every", "100", "--count", "10"}
                                                        << true << 2;
}

// One line per arrival: time, source, size, the bytes escaped; the server's close is a line of
// its own. A close before the run was done is a failure.
void ClientHeadlessTest::arrivalsAsLines()
{
    QFETCH(QStringList, extra);
    QFETCH(bool, serverCloses);
    QFETCH(int, exitCode);
    Peer peer;
    int answers = 0;
    peer.onData = [&](QTcpSocket *socket, const QByteArray &) {
        ++answers;
        socket->write(QByteArray("answer\t") + QByteArray::number(answers) + QByteArray("\r\n\0\\", 4));
        if (serverCloses && answers == 2)
            socket->disconnectFromHost();
    };
    Run run(QStringList{"--headless", "--connect", peer.address(), "--text", "q"} + extra);
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), exitCode);
    // The run ends once the server has the last send, perhaps before its answer came.
    const QList<QByteArray> lines = run.outLines();
    QVERIFY2(serverCloses ? lines.size() == 3 : lines.size() >= 2, run.out.constData());
    const QByteArray source = "server " + peer.address().toLatin1();
    for (int i = 0; i < lines.size() - (serverCloses ? 1 : 0); ++i) {
        const QList<QByteArray> fields = lines.at(i).split('\t');
        QCOMPARE(fields.size(), 4);
        QVERIFY2(QDateTime::fromString(QString::fromLatin1(fields.at(0)), Qt::ISODateWithMs).isValid(),
                 fields.at(0).constData());
        QCOMPARE(fields.at(1), source);
        QCOMPARE(fields.at(2), QByteArray("12"));
        QCOMPARE(fields.at(3), "answer\\t" + QByteArray::number(i + 1) + "\\r\\n\\0\\\\");
    }
    if (serverCloses) {
        const QList<QByteArray> fields = lines.last().split('\t');
        QCOMPARE(fields.size(), 3);
        QCOMPARE(fields.at(1), source);
        QCOMPARE(fields.at(2), QByteArray("closed"));
    }
    if (exitCode == 2)
        QCOMPARE(run.firstErrorLine(), "rillsend: " + peer.address().toLatin1()
                                               + ": the server closed the connection");
}

void ClientHeadlessTest::rawGivesBackEveryByteValue()
{
    Peer peer;
    const QByteArray bytes = everyByte(4);
    peer.onConnection = [&](QTcpSocket *socket) { socket->write(bytes); };
    Run run({"--headless", "--connect", peer.address(), "--text", "x", "--every", "100", "--count",
             "3", "--raw"});
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.out, bytes);
}

// Arrivals and statistics as JSON lines: each parses, and "data" gives the bytes back.
void ClientHeadlessTest::jsonLinesParse()
{
    Peer peer;
    const QByteArray bytes = everyByte(1) + "\"quoted\"";
    peer.onConnection = [&](QTcpSocket *socket) { socket->write(bytes); };
    Run run({"--headless", "--connect", peer.address(), "--text", "abc", "--every", "50", "--count",
             "4", "--json", "--interval", "0.05"});
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);
    QByteArray data;
    QList<QJsonObject> records;
    QString outWhy;
    QVERIFY2(readJsonLines(run.out, &records, &outWhy), qPrintable(outWhy));
    for (const QJsonObject &object : std::as_const(records)) {
        QCOMPARE(object.value("source").toString(), "server " + peer.address());
        QCOMPARE(object.value("peer").toString(), peer.address());
        const QByteArray part = object.value("data").toString().toLatin1();
        QCOMPARE(object.value("size").toInt(), part.size());
        data += part;
    }
    QCOMPARE(data, bytes);

    QList<QJsonObject> statistics;
    QString why;
    QVERIFY2(readJsonLines(run.err, &statistics, &why), qPrintable(why));
    QVERIFY(statistics.size() >= 2);
    QCOMPARE(statistics.first().value("type").toString(), QStringLiteral("interval"));
    const QJsonObject summary = statistics.last();
    QCOMPARE(summary.value("type").toString(), QStringLiteral("summary"));
    QCOMPARE(summary.value("totalOut").toObject().value("bytes").toInt(), 12);
    QCOMPARE(summary.value("totalOut").toObject().value("items").toInt(), 4);
    QCOMPARE(summary.value("totalIn").toObject().value("bytes").toInt(), bytes.size());
}

void ClientHeadlessTest::badUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message"); // the first line of standard error
    auto row = [](const char *name, const QStringList &arguments, const QByteArray &message) {
        QTest::newRow(name) << arguments << QByteArray("rillsend: " + message);
    };
    // (The rules and kinds that the three programs share are in tst_headlessshell.)
    row("--connect without a port", {"--headless", "--connect", "localhost", "--text", "x"},
        "--connect: 'localhost' ");
    row("--connect, port too large", {"--headless", "--connect", "127.0.0.1:70000", "--text", "x"},
        "--connect: '127.0.0.1:70000' ");
    row("--connect IPv6 without a port", {"--headless", "--connect", "::1", "--text", "x"},
        "--connect: '::1' is an IPv6 address with no port; with one it goes in brackets, as [::1]:PORT");
    row("--connect, unclosed bracket", {"--headless", "--connect", "[::1:80", "--text", "x"},
        "--connect: '[::1:80' has no ']' after the IPv6 address");
    row("--connect, closing bracket alone", {"--headless", "--connect", "::1]:x", "--text", "x"},
        "--connect: '::1]:x' has a ']' without the '[' that must begin it");
    row("--connect, zone on a global address", {"--headless", "--connect", "[2001:db8::1%lo]:80", "--text", "x"},
        "--connect: '[2001:db8::1%lo]:80' has a zone ('%lo') on 2001:db8::1, which is not a link-local "
        "address (fe80::/10): only those take one");
    row("--connect, IDN with a forbidden character", {"--headless", "--connect", "bü cher.test:80", "--text", "x"},
        "--connect: 'bü cher.test:80' has ' ' (U+0020), which a host name cannot have");
    row("--file - without --headless", {"--file", "-"}, "--file: '-' (standard input) only with --headless");
    row("--file that is not there", {"--headless", "--connect", "127.0.0.1:7", "--file", "/nonexistent/payload"},
        "--file: '/nonexistent/payload' cannot be read: No such file or directory");
    row("--file that is a folder", {"--headless", "--connect", "127.0.0.1:7", "--file", "/"},
        "--file: '/' cannot be read: not a regular file");
    row("--text empty", {"--headless", "--connect", "127.0.0.1:7", "--text", ""},
        "--text: '' is empty: there is nothing to send");
    row("unknown option", {"--headless", "--conect", "127.0.0.1:7"}, "Unknown option 'conect'.");
    // Paced runs.
    const QStringList udp{"--headless", "--udp", "127.0.0.1:7", "--text", "x"};
    row("--udp with --connect", udp + QStringList{"--connect", "127.0.0.1:7"}, "--udp: not with --connect");
    row("--udp without a port", {"--headless", "--udp", "localhost", "--text", "x"}, "--udp: 'localhost' ");
    row("--rate and --bitrate", udp + QStringList{"--rate", "10", "--bitrate", "1M"}, "--rate: not with --bitrate");
    row("--rate and --every", udp + QStringList{"--rate", "10", "--every", "5"}, "--rate: not with --every");
    row("--bitrate and --every", udp + QStringList{"--bitrate", "1M", "--every", "5"}, "--bitrate: not with --every");
    row("--rate 0", udp + QStringList{"--rate", "0"}, "--rate: '0' is not a number a second (above 0, to 1000000000)");
    row("--rate in words", udp + QStringList{"--rate", "fast"}, "--rate: 'fast' is not a number a second (above 0, to 1000000000)");
    row("--rate too high", udp + QStringList{"--rate", "2e9"}, "--rate: '2e9' is not a number a second (above 0, to 1000000000)");
    row("--bitrate with an unknown unit", udp + QStringList{"--bitrate", "10X"},
        "--bitrate: '10X' is not a bit rate (bits a second, 1 to 1000G, k, M or G after the number: 10M)");
    row("--bitrate 0", udp + QStringList{"--bitrate", "0k"},
        "--bitrate: '0k' is not a bit rate (bits a second, 1 to 1000G, k, M or G after the number: 10M)");
    row("--connections 0", udp + QStringList{"--connections", "0"}, "--connections: '0' is not a whole number (1 to 2147483647)");
    row("--ramp without --connections", udp + QStringList{"--ramp", "5"}, "--ramp: only with --connections");
    row("--ramp 0", udp + QStringList{"--connections", "4", "--ramp", "0"}, "--ramp: '0' is not a number a second");
    row("--count without a pace", {"--headless", "--connect", "127.0.0.1:7", "--text", "x", "--count", "3"},
        "--count: only with --every, --rate, --bitrate or --stamp");
    row("--randomize with --stamp", {"--headless", "--connect", "127.0.0.1:7", "--text", "x", "--stamp", "--randomize"},
        "--randomize: not with --stamp");
    row("--half-close with --udp", udp + QStringList{"--half-close"}, "--half-close: not with --udp");
    row("--rate without --headless", {"--connect", "127.0.0.1:7", "--rate", "10"}, "--rate: only with --headless");
    row("--connections without --headless", {"--connections", "10"}, "--connections: only with --headless");
    row("--headless with neither --connect nor --udp", {"--headless", "--text", "x", "--stamp"},
        "--headless: needs --connect HOST:PORT or --udp HOST:PORT");
    row("a message too large for a datagram", {"--headless", "--udp", "127.0.0.1:7", "--stamp", "--text", QString(65484, 'x')},
        "a message of 65508 bytes (the stamp's 24 and the payload's) does not fit a datagram (at most 65507 bytes)");
    row("an empty unstamped message", {"--headless", "--udp", "127.0.0.1:7", "--text", ""},
        "the payload is empty: there is nothing to send");
}

// Bad usage ends with 1 and one line naming the option and its value, before any connection.
void ClientHeadlessTest::badUsage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    Run run(arguments, QByteArray(""));
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 1);
    QVERIFY2(run.firstErrorLine().startsWith(message), run.err.constData());
    QCOMPARE(run.out, QByteArray());
}

void ClientHeadlessTest::stampedRunRecords_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("dropEvery"); // the UDP echo drops every n-th datagram; 0: none
    QTest::newRow("UDP, one socket") << true << 1 << 0;
    QTest::newRow("UDP, three sockets, every fifth echo lost") << true << 3 << 5;
    QTest::newRow("TCP, three connections") << false << 3 << 0;
}

// --stamp --json against an echo: the echoes are counted, not written; every statistics record
// and the summary carry the round trips in microseconds and the echoes' counts, and the
// summary's add up to what was sent, lost and measured over all connections.
void ClientHeadlessTest::stampedRunRecords()
{
    QFETCH(bool, udp);
    QFETCH(int, connections);
    QFETCH(int, dropEvery);
    StreamEchoPeer stream;
    DatagramEchoPeer datagrams([dropEvery](int n) { return dropEvery > 0 && n % dropEvery == dropEvery - 1 ? 0 : 1; });
    const QString target = QStringLiteral("127.0.0.1:%1").arg(udp ? datagrams.port() : stream.port());
    const int count = 40;
    Run run({"--headless", udp ? "--udp" : "--connect", target, "--stamp", "--text", QString(40, 'j'), "--rate",
             "400", "--count", QString::number(count), "--connections", QString::number(connections),
             "--interval", "0.05", "--linger", "3", "--json"});
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.out, QByteArray()); // echoes are not data lines
    QList<QJsonObject> records;
    QString why;
    QVERIFY2(readJsonLines(run.err, &records, &why), qPrintable(why));
    QVERIFY(records.size() >= 2);
    const qint64 sent = qint64(count) * connections;
    const qint64 lost = dropEvery > 0 ? sent / dropEvery : 0;
    qint64 intervalEchoes = 0;
    for (const QJsonObject &record : std::as_const(records)) {
        const QString type = record.value("type").toString();
        QVERIFY2(type == "interval" || type == "summary", qPrintable(type));
        const QJsonObject times = record.value("roundTripUs").toObject();
        const QJsonObject echoes = record.value("echoes").toObject();
        for (const char *key : {"count", "min", "p50", "p90", "p99", "p999", "max", "mean", "deviation"})
            QVERIFY2(times.contains(QLatin1String(key)), key);
        for (const char *key : {"sent", "answered", "late", "lost", "duplicated", "unknown", "altered", "truncated",
                                "unstampedBytes"})
            QVERIFY2(echoes.contains(QLatin1String(key)), key);
        if (times.value("count").toInteger() > 0) {
            double last = 0;
            for (const char *key : {"min", "p50", "p90", "p99", "p999", "max"}) {
                const double value = times.value(QLatin1String(key)).toDouble();
                QVERIFY2(value >= last && value > 0, key); // in order, and in microseconds
                last = value;
            }
            QVERIFY(times.value("max").toDouble() < 1e6); // a loopback round trip: under a second
        } else {
            QVERIFY(times.value("p50").isNull());
        }
        if (type == "interval")
            intervalEchoes += times.value("count").toInteger();
    }
    const QJsonObject summary = records.last();
    QCOMPARE(summary.value("type").toString(), QStringLiteral("summary"));
    const QJsonObject echoes = summary.value("echoes").toObject();
    QCOMPARE(echoes.value("sent").toInteger(), sent);
    QCOMPARE(echoes.value("lost").toInteger(), lost);
    QCOMPARE(echoes.value("answered").toInteger(), sent - lost);
    QCOMPARE(summary.value("roundTripUs").toObject().value("count").toInteger(), sent - lost);
    QVERIFY(intervalEchoes <= sent - lost);
    QCOMPARE(summary.value("totalOut").toObject().value("items").toInteger(), sent);
    QCOMPARE(summary.value("totalOut").toObject().value("bytes").toInteger(), sent * 64);
    const QJsonObject opened = summary.value("connections").toObject();
    QCOMPARE(opened.value("asked").toInt(), connections);
    QCOMPARE(opened.value("opened").toInt(), connections);
    QCOMPARE(opened.value("failed").toInt(), 0);
    if (udp)
        QCOMPARE(datagrams.senders.size(), connections);
    else
        QCOMPARE(stream.connections, connections);
}

// Datagrams that the network refuses (nothing listens: ICMP port unreachable) are a failure of
// the run, said with the system's words, whatever was sent.
void ClientHeadlessTest::refusedDatagramsEndWithTwo()
{
    quint16 port = 0;
    {
        QUdpSocket probe;
        probe.bind(QHostAddress::LocalHost, 0);
        port = probe.localPort();
    }
    const QString target = QStringLiteral("127.0.0.1:%1").arg(port);
    Run run({"--headless", "--udp", target, "--text", "x", "--rate", "100", "--count", "3", "--linger", "0.5"});
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 2);
    QVERIFY2(run.firstErrorLine().startsWith("rillsend: " + target.toUtf8() + ": "), run.err.constData());
    QVERIFY2(run.firstErrorLine().contains("datagrams refused by the network (Connection is refused: 127.0.0.1 port "
                                           + QByteArray::number(port) + ")"),
             run.err.constData());
}

// A payload from standard input that no datagram can hold is refused (1) once it is known to be
// too large, without reading the rest.
void ClientHeadlessTest::inputTooLargeForADatagram()
{
    Run run({"--headless", "--udp", "127.0.0.1:9", "--stamp"}, QByteArray(70000, 'i'));
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 1);
    QCOMPARE(run.firstErrorLine(),
             QByteArray("rillsend: standard input holds more than 65483 bytes: a message of it does not fit a datagram"));
}

void ClientHeadlessTest::ipv6Servers_data()
{
    QTest::addColumn<bool>("listening");
    QTest::newRow("connected") << true;
    QTest::newRow("refused") << false;
}

// --connect [::1]:PORT: the payload goes over IPv6 and what comes back is from "server [::1]:PORT";
// a refusal there ends with 2 and the address as it was given.
void ClientHeadlessTest::ipv6Servers()
{
    QFETCH(bool, listening);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHostIPv6, 0));
    const quint16 port = server.serverPort();
    if (!listening)
        server.close();
    QByteArray received;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *socket = server.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
            received += socket->readAll();
            if (received == "ping")
                socket->write("pong");
        });
    });
    const QByteArray address = "[::1]:" + QByteArray::number(port);
    Run run({"--headless", "--connect", QString::fromLatin1(address), "--text", "ping", "--every", "100",
             "--count", "3"});
    QVERIFY(run.finish());
    if (!listening) {
        QCOMPARE(run.exitCode(), 2);
        QCOMPARE(run.firstErrorLine(), "rillsend: " + address + ": Connection is refused");
        return;
    }
    QVERIFY2(run.exitCode() == 0, run.err.constData());
    QCOMPARE(received, QByteArray("ping").repeated(3));
    QCOMPARE(run.outLines().size(), 1);
    QVERIFY2(run.outLines().first().contains("\tserver " + address + "\t4\tpong"), run.out.constData());
}

void ClientHeadlessTest::networkFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("message"); // after "rillsend: <address>: "
    QTest::newRow("refused") << "refused" << QByteArray("Connection is refused");
    QTest::newRow("reset by the server") << "reset" << QByteArray("Connection reset by peer");
    QTest::newRow("server that does not read, past --linger")
            << "silent" << QByteArray(" bytes of the payload sent: the server took nothing more for 0.5 s");
}

// A connection that fails ends with 2 and one line in the system's words; bytes that may not
// have arrived are never reported as a success.
void ClientHeadlessTest::networkFailures()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, message);
    QString address;
    std::unique_ptr<Peer> peer;
    std::unique_ptr<RawListener> silent;
    QStringList extra = {"--text", "x", "--every", "50", "--count", "20"};
    if (kind == "refused") {
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        address = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort());
    } else if (kind == "reset") {
        peer = std::make_unique<Peer>();
        peer->onData = [](QTcpSocket *socket, const QByteArray &) {
            const linger abortive{1, 0};
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            socket->abort();
        };
        address = peer->address();
    } else {
        silent = std::make_unique<RawListener>();
        address = silent->address();
        extra = {"--file", "-", "--linger", "0.5"};
    }
    Run run(QStringList{"--headless", "--connect", address} + extra,
            kind == "silent" ? pattern(64 << 20) : QByteArray());
    QVERIFY(run.finish());
    QVERIFY2(run.exitCode() == 2, run.err.constData());
    const QByteArray line = run.firstErrorLine();
    const QByteArray start = "rillsend: " + address.toLatin1() + ": ";
    QVERIFY2(line.startsWith(start), line.constData());
    if (kind == "silent")
        QVERIFY2(line.endsWith(message), line.constData());
    else
        QCOMPARE(line.mid(start.size()), message);
    QVERIFY2(run.err.contains("\nsummary ["), run.err.constData());
    if (kind == "reset")
        QVERIFY2(run.out.contains("\treset: Connection reset by peer\n"), run.out.constData());
}

void ClientHeadlessTest::firstSignalEndsTheRunWithItsSummary_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("whileConnecting");
    QTest::newRow("SIGINT while sending") << SIGINT << false;
    QTest::newRow("SIGTERM while sending") << SIGTERM << false;
    QTest::newRow("SIGINT while connecting") << SIGINT << true;
}

// The first signal ends the sending (the loop has no end of its own here); the run ends as usual
// once the server has everything, with its summary. While connecting, it ends the attempt (2).
void ClientHeadlessTest::firstSignalEndsTheRunWithItsSummary()
{
    QFETCH(int, signal);
    QFETCH(bool, whileConnecting);
    Peer peer;
    RawListener unanswered(0);
    if (whileConnecting)
        unanswered.fillBacklog();
    const QString address = whileConnecting ? unanswered.address() : peer.address();
    const int fillers = connectionsUnanswered(unanswered.port());
    QElapsedTimer attempt;
    attempt.start();
    Run run({"--headless", "--connect", address, "--text", "0123456789", "--every", "5"});
    if (whileConnecting)
        QTRY_COMPARE(connectionsUnanswered(unanswered.port()), fillers + 1);
    else
        QTRY_VERIFY(peer.received.size() >= 100);
    const double beforeSignal = double(attempt.elapsed()) / 1000;
    run.signal(signal);
    QVERIFY(run.finish(10000));
    QVERIFY2(run.err.contains("summary ["), run.err.constData());
    if (whileConnecting) {
        QCOMPARE(run.exitCode(), 2);
        QCOMPARE(run.firstErrorLine(),
                 "rillsend: " + address.toLatin1() + ": interrupted before the connection was made");
        // The summary's time is the attempt's: from the start to the signal, at least.
        static const QRegularExpression span(QStringLiteral("summary \\[ *0\\.00- *([0-9.]+) s\\]"));
        const QRegularExpressionMatch match = span.match(QString::fromUtf8(run.err));
        QVERIFY2(match.hasMatch(), run.err.constData());
        QVERIFY2(match.captured(1).toDouble() >= beforeSignal - 0.2 && match.captured(1).toDouble() > 0,
                 run.err.constData());
        return;
    }
    QVERIFY2(run.exitCode() == 0, run.err.constData());
    QCOMPARE(peer.received, QByteArray("0123456789").repeated(peer.received.size() / 10));
    QVERIFY2(run.err.contains(", out " + QByteArray::number(peer.received.size()) + " B "),
             run.err.constData());
}

// A second signal does not wait for the server to acknowledge what it has not read: the program
// ends at once with the status of a run ended by signals, and says so.
void ClientHeadlessTest::secondSignalEndsAtOnce()
{
    QTemporaryDir folder;
    QFile file(folder.filePath("payload.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(pattern(32 << 20));
    file.close();
    RawListener silent;
    Run run({"--headless", "--connect", silent.address(), "--file", file.fileName(), "--linger", "600"});
    QTRY_VERIFY(silent.hasWaitingConnection());
    run.signal(SIGINT);
    QElapsedTimer took;
    took.start();
    run.signal(SIGTERM);
    QVERIFY(run.finish(5000));
    QVERIFY(took.elapsed() < 1000);
    QCOMPARE(run.exitCode(), 130);
    QCOMPARE(run.err, QByteArray("rillsend: ended at once by a second signal\n"));
}

// A reader of standard output that stops loses nothing: meanwhile the client takes nothing more
// from the connection (TCP holds the server back) and its memory stays flat.
void ClientHeadlessTest::stalledReaderLosesNothing()
{
    int pipeEnds[2];
    QCOMPARE(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const QByteArray flood = pattern(128 << 20);
    Peer peer;
    peer.onConnection = [&](QTcpSocket *socket) {
        socket->write(flood);
        // Done, the peer closes: the client, reading on after its one send, ends then.
        connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
            if (socket->bytesToWrite() == 0)
                ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
        });
    };
    const int writeEnd = pipeEnds[1];
    // The reader may stall for longer than the default --linger, which bounds the reading on.
    Run run({"--headless", "--connect", peer.address(), "--text", "x", "--linger", "600", "--raw"},
            QByteArray(), [writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
    ::close(pipeEnds[1]);
    QTRY_VERIFY(!peer.sockets.isEmpty());
    // The reader stalls: the client takes no more than its output's bound, and the peer is held
    // back with most of the flood.
    QTRY_VERIFY_WITH_TIMEOUT(peer.sockets.first()->bytesToWrite() > flood.size() / 2, 20000);
    const qint64 resident = residentKiB(run.process.processId());
    QVERIFY2(resident > 0 && resident < 64 * 1024, qPrintable(QString::number(resident)));

    QByteArray read;
    ::fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
    char chunk[1 << 16];
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 60000) {
        const ssize_t n = ::read(pipeEnds[0], chunk, sizeof chunk);
        if (n > 0)
            read.append(chunk, n);
        else if (n == 0)
            break;
        else
            QTest::qWait(1);
    }
    ::close(pipeEnds[0]);
    QVERIFY(run.finish());
    QVERIFY2(run.exitCode() == 0, run.err.constData());
    QCOMPARE(read.size(), flood.size());
    QVERIFY(read == flood);
}

// No single-copy lock without a window: runs go side by side.
void ClientHeadlessTest::severalRunsAtOnceWithoutALock()
{
    Peer peer;
    Run first({"--headless", "--connect", peer.address(), "--text", "one;", "--every", "20", "--count", "10"});
    Run second({"--headless", "--connect", peer.address(), "--text", "two;", "--every", "20", "--count", "10"});
    QVERIFY(first.finish());
    QVERIFY(second.finish());
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(peer.received.count("one;"), 10);
    QCOMPARE(peer.received.count("two;"), 10);
    QCOMPARE(QDir(first.runtime.path()).entryList(QDir::Files), QStringList());
}

// Where no thread can be started (the outputs' writers), the outputs are written on the program's
// own thread, and a file's payload needs none: the run does all it was asked, it never aborts.
void ClientHeadlessTest::runsWithoutThreads()
{
    QTemporaryDir folder;
    QFile file(folder.filePath("payload.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("payload");
    file.close();
    Peer peer;
    peer.onData = [](QTcpSocket *socket, const QByteArray &) { socket->write("answer"); };
    // Every new thread's stack is as large as the stack limit, here more than the address space.
    Run run({"--headless", "--connect", peer.address(), "--file", file.fileName()}, QByteArray(), [] {
        const rlimit huge{rlim_t(1) << 47, rlim_t(1) << 47};
        setrlimit(RLIMIT_STACK, &huge);
    });
    QVERIFY(run.finish());
    QVERIFY2(run.exitCode() == 0, run.err.constData());
    QCOMPARE(peer.received, QByteArray("payload"));
    QVERIFY2(run.out.endsWith("\t6\tanswer\n"), run.out.constData());
    QVERIFY2(run.err.startsWith("summary ["), run.err.constData());
}

// Without --headless the options preset the window: with an address it connects at start-up
// instead of asking. A payload file that cannot be read is refused before the window shows.
void ClientHeadlessTest::windowPresetConnectsAtStartUp()
{
    Peer peer;
    Run window({"--connect", peer.address(), "--text", "preset", "-platform", "offscreen"});
    QTRY_COMPARE_WITH_TIMEOUT(peer.sockets.size(), 1, 10000);
    QCOMPARE(window.process.state(), QProcess::Running);
    QCOMPARE(peer.received, QByteArray());

    Run refused({"--file", "/nonexistent/payload", "-platform", "offscreen"});
    QVERIFY(refused.finish());
    QCOMPARE(refused.exitCode(), 1);
    QCOMPARE(refused.firstErrorLine(),
             "rillsend: --file: '/nonexistent/payload' cannot be read: No such file or directory");
}

void ClientHeadlessTest::oneShotGetsItsReply_data()
{
    QTest::addColumn<QString>("server");    // what the server does with the request
    QTest::addColumn<QStringList>("extra"); // options
    QTest::addColumn<int>("answerBytes");   // what the run writes (--raw); -1: at least some
    QTest::addColumn<QByteArray>("notice"); // on standard error, besides the summary
    QTest::newRow("answers and closes, as HTTP/1.0") << "answer, close" << QStringList{} << 5000 << QByteArray();
    QTest::newRow("answers 300 ms later, connection kept") << "late" << QStringList{} << 11 << QByteArray();
    QTest::newRow("a 5 MB answer") << "large" << QStringList{} << 5000000 << QByteArray();
    QTest::newRow("--half-close: answers at the end of the input, as nc -N")
            << "at end of input" << QStringList{"--half-close"} << 7 << QByteArray();
    QTest::newRow("--idle 0: no reading on once acknowledged")
            << "late" << QStringList{"--idle", "0"} << 0 << QByteArray();
    QTest::newRow("--linger ends the reading of a server that never stops")
            << "streams" << QStringList{"--linger", "0.5"} << -1
            << QByteArray(": the server was still sending after 0.5 s\n");
}

// A send once reads on after it: until the server closes, or nothing more comes for the idle
// time, within --linger; with --half-close the server sees the end of the input, and answers.
void ClientHeadlessTest::oneShotGetsItsReply()
{
    QFETCH(QString, server);
    QFETCH(QStringList, extra);
    QFETCH(int, answerBytes);
    QFETCH(QByteArray, notice);
    Peer peer;
    QTimer streaming;
    peer.onData = [&](QTcpSocket *socket, const QByteArray &) {
        if (server == "answer, close") {
            socket->write(QByteArray(5000, 'h'));
            socket->disconnectFromHost();
        } else if (server == "late") {
            QTimer::singleShot(300, socket, [socket] { socket->write("late reply\n"); });
        } else if (server == "large") {
            socket->write(pattern(5000000));
            socket->disconnectFromHost();
        } else if (server == "streams") {
            connect(&streaming, &QTimer::timeout, socket, [socket] { socket->write(QByteArray(100, 's')); });
            streaming.start(20);
        }
    };
    // Qt's sockets take the end of input for the end of the connection: this peer answers on a
    // connection that the client shut down for sending, as a plain socket does.
    std::unique_ptr<RawListener> plain;
    std::thread answering;
    QByteArray readToEnd;
    if (server == "at end of input") {
        plain = std::make_unique<RawListener>();
        answering = std::thread([&] { readToEnd = plain->answerAtEndOfInput("the end"); });
    }
    const QString address = plain ? plain->address() : peer.address();
    Run run(QStringList{"--headless", "--connect", address, "--text", "GET / HTTP/1.0\r\n\r\n", "--raw"} + extra);
    QVERIFY(run.finish());
    if (answering.joinable())
        answering.join();
    if (plain) {
        QVERIFY2(run.exitCode() == 0, run.err.constData());
        QCOMPARE(readToEnd, QByteArray("GET / HTTP/1.0\r\n\r\n"));
        QCOMPARE(run.out, QByteArray("the end"));
        return;
    }
    QVERIFY2(run.exitCode() == 0, run.err.constData());
    QCOMPARE(peer.received, QByteArray("GET / HTTP/1.0\r\n\r\n"));
    if (answerBytes >= 0)
        QCOMPARE(run.out.size(), answerBytes);
    else
        QVERIFY(!run.out.isEmpty());
    if (server == "large")
        QVERIFY(run.out == pattern(5000000));
    if (!notice.isEmpty())
        QVERIFY2(run.err.startsWith("rillsend: " + peer.address().toLatin1() + notice), run.err.constData());
}

// --text's argument is bytes, sent as given: bytes that are not UTF-8 too.
void ClientHeadlessTest::textGoesOutAsGiven()
{
    Peer peer;
    QProcess shell;
    shell.start(QStringLiteral("bash"), {QStringLiteral("-c"),
                                         QStringLiteral("exec \"$0\" --headless --connect \"$1\" --text \"$(printf 'A\\xff\\xe9B\\xc3')\""),
                                         Program, peer.address()});
    QVERIFY(QTest::qWaitFor([&] { return shell.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(shell.exitCode(), 0);
    QCOMPARE(peer.received, QByteArray("A\xff\xe9" "B\xc3"));
}

void ClientHeadlessTest::payloadIsStreamed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("--file -: the connection first, standard input unread when it fails") << "refused";
    QTest::newRow("a large file: read as it goes out") << "large";
}

// A payload sent once from a file or standard input is read after the connection is made, and
// only as it goes out: a refused connection reads none of an endless input, and a large file
// costs the run no more memory than a payload of a few bytes does, give or take its chunks.
void ClientHeadlessTest::payloadIsStreamed()
{
    QFETCH(QString, kind);
    if (kind == "refused") {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const QString address = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        Run run({"--headless", "--connect", address, "--file", "-"}, QByteArray(), [] {
            const int zero = ::open("/dev/zero", O_RDONLY);
            ::dup2(zero, STDIN_FILENO);
        });
        QVERIFY(run.finish(20000));
        QCOMPARE(run.exitCode(), 2);
        QCOMPARE(run.firstErrorLine(), "rillsend: " + address.toLatin1() + ": Connection is refused");
        return;
    }
    QTemporaryDir folder(QDir::tempPath() == QStringLiteral("/tmp") ? QStringLiteral("/var/tmp/rill-XXXXXX")
                                                                    : QString());
    QFile file(folder.filePath("large.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(qint64(128) << 20)); // sparse: the disk is not what is measured
    file.close();
    qint64 peak[2] = {0, 0};
    for (const bool large : {false, true}) {
        Peer peer;
        qint64 received = 0;
        peer.keepReceived = false;
        peer.onData = [&](QTcpSocket *, const QByteArray &data) { received += data.size(); };
        Run run(QStringList{"--headless", "--connect", peer.address()}
                + (large ? QStringList{"--file", file.fileName()} : QStringList{"--text", "small"}));
        while (run.process.state() != QProcess::NotRunning) {
            peak[large] = qMax(peak[large], residentKiB(run.process.processId()));
            QTest::qWait(2);
        }
        QVERIFY(run.finish());
        QVERIFY2(run.exitCode() == 0, run.err.constData());
        QCOMPARE(received, large ? qint64(128) << 20 : 5);
    }
    // Under the address checker, freed chunks are held back for a while, on top of the program's.
#if !defined(__SANITIZE_ADDRESS__)
    QVERIFY2(peak[1] - peak[0] < 16 * 1024, qPrintable(QStringLiteral("%1 KiB against %2 KiB").arg(peak[1]).arg(peak[0])));
#endif
}

QTEST_GUILESS_MAIN(ClientHeadlessTest)
#include "tst_clientheadless.moc"
