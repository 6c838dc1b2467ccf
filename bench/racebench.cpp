// Times how long a connection to a dual-stack name takes to reach the name's IPv4 address when
// its IPv6 addresses fail, for rillsend --headless, rillhost --headless --connect and curl, in the
// same run, through the namespaces and the private hosts file that tests/netns/run-dual-stack.sh
// builds (the names are listed there):
//   - one dead AAAA: silent.rill.test, one black-holed IPv6 address, then 10.78.1.1;
//   - three dead AAAA: three.rill.test, three black-holed IPv6 addresses, then 10.78.1.1;
//   - IPv6 refuses: refusing.rill.test, an IPv6 address where nothing listens, then 10.78.1.1;
//   - no race: the address 10.78.1.1 itself, what starting the program and connecting costs.
// Each figure is the median time from starting the process to this program accepting the
// connection on 10.78.1.1, over the given number of runs, the programs taking turns; the
// last column says whether rillsend and rillhost are within curl's time + 60 ms.
//
//   tests/netns/run-dual-stack.sh build/bench/racebench [runs]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

constexpr double MarginMs = 60;

struct Attempt
{
    double ms = -1;   // from the start of the process to the accept; -1: none within 5 s
    QString peer;     // the address the connection came from
};

QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

Attempt timeToConnection(QTcpServer &server, const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessEnvironment(withoutDisplay());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&server, &QTcpServer::newConnection, &loop, &QEventLoop::quit);
    Attempt attempt;
    QElapsedTimer took;
    took.start();
    process.start(program, arguments);
    process.closeWriteChannel();
    limit.start(5000);
    if (!server.hasPendingConnections())
        loop.exec();
    if (QTcpSocket *socket = server.nextPendingConnection()) {
        attempt.ms = double(took.nsecsElapsed()) / 1e6;
        attempt.peer = socket->peerAddress().toString();
        socket->abort();
        delete socket;
    }
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
    return attempt;
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

QString figure(double ms)
{
    return ms < 0 ? QStringLiteral("none") : QString::number(ms, 'f', 1) + QStringLiteral(" ms");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? qMax(1, atoi(argv[1])) : 10;
    if (qEnvironmentVariableIsEmpty("RILL_NETNS")) {
        std::fprintf(stderr, "racebench: run it through tests/netns/run-dual-stack.sh\n");
        return 1;
    }
    QTcpServer server;
    if (!server.listen(QHostAddress::Any, 0)) {
        std::fprintf(stderr, "racebench: cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QString port = QString::number(server.serverPort());
    struct Case
    {
        const char *name;
        QString host;
    };
    const Case cases[] = {{"no race (10.78.1.1)", "10.78.1.1"},
                          {"one dead AAAA", "silent.rill.test"},
                          {"three dead AAAA", "three.rill.test"},
                          {"IPv6 refuses", "refusing.rill.test"}};
    struct Program
    {
        const char *name;
        std::function<QStringList(const QString &host)> arguments;
        QString path;
    };
    const Program programs[] = {
            {"rillsend", [&](const QString &host) {
                 return QStringList{"--headless", "--connect", host + u':' + port, "--text", "x"};
             }, QStringLiteral(RILLSEND_PATH)},
            {"rillhost", [&](const QString &host) {
                 return QStringList{"--headless", "--connect", host + u':' + port};
             }, QStringLiteral(RILLHOST_PATH)},
            {"curl", [&](const QString &host) {
                 return QStringList{"-s", "-o", "/dev/null", "--max-time", "5",
                                    "http://" + host + u':' + port + u'/'};
             }, QStringLiteral("curl")},
    };
    std::printf("Time to the IPv4 connection, median of %d runs (from the start of the process)\n", runs);
    std::printf("%-22s %12s %12s %12s  %s\n", "case", "rillsend", "rillhost", "curl", "within curl + 60 ms");
    bool allWithin = true;
    for (const Case &c : cases) {
        QList<double> times[3];
        QStringList peers;
        for (int run = 0; run < runs; ++run) {
            for (int p = 0; p < 3; ++p) {
                const Attempt attempt = timeToConnection(server, programs[p].path, programs[p].arguments(c.host));
                if (attempt.ms >= 0)
                    times[p] << attempt.ms;
                if (!attempt.peer.isEmpty() && !peers.contains(attempt.peer))
                    peers << attempt.peer;
            }
        }
        const double send = median(times[0]), host = median(times[1]), curl = median(times[2]);
        const bool within = send >= 0 && host >= 0 && curl >= 0 && send <= curl + MarginMs
                && host <= curl + MarginMs;
        allWithin = allWithin && within;
        std::printf("%-22s %12s %12s %12s  %s (rillsend %+.1f ms, rillhost %+.1f ms; from %s)\n", c.name,
                    qPrintable(figure(send)), qPrintable(figure(host)), qPrintable(figure(curl)),
                    within ? "yes" : "NO", send - curl, host - curl, qPrintable(peers.join(u',')));
    }
    return allWithin ? 0 : 2;
}
