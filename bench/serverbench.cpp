// Measures how much traffic the server window absorbs: 8 TCP clients sending as fast as loopback
// allows, and one UDP sender at full speed, each beside the same load into a plain socket sink.
//
//   serverbench [seconds [tcp|udp]]      (default 10 s per run, both protocols)
#include "benchsupport.h"
#include "bytelistmodel.h"
#include "frmmain1.h"
#include "loglistview.h"
#include "loopbackpeers.h"
#include "utimerctl.h"
#include "benchdialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <cstdio>
#include <vector>

namespace {

constexpr int TcpClients = 8;
constexpr int DatagramSize = 64;
constexpr double MemoryLimitMiB = 14 * 1024; // a flood stops early rather than exhaust memory

struct Figures
{
    double seconds = 0;
    double items = 0;
    double bytes = 0;
    double lost = -1;
    qint64 stallMs = 0;
};

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

// Lets the flood run for the given seconds (or until memory runs short); returns the time run.
double flood(int seconds)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000 && bench::rssMiB() < MemoryLimitMiB)
        bench::runFor(100);
    return double(clock.elapsed()) / 1000.0;
}

Figures intoWindow(bool tcp, int seconds)
{
    BenchDialogs dialogs;
    rill::frmMain1 window(dialogs);
    window.show();
    // The run starts its own listener: no start-up listener on UDP 1025 in the middle of it.
    window.utimerCTL1().setEnabled(false);
    bench::runFor(50);
    window.findChild<QAbstractButton *>("cmdListenClose")->click();
    const quint16 port = freePort();
    window.findChild<QAbstractButton *>(tcp ? "optTCP" : "optUDP")->click();
    window.findChild<QLineEdit *>("txtListenPort")->setText(QString::number(port));
    window.findChild<QAbstractButton *>("cmdListen")->click();

    Figures figures;
    bench::StallMeter stalls;
    if (tcp) {
        bench::TcpSenders senders(port, TcpClients);
        figures.seconds = flood(seconds);
        senders.stop();
        bench::runFor(500); // what is in flight arrives
        figures.bytes = double(senders.bytesSent());
    } else {
        bench::UdpSender sender(port, DatagramSize);
        figures.seconds = flood(seconds);
        sender.stop();
        bench::runFor(500);
        figures.bytes = double(window.receivedItems().count()) * DatagramSize;
        figures.lost = double(sender.datagramsSent()) - double(window.receivedItems().count());
    }
    figures.items = double(window.receivedItems().count());
    figures.stallMs = stalls.worstMs();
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
        figures.seconds = flood(seconds);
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
        figures.seconds = flood(seconds);
        sender.stop();
        bench::runFor(500);
        figures.bytes = figures.items * DatagramSize;
        figures.lost = double(sender.datagramsSent()) - figures.items;
    }
    figures.stallMs = stalls.worstMs();
    return figures;
}

// A log of ten million items in the list model and view the server uses: memory beyond the
// data, and how long the view takes to jump to the end and paint it.
void tenMillionItems()
{
    constexpr int Items = 10'000'000;
    constexpr int ItemSize = 16;
    const double before = bench::rssMiB();
    rill::ByteListModel model;
    rill::LogListView view;
    view.setModel(&model);
    view.resize(560, 200);
    view.show();
    QElapsedTimer clock;
    clock.start();
    const QByteArray item(ItemSize, 'i');
    for (int i = 0; i < Items; ++i)
        model.addItem(item);
    model.flush();
    const double fillSeconds = double(clock.elapsed()) / 1000.0;
    const double overhead = (bench::rssMiB() - before) * (1 << 20) / Items - ItemSize;
    clock.restart();
    view.scrollToBottom();
    view.repaint();
    const qint64 scrollMs = clock.elapsed();
    std::printf("Log of %d items of %d bytes: filled in %.1f s, %.1f bytes of overhead per item, "
                "jump to the end and paint %lld ms\n",
                Items, ItemSize, fillSeconds, overhead, static_cast<long long>(scrollMs));
}

void print(const char *name, const Figures &f)
{
    std::printf("%-32s %6.1f s %12.0f items/s %10.1f MB/s %12s lost %6lld ms worst stall\n", name,
                f.seconds, f.items / f.seconds, f.bytes / f.seconds / 1e6,
                f.lost < 0 ? "-" : QByteArray::number(f.lost, 'f', 0).constData(),
                static_cast<long long>(f.stallMs));
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 10;

    tenMillionItems();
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
    }
    std::printf("peak RSS %.0f MiB\n", bench::peakRssMiB());
    return 0;
}
