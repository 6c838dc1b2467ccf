// Measures the client window: how many sends Start Auto achieves at an interval of 1 ms, plain and
// with Randomize Data, beside the same loop in the real rillsend run without a window (--headless
// --every 1) against a plain sink; how the window answers while a 1 MiB payload goes out every 10 ms with
// Randomize Data; how its memory holds against a server that never reads; how long importing a
// 1 GiB file holds the window; and how fast List1 absorbs a server that floods the client, beside
// the same flood into a plain socket.
//
//   clientbench [seconds]      (default 10 s for each auto-send run, three times that against
//                               the server that never reads, half that per flood)
//   clientbench flood [seconds [rounds]]   only the floods: the plain socket and List1 with the
//                               display on in turns (default 5 s each, 3 rounds)
//   clientbench sendonce [clicks]   (Send Data Once with a 1 GiB payload into a sink, default 3
//                               clicks 3 s apart, then two clicks at once: the longest each
//                               click holds the window, and when its log item is in)
//   clientbench paste          (pastes of 1, 4 and 32 MiB on one line into the payload box: how
//                               long each holds the window, and whether the bytes are exact)
#include "benchsupport.h"
#include "bytelistmodel.h"
#include "clientsession.h"
#include "defaultpayload.h"
#include "form2.h"
#include "loopbackpeers.h"
#include "periodictimer.h"
#include "socketcontrol.h"
#include "waits.h"
#include "benchdialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace {

// The file dialog answers with the file name set here.
class ImportDialogs : public BenchDialogs
{
public:
    QString fileName;
    QString openFile(const QString &, const QString &, const QString &) override { return fileName; }
};

struct Window
{
    explicit Window(quint16 port)
    {
        form.show();
        bench::runFor(50);
        form.findChild<QLineEdit *>("txtPort")->setText(QString::number(port));
        form.findChild<QAbstractButton *>("btnConnect")->click();
    }
    void import(const QString &fileName)
    {
        dialogs.fileName = fileName;
        form.findChild<QAbstractButton *>("btnSend")->click();
    }
    // Start Auto at the interval given, with Randomize Data as given.
    void startAuto(int intervalMs, bool randomize)
    {
        form.findChild<QLineEdit *>("Text1")->setText(QString::number(intervalMs));
        form.findChild<QCheckBox *>("Check2")->setChecked(randomize);
        form.findChild<QAbstractButton *>("Command1")->click();
    }
    ImportDialogs dialogs;
    rill::Form2 form{dialogs};
};

// A folder for large files: not /tmp, which is memory on many systems.
QString largeFileFolder()
{
    const QByteArray cache = qgetenv("XDG_CACHE_HOME");
    return cache.isEmpty() ? QStringLiteral("/var/tmp") : QString::fromLocal8Bit(cache);
}

QString writeFile(const QTemporaryDir &folder, const QByteArray &bytes)
{
    QFile file(folder.filePath(QStringLiteral("payload.txt")));
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return file.fileName();
}

// A file of 1 GiB in folder, sparse, so that the disk is not what is measured.
QString writeSparseGiB(const QTemporaryDir &folder)
{
    QFile file(folder.filePath(QStringLiteral("large.txt")));
    file.open(QIODevice::WriteOnly);
    file.resize(qint64(1) << 30);
    return file.fileName();
}

// A server that never reads: it listens, and never even accepts the connection, so the client's
// data stops in the system's buffers and then in the client's own send queue.
class SilentServer
{
public:
    SilentServer()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(m_fd, 1);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { close(m_fd); }
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// Records the payload's size at every send of the auto-send loop, to count the sends that arrived
// whole from the bytes that arrived.
class SendSizes
{
public:
    explicit SendSizes(rill::Form2 &form)
    {
        QObject::connect(&form.Timer1(), &rill::PeriodicTimer::timeout, [this, &form] {
            if (form.autoSends() > qint64(m_sizes.size()))
                m_sizes.push_back(form.payload().size());
        });
    }
    double arrived(uint64_t bytes) const
    {
        uint64_t total = 0;
        std::size_t sends = 0;
        while (sends < m_sizes.size() && total + m_sizes[sends] <= bytes)
            total += m_sizes[sends++];
        return double(sends);
    }

private:
    std::vector<qsizetype> m_sizes;
};

// Processor time of the children this process has waited for, in seconds.
double childCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The real rillsend without a window: the default payload every millisecond for the time given,
// against a plain sink. The sends that arrived are those of the run's summary, once the sink has
// every byte the summary says went out (the run ends with 0 only once the sink acknowledged it).
double headlessAutoSend(int seconds, bool randomize)
{
    bench::TcpPeerServer sink(bench::TcpPeerServer::Role::Sink);
    QTemporaryDir folder;
    const QString payload = writeFile(folder, rill::defaultPayload());
    QStringList arguments = {QStringLiteral("--headless"), QStringLiteral("--connect"),
                             QStringLiteral("127.0.0.1:%1").arg(sink.port()),
                             QStringLiteral("--file"), payload, QStringLiteral("--every"),
                             QStringLiteral("1"), QStringLiteral("--duration"),
                             QString::number(seconds)};
    if (randomize)
        arguments << QStringLiteral("--randomize");
    const double cpuBefore = childCpuSeconds();
    QProcess run;
    run.start(QStringLiteral(RILLSEND_PATH), arguments);
    run.waitForFinished(seconds * 1000 + 60000);
    const double cpu = childCpuSeconds() - cpuBefore;
    const QString summary = QString::fromLocal8Bit(run.readAllStandardError());
    static const QRegularExpression figures(
            QStringLiteral("summary \\[ *[0-9.]+- *([0-9.]+) s\\] .*, out ([0-9]+) B ([0-9]+) items"));
    const QRegularExpressionMatch match = figures.match(summary);
    if (run.exitCode() != 0 || !match.hasMatch()) {
        std::printf("rillsend --headless --every 1%s: failed (exit %d): %s\n",
                    randomize ? " --randomize" : "", run.exitCode(), qPrintable(summary));
        return 0;
    }
    const double wall = match.captured(1).toDouble();
    const qint64 bytesOut = match.captured(2).toLongLong();
    const qint64 sends = match.captured(3).toLongLong();
    bench::runFor(100);
    const bool allArrived = sink.bytes() == uint64_t(bytesOut);
    const double perSecond = allArrived ? double(sends) / wall : 0;
    std::printf("rillsend --headless --every 1%s, %.1f s: %.0f sends/s arrived (%lld sends, %lld "
                "bytes, the sink has %s), process CPU %.0f%% of one core\n",
                randomize ? " --randomize" : "", wall, perSecond, static_cast<long long>(sends),
                static_cast<long long>(bytesOut), allArrived ? "them all" : "NOT all of them",
                100.0 * cpu / wall);
    return perSecond;
}

double autoSendAtOneMillisecond(int seconds)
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
    return sends / wall;
}

// Start Auto with Randomize Data: every send is the payload with one more token in front.
double autoSendRandomized(int seconds, int intervalMs, const QByteArray &payload, const char *what)
{
    bench::TcpPeerServer sink(bench::TcpPeerServer::Role::Sink);
    Window window(sink.port());
    QTemporaryDir folder(largeFileFolder() + QStringLiteral("/clientbench-XXXXXX"));
    if (!payload.isEmpty())
        window.import(writeFile(folder, payload));
    double ticks = 0;
    QObject::connect(&window.form.Timer1(), &rill::PeriodicTimer::timeout, [&] { ticks += 1; });
    const SendSizes sizes(window.form);
    bench::StallMeter stalls;
    const double cpuBefore = bench::cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    window.startAuto(intervalMs, true);
    bench::runFor(seconds * 1000);
    const double wall = double(clock.elapsed()) / 1000.0;
    const double cpu = bench::cpuSeconds() - cpuBefore;
    window.form.Timer1().setEnabled(false);
    const qint64 worst = stalls.worstMs();
    bench::runFor(500); // what was queued reaches the sink
    std::printf("Start Auto at %d ms with Randomize, %s, %.1f s: %.0f ticks/s, %.0f sends/s "
                "arrived, %lld ticks skipped (queue full), payload grew to %lld bytes, process CPU "
                "%.0f%% of one core, worst stall %lld ms\n",
                intervalMs, what, wall, ticks / wall, sizes.arrived(sink.bytes()) / wall,
                static_cast<long long>(window.form.skippedTicks()),
                static_cast<long long>(window.form.payload().size()), 100.0 * cpu / wall,
                static_cast<long long>(worst));
    return sizes.arrived(sink.bytes()) / wall;
}

// A server that never reads, and the client sending a 1 MiB payload every 10 ms at it with
// Randomize Data (so that every send is bytes of its own, not a share of the same payload): the
// send queue fills within a second, and from then on memory should stay where it is.
void serverThatNeverReads(int seconds)
{
    SilentServer silent;
    Window window(silent.port());
    QTemporaryDir folder(largeFileFolder() + QStringLiteral("/clientbench-XXXXXX"));
    window.import(writeFile(folder, QByteArray(1 << 20, 'x')));
    const double rssStart = bench::rssMiB();
    bench::StallMeter stalls;
    window.startAuto(10, true);
    std::printf("Server that never reads, 1 MiB payload every 10 ms with Randomize, %d s: RSS %.0f MiB at the start",
                seconds, rssStart);
    double rssAfterFirst = 0;
    for (int second = 1; second <= seconds; ++second) {
        bench::runFor(1000);
        if (second == 1)
            rssAfterFirst = bench::rssMiB();
        if (second == 1 || second % 10 == 0)
            std::printf(", %.0f MiB at %d s", bench::rssMiB(), second);
    }
    std::printf("; growth after the first second %.1f MiB; %lld sends, %lld ticks skipped, %.0f MiB "
                "queued; worst stall %lld ms\n",
                bench::rssMiB() - rssAfterFirst, static_cast<long long>(window.form.autoSends()),
                static_cast<long long>(window.form.skippedTicks()),
                double(window.form.Winsock().unsentBytes()) / (1 << 20),
                static_cast<long long>(stalls.worstMs()));
    window.form.Timer1().setEnabled(false);
}

// Importing a 1 GiB file (sparse, so the disk is not what is measured): how long it takes and
// the longest the window goes unanswered meanwhile.
void importLargeFile()
{
    QTemporaryDir folder(largeFileFolder() + QStringLiteral("/clientbench-XXXXXX"));
    const QString largeFile = writeSparseGiB(folder);
    bench::TcpPeerServer sink(bench::TcpPeerServer::Role::Sink);
    Window window(sink.port());
    const double rssBefore = bench::rssMiB();
    bench::StallMeter stalls;
    QElapsedTimer clock;
    clock.start();
    window.import(largeFile);
    const double took = double(clock.elapsed()) / 1000.0;
    bench::runFor(100);
    std::printf("Import of a 1 GiB file: %.2f s, worst stall %lld ms, payload %lld bytes, RSS %.0f "
                "-> %.0f MiB\n",
                took, static_cast<long long>(stalls.worstMs()),
                static_cast<long long>(window.form.payload().size()), rssBefore, bench::rssMiB());
}

struct FloodFigures
{
    double megabytesPerSecond = 0;
    double cpuSecondsPerGigabyte = 0;
};

FloodFigures floodIntoWindow(int seconds, bool display)
{
    bench::TcpPeerServer flood(bench::TcpPeerServer::Role::Flood);
    Window window(flood.port());
    window.form.findChild<QCheckBox *>("Check1")->setChecked(display);
    bench::StallMeter stalls;
    const double cpuBefore = bench::cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    bench::runFor(seconds * 1000);
    const double received = double(window.form.session().figures().bytesIn);
    const double wall = double(clock.elapsed()) / 1000.0;
    const double cpu = bench::cpuSeconds() - cpuBefore;
    flood.stop();
    bench::runFor(300);
    const double items = double(window.form.receivedItems().count());
    const FloodFigures figures{received / wall / 1e6, cpu / (received / 1e9)};
    std::printf("Flood into List1, display %-4s   %8.0f arrivals/s %8.1f MB/s, %.2f s CPU/GB, worst stall %lld ms\n",
                display ? "on:" : "off:", items / wall, figures.megabytesPerSecond,
                figures.cpuSecondsPerGigabyte, static_cast<long long>(stalls.worstMs()));
    std::fflush(stdout);
    return figures;
}

FloodFigures floodIntoPlainSocket(int seconds)
{
    bench::TcpPeerServer flood(bench::TcpPeerServer::Role::Flood);
    QTcpSocket socket;
    double reads = 0;
    double received = 0;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        received += double(socket.readAll().size());
        reads += 1;
    });
    socket.connectToHost(QHostAddress::LocalHost, flood.port());
    const double cpuBefore = bench::cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    bench::runFor(seconds * 1000);
    const double wall = double(clock.elapsed()) / 1000.0;
    const double cpu = bench::cpuSeconds() - cpuBefore;
    flood.stop();
    const FloodFigures figures{received / wall / 1e6, cpu / (received / 1e9)};
    std::printf("Flood into a plain socket:       %8.0f reads/s    %8.1f MB/s, %.2f s CPU/GB\n", reads / wall,
                figures.megabytesPerSecond, figures.cpuSecondsPerGigabyte);
    std::fflush(stdout);
    return figures;
}

// Takes turns between the plain socket and List1 with the display on, so the machine's load
// falls on both alike; prints each round's ratio and their range.
void floodRounds(int seconds, int rounds)
{
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const FloodFigures plain = floodIntoPlainSocket(seconds);
        const FloodFigures shown = floodIntoWindow(seconds, true);
        ratios.push_back(plain.megabytesPerSecond > 0 ? shown.megabytesPerSecond / plain.megabytesPerSecond : 0);
        std::printf("  round %d: List1 with the display on at %.2f x the plain socket\n", round + 1, ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("List1 with the display on / plain socket over %d rounds of %d s: median %.2f, range %.2f-%.2f "
                "(target: at least 0.8)\n",
                rounds, seconds,
                ratios.size() % 2 ? ratios[ratios.size() / 2]
                                  : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2, // the middle two's mean
                ratios.front(), ratios.back());
}

// Send Data Once with a 1 GiB payload (from a sparse file) into a sink that reads: how long each
// click holds the window while the send goes out and the hidden log of sends takes its copy,
// and how long the log takes; then two clicks at once, the second finding the send queue full.
void sendOnceLargePayload(int clicks)
{
    QTemporaryDir folder(largeFileFolder() + QStringLiteral("/clientbench-XXXXXX"));
    const QString largeFile = writeSparseGiB(folder);
    bench::TcpPeerServer sink(bench::TcpPeerServer::Role::Sink);
    Window window(sink.port());
    window.import(largeFile);
    bench::runFor(200);
    auto *send = window.form.findChild<QAbstractButton *>("Command3");
    const rill::ByteListModel &log = window.form.sentItems();
    std::printf("Send Data Once, payload %lld bytes, into a sink:\n",
                static_cast<long long>(window.form.payload().size()));
    bench::StallMeter stalls;
    for (int click = 1; click <= clicks; ++click) {
        QElapsedTimer clock;
        clock.start();
        stalls.reset();
        send->click();
        const qint64 inClick = clock.elapsed();
        qint64 logged = -1;
        while (clock.elapsed() < 3000) {
            bench::runFor(5);
            if (logged < 0 && log.count() >= click)
                logged = clock.elapsed();
        }
        std::printf("  click %d: %lld ms in the click, worst stall %lld ms over 3 s, log item in "
                    "after %lld ms\n",
                    click, static_cast<long long>(inClick), static_cast<long long>(stalls.worstMs()),
                    static_cast<long long>(logged));
    }
    stalls.reset();
    send->click();
    const qsizetype logged = log.count();
    send->click(); // the queue still holds the first
    bench::runFor(3000);
    std::printf("  two clicks at once: worst stall %lld ms; the second %s; tool tip \"%s\"\n",
                static_cast<long long>(stalls.worstMs()),
                log.count() == logged + 1 ? "sent nothing" : "sent too",
                qPrintable(send->toolTip()));
    std::printf("  bytes the sink read %.2f GiB, RSS %.0f MiB\n", double(sink.bytes()) / (1 << 30),
                bench::rssMiB());
}

// Pastes of one long line into the emptied payload box, as Ctrl+V does it: the longest the window
// goes unanswered from the paste to 500 ms after it, and whether the payload is what was pasted.
void pasteLongLines()
{
    bench::TcpPeerServer sink(bench::TcpPeerServer::Role::Sink);
    Window window(sink.port());
    window.form.findChild<QAbstractButton *>("Command4")->click();
    auto *box = window.form.findChild<QPlainTextEdit *>("txtdata");
    for (const int mib : {1, 4, 32}) {
        QByteArray line(qsizetype(mib) << 20, Qt::Uninitialized);
        for (qsizetype i = 0; i < line.size(); ++i)
            line[i] = char('a' + (i * 7 + i / 26) % 26);
        QApplication::clipboard()->setText(QString::fromLatin1(line));
        window.form.findChild<QAbstractButton *>("Command4")->click();
        bench::runFor(100);
        box->setFocus();
        bench::StallMeter stalls;
        QElapsedTimer clock;
        clock.start();
        box->paste();
        const qint64 inPaste = clock.elapsed();
        bench::runFor(500);
        std::printf("Paste of %2d MiB on one line: %5lld ms in the paste, worst stall %5lld ms; "
                    "payload %s\n",
                    mib, static_cast<long long>(inPaste),
                    static_cast<long long>(qMax(inPaste, stalls.worstMs())),
                    window.form.payload() == line ? "exact" : "DIFFERS");
    }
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
    if (argc > 1 && QByteArray(argv[1]) == "flood") {
        floodRounds(argc > 2 ? QByteArray(argv[2]).toInt() : 5, argc > 3 ? QByteArray(argv[3]).toInt() : 3);
        return 0;
    }
    if (argc > 1 && QByteArray(argv[1]) == "paste") {
        pasteLongLines();
        return 0;
    }
    if (argc > 1 && QByteArray(argv[1]) == "sendonce") {
        sendOnceLargePayload(argc > 2 ? QByteArray(argv[2]).toInt() : 3);
        return 0;
    }
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 10;
    waitSecondsCost();
    const double window = autoSendAtOneMillisecond(seconds);
    const double windowRandomized = autoSendRandomized(seconds, 1, QByteArray(), "default payload");
    const double headless = headlessAutoSend(seconds, false);
    const double headlessRandomized = headlessAutoSend(seconds, true);
    std::printf("Sends/s arrived at 1 ms: window %.0f, headless %.0f; with Randomize: window %.0f, "
                "headless %.0f (target: at least 990 headless)\n",
                window, headless, windowRandomized, headlessRandomized);
    autoSendRandomized(seconds, 10, QByteArray(1 << 20, 'x'), "1 MiB one-line payload");
    serverThatNeverReads(3 * seconds);
    floodIntoPlainSocket(qMax(1, seconds / 2));
    floodIntoWindow(qMax(1, seconds / 2), false);
    floodRounds(qMax(1, seconds / 2), 3);
    std::printf("peak RSS %.0f MiB\n", bench::peakRssMiB());
    importLargeFile();
    return 0;
}
