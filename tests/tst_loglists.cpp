// The lists' own features: a snapshot read on another thread while the list goes on, Save As in
// its three forms (exact bytes, no partial file on failure), the shared disk budget, hex view,
// Follow, Copy, the context menu by mouse and keyboard, and what screen readers see.
#include "bytelistmodel.h"
#include "diskbudget.h"
#include "hexdump.h"
#include "logexport.h"
#include "loglistview.h"
#include "logstore.h"
#include "recordformat.h"
#include "scripteddialogs.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace rill;

Q_DECLARE_METATYPE(rill::OutputFormat)

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

QString testFolderTemplate()
{
    return QStringLiteral("/var/tmp/rill-liststest-XXXXXX");
}

QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

LogStoreOptions smallBlocks(const QString &folder, qsizetype block = 4096)
{
    LogStoreOptions options;
    options.folders = folder.isEmpty() ? QStringList{} : QStringList{folder};
    options.dataBlockSize = block;
    options.indexBlockSize = block;
    options.sourceBlockSize = 4096;
    options.dataBlocks = 3;
    options.indexBlocks = 3;
    return options;
}

struct Item
{
    QByteArray bytes;
    ItemSource source;
    qint64 wallUs;
};

// Items of every kind: each byte value alone, all of them in one, CR LF endings, an empty one, a
// large one, from clients, datagram senders (IPv6 too), the send log and nowhere in particular.
QList<Item> mixedItems()
{
    const QList<ItemSource> sources = {
        ItemSource::fromClient(3, QHostAddress("127.0.0.1"), 51234),
        ItemSource::fromPeer(ItemSource::Kind::Datagram, QHostAddress("2001:db8::7"), 65535),
        ItemSource{ItemSource::Kind::Sent, 0, QHostAddress(), 0},
        ItemSource(),
    };
    const qint64 start = QDateTime(QDate(2026, 12, 13), QTime(12, 3, 4)).toMSecsSinceEpoch() * 1000 + 123456;
    QList<Item> items;
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    QList<QByteArray> bytes;
    for (int b = 0; b < 256; ++b)
        bytes << QByteArray(1, char(b));
    bytes << all << QByteArray("line one\r\n") << QByteArray("\r\n") << QByteArray()
          << QByteArray("a \"quoted\" \\ back\tslash\r\nnext") << all.repeated(40) + "end";
    for (int i = 0; i < 500; ++i)
        bytes << QByteArray::number(i).repeated(1 + i % 7) + "\r\n";
    for (qsizetype i = 0; i < bytes.size(); ++i)
        items << Item{bytes[i], sources[(i / 3) % sources.size()], start + i * 1'000'001};
    return items;
}

// The lines a save should hold, made item by item with the shared line format.
QByteArray expectedFile(const QList<Item> &items, OutputFormat format)
{
    RecordFormat record(format);
    QByteArray out;
    for (const Item &item : items)
        record.appendArrival(out, item.wallUs, item.source, item.bytes);
    return out;
}

void fill(ByteListModel &model, const QList<Item> &items)
{
    for (const Item &item : items)
        model.addItem(item.bytes, item.source, item.wallUs);
    model.flush();
}

// A view on a list, with boxes answered by a script.
struct ListFixture
{
    explicit ListFixture(LogStoreOptions options) : model(std::move(options))
    {
        view.setModel(&model);
        view.setDialogs(&dialogs);
        view.resize(500, 300);
        view.show();
        view.activateWindow();
        view.setFocus();
    }
    bool exposed() { return QTest::qWaitForWindowExposed(&view); }

    ScriptedDialogs dialogs;
    ByteListModel model;
    LogListView view;
};

// Opens the view's context menu the way named: "right click", "Menu key" or "Shift+F10".
bool openMenu(LogListView &view, const QString &how)
{
    if (how == QLatin1String("right click")) {
        // Through the window, as the window system delivers it: the window turns the press
        // into a menu event.
        const QPoint at = view.visualRect(view.model()->index(0, 0)).center();
        QTest::mouseClick(view.window()->windowHandle(), Qt::RightButton, {},
                          view.viewport()->mapTo(view.window(), at));
    } else if (how == QLatin1String("Menu key")) {
        QTest::keyClick(&view, Qt::Key_Menu);
    } else {
        QTest::keyClick(&view, Qt::Key_F10, Qt::ShiftModifier);
    }
    return QTest::qWaitFor([&] { return QApplication::activePopupWidget() == view.contextMenu(); }, 2000);
}

// Runs work on a thread of its own and waits for it.
template<typename Work>
void onThread(Work work)
{
    std::thread thread(work);
    thread.join();
}

} // namespace

class LogListsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void saveGivesEveryFormExactly_data();
    void saveGivesEveryFormExactly();
    void snapshotHoldsWhileTheListGoesOnAndClears_data();
    void snapshotHoldsWhileTheListGoesOnAndClears();
    void failedSaveLeavesNoFile_data();
    void failedSaveLeavesNoFile();
    void saveToAFullDiskSaysSo();
    void budgetIsSharedAndClearRestarts();
    void budgetIsSharedWhateverItsSize_data();
    void budgetIsSharedWhateverItsSize();
    void hexViewShowsEveryByte();
    void menuOpensByMouseAndKeyboard_data();
    void menuOpensByMouseAndKeyboard();
    void acceleratorsAct_data();
    void acceleratorsAct();
    void copyTakesTheSelectionUpToItsLimit();
    void saveAsThroughTheMenu();
    void largeSaveShowsProgressAndCancels();
    void clearRestartsAStoppedListAndGivesTheSpaceBack();
    void followStaysAtTheNewestItem();
    void screenReadersSeeAListOfTheRowsInView_data();
    void screenReadersSeeAListOfTheRowsInView();
};

void LogListsTest::initTestCase()
{
    qRegisterMetaType<SaveResult>();
}

void LogListsTest::saveGivesEveryFormExactly_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<OutputFormat>("format");
    QTest::addColumn<bool>("onDisk");
    QTest::addColumn<bool>("selection");
    QTest::newRow("text, whole list") << "log.txt" << OutputFormat::Text << true << false;
    QTest::newRow("raw, whole list") << "log.bin" << OutputFormat::Raw << true << false;
    QTest::newRow("JSON lines, whole list") << "log.jsonl" << OutputFormat::Json << true << false;
    QTest::newRow("text, a selection") << "part.TXT" << OutputFormat::Text << true << true;
    QTest::newRow("raw, a selection") << "part.bin" << OutputFormat::Raw << true << true;
    QTest::newRow("JSON lines, a selection") << "part.jsonl" << OutputFormat::Json << true << true;
    QTest::newRow("raw, a list kept in memory") << "mem.bin" << OutputFormat::Raw << false << false;
    QTest::newRow("text, a list kept in memory") << "mem.txt" << OutputFormat::Text << false << true;
}

// Every item back exactly: in the raw form byte for byte, in the text form as the command-line
// lines give it, in JSON with bytes that decode to the same bytes; in order, each once.
void LogListsTest::saveGivesEveryFormExactly()
{
    QFETCH(QString, name);
    QFETCH(OutputFormat, format);
    QFETCH(bool, onDisk);
    QFETCH(bool, selection);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    QCOMPARE(saveFormatFor(name), std::optional<OutputFormat>(format));
    LogStoreOptions options = smallBlocks(onDisk ? folder.path() : QString(), onDisk ? 256 : 4096);
    if (!onDisk)
        options.dataBlocks = options.indexBlocks = 32;
    ByteListModel model(options);
    const QList<Item> items = mixedItems();
    fill(model, items);
    if (onDisk)
        QVERIFY(model.store().bytesInFiles() > 0);

    // Ranges given out of order and overlapping come out in order, each item once.
    const QList<ItemRange> ranges = selection ? QList<ItemRange>{{300, 520}, {0, 3}, {255, 262}, {2, 10}}
                                              : QList<ItemRange>{};
    QList<Item> expected;
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (!selection || i < 10 || (i >= 255 && i < 262) || (i >= 300 && i < 520))
            expected << items[i];
    }
    const QString path = folder.filePath(name);
    SaveProgress progress;
    const SaveResult result = saveLog(model.snapshot(), ranges, path, format, &progress);
    QCOMPARE(int(result.outcome), int(SaveResult::Outcome::Saved));
    QCOMPARE(result.items, expected.size());
    QCOMPARE(progress.done.load(), progress.total.load());
    const QByteArray saved = fileBytes(path);
    QCOMPARE(result.fileSize, saved.size());
    QCOMPARE(namesIn(folder.path()), QStringList{name}); // nothing else left beside it

    if (saved != expectedFile(expected, format)) {
        const QList<QByteArray> want = expectedFile(expected, format).split('\n');
        const QList<QByteArray> got = saved.split('\n');
        for (qsizetype i = 0; i < qMin(want.size(), got.size()); ++i)
            QCOMPARE(got[i], want[i]);
        QCOMPARE(got.size(), want.size());
    }
    if (format == OutputFormat::Json) {
        // The bytes come back from the JSON alone, whatever the values.
        const QList<QByteArray> lines = saved.split('\n');
        QCOMPARE(lines.size(), expected.size() + 1);
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QJsonParseError error;
            const QJsonObject object = QJsonDocument::fromJson(lines[i], &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, lines[i].constData());
            QCOMPARE(object.value("data").toString().toLatin1(), expected[i].bytes);
            QCOMPARE(object.value("size").toInteger(), expected[i].bytes.size());
            QCOMPARE(object.value("source").toString(), expected[i].source.text());
        }
    } else if (format == OutputFormat::Text && !selection) {
        // A line the test writes out in full: CR LF escaped, the source with its peer.
        QVERIFY(saved.contains(RecordFormat(OutputFormat::Text).timeText(items[257].wallUs)
                               + "\tdatagram [2001:db8::7]:65535\t10\tline one\\r\\n\n"));
        QVERIFY(saved.contains(RecordFormat(OutputFormat::Text).timeText(items[0].wallUs)
                               + "\tclient 3 127.0.0.1:51234\t1\t\\0\n"));
    }
}

void LogListsTest::snapshotHoldsWhileTheListGoesOnAndClears_data()
{
    QTest::addColumn<bool>("onDisk");
    QTest::newRow("spilling to disk") << true;
    QTest::newRow("kept in memory") << false;
}

// A save taken from a snapshot gives exactly the snapshot's items, while the list goes on
// taking items on its own thread, reuses its blocks, and is cleared in the middle of the save.
void LogListsTest::snapshotHoldsWhileTheListGoesOnAndClears()
{
    QFETCH(bool, onDisk);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    LogStoreOptions options = smallBlocks(onDisk ? folder.path() : QString(), 64 * KiB);
    options.dataBlocks = options.indexBlocks = onDisk ? 3 : 64;
    ByteListModel model(options);
    QList<Item> items;
    for (int i = 0; i < 20000; ++i) {
        items << Item{QByteArray::number(i) + QByteArray(i % 97, char(i)),
                      ItemSource::fromClient(1 + i % 5, QHostAddress("10.0.0.1"), quint16(1000 + i % 5)),
                      1'700'000'000'000'000 + i};
    }
    fill(model, items);
    const LogSnapshot snapshot = model.snapshot();
    QCOMPARE(snapshot.count(), items.size());
    QCOMPARE(snapshot.error(), 0);

    const QString rawPath = folder.filePath("snap.bin");
    const QString jsonPath = folder.filePath("snap.jsonl");
    std::atomic<int> saved{0};
    std::thread saver([&] {
        saveLog(snapshot, {}, rawPath, OutputFormat::Raw);
        saved = 1;
        saveLog(snapshot, {}, jsonPath, OutputFormat::Json);
        saved = 2;
    });
    // Meanwhile the list goes on, is cleared, and goes on again.
    int added = 0;
    while (saved < 2 || added < 30000) {
        model.addItem(QByteArray(200, 'n') + QByteArray::number(added), ItemSource(), 1);
        if (++added == 100)
            model.clear();
        if (added % 1000 == 0)
            QCoreApplication::processEvents();
    }
    saver.join();
    QCOMPARE(model.count() + model.notKept(), added - 100);

    QByteArray raw;
    for (const Item &item : items)
        raw += item.bytes;
    QCOMPARE(fileBytes(rawPath), raw);
    QCOMPARE(fileBytes(jsonPath), expectedFile(items, OutputFormat::Json));
    // The snapshot reads alike item by item, its files held open past the Clear.
    for (int i = 0; i < items.size(); i += 997) {
        QCOMPARE(snapshot.item(i), items[i].bytes);
        QCOMPARE(snapshot.details(i).source.text(), items[i].source.text());
        QCOMPARE(snapshot.details(i).wallUs, items[i].wallUs);
    }
}

void LogListsTest::failedSaveLeavesNoFile_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("existing"); // a file of that name was there before
    QTest::newRow("folder without write permission") << "permission" << false;
    QTest::newRow("folder without write permission, file there") << "permission" << true;
    QTest::newRow("cancelled") << "cancel" << false;
    QTest::newRow("cancelled, file there") << "cancel" << true;
    QTest::newRow("missing folder") << "missing" << false;
}

// Whatever stops a save, no file is left under the chosen name, nor a temporary one beside it,
// and a file that was there stays as it was.
void LogListsTest::failedSaveLeavesNoFile()
{
    QFETCH(QString, failure);
    QFETCH(bool, existing);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ByteListModel model(smallBlocks(folder.path()));
    fill(model, mixedItems());
    QTemporaryDir target(testFolderTemplate());
    QVERIFY(target.isValid());
    const QString path = failure == QLatin1String("missing") ? target.filePath("no/such/x.bin")
                                                             : target.filePath("x.bin");
    if (existing) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old contents") == 12);
    }
    SaveProgress progress;
    SaveResult result;
    const LogSnapshot snapshot = model.snapshot();
    if (failure == QLatin1String("permission")) {
        QVERIFY(QFile::setPermissions(target.path(), QFile::ReadOwner | QFile::ExeOwner));
        // As root, permissions bind only without the file-system privileges: the save runs on a
        // thread of its own with the file-system identity of nobody, as an ordinary user would.
        onThread([&] {
            if (geteuid() == 0)
                setfsuid(65534);
            result = saveLog(snapshot, {}, path, OutputFormat::Raw, &progress);
        });
        QVERIFY(QFile::setPermissions(target.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QCOMPARE(result.error, EACCES);
        QVERIFY2(result.errorText.endsWith(QStringLiteral("x.bin: Permission denied")), qPrintable(result.errorText));
    } else if (failure == QLatin1String("cancel")) {
        progress.cancel = true;
        result = saveLog(snapshot, {}, path, OutputFormat::Json, &progress);
        QCOMPARE(int(result.outcome), int(SaveResult::Outcome::Cancelled));
    } else {
        result = saveLog(snapshot, {}, path, OutputFormat::Text, &progress);
        QCOMPARE(result.error, ENOENT);
    }
    QVERIFY(result.outcome != SaveResult::Outcome::Saved);
    QCOMPARE(namesIn(target.path()), existing ? QStringList{"x.bin"} : QStringList{});
    if (existing)
        QCOMPARE(fileBytes(path), QByteArray("old contents"));
}

// A disk that fills during the save: the menu's Save As says so in a box, and no file is left.
// The disk is a small tmpfs mounted in a mount namespace of this test's own.
void LogListsTest::saveToAFullDiskSaysSo()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    QTemporaryDir mountPoint(testFolderTemplate());
    QVERIFY(mountPoint.isValid());
    // The namespace is this thread's (the test's main thread) and so the save thread's; its
    // mounts go nowhere else.
    if (unshare(CLONE_NEWNS) != 0)
        QSKIP(qPrintable(QStringLiteral("no mount namespace of its own (%1): needs root").arg(qt_error_string(errno))));
    // Where "/" is no mount point (a chroot, some containers) its mounts cannot be made private,
    // and the file system below would be mounted for every process of the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const int error = errno;
        QSKIP(qPrintable(QStringLiteral("cannot keep a mount of its own to the test (%1)%2")
                                 .arg(qt_error_string(error),
                                      error == EINVAL ? QStringLiteral(": \"/\" is not a mount point here") : QString())));
    }
    QVERIFY2(mount("tmpfs", QFile::encodeName(mountPoint.path()).constData(), "tmpfs", 0, "size=1m") == 0,
             qPrintable(qt_error_string(errno)));
    const auto unmount = qScopeGuard([&] { umount2(QFile::encodeName(mountPoint.path()).constData(), MNT_DETACH); });

    ListFixture list(smallBlocks(folder.path(), 64 * KiB));
    QVERIFY(list.exposed());
    for (int i = 0; i < 100; ++i)
        list.model.addItem(QByteArray(40 * KiB, char('a' + i % 26)));
    list.model.flush();
    QSignalSpy finished(&list.view, &LogListView::saveFinished);
    const QString path = mountPoint.path() + QStringLiteral("/big.bin");
    list.dialogs.answers << path;
    const auto progressShown = [&list] {
        const auto *progress = list.view.findChild<QProgressDialog *>(QStringLiteral("saveProgress"));
        return progress && progress->isVisible();
    };
    bool progressMade = false;
    bool progressUnderTheBox = true;
    list.dialogs.whileShown = [&](const ScriptedDialogs::Shown &box) {
        if (box.kind == ScriptedDialogs::Kind::SaveFile) {
            // Once the save has begun, and before its failure comes to the window (queued after
            // this): its progress shown, as a save that lasts shows it.
            QMetaObject::invokeMethod(&list.view, [&] {
                if (auto *progress = list.view.findChild<QProgressDialog *>(QStringLiteral("saveProgress"))) {
                    progressMade = true;
                    progress->show();
                }
            }, Qt::QueuedConnection);
        } else {
            progressUnderTheBox = progressShown();
        }
    };
    QVERIFY(openMenu(list.view, QStringLiteral("Menu key")));
    QTest::keyClick(list.view.contextMenu(), Qt::Key_S);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
    QVERIFY(progressMade);
    QVERIFY(!progressUnderTheBox); // closed before the box opened
    QVERIFY(!progressShown());
    const SaveResult result = finished.first().first().value<SaveResult>();
    QCOMPARE(int(result.outcome), int(SaveResult::Outcome::Failed));
    QCOMPARE(result.error, ENOSPC);
    QCOMPARE(namesIn(mountPoint.path()), QStringList());
    const QStringList messages = list.dialogs.messageTexts();
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().contains(path + QStringLiteral(": No space left on device")), qPrintable(messages.first()));
    QVERIFY(messages.first().contains(QStringLiteral("No file was left")));
}

// The lists of a program share one budget, a quarter of the free space when the first opens
// its files; a list at the budget stops with a notice row and Clear starts it again.
void LogListsTest::budgetIsSharedAndClearRestarts()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    constexpr qint64 Free = 800 * KiB; // far above the reserve the probe gives
    qint64 free = Free;
    int probes = 0;
    const FreeSpaceProbe probe = [&](const QString &) -> std::optional<DiskSpace> {
        ++probes;
        return DiskSpace{qint64(1) << 40, qint64(1) << 42}; // the disk itself never runs short
    };
    auto budget = std::make_shared<DiskBudget>([&](const QString &probed) -> std::optional<DiskSpace> {
        if (probed != folder.path())
            return std::nullopt;
        return DiskSpace{free, qint64(1) << 42};
    });
    LogStoreOptions options = smallBlocks(folder.path());
    options.freeSpace = probe;
    options.probeEvery = 8 * KiB;
    options.budget = budget;
    ByteListModel first(options);
    QCOMPARE(budget->limit(), std::optional<qint64>(Free / 4));
    free = 10 * Free; // measured once: later changes do not move it
    ByteListModel second(options);
    QCOMPARE(budget->limit(), std::optional<qint64>(Free / 4));

    constexpr qsizetype ItemSize = 1000;
    const QByteArray item(ItemSize, 'b');
    for (int i = 0; i < 100; ++i)
        first.addItem(item);
    const qint64 firstKept = first.count();
    QCOMPARE(first.notKept(), 0);
    for (int i = 0; i < 400; ++i)
        second.addItem(item);
    // Together the two lists took what the budget holds, less a chunk at most.
    const qint64 taken = (first.count() + second.count()) * (ItemSize + LogStore::IndexEntrySize);
    QVERIFY2(taken <= Free / 4 && taken > Free / 4 - 2 * options.probeEvery,
             qPrintable(QString::number(taken)));
    QCOMPARE(second.store().stop(), LogStore::Stop::BudgetUsed);
    QVERIFY(second.notKept() > 0);
    second.flush();
    const int notice = second.itemRows();
    QCOMPARE(second.rowCount(), notice + 1);
    QCOMPARE(second.data(second.index(notice), Qt::DisplayRole).toString(),
             QStringLiteral("%1 items not kept: the lists' share of the disk is used up").arg(second.notKept()));
    for (int i = 0; i < 10; ++i)
        first.addItem(item);
    QCOMPARE(first.store().stop(), LogStore::Stop::BudgetUsed);
    QVERIFY(first.count() >= firstKept);

    // Clear gives the list's share back and starts it again; the other stays stopped until it
    // too is cleared.
    const qint64 drawnBefore = budget->drawn();
    second.clear();
    QVERIFY(budget->drawn() < drawnBefore);
    for (int i = 0; i < 50; ++i)
        second.addItem(item);
    QCOMPARE(second.count(), 50);
    QCOMPARE(second.notKept(), 0);
    QCOMPARE(first.store().stop(), LogStore::Stop::BudgetUsed);
    first.clear();
    first.addItem(item);
    QCOMPARE(first.count(), 1);
    QVERIFY(probes > 0);
}

void LogListsTest::budgetIsSharedWhateverItsSize_data()
{
    QTest::addColumn<qint64>("budget");
    // Below, at and above the largest allowance a list draws at once (64 MiB by default).
    for (qint64 mebibytes : {10, 63, 64, 200})
        QTest::addRow("%lld MiB", mebibytes) << mebibytes * MiB;
}

// A program's lists with their default sizes, sharing a budget of any size: the list that took
// one status line holds little of it back, so a flood into the other keeps all but a small part
// of the budget, and the status list still takes its lines once the flood has stopped.
void LogListsTest::budgetIsSharedWhateverItsSize()
{
    QFETCH(qint64, budget);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    LogStoreOptions options;
    options.folders = {folder.path()};
    options.freeSpace = [](const QString &) -> std::optional<DiskSpace> {
        return DiskSpace{qint64(1) << 40, qint64(1) << 42}; // the disk itself never runs short
    };
    options.budget = std::make_shared<DiskBudget>([budget](const QString &) -> std::optional<DiskSpace> {
        return DiskSpace{DiskBudget::Share * budget, qint64(1) << 42};
    });
    LogStore status(options);
    LogStore received(options);
    const QByteArray line("Listening on port  1025\r\n");
    QVERIFY(status.add(line.constData(), line.size()));
    QCOMPARE(options.budget->limit(), std::optional<qint64>(budget));

    const QByteArray item(MiB, 'r');
    while (received.add(item.constData(), item.size()))
        QVERIFY(received.count() <= budget / MiB);
    QCOMPARE(received.stop(), LogStore::Stop::BudgetUsed);
    const qint64 kept = received.count() * MiB;
    QVERIFY2(kept >= budget - budget / DiskBudget::DrawShare - MiB,
             qPrintable(QStringLiteral("%1 MiB kept of a %2 MiB budget").arg(kept / MiB).arg(budget / MiB)));
    for (int i = 0; i < 100; ++i)
        QVERIFY(status.add(line.constData(), line.size()));
    QCOMPARE(status.stop(), LogStore::Stop::None);
}

void LogListsTest::hexViewShowsEveryByte()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ByteListModel model(smallBlocks(folder.path()));
    QByteArray all;
    for (int b = 0; b < 256; ++b) {
        all.append(char(b));
        model.addItem(QByteArray(1, char(b)));
    }
    model.addItem(all);
    model.addItem(QByteArray("hello\r\n"), ItemSource::fromClient(3, QHostAddress("127.0.0.1"), 51234),
                  QDateTime(QDate(2026, 12, 13), QTime(12, 3, 4)).toMSecsSinceEpoch() * 1000 + 123456);
    model.addItem(QByteArray(ByteListModel::DisplayLimit + 5, 'x'));
    model.addItem(QByteArray());
    model.flush();
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setDisplayMode(ByteListModel::DisplayMode::Hex);
    QCOMPARE(changed.count(), 1);

    // Each byte value alone: its two hex digits, and itself where printable ASCII, else a dot.
    for (int b = 0; b < 256; ++b) {
        const QString ascii = (b >= 0x20 && b < 0x7f) ? QString(QLatin1Char(char(b))) : QStringLiteral(".");
        QCOMPARE(model.data(model.index(b), Qt::DisplayRole).toString(),
                 QStringLiteral("0000  %1  %2").arg(b, 2, 16, QLatin1Char('0')).arg(ascii));
    }
    QCOMPARE(model.data(model.index(257), Qt::DisplayRole).toString(),
             QStringLiteral("0000  68 65 6c 6c 6f 0d 0a  hello.."));
    QCOMPARE(model.data(model.index(257), Qt::ToolTipRole).toString(),
             QStringLiteral("12:03:04.123456 \u00b7 client 3 \u00b7 127.0.0.1:51234 \u00b7 7 bytes\n"
                            "0000  68 65 6c 6c 6f 0d 0a                             hello.."));
    // All 256 in one item: 16 lines of 16, offsets by 16, the ASCII column under the others.
    const QStringList lines = model.data(model.index(256), Qt::ToolTipRole).toString().split(u'\n');
    QCOMPARE(lines.size(), 17);
    for (int line = 0; line < 16; ++line) {
        QString hex;
        QString ascii;
        for (int b = line * 16; b < line * 16 + 16; ++b) {
            hex += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0'));
            ascii += (b >= 0x20 && b < 0x7f) ? QChar(b) : QChar(u'.');
        }
        QCOMPARE(lines[line + 1], QStringLiteral("%1  %2 %3").arg(line * 16, 4, 16, QLatin1Char('0')).arg(hex, ascii));
    }
    const QString row = model.data(model.index(256), Qt::DisplayRole).toString();
    QCOMPARE(row.size(), 6 + 256 * 3 - 1 + 2 + 256);
    QVERIFY(row.startsWith(QStringLiteral("0000  00 01 02")));
    QVERIFY(row.contains(QStringLiteral("fd fe ff  ....")));
    // Cut at the display limit, as the text view is.
    const QString long_ = model.data(model.index(258), Qt::DisplayRole).toString();
    QCOMPARE(long_, hexLine(QByteArray(ByteListModel::DisplayLimit, 'x')) + QChar(0x2026));
    QCOMPARE(model.data(model.index(259), Qt::DisplayRole).toString(), QStringLiteral("0000    "));
    // Bytes and text views alike: the item's bytes stay as they are.
    QCOMPARE(model.data(model.index(256), ByteListModel::ItemBytesRole).toByteArray(), all);
    model.setDisplayMode(ByteListModel::DisplayMode::Text);
    QCOMPARE(model.data(model.index(257), Qt::DisplayRole).toString(), QStringLiteral("hello\\r\\n"));
}

void LogListsTest::menuOpensByMouseAndKeyboard_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("right click") << "right click";
    QTest::newRow("Menu key") << "Menu key";
    QTest::newRow("Shift+F10") << "Shift+F10";
}

void LogListsTest::menuOpensByMouseAndKeyboard()
{
    QFETCH(QString, how);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ListFixture list(smallBlocks(folder.path()));
    QVERIFY(list.exposed());
    list.model.addItem(QByteArray("one"));
    list.model.addItem(QByteArray("two"));
    list.model.flush();
    QVERIFY(openMenu(list.view, how));
    QMenu *menu = list.view.contextMenu();
    QStringList texts;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text();
    }
    QCOMPARE(texts, (QStringList{"&Copy", "&Save As\u2026", "C&lear", "Show as &hex",
                                 "&Follow new items", "S&tatistics\u2026"}));
    QVERIFY(list.view.followAction()->isChecked());
    QVERIFY(!list.view.hexAction()->isChecked());
    QVERIFY(list.view.saveAsAction()->isEnabled());
    QVERIFY(!list.view.statisticsAction()->isEnabled()); // nothing listens
    // By mouse the clicked row is selected and Copy takes it; by keys there is no selection yet.
    QCOMPARE(list.view.copyAction()->isEnabled(), how == QLatin1String("right click"));
    const QRect menuRect = menu->geometry();
    const QRect viewRect(list.view.mapToGlobal(QPoint(0, 0)), list.view.size());
    QVERIFY2(viewRect.contains(menuRect.topLeft()), "the menu opens on the list");
    QTest::keyClick(menu, Qt::Key_Escape);
    QTRY_VERIFY(!menu->isVisible());
    QCOMPARE(list.model.count(), 2);
}

void LogListsTest::acceleratorsAct_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("key");
    for (const char *how : {"Menu key", "right click"}) {
        QTest::addRow("%s, C: copy", how) << how << int(Qt::Key_C);
        QTest::addRow("%s, S: save as", how) << how << int(Qt::Key_S);
        QTest::addRow("%s, L: clear", how) << how << int(Qt::Key_L);
        QTest::addRow("%s, H: hex", how) << how << int(Qt::Key_H);
        QTest::addRow("%s, F: follow", how) << how << int(Qt::Key_F);
        QTest::addRow("%s, T: statistics", how) << how << int(Qt::Key_T);
    }
}

void LogListsTest::acceleratorsAct()
{
    QFETCH(QString, how);
    QFETCH(int, key);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ListFixture list(smallBlocks(folder.path()));
    QVERIFY(list.exposed());
    for (const char *text : {"one", "two\r\n", "three"})
        list.model.addItem(QByteArray(text));
    list.model.flush();
    // The first two rows selected (Shift+Down extends); a right click on a selected row keeps
    // the selection.
    list.view.setCurrentIndex(list.model.index(0));
    QTest::keyClick(&list.view, Qt::Key_Down, Qt::ShiftModifier);
    QSignalSpy statistics(&list.view, &LogListView::statisticsRequested);
    QSignalSpy cleared(&list.view, &LogListView::cleared);
    QSignalSpy copied(&list.view, &LogListView::copyFinished);
    QSignalSpy saved(&list.view, &LogListView::saveFinished);
    connect(&list.view, &LogListView::statisticsRequested, this, [] {});
    QApplication::clipboard()->clear();
    list.dialogs.answers << folder.filePath("saved.bin");

    QVERIFY(openMenu(list.view, how));
    QTest::keyClick(list.view.contextMenu(), Qt::Key(key));
    QTRY_VERIFY(!list.view.contextMenu()->isVisible());
    switch (key) {
    case Qt::Key_C:
        QTRY_COMPARE(copied.count(), 1);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("one\ntwo\\r\\n"));
        break;
    case Qt::Key_S:
        QTRY_COMPARE(saved.count(), 1);
        QCOMPARE(list.dialogs.shown.size(), 1);
        QCOMPARE(int(list.dialogs.shown.first().kind), int(ScriptedDialogs::Kind::SaveFile));
        QCOMPARE(list.dialogs.shown.first().filter, saveFilter());
        // The selection, where it holds more than one item.
        QCOMPARE(list.dialogs.shown.first().title, QStringLiteral("Save 2 selected items"));
        QCOMPARE(fileBytes(folder.filePath("saved.bin")), QByteArray("onetwo\r\n"));
        break;
    case Qt::Key_L:
        QCOMPARE(cleared.count(), 1);
        QCOMPARE(list.model.rowCount(), 0);
        QCOMPARE(list.model.count(), 0);
        break;
    case Qt::Key_H:
        QVERIFY(list.view.hexAction()->isChecked());
        QCOMPARE(list.model.displayMode(), ByteListModel::DisplayMode::Hex);
        QCOMPARE(list.model.index(0).data().toString(), QStringLiteral("0000  6f 6e 65  one"));
        break;
    case Qt::Key_F:
        QVERIFY(!list.view.isFollowing());
        break;
    case Qt::Key_T:
        QTRY_COMPARE(statistics.count(), 1);
        break;
    }
    if (key != Qt::Key_C)
        QCOMPARE(copied.count(), 0);
    if (key != Qt::Key_L)
        QCOMPARE(list.model.count(), 3);
    QCOMPARE(list.dialogs.messageTexts(), QStringList());
}

// Copy takes the selected items, as the rows show them, whole (not cut at the display limit),
// one a line; past 64 MiB it stops short and says so.
void LogListsTest::copyTakesTheSelectionUpToItsLimit()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ListFixture list(smallBlocks(folder.path(), 1 * MiB));
    QVERIFY(list.exposed());
    const QByteArray big(ByteListModel::DisplayLimit * 3, 'w');
    list.model.addItem(QByteArray("a\tb"));
    list.model.addItem(big);
    list.model.addItem(QByteArray("\xe9\xff", 2));
    list.model.addItem(QByteArray("skip"));
    list.model.addItem(QByteArray("last"));
    list.model.flush();
    QSignalSpy copied(&list.view, &LogListView::copyFinished);
    QItemSelection selection;
    for (const int row : {0, 1, 2, 4})
        selection.select(list.model.index(row), list.model.index(row));
    list.view.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    QTest::keyClick(&list.view, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE(copied.count(), 1);
    QCOMPARE(QApplication::clipboard()->text(),
             QStringLiteral("a\\tb\n") + QString::fromLatin1(big) + QStringLiteral("\n\u00e9\u00ff\nlast"));
    list.model.setDisplayMode(ByteListModel::DisplayMode::Hex);
    QTest::keyClick(&list.view, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE(copied.count(), 2);
    QVERIFY(QApplication::clipboard()->text().startsWith(QStringLiteral("0000  61 09 62  a.b\n0000  77 77")));
    QVERIFY(QApplication::clipboard()->text().endsWith(QStringLiteral("\n0000  e9 ff  ..\n0000  6c 61 73 74  last")));
    list.model.setDisplayMode(ByteListModel::DisplayMode::Text);
    QCOMPARE(list.dialogs.messageTexts(), QStringList());

    // Empty items are empty lines.
    list.model.clear();
    for (const char *text : {"", "", "x", ""})
        list.model.addItem(QByteArray(text));
    list.model.flush();
    list.view.selectAll();
    QTest::keyClick(&list.view, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE(copied.count(), 3);
    QCOMPARE(copied.last().first().toLongLong(), 4);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("\n\nx\n"));

    // 70 items of 1 MiB: the first 63 fit the limit with their line breaks.
    list.model.clear();
    for (int i = 0; i < 70; ++i)
        list.model.addItem(QByteArray(MiB, char('A' + i % 26)));
    list.model.flush();
    list.view.selectAll();
    QTest::keyClick(&list.view, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE_WITH_TIMEOUT(copied.count(), 4, 20000);
    QCOMPARE(copied.last().first().toLongLong(), 63);
    const QString text = QApplication::clipboard()->text();
    QCOMPARE(text.size(), 63 * MiB + 62);
    QVERIFY(text.endsWith(QString(MiB, QLatin1Char('A' + 62 % 26))));
    QCOMPARE(list.dialogs.messageTexts(),
             QStringList{"Copied 63 items of the 70 selected: the clipboard takes up to 64 MiB. "
                         "Save As\u2026 writes any number of items."});
}

void LogListsTest::saveAsThroughTheMenu()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ListFixture list(smallBlocks(folder.path()));
    QVERIFY(list.exposed());
    const QList<Item> items = mixedItems();
    fill(list.model, items);
    QSignalSpy saved(&list.view, &LogListView::saveFinished);
    // A name without a known extension is refused with a word on the forms; then each form.
    list.dialogs.answers << folder.filePath("log.csv");
    QVERIFY(openMenu(list.view, QStringLiteral("Shift+F10")));
    QTest::keyClick(list.view.contextMenu(), Qt::Key_S);
    QTRY_COMPARE(list.dialogs.messageTexts().size(), 1);
    QVERIFY(list.dialogs.messageTexts().first().contains(QStringLiteral(".txt")));
    QCOMPARE(saved.count(), 0);
    QVERIFY(!QFile::exists(folder.filePath("log.csv")));
    for (const auto &[name, format] : {std::pair{"all.txt", OutputFormat::Text},
                                       std::pair{"all.bin", OutputFormat::Raw},
                                       std::pair{"all.jsonl", OutputFormat::Json}}) {
        list.dialogs.answers << folder.filePath(QLatin1String(name));
        QVERIFY(openMenu(list.view, QStringLiteral("Menu key")));
        QTest::keyClick(list.view.contextMenu(), Qt::Key_S);
        QTRY_VERIFY(!list.view.isSaving() && saved.count() > 0);
        QCOMPARE(fileBytes(folder.filePath(QLatin1String(name))), expectedFile(items, format));
        saved.clear();
    }
    // The dialog opens where the last file went; with no selection, the whole list is saved.
    QCOMPARE(list.dialogs.shown.last().detail, folder.path());
    QCOMPARE(list.dialogs.shown.last().title, QStringLiteral("Save all %1 items").arg(items.size()));
    // A cancelled dialog saves nothing.
    QVERIFY(openMenu(list.view, QStringLiteral("Menu key")));
    QTest::keyClick(list.view.contextMenu(), Qt::Key_S);
    QTest::qWait(100);
    QCOMPARE(saved.count(), 0);
    QCOMPARE(list.dialogs.messageTexts().size(), 1);
}

// A save of some hundreds of megabytes shows its progress after a moment, the list goes on
// taking items meanwhile, and Cancel ends it with no file.
void LogListsTest::largeSaveShowsProgressAndCancels()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    LogStoreOptions options;
    options.folders = {folder.path()};
    ListFixture list(options);
    QVERIFY(list.exposed());
    QByteArray item(256 * KiB, Qt::Uninitialized);
    for (qsizetype i = 0; i < item.size(); ++i)
        item[i] = char(i * 13);
    for (int i = 0; i < 1024; ++i) // 256 MiB, of every byte value: six bytes each in JSON
        list.model.addItem(item);
    list.model.flush();
    QSignalSpy saved(&list.view, &LogListView::saveFinished);
    QVERIFY(list.view.saveTo(folder.filePath("big.jsonl")));
    QVERIFY(!list.view.saveTo(folder.filePath("second.bin"))); // one at a time
    auto *progress = list.view.findChild<QProgressDialog *>(QStringLiteral("saveProgress"));
    QVERIFY(progress);
    QVERIFY(!progress->isVisible()); // not at once
    for (int i = 0; i < 100; ++i) // the list goes on taking items
        list.model.addItem(QByteArray("during the save"));
    QTRY_VERIFY_WITH_TIMEOUT(progress->isVisible(), 5000);
    QCOMPARE(saved.count(), 0);
    QCOMPARE(list.model.rowCount(), 1124);
    QTRY_VERIFY(progress->value() > 0);
    QPushButton *cancel = progress->findChild<QPushButton *>();
    QVERIFY(cancel);
    cancel->click();
    QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, 10000);
    QCOMPARE(int(saved.first().first().value<SaveResult>().outcome), int(SaveResult::Outcome::Cancelled));
    QCOMPARE(namesIn(folder.path()), QStringList());
    QCOMPARE(list.dialogs.messageTexts(), QStringList());
    QTRY_VERIFY(!list.view.findChild<QProgressDialog *>(QStringLiteral("saveProgress")));

    // A small save finishes before anything shows.
    list.view.selectionModel()->select(QItemSelection(list.model.index(1024), list.model.index(1030)),
                                       QItemSelectionModel::ClearAndSelect);
    QVERIFY(list.view.saveTo(folder.filePath("small.txt")));
    QTRY_COMPARE(saved.count(), 2);
    QCOMPARE(fileBytes(folder.filePath("small.txt")).count("during the save"), 7);
}

// A list stopped on low disk: Clear (by its accelerator) empties it, gives its files' space back
// and starts it again.
void LogListsTest::clearRestartsAStoppedListAndGivesTheSpaceBack()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    bool low = false;
    LogStoreOptions options = smallBlocks(folder.path());
    options.probeEvery = 4 * KiB;
    options.freeSpace = [&](const QString &) -> std::optional<DiskSpace> {
        return DiskSpace{low ? 0 : qint64(1) << 40, qint64(1) << 42};
    };
    ListFixture list(options);
    QVERIFY(list.exposed());
    for (int i = 0; i < 2000; ++i)
        list.model.addItem(QByteArray(500, 'z'));
    low = true;
    for (int i = 0; i < 200; ++i)
        list.model.addItem(QByteArray(500, 'z'));
    list.model.flush();
    QVERIFY(list.model.notKept() > 0);
    QCOMPARE(list.model.store().stop(), LogStore::Stop::DiskSpaceLow);
    const qint64 inFiles = list.model.store().bytesInFiles();
    QVERIFY(inFiles > 500 * KiB);
    // The space of the files: what the folder's file system has in use for them.
    const auto blocksInUse = [&] {
        qint64 total = 0;
        for (const QString &fd : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System)) {
            const QString target = QFile::symLinkTarget("/proc/self/fd/" + fd);
            struct ::stat info;
            if (target.startsWith(folder.path()) && ::stat(qPrintable("/proc/self/fd/" + fd), &info) == 0)
                total += qint64(info.st_blocks) * 512;
        }
        return total;
    };
    QVERIFY(blocksInUse() >= inFiles);

    low = false;
    QSignalSpy cleared(&list.view, &LogListView::cleared);
    QVERIFY(openMenu(list.view, QStringLiteral("Menu key")));
    QTest::keyClick(list.view.contextMenu(), Qt::Key_L);
    QCOMPARE(cleared.count(), 1);
    QCOMPARE(list.model.rowCount(), 0);
    QCOMPARE(list.model.notKept(), 0);
    QTRY_VERIFY(blocksInUse() < 64 * KiB);
    list.model.addItem(QByteArray("again"));
    list.model.flush();
    QCOMPARE(list.model.rowCount(), 1);
    QCOMPARE(list.model.store().stop(), LogStore::Stop::None);
}

void LogListsTest::followStaysAtTheNewestItem()
{
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ListFixture list(smallBlocks(folder.path()));
    QVERIFY(list.exposed());
    QScrollBar *bar = list.view.verticalScrollBar();
    const auto add = [&](int n) {
        for (int i = 0; i < n; ++i)
            list.model.addItem(QByteArray("item ") + QByteArray::number(list.model.count()));
        list.model.flush();
    };
    const auto lastRowShown = [&] { // wholly, top to bottom
        const QRect last = list.view.visualRect(list.model.index(list.model.rowCount() - 1));
        return last.top() >= 0 && last.bottom() < list.view.viewport()->height();
    };
    add(5); // fewer than a screen: at the bottom from the start
    add(200);
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(lastRowShown());

    // A row wider than the view brings the horizontal scroll bar, which takes height from the
    // rows: the view still shows the newest item, and goes on following.
    QVERIFY(!list.view.horizontalScrollBar()->isVisible());
    list.model.addItem(QByteArray(2000, 'w'));
    list.model.flush();
    QTRY_VERIFY(list.view.horizontalScrollBar()->isVisible());
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(lastRowShown());
    add(3);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(lastRowShown());

    // Scrolled up, the view stays where the user put it.
    QTest::keyClick(&list.view, Qt::Key_PageUp);
    QTest::keyClick(&list.view, Qt::Key_PageUp);
    const int where = bar->value();
    QVERIFY(where < bar->maximum());
    add(100);
    QCOMPARE(bar->value(), where);
    QVERIFY(!lastRowShown());

    // Back at the bottom, it follows again.
    QTest::keyClick(&list.view, Qt::Key_End);
    QCOMPARE(bar->value(), bar->maximum());
    add(100);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(lastRowShown());

    // Follow off: at the bottom, new items come in below.
    list.view.setFollowing(false);
    const int bottom = bar->value();
    add(50);
    QCOMPARE(bar->value(), bottom);
    QVERIFY(bar->maximum() > bottom);
    list.view.setFollowing(true);
    QTest::keyClick(&list.view, Qt::Key_End);
    list.model.clear();
    add(300);
    QCOMPARE(bar->value(), bar->maximum());
}

void LogListsTest::screenReadersSeeAListOfTheRowsInView_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("scrollTo");
    QTest::newRow("a few rows") << 3 << 0;
    QTest::newRow("a thousand rows, at the top") << 1000 << 0;
    QTest::newRow("a thousand rows, scrolled") << 1000 << 600;
    QTest::newRow("a million rows, at the end") << 1'000'000 << 999'999;
}

void LogListsTest::screenReadersSeeAListOfTheRowsInView()
{
    QFETCH(int, rows);
    QFETCH(int, scrollTo);
    QTemporaryDir folder(testFolderTemplate());
    QVERIFY(folder.isValid());
    ListFixture list(smallBlocks(folder.path(), 64 * KiB));
    QVERIFY(list.exposed());
    for (int i = 0; i < rows; ++i)
        list.model.addItem(QByteArray("row ") + QByteArray::number(i) + "\r\n");
    list.model.flush();
    list.view.scrollTo(list.model.index(scrollTo), QAbstractItemView::PositionAtTop);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&list.view);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::List);
    QAccessibleTableInterface *table = iface->tableInterface();
    QVERIFY(table);
    QCOMPARE(table->rowCount(), rows);
    QCOMPARE(table->columnCount(), 1);
    const int first = list.view.firstVisibleRow();
    const int inView = qMin(rows - first, list.view.visibleRows());
    QVERIFY(inView >= 1 && inView <= 30);
    QCOMPARE(iface->childCount(), inView);
    for (int i = 0; i < inView; ++i) {
        QAccessibleInterface *child = iface->child(i);
        QVERIFY(child);
        QCOMPARE(child->role(), QAccessible::ListItem);
        QCOMPARE(child->text(QAccessible::Name), QStringLiteral("row %1\\r\\n").arg(first + i));
        QVERIFY(!child->state().invisible);
        QCOMPARE(iface->indexOfChild(child), i);
        QCOMPARE(child->parent(), iface);
        QVERIFY(iface->rect().contains(child->rect().center()));
    }
    QVERIFY(!iface->child(inView));
    // A row out of view is reached through the table, and says it is not shown.
    QAccessibleInterface *last = table->cellAt(rows - 1, 0);
    QVERIFY(last);
    QCOMPARE(last->text(QAccessible::Name), QStringLiteral("row %1\\r\\n").arg(rows - 1));
    if (rows - 1 >= first + inView)
        QVERIFY(last->state().invisible);
    // The current row is the focused child, and selected rows say so.
    list.view.setCurrentIndex(list.model.index(first));
    QVERIFY(iface->child(0)->state().focused);
    QVERIFY(iface->child(0)->state().selected);
    QCOMPARE(table->selectedRowCount(), 1);
    QCOMPARE(table->selectedRows(), QList<int>{first});
    QCOMPARE(iface->focusChild(), iface->child(0));
    // Cleared: no rows, no children.
    list.model.clear();
    QCOMPARE(table->rowCount(), 0);
    QCOMPARE(iface->childCount(), 0);
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    LogListsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_loglists.moc"
