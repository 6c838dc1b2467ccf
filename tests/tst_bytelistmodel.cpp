// The list boxes' storage: items spill to files that have no name, memory stays within a few
// blocks, a full disk or an unusable folder stops the list with a notice, and the view reaches
// the end of millions of rows.
#include "bytelistmodel.h"
#include "filerelease.h"
#include "logstore.h"
#include "loglistview.h"
#include "spillfile.h"
#include "unlinkedfile.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/vfs.h>
#include <system_error>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

using namespace rill;

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr qint64 GiB = 1024 * MiB;

// The folder a test's files go to: on disk, not under /tmp.
QString testFolderTemplate()
{
    return QStringLiteral("/var/tmp/rill-logtest-XXXXXX");
}

// The files inside folder that this process holds open (a file opened twice counts once).
QStringList openFilesIn(const QString &folder, const QList<int> &ignoring = {})
{
    QStringList found;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
        if (ignoring.contains(fd.toInt()))
            continue;
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.startsWith(folder + QLatin1Char('/')))
            found << target;
    }
    found.removeDuplicates();
    return found;
}

// Path-only descriptors of our own for the files open in folder: they keep the files' inodes
// from being given to new files (which would then carry the same "#inode" names), but do not
// count as the list holding them.
QList<int> pinOpenFilesIn(const QString &folder)
{
    QList<int> pins;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
        if (!QFile::symLinkTarget(fds.filePath(fd)).startsWith(folder + QLatin1Char('/')))
            continue;
        const int pin = ::open(qPrintable(fds.filePath(fd)), O_PATH | O_CLOEXEC);
        if (pin >= 0)
            pins << pin;
    }
    return pins;
}

QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

LogStoreOptions storeIn(const QStringList &folders, qsizetype dataBlock, qsizetype indexBlock,
                        int blocks)
{
    LogStoreOptions options;
    options.folders = folders;
    options.dataBlockSize = dataBlock;
    options.indexBlockSize = indexBlock;
    options.dataBlocks = blocks;
    options.indexBlocks = blocks;
    return options;
}

// Items of every kind: each byte value alone, all of them together, an empty one, one of
// bigSize, and many of changing length.
QList<QByteArray> mixedItems(qsizetype bigSize)
{
    QList<QByteArray> items;
    QByteArray all;
    for (int b = 0; b < 256; ++b) {
        items << QByteArray(1, char(b));
        all.append(char(b));
    }
    items << all << QByteArray();
    QByteArray big(bigSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < bigSize; ++i)
        big[i] = char(i * 7 + i / 251);
    items << big;
    for (int i = 0; i < 3000; ++i)
        items << QByteArray(i % 53, char('a' + i % 26)) + QByteArray::number(i);
    return items;
}

// Runs in a child process: fills a list into folder, spilling to disk, and dies as a crash would.
[[noreturn]] void fillAndDie(const QString &folder)
{
    const int named = openUnlinkedFile(folder, nullptr, UnlinkedFileMethod::NamedThenUnlinked);
    if (named < 0 || write(named, "kept", 4) != 4)
        _exit(2);
    LogStore store(storeIn({folder}, 4096, 4096, 2));
    for (int i = 0; i < 100000; ++i)
        store.add("twenty bytes of item", 20);
    if (store.folder() != folder)
        _exit(3);
    raise(SIGKILL);
    _exit(4);
}

// Runs in a child process: a list whose files count as large is filled, and the process ends
// with it; a process of its own frees the files, delayMs later.
[[noreturn]] void fillAndEnd(const QString &folder, int delayMs)
{
    LogStoreOptions options = storeIn({folder}, 4096, 4096, 2);
    options.releaseElsewhereFrom = 1;
    options.releaseDelayMs = delayMs;
    {
        LogStore store(options);
        for (int i = 0; i < 100000; ++i)
            store.add("twenty bytes of item", 20);
        if (store.folder() != folder || store.bytesInFiles() == 0)
            _exit(3);
    }
    _exit(0);
}

// The processes that hold files in folder open, with how many descriptors each.
QMap<int, int> holdersOf(const QString &folder)
{
    QMap<int, int> holders;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toInt() <= 0)
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
            if (QFile::symLinkTarget(fds.filePath(fd)).startsWith(folder + QLatin1Char('/')))
                ++holders[pid.toInt()];
        }
    }
    return holders;
}

// Runs in a child process: a list kept in folder is cleared, and then filled, while the process
// can make no thread (its user is at its process limit). Exits 0 when the list goes on in memory; 5 when a thread could
// be made all the same (nothing shown).
[[noreturn]] void clearWithoutThreads(const QString &folder)
{
    LogStore store(storeIn({folder}, 4096, 4096, 4));
    for (int i = 0; i < 1000; ++i)
        store.add("twenty bytes of item", 20);
    if (store.folder() != folder)
        _exit(3);
    // The system does not hold root to the limit: root's child becomes nobody first.
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0 || (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0))
        _exit(4);
    try {
        std::thread([] {}).join();
        _exit(5);
    } catch (const std::system_error &) {
    }
    store.clear();
    for (int i = 0; i < 10; ++i)
        store.add("kept in memory", 14);
    if (store.count() != 10)
        _exit(6);
    if (store.item(9) != "kept in memory")
        _exit(7);
    _exit(store.folder().isEmpty() ? 0 : 8);
}

// A model of as many rows as a view can hold, with no storage behind them.
class HugeModel : public QAbstractListModel
{
public:
    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : std::numeric_limits<int>::max() - 1;
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        return role == Qt::DisplayRole ? QVariant(QStringLiteral("row %1").arg(index.row())) : QVariant();
    }
};

} // namespace

class ByteListModelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keepsEveryByteWithinItsBlocks_data();
    void keepsEveryByteWithinItsBlocks();
    void itemsKeepTheirDetails_data();
    void itemsKeepTheirDetails();
    void everNewSourcesStayBounded();
    void toolTipGivesTheDetails();
    void ownLinesShowWithoutTheirLineEnd_data();
    void ownLinesShowWithoutTheirLineEnd();
    void largeItemsGoInPartByPart_data();
    void largeItemsGoInPartByPart();
    void clearDropsItemsGoingIn();
    void filesHaveNoName_data();
    void filesHaveNoName();
    void filesVanishWhenTheProgramDies();
    void defaultFoldersAreOnDisk_data();
    void defaultFoldersAreOnDisk();
    void lowDiskStopsCountsAndSaysSoOnce_data();
    void lowDiskStopsCountsAndSaysSoOnce();
    void writeErrorKeepsWhatWasTaken();
    void unusableFolderFallsBack_data();
    void unusableFolderFallsBack();
    void clearGivesTheSpaceBack();
    void largeFilesAreFreedElsewhere();
    void releaseWaitsForTheCaller();
    void clearWithoutThreadsGoesOnInMemory();
    void viewReachesTheEndOfMillionsOfRows_data();
    void viewReachesTheEndOfMillionsOfRows();
};

void ByteListModelTest::keepsEveryByteWithinItsBlocks_data()
{
    QTest::addColumn<bool>("onDisk");
    QTest::addColumn<qsizetype>("dataBlock");
    QTest::addColumn<qsizetype>("indexBlock");
    QTest::addColumn<int>("blocks");
    QTest::newRow("blocks smaller than an item") << true << qsizetype(7) << qsizetype(16) << 2;
    QTest::newRow("page-sized blocks") << true << qsizetype(4096) << qsizetype(4096) << 3;
    QTest::newRow("the usual blocks") << true << qsizetype(4 * MiB) << qsizetype(512 * KiB) << 8;
    QTest::newRow("memory only") << false << qsizetype(4 * MiB) << qsizetype(512 * KiB) << 8;
}

void ByteListModelTest::keepsEveryByteWithinItsBlocks()
{
    QFETCH(bool, onDisk);
    QFETCH(qsizetype, dataBlock);
    QFETCH(qsizetype, indexBlock);
    QFETCH(int, blocks);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ByteListModel model(storeIn(onDisk ? QStringList{folder.path()} : QStringList{}, dataBlock,
                                indexBlock, blocks));
    const QList<QByteArray> items = mixedItems(qMin<qsizetype>(3 * dataBlock, 3 * MiB) * blocks + 5);
    qint64 total = 0;
    for (const QByteArray &item : items) {
        model.addItem(item);
        total += item.size() + LogStore::IndexEntrySize;
    }
    QTRY_COMPARE(model.count(), items.size()); // the largest goes in over a few passes
    QCOMPARE(model.notKept(), 0);
    model.flush();
    QCOMPARE(model.rowCount(), int(items.size()));
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (model.item(i) != items[i])
            QFAIL(qPrintable(QStringLiteral("item %1 differs").arg(i)));
    }
    const QModelIndex allBytes = model.index(256);
    QCOMPARE(model.data(allBytes, ByteListModel::ItemBytesRole).toByteArray(), items[256]);
    QCOMPARE(model.data(allBytes, Qt::DisplayRole).toString(), ByteListModel::visibleText(items[256]));
    const QString big = model.data(model.index(258), Qt::DisplayRole).toString();
    const bool cut = items[258].size() > ByteListModel::DisplayLimit;
    QCOMPARE(big, ByteListModel::visibleText(items[258].left(ByteListModel::DisplayLimit))
                      + (cut ? QString(QChar(0x2026)) : QString()));

    // Memory holds a few blocks at most; the files hold the rest.
    const LogStore &store = model.store();
    const qint64 memoryBound = qint64(blocks) * (dataBlock + indexBlock);
    QVERIFY2(store.bytesInMemory() <= memoryBound, qPrintable(QString::number(store.bytesInMemory())));
    if (onDisk)
        QVERIFY(store.bytesInFiles() >= total - memoryBound);
    else
        QCOMPARE(store.bytesInFiles(), 0);

    // Blocks of whole disk blocks go past the page cache where the file system allows it; the
    // others through it.
    const int probe = openUnlinkedFile(folder.path(), nullptr);
    const int direct = openForDirectWrites(probe);
    QCOMPARE(store.writesDirect(), onDisk && direct >= 0 && dataBlock % 4096 == 0);
    if (direct >= 0)
        close(direct);
    close(probe);
}

// An item larger than LargeItemSize goes into the store a part at a time from the event loop:
// adding it returns before the store has it, items added after it wait behind it in order, and
// every byte arrives. One that the store cannot take is counted as not kept.
void ByteListModelTest::largeItemsGoInPartByPart_data()
{
    QTest::addColumn<bool>("onDisk");
    QTest::addColumn<int>("blocks"); // of 4 MiB
    QTest::addColumn<QList<qsizetype>>("sizes");
    QTest::addColumn<int>("notKept");
    const qsizetype large = ByteListModel::LargeItemSize;
    QTest::newRow("on disk: small, large, small, large")
            << true << 8 << QList<qsizetype>{10, 5 * large + 3, 20, large + 1} << 0;
    QTest::newRow("in memory") << false << 16 << QList<qsizetype>{5 * large + 3, 0, 5} << 0;
    QTest::newRow("larger than memory holds: not kept, nor what follows")
            << false << 4 << QList<qsizetype>{7, 5 * large, 7} << 2;
}

void ByteListModelTest::largeItemsGoInPartByPart()
{
    QFETCH(bool, onDisk);
    QFETCH(int, blocks);
    QFETCH(QList<qsizetype>, sizes);
    QFETCH(int, notKept);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ByteListModel model(storeIn(onDisk ? QStringList{folder.path()} : QStringList{}, 4 * MiB,
                                512 * KiB, blocks));
    QList<QByteArray> items;
    for (const qsizetype size : sizes) {
        QByteArray item(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            item[i] = char((i * 131 + items.size() * 7 + i / 4096) & 0xff);
        items << item;
        model.addItem(item);
    }
    const qsizetype firstLarge = std::find_if(sizes.cbegin(), sizes.cend(), [](qsizetype size) {
                                     return size > ByteListModel::LargeItemSize;
                                 }) - sizes.cbegin();
    QCOMPARE(model.count(), firstLarge); // the large one, and all behind it, still going in
    QCOMPARE(model.itemsGoingIn(), items.size() - firstLarge);
    QTRY_COMPARE(model.itemsGoingIn(), 0);
    QCOMPARE(model.notKept(), notKept);
    QCOMPARE(model.count(), items.size() - notKept);
    for (qsizetype i = 0; i < model.count(); ++i) {
        if (model.item(i) != items[i])
            QFAIL(qPrintable(QStringLiteral("item %1 differs").arg(i)));
    }
    model.flush();
    QCOMPARE(model.itemRows(), int(model.count()));
    QVERIFY(model.store().bytesInMemory() <= qint64(blocks) * (4 * MiB + 512 * KiB));
}

// Clearing the list drops an item still going in, and what waits behind it; the list goes on.
void ByteListModelTest::clearDropsItemsGoingIn()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ByteListModel model(storeIn({folder.path()}, 4 * MiB, 512 * KiB, 8));
    model.addItem(QByteArray(6 * ByteListModel::LargeItemSize, 'L'));
    model.addItem(QByteArray("behind"));
    QCoreApplication::processEvents(); // a part of it goes in
    QCOMPARE(model.count(), 0);
    model.clear();
    QCOMPARE(model.itemsGoingIn(), 0);
    model.addItem(QByteArray("after"));
    QTest::qWait(50);
    QCOMPARE(model.count(), 1);
    QCOMPARE(model.item(0), QByteArray("after"));
}

void ByteListModelTest::filesHaveNoName_data()
{
    QTest::addColumn<UnlinkedFileMethod>("method");
    QTest::newRow("anonymous") << UnlinkedFileMethod::Anonymous;
    QTest::newRow("named, then unlinked") << UnlinkedFileMethod::NamedThenUnlinked;
}

void ByteListModelTest::filesHaveNoName()
{
    QFETCH(UnlinkedFileMethod, method);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    QString error;
    const int fd = openUnlinkedFile(folder.path(), &error, method);
    QVERIFY2(fd >= 0, qPrintable(error));
    QCOMPARE(pwrite(fd, "bytes", 5, 0), 5);
    char back[5];
    QCOMPARE(pread(fd, back, 5, 0), 5);
    QCOMPARE(QByteArray(back, 5), QByteArray("bytes"));
    QCOMPARE(namesIn(folder.path()), QStringList());
    const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
    QVERIFY2(target.endsWith(QLatin1String(" (deleted)")), qPrintable(target));
    close(fd);
}

// A list's files, in a program that dies mid-flood without closing them, leave nothing behind.
void ByteListModelTest::filesVanishWhenTheProgramDies()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--fill-and-die"), folder.path()});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(namesIn(folder.path()), QStringList());
}

// A program that ends with large lists does not wait for the file system to free their blocks:
// a process of its own, holding those files and nothing else, frees them after it has ended.
void ByteListModelTest::largeFilesAreFreedElsewhere()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    constexpr int ReleaseDelayMs = 3000; // as slow as freeing tens of gigabytes
    QElapsedTimer clock;
    clock.start();
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--fill-and-end"), folder.path(), QString::number(ReleaseDelayMs)});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(clock.elapsed() < ReleaseDelayMs, qPrintable(QString::number(clock.elapsed())));

    const QMap<int, int> holders = holdersOf(folder.path());
    QCOMPARE(holders.size(), 1); // the releasing process, not the one that ended
    // It holds the files and the end of the pipe it waited on, nothing else (no socket, no
    // standard output that a reader would wait on).
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(holders.firstKey()));
    QStringList others;
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (!target.startsWith(folder.path() + QLatin1Char('/')))
            others << target;
    }
    QCOMPARE(others.size(), 1);
    QVERIFY2(others.first().contains(QLatin1String("pipe:")), qPrintable(others.first()));
    QTRY_VERIFY_WITH_TIMEOUT(holdersOf(folder.path()).isEmpty(), 20000);
    QCOMPARE(namesIn(folder.path()), QStringList());
}

// The process that frees the files closes them only after the caller has closed its own
// descriptors and then the one it was given: its closes must be the last, the ones that free the
// blocks, or the caller's end still waits for the file system.
void ByteListModelTest::releaseWaitsForTheCaller()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("items")));
    const int fd = ::open(path.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "bytes", 5), ssize_t(5));
    const int token = releaseElsewhere({fd});
    QVERIFY(token > fd); // closed after the files when a process ends without closing them

    QTRY_COMPARE(holdersOf(folder.path()).size(), 2); // this process and the one that frees
    ::close(fd);
    // It holds on while the caller has the token, however long that takes (a thread closing
    // many descriptors, a busy machine).
    QVERIFY(!QTest::qWaitFor([&] { return holdersOf(folder.path()).isEmpty(); }, 500));
    QCOMPARE(holdersOf(folder.path()).size(), 1);
    QVERIFY(!holdersOf(folder.path()).contains(int(getpid())));
    ::close(token);
    QTRY_VERIFY(holdersOf(folder.path()).isEmpty());
}

// Clearing a list releases its files on a thread and opens new ones with a writer thread; a
// process that can make no thread goes on with the list in memory instead of aborting.
void ByteListModelTest::clearWithoutThreadsGoesOnInMemory()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    // Files can be made there after the child gave up root: only the thread is missing.
    QVERIFY(QFile::setPermissions(folder.path(), QFile::Permissions(0x7777)));
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--clear-without-threads"), folder.path()});
    QVERIFY(child.waitForFinished(60000));
    if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 5)
        QSKIP("the process limit did not keep threads from being made here");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

void ByteListModelTest::defaultFoldersAreOnDisk_data()
{
    // "-": not set; a leading "@" stands for the test's folder, "~" for a folder made under /tmp
    QTest::addColumn<QString>("cacheHome");
    QTest::addColumn<bool>("homeHasCache");
    QTest::addColumn<QString>("first");     // "@cache" and "@home" likewise
    QTest::newRow("cache home set") << "@cache" << true << "@cache";
    QTest::newRow("cache home not set") << "-" << true << "@home/.cache";
    QTest::newRow("no cache anywhere") << "-" << false << "/var/tmp";
    QTest::newRow("relative cache home") << "cache" << false << "/var/tmp";
    // Under /tmp, but on a disk: taken, as the file system's type decides, not the path.
    QTest::newRow("cache home under /tmp on a disk") << "~" << false << "~";
    QTest::newRow("cache home in memory") << "/dev/shm" << false << "/var/tmp";
}

void ByteListModelTest::defaultFoldersAreOnDisk()
{
    QFETCH(QString, cacheHome);
    QFETCH(bool, homeHasCache);
    QFETCH(QString, first);
    if (cacheHome == QLatin1String("/dev/shm") && !isMemoryBackedFolder(cacheHome))
        QSKIP("/dev/shm is not a memory file system here");
    QTemporaryDir underTmp(QStringLiteral("/tmp/rill-cache-XXXXXX"));
    QVERIFY(underTmp.isValid());
    struct statfs tmpInfo;
    QVERIFY(statfs(QFile::encodeName(underTmp.path()).constData(), &tmpInfo) == 0);
    if (cacheHome == QLatin1String("~") && (tmpInfo.f_type == 0x01021994 || tmpInfo.f_type == 0x858458f6))
        QSKIP("/tmp is a memory file system (tmpfs, ramfs) here");
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    QVERIFY(QDir(folder.path()).mkpath("cache") && QDir(folder.path()).mkpath("home"));
    if (homeHasCache)
        QVERIFY(QDir(folder.path()).mkpath("home/.cache"));
    const auto expand = [&](QString text) {
        return text == QLatin1String("~") ? underTmp.path() : text.replace('@', folder.path() + '/');
    };

    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
    qputenv("HOME", QFile::encodeName(expand("@home")));
    if (cacheHome == QLatin1String("-"))
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", QFile::encodeName(expand(cacheHome)));
    const QStringList folders = defaultLogFolders();
    // An earlier row's files may still be closing: pinned, so no new file takes their names.
    const QList<int> pins = pinOpenFilesIn(expand(first));
    const auto unpin = qScopeGuard([&] {
        for (int pin : pins)
            ::close(pin);
    });
    const QStringList before = openFilesIn(expand(first), pins);
    ByteListModel model; // with the defaults of this environment
    qputenv("HOME", oldHome);
    if (oldCache.isNull())
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", oldCache);

    QVERIFY(!folders.isEmpty());
    QCOMPARE(folders.first(), expand(first));
    QCOMPARE(folders.last(), QStringLiteral("/var/tmp"));
    for (const QString &f : folders)
        QVERIFY2(!isMemoryBackedFolder(f), qPrintable(f));

    // The list puts its files in the first folder, as soon as it is made.
    QCOMPARE(model.store().folder(), expand(first));
    const auto added = [&] {
        QStringList files = openFilesIn(expand(first), pins);
        for (const QString &file : before)
            files.removeAll(file);
        return files;
    };
    const QStringList made = added();
    QCOMPARE(made.size(), 3); // the bytes, the index and the sources
    model.addItem(QByteArray("x"));
    QCOMPARE(added(), made);
}

void ByteListModelTest::lowDiskStopsCountsAndSaysSoOnce_data()
{
    QTest::addColumn<qint64>("diskSize");
    QTest::addColumn<qint64>("reserve");
    QTest::newRow("large disk: 1 GiB left free") << 1024 * GiB << GiB;
    QTest::newRow("20 GiB: both rules agree") << 20 * GiB << GiB;
    QTest::newRow("10 GiB disk: 5 % left free") << 10 * GiB << 512 * MiB;
}

void ByteListModelTest::lowDiskStopsCountsAndSaysSoOnce()
{
    QFETCH(qint64, diskSize);
    QFETCH(qint64, reserve);
    QCOMPARE(LogStore::reserve({0, diskSize}), reserve);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());

    // A disk with 300 KiB above its reserve, that fills as the list's writes reach it.
    constexpr qint64 Headroom = 300 * KiB;
    constexpr qsizetype ItemSize = 1000;
    constexpr qint64 EntrySize = LogStore::IndexEntrySize;
    ByteListModel *list = nullptr;
    int probes = 0;
    LogStoreOptions options = storeIn({folder.path()}, 4096, 1024, 4);
    options.probeEvery = 64 * KiB;
    options.freeSpace = [&](const QString &probed) -> std::optional<DiskSpace> {
        ++probes;
        if (probed != folder.path())
            return std::nullopt;
        return DiskSpace{reserve + Headroom - list->store().bytesInFiles(), diskSize};
    };
    ByteListModel model(options);
    list = &model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    const QByteArray item(ItemSize, 'd');
    for (int i = 0; i < 1000; ++i)
        model.addItem(item);
    const qint64 kept = Headroom / (ItemSize + EntrySize);
    QCOMPARE(model.count(), kept);
    QCOMPARE(model.notKept(), 1000 - kept);
    QVERIFY2(probes <= Headroom / options.probeEvery + 3, qPrintable(QString::number(probes)));

    QTRY_COMPARE(model.rowCount(), int(kept) + 1); // the items, then the notice
    QCOMPARE(model.data(model.index(int(kept)), Qt::DisplayRole).toString(),
             QStringLiteral("%1 items not kept: disk space low").arg(1000 - kept));
    QVERIFY(!model.data(model.index(int(kept)), ByteListModel::ItemBytesRole).isValid());
    QCOMPARE(model.item(kept - 1), item);

    // Later items are counted without another look at the disk, and the notice row is updated,
    // not added again.
    const int probesWhenStopped = probes;
    const int insertions = int(inserted.count());
    for (int i = 0; i < 500; ++i)
        model.addItem(item);
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.first().at(0).value<QModelIndex>().row(), int(kept));
    QCOMPARE(inserted.count(), insertions);
    QCOMPARE(probes, probesWhenStopped);
    QCOMPARE(model.rowCount(), int(kept) + 1);
    QCOMPARE(model.data(model.index(int(kept)), Qt::DisplayRole).toString(),
             QStringLiteral("%1 items not kept: disk space low").arg(1500 - kept));
}

// A file that refuses a write (here /dev/full: "no space left") stops the stream; what it took
// stays readable from memory.
void ByteListModelTest::writeErrorKeepsWhatWasTaken()
{
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    BlockWriter writer;
    SpillFile file(64, 3);
    file.attach(fd, &writer);
    QByteArray taken;
    for (int i = 0; i < 10000 && file.hasRoomFor(10); ++i) {
        const QByteArray piece = QByteArray::number(i).rightJustified(10, '.');
        file.append(piece.constData(), piece.size());
        taken += piece;
    }
    QCOMPARE(file.writeError(), ENOSPC);
    QVERIFY(taken.size() >= 64);
    QCOMPARE(file.size(), taken.size());
    QCOMPARE(file.bytesInFile(), 0);
    QByteArray back(taken.size(), Qt::Uninitialized);
    file.read(0, back.size(), back.data());
    QCOMPARE(back, taken);
    QVERIFY(file.bytesInMemory() <= 3 * 64 + 64); // at most one item beyond the limit
}

void ByteListModelTest::unusableFolderFallsBack_data()
{
    QTest::addColumn<QStringList>("folders"); // "@" stands for the test's folder
    QTest::addColumn<int>("kept");
    QTest::addColumn<QString>("reason");
    const QString memory = QStringLiteral("memory limit reached (no log file: %1)");
    QTest::newRow("missing folder") << QStringList{"@/missing"} << 40
                                    << memory.arg("@/missing: No such file or directory");
    QTest::newRow("a file, not a folder") << QStringList{"@/file"} << 40
                                          << memory.arg("@/file: Not a directory");
    QTest::newRow("unwritable folder") << QStringList{"/proc"} << 40
                                       << QStringLiteral("memory limit reached (no log file: /proc: ");
    QTest::newRow("no folder") << QStringList{} << 40 << memory.arg("no folder to put it in");
    QTest::newRow("missing, then usable") << QStringList{"@/missing", "@"} << 100 << QString();
}

void ByteListModelTest::unusableFolderFallsBack()
{
    QFETCH(QStringList, folders);
    QFETCH(int, kept);
    QFETCH(QString, reason);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    QFile file(folder.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    for (QString &f : folders)
        f.replace('@', folder.path());
    reason.replace('@', folder.path());

    // Without a file, 4 blocks of 1 KiB hold 40 items of 100 bytes.
    ByteListModel model(storeIn(folders, 1024, 256, 4));
    QList<QByteArray> items;
    for (int i = 0; i < 100; ++i) {
        items << QByteArray::number(i).leftJustified(100, char(i));
        model.addItem(items.last());
    }
    QCOMPARE(model.count(), kept);
    QCOMPARE(model.notKept(), 100 - kept);
    for (int i = 0; i < kept; ++i)
        QCOMPARE(model.item(i), items[i]);
    model.flush();
    if (kept == 100) {
        QCOMPARE(model.store().folder(), folder.path());
        QCOMPARE(model.rowCount(), 100);
        return;
    }
    QVERIFY(model.store().folder().isEmpty());
    QCOMPARE(model.store().bytesInFiles(), 0);
    QCOMPARE(model.rowCount(), kept + 1);
    const QString notice = model.data(model.index(kept), Qt::DisplayRole).toString();
    QVERIFY2(notice.startsWith(QStringLiteral("60 items not kept: ") + reason), qPrintable(notice));
}

void ByteListModelTest::itemsKeepTheirDetails_data()
{
    QTest::addColumn<bool>("onDisk");
    QTest::addColumn<qsizetype>("indexBlock");
    // Index blocks that an entry straddles, and the usual ones; in memory only.
    QTest::newRow("small blocks on disk") << true << qsizetype(100);
    QTest::newRow("the usual blocks on disk") << true << qsizetype(512 * KiB);
    QTest::newRow("memory only") << false << qsizetype(512 * KiB);
}

// Each item gives back its own arrival time and source, whatever came between, also once its
// entries are on disk.
void ByteListModelTest::itemsKeepTheirDetails()
{
    QFETCH(bool, onDisk);
    QFETCH(qsizetype, indexBlock);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    LogStoreOptions options = storeIn(onDisk ? QStringList{folder.path()} : QStringList{}, 4096,
                                      indexBlock, 4);
    options.sourceBlockSize = 4096;
    LogStore store(options);
    QHostAddress scoped(QStringLiteral("fe80::1"));
    scoped.setScopeId(QStringLiteral("lo"));
    const QList<ItemSource> sources = {
        ItemSource::fromClient(3, QHostAddress("127.0.0.1"), 51234),
        ItemSource::fromClient(32767, QHostAddress("::ffff:10.0.0.1"), 1),
        ItemSource::fromPeer(ItemSource::Kind::Datagram, QHostAddress("2001:db8::7"), 65535),
        ItemSource::fromPeer(ItemSource::Kind::Outbound, scoped, 88),
        ItemSource{ItemSource::Kind::Sent, 0, QHostAddress(), 0},
        ItemSource(),
    };
    constexpr int Items = 3000;
    const qint64 start = 1'765'620'000'123'456;
    for (int i = 0; i < Items; ++i) {
        const QByteArray bytes = QByteArray::number(i);
        QVERIFY(store.add(bytes.constData(), bytes.size(),
                          ItemDetails{start + i * 1001, sources[(i / 7) % sources.size()]}));
    }
    for (int i = 0; i < Items; ++i) {
        const ItemDetails details = store.details(i);
        const ItemSource &expected = sources[(i / 7) % sources.size()];
        if (details.wallUs != start + i * 1001 || details.source.kind != expected.kind
            || details.source.client != expected.client || details.source.port != expected.port
            || details.source.peerText() != expected.peerText())
            QFAIL(qPrintable(QStringLiteral("item %1: %2 from %3").arg(i).arg(details.wallUs)
                                     .arg(details.source.text())));
        QCOMPARE(store.item(i), QByteArray::number(i));
    }
    QCOMPARE(store.details(3 * 7).source.text(), QStringLiteral("outbound [fe80::1%lo]:88"));
    if (onDisk)
        QTRY_VERIFY(store.bytesInFiles() > 0); // the writer's thread gets there in its own time
}

// A flood from ever new senders (a new port each datagram) keeps the memory of the sources
// bounded, and every item still names its own sender.
void ByteListModelTest::everNewSourcesStayBounded()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    LogStoreOptions options = storeIn({folder.path()}, 64 * KiB, 64 * KiB, 2);
    options.sourceBlockSize = 4096;
    options.sourceBlocks = 2;
    LogStore store(options);
    constexpr int Items = 3 * LogStore::SourcesRemembered + 11;
    for (int i = 0; i < Items; ++i) {
        // Every port twice, far apart: the second time it is no longer remembered.
        const auto port = quint16(1 + i % (2 * LogStore::SourcesRemembered));
        QVERIFY(store.add("d", 1, ItemDetails{i, ItemSource::fromPeer(ItemSource::Kind::Datagram,
                                                                      QHostAddress("192.0.2.1"), port)}));
    }
    QVERIFY2(store.bytesInMemory() <= 2 * (64 * KiB + 64 * KiB) + 2 * 4096,
             qPrintable(QString::number(store.bytesInMemory())));
    for (int i = 0; i < Items; i += 97)
        QCOMPARE(store.details(i).source.port, quint16(1 + i % (2 * LogStore::SourcesRemembered)));
    QCOMPARE(store.details(Items - 1).source.port,
             quint16(1 + (Items - 1) % (2 * LogStore::SourcesRemembered)));
}

void ByteListModelTest::toolTipGivesTheDetails()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ByteListModel model(storeIn({folder.path()}, 4096, 4096, 2));
    const qint64 at = QDateTime(QDate(2026, 12, 13), QTime(12, 3, 4)).toMSecsSinceEpoch() * 1000 + 123456;
    model.addItem(QByteArray(1448, 'x'), ItemSource::fromClient(3, QHostAddress("127.0.0.1"), 51234), at);
    model.addItem(QByteArray("a\r\n"), ItemSource{ItemSource::Kind::Sent, 0, QHostAddress(), 0}, at + 1);
    model.addItem(QByteArray("b"));
    model.flush();
    const QString first = model.data(model.index(0), Qt::ToolTipRole).toString();
    QCOMPARE(first.section(u'\n', 0, 0),
             QStringLiteral("12:03:04.123456 \u00b7 client 3 \u00b7 127.0.0.1:51234 \u00b7 1,448 bytes"));
    QCOMPARE(first.section(u'\n', 1), model.data(model.index(0), Qt::DisplayRole).toString());
    QCOMPARE(model.data(model.index(1), Qt::ToolTipRole).toString(),
             QStringLiteral("12:03:04.123457 \u00b7 sent \u00b7 3 bytes\na\\r\\n"));
    // An item added without details has the time it was added, and no source.
    const QString plain = model.data(model.index(2), Qt::ToolTipRole).toString();
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{6} \u00b7 1 byte\nb$"))
                     .match(plain).hasMatch(),
             qPrintable(plain));
}

void ByteListModelTest::ownLinesShowWithoutTheirLineEnd_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    const int status = int(ItemSource::Kind::Status);
    QTest::newRow("status line") << status << QByteArray("Connecting to 127.0.0.1 Port  9100\r\n")
                                 << "Connecting to 127.0.0.1 Port  9100";
    QTest::newRow("status line, no line end") << status << QByteArray("Listening on port  1025")
                                              << "Listening on port  1025";
    QTest::newRow("status line, CR LF within") << status << QByteArray("a\r\nb\r\n") << "a\\r\\nb";
    QTest::newRow("status line, LF alone") << status << QByteArray("a\n") << "a\\n";
    QTest::newRow("status line, CR LF alone") << status << QByteArray("\r\n") << "";
    QTest::newRow("arrival from a client") << int(ItemSource::Kind::Client) << QByteArray("hello\r\n")
                                           << "hello\\r\\n";
    QTest::newRow("datagram") << int(ItemSource::Kind::Datagram) << QByteArray("hi\r\n") << "hi\\r\\n";
    QTest::newRow("nowhere in particular") << int(ItemSource::Kind::Unknown) << QByteArray("x\r\n")
                                           << "x\\r\\n";
}

// The CR LF that ends a line the program writes itself is the end of the line on screen, not an
// escape; the item keeps it (Copy, Save As), and every arrival shows its escapes as before.
void ByteListModelTest::ownLinesShowWithoutTheirLineEnd()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    ByteListModel model(storeIn({}, 4096, 4096, 2));
    model.addItem(bytes, ItemSource::fromPeer(ItemSource::Kind(kind), QHostAddress(), 0), 1);
    model.flush();
    QCOMPARE(model.data(model.index(0), Qt::DisplayRole).toString(), shown);
    QCOMPARE(model.data(model.index(0), Qt::ToolTipRole).toString().section(u'\n', 1), shown);
    QCOMPARE(model.item(0), bytes);
    QCOMPARE(ByteListModel::shownText(model.snapshot(), {ItemRange{0, 1}}, ByteListModel::DisplayMode::Text, 1 << 20),
             QByteArray(ByteListModel::visibleText(bytes).toUtf8()));
    model.setDisplayMode(ByteListModel::DisplayMode::Hex); // the hex dump has every byte
    if (bytes.endsWith("\r\n"))
        QVERIFY(model.data(model.index(0), Qt::DisplayRole).toString().contains(QStringLiteral("0d 0a")));
}

void ByteListModelTest::clearGivesTheSpaceBack()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    LogStoreOptions options = storeIn({folder.path()}, 4096, 4096, 2);
    options.maxItems = 20000;
    ByteListModel model(options);
    for (int i = 0; i < 20005; ++i)
        model.addItem(QByteArray(100, 'c'));
    model.flush();
    QCOMPARE(model.notKept(), 5);
    QCOMPARE(model.data(model.index(20000), Qt::DisplayRole).toString(),
             QStringLiteral("5 items not kept: list full"));
    const QStringList filled = openFilesIn(folder.path());
    QCOMPARE(filled.size(), 3);
    QVERIFY(model.store().bytesInFiles() > 0);

    const QList<int> pins = pinOpenFilesIn(folder.path());
    const auto unpin = qScopeGuard([&] {
        for (int pin : pins)
            ::close(pin);
    });
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.clear();
    QCOMPARE(reset.count(), 1);
    // Closed files with no name: their space is free. The closing is done off the window's
    // thread, as it takes seconds for files of many gigabytes. Empty files take their place.
    const auto stillOpen = [&] {
        QStringList open = openFilesIn(folder.path(), pins);
        for (const QString &file : filled) {
            if (open.contains(file))
                return true;
        }
        return open.size() != 3;
    };
    QTRY_VERIFY_WITH_TIMEOUT(!stillOpen(), 30000); // a busy machine may hold the closing thread back
    QCOMPARE(model.count(), 0);
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.notKept(), 0);
    QCOMPARE(model.store().bytesInFiles(), 0);

    model.addItem(QByteArray("again"));
    model.flush();
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.item(0), QByteArray("again"));
    QCOMPARE(openFilesIn(folder.path(), pins).size(), 3);
}

void ByteListModelTest::viewReachesTheEndOfMillionsOfRows_data()
{
    QTest::addColumn<bool>("huge");
    QTest::newRow("two million items, mostly on disk") << false;
    QTest::newRow("rows past the pixel range of an int") << true;
}

void ByteListModelTest::viewReachesTheEndOfMillionsOfRows()
{
    QFETCH(bool, huge);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ByteListModel list(storeIn({folder.path()}, 64 * KiB, 64 * KiB, 4));
    HugeModel hugeModel;
    QAbstractItemModel *model = &list;
    if (huge) {
        model = &hugeModel;
    } else {
        for (int i = 0; i < 2'000'000; ++i)
            list.addItem(QByteArray("item ") + QByteArray::number(i));
        list.flush();
        QVERIFY(list.store().bytesInFiles() > 0);
    }
    const int rows = model->rowCount();
    const QString lastText = huge ? QStringLiteral("row %1").arg(rows - 1)
                                  : QStringLiteral("item %1").arg(rows - 1);

    LogListView view;
    view.setModel(model);
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.scrollToBottom();
    QVERIFY(!view.grab().isNull()); // paints the last rows
    QCOMPARE(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());

    const QModelIndex last = model->index(rows - 1, 0);
    const QRect lastRect = view.visualRect(last);
    QVERIFY(view.viewport()->rect().contains(lastRect));
    QCOMPARE(view.indexAt(lastRect.center()), last);
    QCOMPARE(last.data().toString(), lastText);
    QVERIFY(view.visualRect(model->index(0, 0)).bottom() < 0); // the first row is far above

    // Click the last row, then page up and back with the keys.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, lastRect.center());
    QCOMPARE(view.currentIndex(), last);
    QVERIFY(view.selectionModel()->isSelected(last));
    QTest::keyClick(&view, Qt::Key_PageUp);
    QVERIFY(view.currentIndex().row() < rows - 1);
    QVERIFY(view.visualRect(view.currentIndex()).intersects(view.viewport()->rect()));
    QTest::keyClick(&view, Qt::Key_Home);
    QCOMPARE(view.currentIndex().row(), 0);
    QCOMPARE(view.firstVisibleRow(), 0);
    QTest::keyClick(&view, Qt::Key_End);
    QCOMPARE(view.currentIndex(), last);
    QVERIFY(view.viewport()->rect().contains(view.visualRect(last)));
}

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--fill-and-die") == 0)
        fillAndDie(QString::fromLocal8Bit(argv[2]));
    if (argc == 4 && qstrcmp(argv[1], "--fill-and-end") == 0)
        fillAndEnd(QString::fromLocal8Bit(argv[2]), atoi(argv[3]));
    if (argc == 3 && qstrcmp(argv[1], "--clear-without-threads") == 0)
        clearWithoutThreads(QString::fromLocal8Bit(argv[2]));
    QApplication app(argc, argv);
    ByteListModelTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_bytelistmodel.moc"
