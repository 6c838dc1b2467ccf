// Measures how much traffic the server window absorbs: 8 TCP clients sending as fast as loopback
// allows, and one UDP sender at full speed and paced at 50,000 datagrams a second, each beside
// the same load into a plain socket sink. "lost" is what was sent and never shown; "dropped" is
// what of it the system dropped because the socket's receive buffer was full.
//
//   serverbench [seconds [tcp|udp]]      (default 10 s per run, both protocols)
//   serverbench flood [GB [MiB]]         (8 TCP clients send GB, default 20, into the window;
//                                         stops early when RssAnon passes MiB, default 14336)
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

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <arpa/inet.h>
#include <cstdio>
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
