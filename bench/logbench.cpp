// Measures the list boxes' storage: how fast items go in, how much anonymous memory the program
// holds meanwhile, how much goes to the files, and how long the view takes to jump to the end
// of the log and paint it. Beside it, the same fill into the former storage, which kept every
// item in memory.
//
//   logbench [millions of items [gigabytes]]      (default 10 million 16-byte items, 2 GB)
#include "benchsupport.h"
#include "bytelistmodel.h"
#include "loglistview.h"
#include "unlinkedfile.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScrollBar>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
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

void itemRun(qint64 count, int itemSize)
{
    std::printf("%lld items of %d bytes\n", static_cast<long long>(count), itemSize);
    const QByteArray item(itemSize, 'i');
    {
        rill::ByteListModel model;
        listBoxRun(model, count, item, 10000);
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

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const double millions = argc > 1 ? QByteArray(argv[1]).toDouble() : 10;
    const double gigabytes = argc > 2 ? QByteArray(argv[2]).toDouble() : 2;
    std::printf("RssAnon at start %.1f MiB\n", bench::rssAnonMiB());
    itemRun(qint64(millions * 1e6), 16);
    itemRun(qint64(millions * 1e6 / 2), 64);
    byteRun(gigabytes, 256 << 10);
    std::printf("peak RSS %.0f MiB, RssAnon at the end %.1f MiB\n", bench::peakRssMiB(),
                bench::rssAnonMiB());
    return 0;
}
