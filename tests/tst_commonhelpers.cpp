#include "bytelistmodel.h"
#include "qtdialogs.h"
#include "periodictimer.h"
#include "runtimeerror.h"
#include "singleinstance.h"
#include "virtualclock.h"
#include "waits.h"

#include <QSignalSpy>
#include <QtTest>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using namespace rill;

class CommonHelpersTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void skipAndGoOnRule()
    {
        QStringList ran;
        const bool first = skipOnError([&] {
            ran << "a";
            throw typeMismatchError("x");
            ran << "never";
        });
        const bool second = skipOnError([&] { ran << "b"; });
        QVERIFY(!first);
        QVERIFY(second);
        QCOMPARE(ran, (QStringList{"a", "b"}));
    }

    void ownErrorHandlerDecidesToGoOn()
    {
        QList<int> handled;
        auto onError = [&](const RuntimeError &e) {
            handled << e.number;
            return e.number != ErrorNumber::TypeMismatch; // 13 ends the handler
        };
        QVERIFY(runStep([] { throw overflowError("x"); }, onError));
        QVERIFY(!runStep([] { throw typeMismatchError("x"); }, onError));
        QVERIFY(runStep([] {}, onError));
        QCOMPARE(handled, (QList<int>{6, 13}));
    }

    void dialogTexts()
    {
        QCOMPARE(QtDialogs::qtFilter("All files (*.txt)|*.txt"), QStringLiteral("All files (*.txt)"));
        QCOMPARE(QtDialogs::qtFilter("Text|*.txt|Logs|*.log;*.out"),
                 QStringLiteral("Text (*.txt);;Logs (*.log *.out)"));
        QCOMPARE(QtDialogs::withLineBreaks("A:\rB\r\nC\r"), QStringLiteral("A:\nB\nC\n"));
    }

    void periodicTimerOnProgramTime()
    {
        VirtualClock clock;
        PeriodicTimer timer(nullptr, true, 0);
        QSignalSpy ticks(&timer, &PeriodicTimer::timeout);
        clock.advance(10000);
        QCOMPARE(ticks.count(), 0); // interval 0 never ticks

        timer.setInterval(1000);
        clock.advance(10000);
        QCOMPARE(ticks.count(), 10);
        timer.setEnabled(false);
        clock.advance(10000);
        QCOMPARE(ticks.count(), 10);

        timer.setEnabled(true);
        clock.advance(500);
        timer.setInterval(1000); // restarts the count
        clock.advance(999);
        QCOMPARE(ticks.count(), 10);
        clock.advance(1);
        QCOMPARE(ticks.count(), 11);

        QVERIFY_THROWS_EXCEPTION(RuntimeError, timer.setInterval(-5));
        QCOMPARE(timer.interval(), 1000);

        timer.setInterval(1);
        clock.advance(1000);
        QCOMPARE(ticks.count(), 1011); // 1 ms gives 1000 ticks a second
    }

    // The real ticker makes up ticks that a busy event loop delayed, but a handler that restarts
    // or stops the timer ends the round at once.
    void systemTickerMakesUpDelaysUntilRestarted()
    {
        PeriodicTimer timer(nullptr, true, 1);
        int ticks = 0;
        connect(&timer, &PeriodicTimer::timeout, [&] { ++ticks; });
        QThread::msleep(20); // the event loop is busy while about 20 ticks fall due
        QTRY_VERIFY(ticks >= 10);
        timer.setEnabled(false);

        PeriodicTimer restarted(nullptr, true, 1);
        int restartedTicks = 0;
        connect(&restarted, &PeriodicTimer::timeout, [&] {
            ++restartedTicks;
            restarted.setInterval(60000);
        });
        QThread::msleep(20);
        QTRY_VERIFY(restartedTicks > 0);
        QTest::qWait(20);
        QCOMPARE(restartedTicks, 1);
    }

    void waitSecondsCountsWholeSeconds_data()
    {
        QTest::addColumn<int>("startMs");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("expectedMs");
        QTest::newRow("on a whole second") << 0 << 2 << 2000;
        QTest::newRow("just before the next") << 900 << 2 << 1100;
        QTest::newRow("zero seconds") << 400 << 0 << 0;
    }
    void waitSecondsCountsWholeSeconds()
    {
        QFETCH(int, startMs);
        QFETCH(int, seconds);
        QFETCH(int, expectedMs);
        VirtualClock clock;
        clock.setNow(QDateTime(QDate(2026, 12, 13), QTime(10, 0)).addMSecs(startMs));
        PeriodicTimer handlerDuringWait(nullptr, true, 250);
        QSignalSpy ticks(&handlerDuringWait, &PeriodicTimer::timeout);
        const qint64 before = clock.elapsedMs();
        WaitSeconds(seconds);
        QCOMPARE(clock.elapsedMs() - before, expectedMs);
        QCOMPARE(ticks.count(), expectedMs / 250); // handlers ran inside the wait
    }

    void waitWhileRunsHandlers()
    {
        bool done = false;
        QTimer::singleShot(10, [&] { done = true; });
        waitWhile([&] { return !done; });
        QVERIFY(done);
    }

    void listKeepsEveryByteAndBatchesRows()
    {
        ByteListModel model;
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all.append(char(b));
        model.addItem(all);
        for (int i = 0; i < 999; ++i)
            model.addItem(QByteArray::number(i));
        model.addItem(QByteArray(40 << 20, 'x')); // larger than a block
        model.addItem(QByteArray("after"));
        // The large one goes in over a few passes of the event loop, and the one behind it waits.
        QCOMPARE(model.count(), 1000);
        QCOMPARE(model.rowCount(), 0); // views hear of them in batches, not one by one
        QTRY_COMPARE(model.rowCount(), 1002);
        QVERIFY2(inserted.count() <= 3, qPrintable(QString::number(inserted.count())));
        QCOMPARE(model.item(0), all);
        QCOMPARE(model.item(500), QByteArray("499"));
        QCOMPARE(model.item(1000).size(), 40 << 20);
        QCOMPARE(model.item(1001), QByteArray("after"));
        QCOMPARE(model.data(model.index(0), ByteListModel::ItemBytesRole).toByteArray(), all);

        model.clear();
        QCOMPARE(model.count(), 0);
        QCOMPARE(model.rowCount(), 0);
    }

    // Every byte shows as itself or as an escape, and no two items read the same: a backslash
    // that came as such is doubled, so "\\r" typed by a peer never reads as a carriage return.
    void listShowsControlCharacters_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("controls") << QByteArray("a\r\nb\0c\x7f\xe9", 8)
                                  << QString::fromUtf16(u"a\\r\\nb\\0c\\x7f\u00e9");
        QTest::newRow("a backslash and an r") << QByteArray("lit\\r\\n") << QStringLiteral("lit\\\\r\\\\n");
        QTest::newRow("C1 controls") << QByteArray("\x80\x9f\xa0") << QString::fromUtf16(u"\\x80\\x9f\u00a0");
        QTest::newRow("tab and escape") << QByteArray("\t\x1b") << QStringLiteral("\\t\\x1b");
    }
    void listShowsControlCharacters()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        ByteListModel model;
        model.addItem(bytes);
        model.flush();
        QCOMPARE(model.data(model.index(0), Qt::DisplayRole).toString(), shown);
        QCOMPARE(model.item(0), bytes);
    }

    void singleInstancePerProgram()
    {
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        {
            SingleInstance first(QStringLiteral("rilltest"));
            SingleInstance second(QStringLiteral("rilltest"));
            SingleInstance other(QStringLiteral("rillother"));
            QVERIFY(!first.anotherIsRunning());
            QVERIFY(second.anotherIsRunning());
            QVERIFY(!other.anotherIsRunning());
        }
        // A copy that died left its lock file behind: it does not block the next start.
        QFile stale(runtime.path() + "/rilltest.lock");
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("999999\nrilltest\n" + QSysInfo::machineHostName().toLocal8Bit() + "\n");
        stale.close();
        SingleInstance next(QStringLiteral("rilltest"));
        QVERIFY(!next.anotherIsRunning());
    }

    // Only a lock that another live copy holds is another copy: a lock file that cannot be
    // written (no file may grow, as in a full folder) lets the program run, and says why.
    void unwritableLockIsNotAnotherCopy()
    {
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved;
        none.rlim_cur = 0;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &none), 0);
        const SingleInstance instance(QStringLiteral("rilltest"));
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(!instance.anotherIsRunning());
        QVERIFY2(instance.problem().contains(runtime.path() + "/rilltest.lock"),
                 qPrintable(instance.problem()));
        const SingleInstance writable(QStringLiteral("rilltest"));
        QVERIFY(!writable.anotherIsRunning());
        QCOMPARE(writable.problem(), QString());
    }
};

QTEST_GUILESS_MAIN(CommonHelpersTest)
#include "tst_commonhelpers.moc"
