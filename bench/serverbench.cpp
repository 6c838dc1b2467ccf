// Measures how much traffic the server window absorbs: 8 TCP clients sending as fast as loopback
// allows, and one UDP sender at full speed and paced at 50,000 datagrams a second, each beside
// the same load into a plain socket sink. "lost" is what was sent and never shown; "dropped" is
// what of it the system dropped because the socket's receive buffer was full.
//
//   serverbench [seconds [tcp|udp]]      (default 10 s per run, both protocols)
//   serverbench flood [GB [MiB]]         (8 TCP clients send GB, default 20, into the window;
//                                         stops early when RssAnon passes MiB, default 14336)
//   serverbench sink [seconds [rounds]]  (the window beside the C sink of bench/sink.c, in
//                                         turns: TCP, one connection, default 60 s, also beside
//                                         the sink writing to a file on the lists' disk; UDP
//                                         64-byte datagrams for a quarter of that; default 2 rounds)
//   serverbench statistics [seconds [rounds]]  (a TCP flood with the statistics window open and
//                                         closed, in turns; then the cost of one refresh)
//   serverbench clients [N]              (N short TCP connections, default 20,000, to the
//                                         window: the heap it holds per client connected, beside
//                                         what it still holds per client gone)
#include "benchsupport.h"
#include "bytelistmodel.h"
#include "frmmain1.h"
#include "loopbackpeers.h"
#include "utimerctl.h"
#include "benchdialogs.h"
#include "posixsocket.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "statisticswindow.h"
#include "trafficsampler.h"
#include "unlinkedfile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <algorithm>
#include <csignal>
#include <arpa/inet.h>
#include <cstdio>
#include <unistd.h>
#include <functional>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int TcpClients = 8;
constexpr int DatagramSize = 64;
constexpr int PacedRate = 50000;
double memoryLimitMiB = 14 * 1024; // a flood stops early rather than exhaust memory

struct Figures
{
    double seconds = 0;
    double items = 0;
    double bytes = 0; // logged, for the window
    double lost = -1;
    double dropped = -1;
    qint64 stallMs = 0;
    double peakAnonMiB = 0; // above what the process held when the run began
    double anonAtStartMiB = 0;
};

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

// Lets the flood run for the given seconds (or until memory runs short, or until done says so);
// returns the time run and notes the peak of anonymous memory above the run's start.
double flood(int seconds, Figures &figures, const std::function<bool()> &done = {})
{
    QElapsedTimer clock;
    clock.start();
    figures.anonAtStartMiB = bench::rssAnonMiB();
    while (clock.elapsed() < qint64(seconds) * 1000 && !(done && done())) {
        bench::runFor(100);
        const double anon = bench::rssAnonMiB();
        figures.peakAnonMiB = qMax(figures.peakAnonMiB, anon - figures.anonAtStartMiB);
        if (anon > memoryLimitMiB) {
            std::printf("  stopped early: RssAnon %.0f MiB\n", anon);
            break;
        }
    }
    return double(clock.elapsed()) / 1000.0;
}

// The window, listening on a port of its own (not the start-up listener on UDP 1025).
struct ListeningWindow
{
    explicit ListeningWindow(bool tcp) : window(dialogs)
    {
        window.show();
        window.utimerCTL1().setEnabled(false);
        bench::runFor(50);
        window.findChild<QAbstractButton *>("cmdListenClose")->click();
        port = freePort();
        window.findChild<QAbstractButton *>(tcp ? "optTCP" : "optUDP")->click();
        window.findChild<QLineEdit *>("txtListenPort")->setText(QString::number(port));
        window.findChild<QAbstractButton *>("cmdListen")->click();
        QObject::connect(&window.sckLocal(), &rill::SocketControlArray::DataArrival,
                         [this](int, qint64 bytes) { logged += double(bytes); });
    }
    BenchDialogs dialogs;
    rill::frmMain1 window;
    quint16 port = 0;
    double logged = 0; // bytes that went into List2
};

Figures intoWindow(bool tcp, int seconds, int perSecond = 0)
{
    ListeningWindow listening(tcp);
    rill::frmMain1 &window = listening.window;
    Figures figures;
    bench::StallMeter stalls;
    if (tcp) {
        bench::TcpSenders senders(listening.port, TcpClients);
        figures.seconds = flood(seconds, figures);
        senders.stop();
        bench::runFor(500); // what is in flight arrives
        figures.lost = double(senders.bytesSent()) - listening.logged;
    } else {
        bench::UdpSender sender(listening.port, DatagramSize, perSecond);
        figures.seconds = flood(seconds, figures);
        sender.stop();
        bench::runFor(500);
        figures.lost = double(sender.datagramsSent()) - double(window.receivedItems().count());
        figures.dropped = double(window.sckLocal()[0].kernelDrops());
        std::printf("  the window's datagram socket got a receive buffer of %d bytes\n",
                    window.sckLocal()[0].receiveBufferSize());
    }
    figures.bytes = listening.logged;
    figures.items = double(window.receivedItems().count());
    figures.stallMs = stalls.worstMs();
    figures.peakAnonMiB = qMax(figures.peakAnonMiB, bench::rssAnonMiB() - figures.anonAtStartMiB);
    return figures;
}

// A plain sink: reads and discards, or (keep) reads and keeps every byte as the window must.
Figures intoSink(bool tcp, int seconds, bool keep = false)
{
    Figures figures;
    bench::StallMeter stalls;
    std::vector<QByteArray> kept;
    if (tcp) {
        QTcpServer sink;
        sink.listen(QHostAddress::Any, 0);
        QObject::connect(&sink, &QTcpServer::newConnection, [&] {
            while (QTcpSocket *socket = sink.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, [&, socket] {
                    QByteArray data = socket->readAll();
                    figures.bytes += double(data.size());
                    figures.items += 1;
                    if (keep)
                        kept.push_back(std::move(data));
                });
            }
        });
        bench::TcpSenders senders(sink.serverPort(), TcpClients);
        figures.seconds = flood(seconds, figures);
        senders.stop();
        bench::runFor(500);
    } else {
        QUdpSocket sink;
        sink.bind(QHostAddress::Any, 0);
        sink.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8 << 20);
        char buffer[65536];
        QObject::connect(&sink, &QUdpSocket::readyRead, [&] {
            while (sink.hasPendingDatagrams()) {
                if (sink.readDatagram(buffer, sizeof buffer) >= 0)
                    figures.items += 1;
            }
        });
        bench::UdpSender sender(sink.localPort(), DatagramSize);
        figures.seconds = flood(seconds, figures);
        sender.stop();
        bench::runFor(500);
        figures.bytes = figures.items * DatagramSize;
        figures.lost = double(sender.datagramsSent()) - figures.items;
        figures.dropped = double(rill::posix::droppedDatagrams(int(sink.socketDescriptor())));
    }
    figures.stallMs = stalls.worstMs();
    return figures;
}

QByteArray count(double value)
{
    return value < 0 ? QByteArray("-") : QByteArray::number(value, 'f', 0);
}

void print(const char *name, const Figures &f)
{
    std::printf("%-34s %5.1f s %10.0f items/s %8.1f MB/s %10s lost %10s dropped %5lld ms stall "
                "%9.1f MB logged  peak RssAnon +%.0f MiB\n",
                name, f.seconds, f.items / f.seconds, f.bytes / f.seconds / 1e6, count(f.lost).constData(),
                count(f.dropped).constData(), static_cast<long long>(f.stallMs), f.bytes / 1e6,
                f.peakAnonMiB);
    std::fflush(stdout);
}

// 8 TCP clients send `gigabytes` into the window; the window must come out of it alive, with
// its anonymous memory bounded.
int floodMode(double gigabytes)
{
    ListeningWindow listening(true);
    Figures figures;
    bench::StallMeter stalls;
    const auto limit = uint64_t(gigabytes * 1e9);
    bench::TcpSenders senders(listening.port, TcpClients, limit);
    QElapsedTimer clock;
    clock.start();
    qint64 reported = 0;
    figures.seconds = flood(24 * 3600, figures, [&] {
        if (clock.elapsed() - reported >= 5000) {
            reported = clock.elapsed();
            std::printf("  %6.1f s: %.2f GB sent, %.2f GB logged, RssAnon %.0f MiB\n",
                        double(reported) / 1000, double(senders.bytesSent()) / 1e9,
                        listening.logged / 1e9, bench::rssAnonMiB());
            std::fflush(stdout);
        }
        return senders.done();
    });
    senders.stop();
    bench::runFor(1000);
    figures.bytes = listening.logged;
    figures.items = double(listening.window.receivedItems().count());
    figures.lost = double(senders.bytesSent()) - listening.logged;
    figures.stallMs = stalls.worstMs();
    print("TCP flood, 8 clients -> window", figures);
    std::printf("peak RssAnon of the whole program: %.0f MiB\n",
                figures.anonAtStartMiB + figures.peakAnonMiB);
    // Alive: the window still handles a click.
    const qsizetype lines = listening.window.statusLines().count();
    listening.window.findChild<QAbstractButton *>("cmdListenClose")->click();
    const bool alive = listening.window.statusLines().count() == lines + 1;
    std::printf("window alive after the flood: %s; sent %.2f GB\n", alive ? "yes" : "NO",
                double(senders.bytesSent()) / 1e9);
    return alive ? 0 : 1;
}

// The plain C sink (bench/sink.c: read() of 256 KiB, or recvmmsg() of 32 datagrams) as a child
// process, fed by the same senders as the window.
class CSink
{
public:
    // With a file, the TCP sink writes what it reads there too.
    explicit CSink(const char *protocol, const QString &file = QString())
    {
        QStringList arguments{QLatin1String(protocol)};
        if (!file.isEmpty())
            arguments << file;
        m_process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/sink"), arguments);
        static const QRegularExpression listening(QStringLiteral("listening on port (\\d+)"));
        m_process.setReadChannel(QProcess::StandardError);
        while (m_process.waitForReadyRead(5000)) {
            m_err += m_process.readAllStandardError();
            const QRegularExpressionMatch match = listening.match(QString::fromLatin1(m_err));
            if (match.hasMatch()) {
                port = quint16(match.captured(1).toUInt());
                break;
            }
        }
    }
    double cpuSeconds() const { return processCpuSeconds(m_process.processId()); }
    // Ends it and reads what it counted.
    void stop(double *bytes, double *items)
    {
        ::kill(pid_t(m_process.processId()), SIGINT);
        m_process.waitForFinished(10000);
        m_err += m_process.readAllStandardError();
        static const QRegularExpression in(QStringLiteral("in (\\d+) B (\\d+) items"));
        const QRegularExpressionMatch match = in.match(QString::fromLatin1(m_err));
        *bytes = match.hasMatch() ? match.captured(1).toDouble() : 0;
        *items = match.hasMatch() ? match.captured(2).toDouble() : 0;
    }
    quint16 port = 0;

private:
    static double processCpuSeconds(qint64 pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            return 0;
        return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
    }
    QProcess m_process;
    QByteArray m_err;
};

struct Ingest
{
    double perSecond = 0; // bytes (TCP) or datagrams (UDP) taken a second
    double cpuPerUnit = 0; // processor seconds of the receiver per GB, or per million datagrams
};

// The window's side of a run: what its session took, and its processor time (the process's less
// the senders' thread).
Ingest tcpIntoWindow(int seconds, int connections, bool statistics, double *gigabytesLogged = nullptr)
{
    ListeningWindow listening(true);
    if (statistics)
        listening.window.showStatistics();
    const double cpuBefore = bench::cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    bench::TcpSenders senders(listening.port, connections);
    Figures figures;
    flood(seconds, figures);
    const double taken = double(listening.window.session().figures().bytesIn);
    const double wall = double(clock.elapsed()) / 1000.0;
    senders.stop();
    const double cpu = bench::cpuSeconds() - cpuBefore - senders.cpuSeconds();
    if (gigabytesLogged)
        *gigabytesLogged = double(listening.window.receivedItems().store().bytesInFiles()) / 1e9;
    return {taken / wall, cpu / (taken / 1e9)};
}

Ingest tcpIntoSink(int seconds, int connections, const QString &file = QString())
{
    CSink sink("tcp", file);
    const double cpuBefore = sink.cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    bench::TcpSenders senders(sink.port, connections);
    bench::runFor(seconds * 1000);
    const double cpu = sink.cpuSeconds() - cpuBefore;
    const double wall = double(clock.elapsed()) / 1000.0;
    senders.stop();
    double bytes = 0, items = 0;
    sink.stop(&bytes, &items);
    return {bytes / wall, cpu / (bytes / 1e9)};
}

Ingest udpIntoWindow(int seconds, double *dropped)
{
    ListeningWindow listening(false);
    const double cpuBefore = bench::cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    bench::UdpSender sender(listening.port, DatagramSize);
    bench::runFor(seconds * 1000);
    const double wall = double(clock.elapsed()) / 1000.0;
    sender.stop();
    const double cpu = bench::cpuSeconds() - cpuBefore - sender.cpuSeconds();
    bench::runFor(300); // what the system holds is taken
    const double taken = double(listening.window.session().figures().itemsIn);
    *dropped = double(listening.window.sckLocal()[0].kernelDrops());
    return {taken / wall, cpu / (taken / 1e6)};
}

Ingest udpIntoSink(int seconds)
{
    CSink sink("udp");
    const double cpuBefore = sink.cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    bench::UdpSender sender(sink.port, DatagramSize);
    bench::runFor(seconds * 1000);
    const double wall = double(clock.elapsed()) / 1000.0;
    sender.stop();
    bench::runFor(300);
    const double cpu = sink.cpuSeconds() - cpuBefore;
    double bytes = 0, items = 0;
    sink.stop(&bytes, &items);
    return {items / wall, cpu / (items / 1e6)};
}

void printRange(const char *what, std::vector<double> ratios, double target)
{
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s: median %.2f, range %.2f-%.2f over %zu rounds (target: at least %.1f)\n", what,
                ratios.size() % 2 ? ratios[ratios.size() / 2]
                                  : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2, // the middle two's mean
                ratios.front(), ratios.back(), ratios.size(), target);
    std::fflush(stdout);
}

// The window beside the C sink, in turns so the machine's load falls on both alike: TCP over one
// connection for `seconds` (long enough for the disk to matter: the window logs every byte), and
// 64-byte datagrams at full speed for a quarter of that.
void versusSink(int seconds, int rounds)
{
    // The window keeps every byte on disk (up to its budget); beside the C sink that keeps
    // nothing, the same sink writing every byte to a file on the lists' disk shows what that disk
    // allows.
    const QString keepFile = rill::defaultLogFolders().value(0, QStringLiteral("/var/tmp"))
            + QStringLiteral("/serverbench-sink-%1").arg(QCoreApplication::applicationPid());
    std::printf("rillhost's window beside the C sink (bench/sink.c), in turns, on loopback; the lists' "
                "disk: %s\n", qPrintable(keepFile.section(u'/', 0, -2)));
    std::vector<double> tcpRatios, keepingRatios, udpRatios;
    for (int round = 1; round <= rounds; ++round) {
        const Ingest sink = tcpIntoSink(seconds, 1);
        const Ingest keeping = tcpIntoSink(seconds, 1, keepFile);
        double logged = 0;
        const Ingest window = tcpIntoWindow(seconds, 1, false, &logged);
        tcpRatios.push_back(window.perSecond / sink.perSecond);
        keepingRatios.push_back(window.perSecond / keeping.perSecond);
        std::printf("  TCP, one connection, %d s: C sink %7.1f MB/s (%.3f CPU s/GB), C sink writing to "
                    "a file %7.1f MB/s (%.3f CPU s/GB), window %7.1f MB/s (%.3f CPU s/GB, %.1f GB "
                    "logged): %.2f x the sink, %.2f x the sink writing\n",
                    seconds, sink.perSecond / 1e6, sink.cpuPerUnit, keeping.perSecond / 1e6,
                    keeping.cpuPerUnit, window.perSecond / 1e6, window.cpuPerUnit, logged,
                    tcpRatios.back(), keepingRatios.back());
        std::fflush(stdout);
    }
    printRange("TCP window / C sink", tcpRatios, 0.9);
    printRange("TCP window / C sink writing to a file on the same disk", keepingRatios, 0.9);
    const int udpSeconds = qMax(5, seconds / 4);
    for (int round = 1; round <= rounds; ++round) {
        const Ingest sink = udpIntoSink(udpSeconds);
        double dropped = 0;
        const Ingest window = udpIntoWindow(udpSeconds, &dropped);
        udpRatios.push_back(window.perSecond / sink.perSecond);
        std::printf("  UDP, 64-byte datagrams, %d s: C sink %9.0f/s (%.2f CPU s per million), window "
                    "%9.0f/s (%.2f CPU s per million, %.0f dropped by the system): %.2f x\n",
                    udpSeconds, sink.perSecond, sink.cpuPerUnit, window.perSecond, window.cpuPerUnit,
                    dropped, udpRatios.back());
        std::fflush(stdout);
    }
    printRange("UDP window / C sink", udpRatios, 0.9);
}

// The statistics window open during a TCP flood: the window's processor time beside the same
// flood with it closed, in turns.
void statisticsCost(int seconds, int rounds)
{
    std::printf("The statistics window during a TCP flood (8 clients), %d s each, in turns\n", seconds);
    for (int round = 1; round <= rounds; ++round) {
        for (const bool open : {false, true}) {
            const Ingest ingest = tcpIntoWindow(seconds, TcpClients, open);
            const double coreShare = ingest.cpuPerUnit * ingest.perSecond / 1e9; // CPU s per s
            std::printf("  statistics %-6s %7.1f MB/s, window process %5.1f %% of a core, %.3f CPU s/GB\n",
                        open ? "open:" : "closed:", ingest.perSecond / 1e6, 100 * coreShare, ingest.cpuPerUnit);
            std::fflush(stdout);
        }
    }
    // What the statistics window itself takes, apart from the traffic: a second's refresh and
    // repaint, timed on the window's thread.
    ListeningWindow listening(true);
    listening.window.showStatistics();
    rill::StatisticsWindow *statistics = listening.window.statisticsWindow();
    bench::TcpSenders senders(listening.port, TcpClients);
    bench::runFor(2000);
    for (int i = 0; i < rill::TrafficSampler::HistorySeconds; ++i) // a full chart
        listening.window.trafficSampler().sample();
    double spent = 0;
    const int refreshes = 20;
    for (int i = 0; i < refreshes; ++i) {
        bench::runFor(1000);
        const double before = bench::threadCpuSeconds();
        listening.window.trafficSampler().sample();
        statistics->repaint(); // the chart and the figures drawn now
        spent += bench::threadCpuSeconds() - before;
    }
    senders.stop();
    std::printf("  a refresh of the statistics window (figures, chart of %zu points, table): %.2f ms of "
                "processor time, once a second: %.2f %% of a core (target: at most 5 %%)\n",
                listening.window.trafficSampler().history().size(), 1000 * spent / refreshes,
                100 * spent / refreshes);
}

// The heap in use, in bytes.
double heapInUse()
{
    malloc_trim(0);
    return double(mallinfo2().uordblks);
}

// `count` clients connect to the window in rounds of `Round` held at once, and close; the heap
// that the window holds per client while they are connected, and what it still holds per
// client once they are all gone (the table of client numbers it keeps included).
int clientsMode(int count)
{
    constexpr int Round = 1000;
    ListeningWindow listening(true);
    rill::frmMain1 &window = listening.window;
    int connected = 0;
    int closed = 0;
    QObject::connect(&window.sckLocal(), &rill::SocketControlArray::ConnectionRequest,
                     [&](int, long) { ++connected; });
    QObject::connect(&window.sckLocal(), &rill::SocketControlArray::Closed, [&](int) { ++closed; });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listening.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto waitFor = [](const std::function<bool()> &done) {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < 30000)
            bench::runFor(5);
        bench::runFor(50); // objects deleted later go now
        return done();
    };

    bench::runFor(200);
    const double heapAtStart = heapInUse();
    const double anonAtStart = bench::rssAnonMiB();
    double heapConnected = 0; // above the start, with the first round connected
    double anonConnected = 0;
    for (int made = 0; made < count; made += Round) {
        const int round = qMin(Round, count - made);
        std::vector<int> peers;
        for (int i = 0; i < round; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
                std::printf("connect failed after %d clients\n", made + i);
                return 1;
            }
            peers.push_back(fd);
        }
        if (!waitFor([&] { return connected == made + round; })) {
            std::printf("the window took %d of %d clients\n", connected, made + round);
            return 1;
        }
        if (made == 0) {
            heapConnected = (heapInUse() - heapAtStart) / round;
            anonConnected = (bench::rssAnonMiB() - anonAtStart) * (1 << 20) / round;
        }
        for (const int fd : peers)
            ::close(fd);
        if (!waitFor([&] { return closed == made + round; })) {
            std::printf("the window saw %d of %d clients close\n", closed, made + round);
            return 1;
        }
    }
    const double heapGone = (heapInUse() - heapAtStart) / count;
    const double anonGone = (bench::rssAnonMiB() - anonAtStart) * (1 << 20) / count;
    std::printf("%d clients, %d at once, into the window (intConnCount %d)\n", count, Round,
                int(window.intConnCount()));
    std::printf("  per client connected: %8.0f bytes of heap, %8.0f bytes of RssAnon\n",
                heapConnected, anonConnected);
    std::printf("  per client gone:      %8.0f bytes of heap, %8.0f bytes of RssAnon\n",
                heapGone, anonGone);
    std::printf("  RssAnon %.0f MiB, peak RSS %.0f MiB\n", bench::rssAnonMiB(), bench::peakRssMiB());
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QByteArray first = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (first == "sink") {
        versusSink(argc > 2 ? QByteArray(argv[2]).toInt() : 60, argc > 3 ? QByteArray(argv[3]).toInt() : 2);
        return 0;
    }
    if (first == "statistics") {
        statisticsCost(argc > 2 ? QByteArray(argv[2]).toInt() : 10, argc > 3 ? QByteArray(argv[3]).toInt() : 2);
        return 0;
    }
    if (first == "flood") {
        if (argc > 3)
            memoryLimitMiB = QByteArray(argv[3]).toDouble();
        return floodMode(argc > 2 ? QByteArray(argv[2]).toDouble() : 20);
    }
    if (first == "clients")
        return clientsMode(argc > 2 ? QByteArray(argv[2]).toInt() : 20000);
    const int seconds = argc > 1 ? first.toInt() : 10;

    std::printf("Server window beside a plain socket sink, %d s per run, on loopback\n", seconds);
    const QByteArray only = argc > 2 ? QByteArray(argv[2]) : QByteArray(); // "tcp" or "udp"
    if (only != "udp") {
        print("TCP, 8 clients -> sink", intoSink(true, seconds));
        print("TCP, 8 clients -> keeping sink", intoSink(true, seconds, true));
        print("TCP, 8 clients -> window", intoWindow(true, seconds));
    }
    if (only != "tcp") {
        print("UDP 64-byte -> sink", intoSink(false, seconds));
        print("UDP 64-byte -> window", intoWindow(false, seconds));
        print("UDP 64-byte, 50,000/s -> window", intoWindow(false, seconds, PacedRate));
    }
    std::printf("peak RSS %.0f MiB\n", bench::peakRssMiB());
    return 0;
}
