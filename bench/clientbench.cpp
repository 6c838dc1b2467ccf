// Measures the client window: how many sends Start Auto achieves at an interval of 1 ms, and how
// fast List1 absorbs a server that floods the client, beside the same flood into a plain socket.
//
//   clientbench [seconds]      (default 10 s for the auto-send run, half that per flood)
#include "benchsupport.h"
#include "bytelistmodel.h"
#include "defaultpayload.h"
#include "form2.h"
#include "loopbackpeers.h"
#include "periodictimer.h"
#include "waits.h"
#include "benchdialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTcpSocket>
#include <cstdio>

namespace {

struct Window
{
    explicit Window(quint16 port)
    {
        form.show();
        bench::runFor(50);
        form.findChild<QLineEdit *>("txtPort")->setText(QString::number(port));
        form.findChild<QAbstractButton *>("btnConnect")->click();
    }
    BenchDialogs dialogs;
    rill::Form2 form{dialogs};
};

void autoSendAtOneMillisecond(int seconds)
{
    bench::TcpPeerServer sink(bench::TcpPeerServer::Role::Sink);
    Window window(sink.port());
    window.form.findChild<QLineEdit *>("Text1")->setText(QStringLiteral("1"));
    double ticks = 0;
    QObject::connect(&window.form.Timer1(), &rill::PeriodicTimer::timeout, [&] { ticks += 1; });
    const double cpuBefore = bench::cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    window.form.findChild<QAbstractButton *>("Command1")->click();
    bench::runFor(seconds * 1000);
    const double wall = double(clock.elapsed()) / 1000.0;
    const double cpu = bench::cpuSeconds() - cpuBefore;
    window.form.Timer1().setEnabled(false);
    bench::runFor(300); // what was queued reaches the sink
    const double sends = double(sink.bytes()) / double(rill::defaultPayload().size());
    std::printf("Start Auto at 1 ms, %.1f s: %.0f ticks/s, %.0f sends/s arrived (%.0f bytes each), "
                "process CPU %.0f%% of one core\n",
                wall, ticks / wall, sends / wall, double(rill::defaultPayload().size()), 100.0 * cpu / wall);
}

void floodIntoWindow(int seconds, bool display)
{
    bench::TcpPeerServer flood(bench::TcpPeerServer::Role::Flood);
    Window window(flood.port());
    window.form.findChild<QCheckBox *>("Check1")->setChecked(display);
    bench::StallMeter stalls;
    QElapsedTimer clock;
    clock.start();
    bench::runFor(seconds * 1000);
    flood.stop();
    const double wall = double(clock.elapsed()) / 1000.0;
    bench::runFor(300);
    const double items = double(window.form.receivedItems().count());
    std::printf("Flood into List1, display %-4s   %8.0f arrivals/s %8.1f MB/s, worst stall %lld ms\n",
                display ? "on:" : "off:", items / wall, double(flood.bytes()) / wall / 1e6,
                static_cast<long long>(stalls.worstMs()));
}

void floodIntoPlainSocket(int seconds)
{
    bench::TcpPeerServer flood(bench::TcpPeerServer::Role::Flood);
    QTcpSocket socket;
    double reads = 0;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        socket.readAll();
        reads += 1;
    });
    socket.connectToHost(QHostAddress::LocalHost, flood.port());
    QElapsedTimer clock;
    clock.start();
    bench::runFor(seconds * 1000);
    flood.stop();
    const double wall = double(clock.elapsed()) / 1000.0;
    std::printf("Flood into a plain socket:       %8.0f reads/s    %8.1f MB/s\n", reads / wall,
                double(flood.bytes()) / wall / 1e6);
}

// The two-second wait of Stop Auto: how much processor time does waiting take?
void waitSecondsCost()
{
    const double cpuBefore = bench::cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    rill::WaitSeconds(2);
    std::printf("WaitSeconds(2): %.2f s of wall time, %.1f ms of processor time\n",
                double(clock.elapsed()) / 1000.0, (bench::cpuSeconds() - cpuBefore) * 1000.0);
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 10;
    waitSecondsCost();
    autoSendAtOneMillisecond(seconds);
    floodIntoPlainSocket(qMax(1, seconds / 2));
    floodIntoWindow(qMax(1, seconds / 2), true);
    floodIntoWindow(qMax(1, seconds / 2), false);
    std::printf("peak RSS %.0f MiB\n", bench::peakRssMiB());
    return 0;
}
