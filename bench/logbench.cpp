// Measures the list boxes' storage: how fast items go in, how much anonymous memory the program
// holds meanwhile, how much goes to the files, what the items' details cost an item, and how long
// the view takes to jump to the end of the log and paint it. Beside it, the same fill into the
// former storage, which kept every item in memory. On the largest list: how long a tool tip, the
// hex view and Copy take. Then Save As of a list of many gigabytes in its three forms, beside
// cp (and sync) of a file of the spill data's size on the same disk, with the window's worst
// stall meanwhile.
//
//   logbench [millions of items [gigabytes [gigabytes to save]]]
//                                   (default 10 million 16-byte items, 2 GB, 10 GB; 0 skips)
//   LOGBENCH_STALLS=1 logbench ...   also prints each stall of the event loop over 20 ms
#include "benchdialogs.h"
#include "benchsupport.h"
#include "bytelistmodel.h"
#include "loglistview.h"
#include "unlinkedfile.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace {

constexpr double MiB = 1 << 20;

// The storage the list boxes had before: 32 MiB blocks of memory and 12 bytes an item.
class InMemoryLog
{
public:
    ~InMemoryLog()
    {
        for (char *block : m_blocks)
            munmap(block, BlockSize);
    }
    void add(const QByteArray &bytes)
    {
        const size_t size = size_t(bytes.size());
        if (m_blocks.empty() || m_used + size > BlockSize) {
            void *block = mmap(nullptr, BlockSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED)
                throw std::bad_alloc();
            m_blocks.push_back(static_cast<char *>(block));
            m_used = 0;
        }
        m_items.push_back({quint32(m_used), quint32(m_blocks.size() - 1), quint32(size)});
        std::memcpy(m_blocks.back() + m_used, bytes.constData(), size);
        m_used += size;
    }

private:
    static constexpr size_t BlockSize = 32 << 20; // items up to this size only
    struct Item
    {
        quint32 offset;
        quint32 block;
        quint32 size;
    };
    std::vector<char *> m_blocks;
    std::vector<Item> m_items;
    size_t m_used = 0;
};

struct Fill
{
    double seconds = 0;
    double items = 0;
    double bytes = 0;
    double peakAnonMiB = 0; // above what the process held before
};

// Adds count items of the given bytes, letting views hear of them every flushEvery items as
// the event loop would, and samples the anonymous memory on the way.
template<typename Add, typename Flush>
Fill fill(qint64 count, const QByteArray &item, int flushEvery, Add add, Flush flush)
{
    const double before = bench::rssAnonMiB();
    Fill result;
    QElapsedTimer clock;
    clock.start();
    for (qint64 i = 0; i < count; ++i) {
        add(item);
        if ((i + 1) % flushEvery == 0) {
            flush();
            result.peakAnonMiB = qMax(result.peakAnonMiB, bench::rssAnonMiB() - before);
        }
    }
    flush();
    result.seconds = double(clock.nsecsElapsed()) / 1e9;
    result.peakAnonMiB = qMax(result.peakAnonMiB, bench::rssAnonMiB() - before);
    result.items = double(count);
    result.bytes = double(count) * double(item.size());
    return result;
}

void printFill(const char *name, const Fill &f, const rill::ByteListModel *model)
{
    std::printf("%-30s %6.2f s %11.0f items/s %8.1f MB/s  peak RssAnon +%6.1f MiB", name,
                f.seconds, f.items / f.seconds, f.bytes / f.seconds / 1e6, f.peakAnonMiB);
    if (model) {
        std::printf("  files %7.1f MiB  blocks in memory %5.1f MiB",
                    double(model->store().bytesInFiles()) / MiB,
                    double(model->store().bytesInMemory()) / MiB);
    }
    std::printf("\n");
}

void printFolder(const rill::ByteListModel &model)
{
    std::printf("  files in %s, written %s\n", qPrintable(model.store().folder()),
                model.store().writesDirect() ? "with O_DIRECT" : "through the page cache");
}

// Jump to the end and paint, then jump to random rows and paint, as a user scrolling would.
void measureView(rill::ByteListModel &model)
{
    rill::LogListView view;
    view.setModel(&model);
    view.resize(560, 400);
    view.show();
    QApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    view.scrollToBottom();
    view.repaint();
    const double endMs = double(clock.nsecsElapsed()) / 1e6;

    constexpr int Jumps = 500;
    double worst = 0;
    clock.restart();
    QElapsedTimer one;
    for (int i = 0; i < Jumps; ++i) {
        one.start();
        view.verticalScrollBar()->setValue(
            int(QRandomGenerator::global()->bounded(view.verticalScrollBar()->maximum() + 1)));
        view.repaint();
        worst = qMax(worst, double(one.nsecsElapsed()) / 1e6);
    }
    const double meanMs = double(clock.nsecsElapsed()) / 1e6 / Jumps;

    // The storage's share of a paint: the display texts of the rows in view, read at random.
    clock.restart();
    const int shown = view.viewport()->height() / view.fontMetrics().height() + 1;
    for (int i = 0; i < Jumps; ++i) {
        const int first = int(QRandomGenerator::global()->bounded(qMax(1, model.rowCount() - shown)));
        for (int row = first; row < qMin(model.rowCount(), first + shown); ++row)
            model.data(model.index(row), Qt::DisplayRole);
    }
    const double readMs = double(clock.nsecsElapsed()) / 1e6 / Jumps;
    std::printf("  view of %d rows: jump to the end and paint %.2f ms; %d random jumps with paint "
                "%.2f ms each, worst %.2f ms; reading the %d rows in view %.3f ms\n",
                model.rowCount(), endMs, Jumps, meanMs, worst, shown, readMs);
}

// Fills a list box with count copies of item, batch at a time as the event loop would take them,
// and prints how fast, how the view keeps up, and where the files went.
void listBoxRun(rill::ByteListModel &model, qint64 count, const QByteArray &item, int batch)
{
    const Fill f = fill(count, item, batch, [&](const QByteArray &b) { model.addItem(b); },
                        [&] { model.flush(); });
    printFill("  list box, spilling to disk", f, &model);
    measureView(model);
    printFolder(model);
}

// Runs the event loop until done() holds, ticking every millisecond; returns the longest gap
// between two ticks: the window's worst stall meanwhile.
template<typename Done>
double worstStallMs(Done done, double *seconds = nullptr, double *worstAt = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer gap;
    gap.start();
    double worst = 0;
    QEventLoop loop;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        const double ms = double(gap.nsecsElapsed()) / 1e6;
        if (qEnvironmentVariableIsSet("LOGBENCH_STALLS") && ms > 20)
            std::printf("    stall %.1f ms ending at %.3f s\n", ms, double(clock.nsecsElapsed()) / 1e9);
        if (ms > worst && worstAt)
            *worstAt = double(clock.nsecsElapsed()) / 1e9;
        worst = qMax(worst, ms);
        gap.restart();
        if (done())
            loop.quit();
    });
    ticker.start(1);
    loop.exec();
    if (seconds)
        *seconds = double(clock.nsecsElapsed()) / 1e9;
    return worst;
}

// Tool tips, the hex view and Copy on a list of millions of items.
void measureListFeatures(rill::ByteListModel &model)
{
    BenchDialogs dialogs; // the box that says Copy stopped at its limit, not shown
    rill::LogListView view;
    view.setDialogs(&dialogs);
    view.setModel(&model);
    view.resize(560, 400);
    view.show();
    QApplication::processEvents();
    view.repaint(); // the first paint, with its font set-up, is not the hex view's
    const int rows = model.rowCount();
    constexpr int Reads = 1000;
    double worst = 0;
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer one;
    for (int i = 0; i < Reads; ++i) {
        one.start();
        model.data(model.index(int(QRandomGenerator::global()->bounded(rows))), Qt::ToolTipRole);
        worst = qMax(worst, double(one.nsecsElapsed()) / 1e6);
    }
    std::printf("  tool tip of a random row: %.3f ms each, worst %.3f ms\n",
                double(clock.nsecsElapsed()) / 1e6 / Reads, worst);

    clock.restart();
    view.hexAction()->trigger();
    view.repaint();
    const double toggleMs = double(clock.nsecsElapsed()) / 1e6;
    worst = 0;
    for (int i = 0; i < 100; ++i) {
        one.start();
        view.verticalScrollBar()->setValue(int(QRandomGenerator::global()->bounded(rows)));
        view.repaint();
        model.data(model.index(view.firstVisibleRow()), Qt::ToolTipRole);
        worst = qMax(worst, double(one.nsecsElapsed()) / 1e6);
    }
    view.hexAction()->trigger();
    std::printf("  hex view: switching with a paint %.2f ms; a jump, a paint and a hex tool tip, "
                "worst of 100 %.2f ms\n", toggleMs, worst);

    int copies = 0;
    qint64 copied = 0;
    QObject::connect(&view, &rill::LogListView::copyFinished, [&](qint64 items) {
        ++copies;
        copied = items;
    });
    view.selectionModel()->select(QItemSelection(model.index(rows - 200), model.index(rows - 1)),
                                  QItemSelectionModel::ClearAndSelect);
    clock.restart();
    view.copySelection();
    double seconds = 0;
    double stall = worstStallMs([&] { return copies == 1; }, &seconds);
    std::printf("  Copy of 200 rows near the end: on the clipboard after %.2f ms, worst stall %.2f ms\n",
                seconds * 1e3, stall);
    view.selectAll();
    clock.restart();
    view.copySelection();
    stall = worstStallMs([&] { return copies == 2; }, &seconds);
    std::printf("  Copy of all %d rows (stops at 64 MiB: %lld items, %.1f MiB): on the clipboard after "
                "%.0f ms, worst stall %.2f ms\n",
                rows, static_cast<long long>(copied),
                double(QGuiApplication::clipboard()->text().size()) / MiB, seconds * 1e3, stall);
    QGuiApplication::clipboard()->clear();
}

void itemRun(qint64 count, int itemSize)
{
    std::printf("%lld items of %d bytes\n", static_cast<long long>(count), itemSize);
    const QByteArray item(itemSize, 'i');
    {
        rill::ByteListModel model;
        const rill::ItemSource source = rill::ItemSource::fromClient(3, QHostAddress("127.0.0.1"), 51234);
        const Fill f = fill(count, item, 10000, [&](const QByteArray &b) {
            model.addItem(b, source, 1'765'620'000'000'000);
        }, [&] { model.flush(); });
        printFill("  list box, spilling to disk", f, &model);
        std::printf("  the details (arrival time and source) take %.1f B/item\n",
                    double(model.store().detailBytes()) / double(model.count()));
        measureView(model);
        printFolder(model);
        if (count >= 1'000'000 && itemSize == 16)
            measureListFeatures(model);
    }
    {
        InMemoryLog log;
        const Fill f = fill(count, item, 10000, [&](const QByteArray &b) { log.add(b); }, [] {});
        printFill("  former storage, in memory", f, nullptr);
    }
}

// The disk's own pace here: the same bytes written in 4 MiB blocks to a file with no name, through
// the page cache or past it (O_DIRECT), as the list's writer thread writes them.
Fill plainWrites(qint64 count, const QByteArray &item, const QString &folder, bool direct)
{
    const int file = rill::openUnlinkedFile(folder, nullptr);
    const int fd = direct ? rill::openForDirectWrites(file) : file;
    if (fd < 0)
        return {};
    constexpr qsizetype Block = 4 << 20;
    void *memory = mmap(nullptr, Block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return {};
    char *block = static_cast<char *>(memory); // page-aligned, as O_DIRECT wants
    qsizetype used = 0;
    qint64 offset = 0;
    const Fill f = fill(count, item, 100, [&](const QByteArray &b) {
        std::memcpy(block + used, b.constData(), size_t(b.size()));
        used += b.size();
        if (used + b.size() > Block) {
            if (pwrite(fd, block, size_t(used), offset) != used)
                std::printf("  plain write failed\n");
            offset += used;
            used = 0;
        }
    }, [] {});
    if (used > 0 && pwrite(fd, block, size_t(used), offset) != used) // the last, partial block
        std::printf("  plain write failed\n");
    munmap(memory, Block);
    if (fd != file)
        close(fd);
    close(file);
    return f;
}

void byteRun(double gigabytes, int itemSize)
{
    const qint64 count = qint64(gigabytes * 1e9 / itemSize);
    std::printf("%.1f GB in items of %d KiB, as a TCP flood reads them\n", gigabytes, itemSize >> 10);
    QByteArray item(itemSize, Qt::Uninitialized);
    for (int i = 0; i < itemSize; ++i)
        item[i] = char(i);
    rill::ByteListModel model;
    listBoxRun(model, count, item, 100);
    printFill("  plain writes, page cache", plainWrites(count, item, model.store().folder(), false),
              nullptr);
    printFill("  plain writes, O_DIRECT", plainWrites(count, item, model.store().folder(), true),
              nullptr);
    if (gigabytes <= 2) { // beyond, the former storage's memory would crowd the machine
        InMemoryLog log;
        printFill("  former storage, in memory",
                  fill(count, item, 100, [&](const QByteArray &b) { log.add(b); }, [] {}), nullptr);
    }
}

double fileSeconds(const QString &program, const QStringList &arguments)
{
    QElapsedTimer clock;
    clock.start();
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        std::printf("  %s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
    return double(clock.nsecsElapsed()) / 1e9;
}

// The file's pages out of the page cache, so the next read comes from the disk.
void dropCache(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Save As of a list of gigabytes of text lines (16 KiB items), in each form, beside cp.
void saveRun(double gigabytes)
{
    constexpr int ItemSize = 16 << 10;
    const qint64 count = qint64(gigabytes * 1e9 / ItemSize);
    QByteArray item(ItemSize, Qt::Uninitialized);
    for (int i = 0; i < ItemSize; ++i)
        item[i] = (i % 100 == 99) ? '\n' : char(' ' + i % 95);
    std::printf("Save As of %.1f GB in %lld items of %d KiB (printable text)\n", gigabytes,
                static_cast<long long>(count), ItemSize >> 10);
    rill::ByteListModel model;
    const rill::ItemSource source = rill::ItemSource::fromClient(3, QHostAddress("127.0.0.1"), 51234);
    const Fill f = fill(count, item, 100, [&](const QByteArray &b) {
        model.addItem(b, source, 1'765'620'000'000'000);
    }, [&] { model.flush(); });
    printFill("  list box, spilling to disk", f, &model);
    printFolder(model);
    const QString folder = model.store().folder() + QStringLiteral("/rill-savebench");
    QDir().mkpath(folder);
    const double bytes = double(count) * ItemSize;

    BenchDialogs dialogs;
    rill::LogListView view;
    view.setDialogs(&dialogs);
    view.setModel(&model);
    view.resize(560, 400);
    view.show();
    QApplication::processEvents();
    // The view follows the newest items, as a window does, painting rows of 4096 characters.
    view.scrollToBottom();
    QElapsedTimer paint;
    paint.start();
    view.repaint();
    std::printf("  a paint of the last rows (%d characters each): %.1f ms\n",
                rill::ByteListModel::DisplayLimit, double(paint.nsecsElapsed()) / 1e6);
    // The baseline: the same event loop with the same items coming in, and no save.
    {
        QTimer feeder;
        QObject::connect(&feeder, &QTimer::timeout, [&] { model.addItem(QByteArray("meanwhile")); });
        feeder.start(5);
        QElapsedTimer idle;
        idle.start();
        const double stall = worstStallMs([&] { return idle.elapsed() >= 10000; });
        std::printf("  no save, 10 s of the same event loop: worst stall %.1f ms (the machine's own)\n",
                    stall);
    }
    // One save, with items coming in meanwhile as on a busy server; its seconds.
    const auto saveOnce = [&](const char *name) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(name);
        bool finished = false;
        rill::SaveResult result;
        QObject::connect(&view, &rill::LogListView::saveFinished, &view,
                         [&](const rill::SaveResult &r) { finished = true; result = r; },
                         Qt::SingleShotConnection);
        QTimer feeder;
        QObject::connect(&feeder, &QTimer::timeout, [&] { model.addItem(QByteArray("meanwhile")); });
        feeder.start(5);
        view.saveTo(path);
        double seconds = 0;
        double stallAt = 0;
        const double stall = worstStallMs([&] { return finished; }, &seconds, &stallAt);
        feeder.stop();
        if (result.outcome != rill::SaveResult::Outcome::Saved)
            std::printf("  %s failed: %s\n", name, qPrintable(result.errorText));
        std::printf("  Save As %-10s %6.2f s %7.1f MB/s of items, file %6.0f MiB, worst stall %.1f ms "
                    "(at %.2f s)\n",
                    name, seconds, bytes / seconds / 1e6, double(result.fileSize) / MiB, stall, stallAt);
        return seconds;
    };
    // The raw form beside its peer, taking turns, as the disk's pace here changes with what else
    // runs: cp of a file of the spill data's size (the saved one) on the same disk, then sync,
    // as the save ends with its data on the disk; both read from the disk.
    std::vector<double> ratios;
    for (int round = 0; round < 3; ++round) {
        const QString path = folder + QStringLiteral("/list.bin");
        const double saveSeconds = saveOnce("list.bin");
        dropCache(path);
        const QString copy = folder + QStringLiteral("/cp-copy.bin");
        const double cpSeconds = fileSeconds(QStringLiteral("cp"), {path, copy});
        const double syncSeconds = fileSeconds(QStringLiteral("sync"), {QStringLiteral("--data"), copy});
        QFile::remove(copy);
        QFile::remove(path);
        const double peer = cpSeconds + syncSeconds;
        ratios.push_back(peer / saveSeconds);
        std::printf("  cp of the same size   %6.2f s %7.1f MB/s (cp %.2f s, then sync %.2f s); "
                    "Save As .bin at %.2f x cp\n",
                    peer, bytes / peer / 1e6, cpSeconds, syncSeconds, peer / saveSeconds);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("  Save As .bin against cp, median of %zu: %.2f x\n", ratios.size(),
                ratios[ratios.size() / 2]);
    for (const char *name : {"list.txt", "list.jsonl"}) {
        saveOnce(name);
        QFile::remove(folder + QLatin1Char('/') + QLatin1String(name));
    }
    QDir(folder).removeRecursively();
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const double millions = argc > 1 ? QByteArray(argv[1]).toDouble() : 10;
    const double gigabytes = argc > 2 ? QByteArray(argv[2]).toDouble() : 2;
    const double saveGigabytes = argc > 3 ? QByteArray(argv[3]).toDouble() : 10;
    std::printf("RssAnon at start %.1f MiB\n", bench::rssAnonMiB());
    itemRun(qint64(millions * 1e6), 16);
    itemRun(qint64(millions * 1e6 / 2), 64);
    byteRun(gigabytes, 256 << 10);
    if (saveGigabytes > 0)
        saveRun(saveGigabytes);
    std::printf("peak RSS %.0f MiB, RssAnon at the end %.1f MiB\n", bench::peakRssMiB(),
                bench::rssAnonMiB());
    return 0;
}
