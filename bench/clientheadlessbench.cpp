// rillsend --headless beside nc -N, in the same run:
//   replies [runs]   one-shot requests whose answers come in three ways: python3 -m http.server
//                    (HTTP/1.0, the answer then the close), a server that answers 300 ms late
//                    and then closes, and one that answers with 5 MB and closes. For each, how
//                    many of `runs` (default 20) runs printed the whole answer, and how long a
//                    run took, for rillsend and for nc -N.
//   file [MiB]       a payload file sent once (sparse, default 1024 MiB) into a sink: the peak
//                    resident memory of rillsend --file beside rillsend --text (a payload of a
//                    few bytes) and nc -N reading the same file, and the time each took.
// Figures taken while other work runs on the machine are indicative; the ratios to the peer of
// the same run are what to compare.
#include "loopbackpeers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const QString Rillsend = QStringLiteral(RILLSEND_PATH);
const QByteArray Request = "GET / HTTP/1.0\r\n\r\n";

int listenOnLoopback(uint16_t *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(fd, 64);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// A server on a thread of its own: for each connection it reads the request (up to its blank
// line), waits delayMs, writes the answer and closes.
class AnsweringServer
{
public:
    AnsweringServer(QByteArray answer, int delayMs) : m_answer(std::move(answer)), m_delayMs(delayMs)
    {
        m_listener = listenOnLoopback(&m_port);
        m_thread = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                QByteArray request;
                char buffer[4096];
                ssize_t n;
                while (!request.contains("\r\n\r\n") && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                    request.append(buffer, n);
                if (m_delayMs > 0)
                    QThread::msleep(m_delayMs);
                qsizetype sent = 0;
                while (sent < m_answer.size()) {
                    n = ::send(fd, m_answer.constData() + sent, size_t(m_answer.size() - sent), MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += n;
                }
                ::close(fd);
            }
        });
    }
    ~AnsweringServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }

private:
    QByteArray m_answer;
    int m_delayMs;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

struct Outcome
{
    int whole = 0;
    double slowest = 0;
    double total = 0;
};

// Runs a client `runs` times against port; a run counts when its standard output holds `body`.
Outcome oneShots(const QString &client, uint16_t port, const QByteArray &body, int runs)
{
    Outcome outcome;
    for (int i = 0; i < runs; ++i) {
        QProcess process;
        QElapsedTimer took;
        took.start();
        if (client == QLatin1String("rillsend")) {
            process.start(Rillsend, {QStringLiteral("--headless"), QStringLiteral("--connect"),
                                     QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--raw"),
                                     QStringLiteral("--text"), QString::fromLatin1(Request)});
            process.closeWriteChannel();
        } else {
            process.start(QStringLiteral("nc"), {QStringLiteral("-N"), QStringLiteral("127.0.0.1"), QString::number(port)});
            process.write(Request);
            process.closeWriteChannel();
        }
        process.waitForFinished(60000);
        const double seconds = double(took.elapsed()) / 1000;
        outcome.slowest = qMax(outcome.slowest, seconds);
        outcome.total += seconds;
        if (process.readAllStandardOutput().contains(body))
            ++outcome.whole;
    }
    return outcome;
}

void replies(int runs)
{
    QTemporaryDir site;
    QByteArray page;
    for (int i = 0; page.size() < 20000; ++i)
        page += "line " + QByteArray::number(i) + " of the page\n";
    QFile index(site.filePath(QStringLiteral("index.html")));
    index.open(QIODevice::WriteOnly);
    index.write(page);
    index.close();
    uint16_t httpPort = 0;
    ::close(listenOnLoopback(&httpPort)); // a free port for the python server
    QProcess http;
    http.setWorkingDirectory(site.path());
    http.start(QStringLiteral("python3"), {QStringLiteral("-m"), QStringLiteral("http.server"),
                                           QString::number(httpPort), QStringLiteral("--bind"),
                                           QStringLiteral("127.0.0.1")});
    // Ready once it answers.
    for (int i = 0; i < 100; ++i) {
        QProcess probe;
        probe.start(QStringLiteral("nc"), {QStringLiteral("-z"), QStringLiteral("127.0.0.1"), QString::number(httpPort)});
        probe.waitForFinished();
        if (probe.exitCode() == 0)
            break;
        QThread::msleep(50);
    }
    const QByteArray large(5000000, 'L');
    AnsweringServer late("late reply\n", 300);
    AnsweringServer big(large, 0);
    std::printf("One-shot requests, %d runs each: whole answers printed, mean and slowest run\n", runs);
    struct Case
    {
        const char *name;
        uint16_t port;
        QByteArray body;
    };
    const Case cases[] = {{"python3 -m http.server", httpPort, page},
                          {"an answer 300 ms late", late.port(), QByteArray("late reply\n")},
                          {"a 5 MB answer", big.port(), large}};
    const bool haveNc = !QStandardPaths::findExecutable(QStringLiteral("nc")).isEmpty();
    for (const Case &each : cases) {
        const Outcome ours = oneShots(QStringLiteral("rillsend"), each.port, each.body, runs);
        std::printf("  %-24s rillsend %2d of %d (%.3f s, slowest %.3f s)", each.name, ours.whole, runs,
                    ours.total / runs, ours.slowest);
        if (haveNc) {
            const Outcome peer = oneShots(QStringLiteral("nc"), each.port, each.body, runs);
            std::printf("   nc -N %2d of %d (%.3f s, slowest %.3f s)", peer.whole, runs, peer.total / runs, peer.slowest);
        } else {
            std::printf("   (nc is not installed)");
        }
        std::printf("\n");
    }
    http.terminate();
    http.waitForFinished();
}

// The peak resident memory of a run, from /proc while it runs (KiB), and its time.
struct Peak
{
    qint64 kib = 0;
    double seconds = 0;
    bool ok = false;
};

Peak peakOf(const QString &program, const QStringList &arguments, const QString &input = QString())
{
    bench::TcpPeerServer sink(bench::TcpPeerServer::Role::Sink);
    QStringList args = arguments;
    args.replaceInStrings(QStringLiteral("PORT"), QString::number(sink.port()));
    QProcess process;
    if (!input.isEmpty())
        process.setStandardInputFile(input);
    QElapsedTimer took;
    took.start();
    process.start(program, args);
    process.waitForStarted();
    Peak peak;
    const QString status = QStringLiteral("/proc/%1/status").arg(process.processId());
    while (!process.waitForFinished(5)) {
        QFile file(status);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                peak.kib = qMax(peak.kib, line.mid(6).trimmed().split(' ').value(0).toLongLong());
        }
    }
    peak.seconds = double(took.elapsed()) / 1000;
    peak.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return peak;
}

void fileMemory(int mib)
{
    QTemporaryDir folder(QDir::tempPath() == QStringLiteral("/tmp") ? QStringLiteral("/var/tmp/rillbench-XXXXXX")
                                                                    : QString());
    const QString path = folder.filePath(QStringLiteral("payload.bin"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.resize(qint64(mib) << 20); // sparse: the disk is not what is measured
    file.close();
    const QString connect = QStringLiteral("127.0.0.1:PORT");
    const Peak plain = peakOf(Rillsend, {"--headless", "--connect", connect, "--text", "x"});
    const Peak streamed = peakOf(Rillsend, {"--headless", "--connect", connect, "--file", path});
    const Peak fromInput = peakOf(Rillsend, {"--headless", "--connect", connect, "--file", "-"}, path);
    std::printf("A %d MiB file sent once into a sink: peak resident memory and time\n", mib);
    std::printf("  rillsend --text x          %7.1f MiB  %6.2f s %s\n", plain.kib / 1024.0, plain.seconds, plain.ok ? "" : "(failed)");
    std::printf("  rillsend --file FILE       %7.1f MiB  %6.2f s %s  (%+.1f MiB beside --text)\n", streamed.kib / 1024.0,
                streamed.seconds, streamed.ok ? "" : "(failed)", (streamed.kib - plain.kib) / 1024.0);
    std::printf("  rillsend --file - < FILE   %7.1f MiB  %6.2f s %s  (%+.1f MiB beside --text)\n", fromInput.kib / 1024.0,
                fromInput.seconds, fromInput.ok ? "" : "(failed)", (fromInput.kib - plain.kib) / 1024.0);
    if (!QStandardPaths::findExecutable(QStringLiteral("nc")).isEmpty()) {
        const Peak nc = peakOf(QStringLiteral("nc"), {"-N", "127.0.0.1", "PORT"}, path);
        std::printf("  nc -N < FILE               %7.1f MiB  %6.2f s %s  (rillsend --file takes %.2f x its time)\n",
                    nc.kib / 1024.0, nc.seconds, nc.ok ? "" : "(failed)", nc.seconds > 0 ? streamed.seconds / nc.seconds : 0);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "replies") {
        replies(argc > 2 ? QByteArray(argv[2]).toInt() : 20);
        return 0;
    }
    if (mode == "file") {
        fileMemory(argc > 2 ? QByteArray(argv[2]).toInt() : 1024);
        return 0;
    }
    replies(20);
    fileMemory(1024);
    return 0;
}
