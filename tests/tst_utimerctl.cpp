/*
 * Drives a utimerCTL control against a VirtualClock and ScriptedDialogs, so each test moves
 * program time by hand and then checks which Timer, HourAlarm and MinuteAlarm signals came and
 * when, plus property-change notices and message boxes. A Recorder collects all of these. init
 * builds the clock, dialogs, control and recorder fresh for every test, and cleanup destroys them
 * in reverse, so no state carries over. The tests cover one-shot and continuous timing, minute and
 * hour countdowns, handlers that disable or re-arm the control from inside a signal, refused
 * values, design mode and PropertyBag round trips.
 */
#include "propertybag.h"
#include "scripteddialogs.h"
#include "utimerctl.h"
#include "virtualclock.h"

#include <QtTest>
#include <utility>

using namespace rill;

// Everything the control raised, with the program time at which it came.
struct Recorder
{
    // The lambdas use timer, clock and this object's lists, so cleanup destroys the Recorder
    // before the control and the clock.
    explicit Recorder(utimerCTL &timer, VirtualClock &clock)
    {
        QObject::connect(&timer, &utimerCTL::Timer, [&] { timers << clock.elapsedMs(); });
        // Alarms are logged as H or M plus the passed mark, so the lists read as countdowns such
        // as M2, M1.
        QObject::connect(&timer, &utimerCTL::HourAlarm, [&](qint16 &mark) {
            alarms << QStringLiteral("H%1").arg(mark);
            mark = 99; // a copy: must not change anything
        });
        QObject::connect(&timer, &utimerCTL::MinuteAlarm, [&](qint16 &mark) {
            alarms << QStringLiteral("M%1").arg(mark);
        });
        QObject::connect(&timer, &utimerCTL::propertyChanged,
                         [&](const QString &name) { notices << name; });
    }
    // Each entry is the clock reading at a Timer signal. It includes the 1 ms start tick that the
    // expected values add.
    QList<qint64> timers;
    QStringList alarms;
    QStringList notices;
};

class UtimerCtlTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The control needs the dialogs and the recorder needs both control and clock, so this order
    // is required.
    void init()
    {
        clock = std::make_unique<VirtualClock>();
        dialogs = std::make_unique<ScriptedDialogs>();
        timer = std::make_unique<utimerCTL>(*dialogs, QStringLiteral("Program"));
        rec = std::make_unique<Recorder>(*timer, *clock);
    }
    void cleanup()
    {
        rec.reset();
        timer.reset();
        dialogs.reset();
        clock.reset();
    }

    // With every interval zero, toggling Enabled starts nothing, even over three hours.
    void nothingToTimeNeverFires()
    {
        timer->setEnabled(false);
        timer->setEnabled(true);
        clock->advance(3 * 60 * 60000);
        QVERIFY(rec->timers.isEmpty());
        QVERIFY(!timer->isCounting());
    }

    // Mode 1 is one-shot. It fires once at 2000 + 1 = 2001 and then stays quiet.
    void oneShotFiresOnceAndRestartsOnTimerMode()
    {
        timer->ReadProperties(PropertyBag{{QStringLiteral("timermode"), 1},
                                          {QStringLiteral("interval"), 2000}});
        clock->advance(2000);
        QVERIFY(rec->timers.isEmpty()); // 2 s plus the 1 ms start tick
        clock->advance(1);
        QCOMPARE(rec->timers, QList<qint64>{2001});
        clock->advance(60000);
        QCOMPARE(rec->timers.size(), 1);
        QVERIFY(rec->alarms.isEmpty());

        timer->setTimerMode(1); // same value: restarts the ended period
        // The restart happens at 62001, so the second Timer comes 2001 ms later, at 64002.
        clock->advance(2001);
        QCOMPARE(rec->timers, (QList<qint64>{2001, 64002}));
    }

    void twoMinutesContinuously()
    {
        timer->ReadProperties(PropertyBag{{QStringLiteral("MinuteInterval"), 2}});
        clock->advance(1);
        QCOMPARE(rec->alarms, QStringList{"M2"});
        clock->advance(60000);
        QCOMPARE(rec->alarms, (QStringList{"M2", "M1"}));
        clock->advance(60000);
        QCOMPARE(rec->timers, QList<qint64>{120001});
        // Each continuous cycle takes 120001 ms, so the second Timer is at 120001 + 120001 =
        // 240002, and the countdown repeats.
        clock->advance(120001);
        QCOMPARE(rec->timers, (QList<qint64>{120001, 240002}));
        QCOMPARE(rec->alarms, (QStringList{"M2", "M1", "M2", "M1"}));
    }

    // One hour plus thirty minutes gives a 90-minute count. The hour alarm comes before the minute
    // alarm of the same tick.
    void ninetyMinutesAnnounceHours()
    {
        timer->setHourInterval(1);
        timer->setMinuteInterval(30);
        clock->advance(90 * 60000 + 1);
        QCOMPARE(rec->timers, QList<qint64>{90 * 60000 + 1});
        QCOMPARE(rec->alarms.first(2), (QStringList{"H2", "M90"}));
        QVERIFY(rec->alarms.contains("H1"));
        const qsizetype at61 = rec->alarms.indexOf("M61");
        QCOMPARE(rec->alarms.at(at61 - 1), QStringLiteral("H1"));
        QCOMPARE(rec->alarms.at(at61 + 1), QStringLiteral("M60")); // no hour alarm from 60 down
        QCOMPARE(rec->alarms.count(), 90 + 30);
    }

    // Re-setting 5000 at 3000 ms does not restart the count, so the Timer stays at 5001 instead of
    // 8001. Only the real change is announced.
    void sameValueNeitherRestartsNorStops()
    {
        timer->setInterval(5000);
        clock->advance(3000);
        timer->setInterval(5000);
        timer->setEnabled(true);
        timer->setMinuteInterval(0);
        clock->advance(2001);
        QCOMPARE(rec->timers, QList<qint64>{5001});
        QCOMPARE(rec->notices, QStringList{"Interval"});
    }

    void timerHandlerDisablingStops_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("continuous") << 0;
        QTest::newRow("one-shot") << 1;
    }
    // In both modes, a Timer handler that disables the control leaves exactly one Timer in ten
    // seconds.
    void timerHandlerDisablingStops()
    {
        QFETCH(int, mode);
        timer->setTimerMode(mode);
        timer->setInterval(1000);
        connect(timer.get(), &utimerCTL::Timer, [this] { timer->setEnabled(false); });
        clock->advance(10000);
        QCOMPARE(rec->timers.size(), 1);
        QVERIFY(!timer->isCounting());
    }

    void minuteAlarmHandlerDisablingStops()
    {
        timer->setMinuteInterval(3);
        connect(timer.get(), &utimerCTL::MinuteAlarm, [this](qint16 &) { timer->setEnabled(false); });
        clock->advance(10 * 60000);
        QCOMPARE(rec->alarms, QStringList{"M3"}); // the tick does not restart a disabled control
        QVERIFY(rec->timers.isEmpty());
        QVERIFY(!timer->isCounting());
    }

    // The Recorder was connected first and logs M5. This later handler then lowers the shared
    // count to 1, so the Timer comes at 60001 rather than after five minutes.
    void minuteAlarmHandlerSetsMinutesLeft()
    {
        connect(timer.get(), &utimerCTL::MinuteAlarm, [](qint16 &mark) {
            if (mark == 5)
                mark = 1;
        });
        timer->setMinuteInterval(5);
        clock->advance(60001);
        QCOMPARE(rec->timers, QList<qint64>{60001});
    }

    // A setter called from a MinuteAlarm handler re-arms at once, and the tick goes on from the
    // re-armed count: one minute of the new count is taken by this tick.
    void minuteAlarmHandlerRearms_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QList<qint64>>("timers"); // in the first fifteen minutes
        QTest::addColumn<QStringList>("alarms");   // up to the first Timer
        QTest::newRow("2 to 5") << 2 << 5 << QList<qint64>{240002, 540003, 840004}
                                << QStringList{"M2", "M4", "M3", "M2", "M1"};
        QTest::newRow("5 to 2") << 5 << 2
                                << QList<qint64>{60002, 180003, 300004, 420005, 540006, 660007,
                                                 780008}
                                << QStringList{"M5", "M1"};
    }
    // For 2 to 5, M2 at the start tick re-arms to 5 and the tick takes one minute, giving M4
    // through M1 and a Timer at 240002. Later periods are 300001 ms. For 5 to 2, the Timer comes
    // at 60002, with 120001 ms periods after that.
    void minuteAlarmHandlerRearms()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QList<qint64>, timers);
        QFETCH(QStringList, alarms);
        timer->setMinuteInterval(qint16(from));
        bool first = true;
        // std::exchange makes only the first alarm re-arm, so the later periods show the new count
        // unchanged.
        connect(timer.get(), &utimerCTL::MinuteAlarm, [&](qint16 &) {
            if (std::exchange(first, false))
                timer->setMinuteInterval(qint16(to));
        });
        // Stopping at the first Timer lets the alarm list be compared up to it alone.
        clock->advance(timers.first());
        QCOMPARE(rec->alarms, alarms);
        clock->advance(15 * 60000 - timers.first());
        QCOMPARE(rec->timers, timers);
    }

    void refusedAndIgnoredValues()
    {
        // 60000 for Interval and 60 for MinuteInterval are dropped without any dialog.
        timer->setInterval(60000);
        timer->setMinuteInterval(60);
        QCOMPARE(timer->Interval(), 0);
        QCOMPARE(timer->MinuteInterval(), qint16(0));
        QVERIFY(dialogs->shown.isEmpty()); // ignored without a message

        // These refusals show a message whose title is the name given at construction.
        timer->setHourInterval(547);
        QCOMPARE(timer->HourInterval(), qint16(0));
        timer->setTimerMode(2);
        QCOMPARE(timer->TimerMode(), 0);
        QCOMPARE(dialogs->messageTexts(),
                 (QStringList{"Invalid property value", "Invalid property value"}));
        QCOMPARE(dialogs->shown.first().title, QStringLiteral("Program"));

        dialogs->clear();
        // 546 hours and 7 minutes make 32767 minutes, the qint16 maximum, so 8 minutes is refused
        // with a message.
        timer->setHourInterval(546);
        timer->setMinuteInterval(7);
        QCOMPARE(timer->MinuteInterval(), qint16(7));
        timer->setMinuteInterval(8);
        QCOMPARE(timer->MinuteInterval(), qint16(7));
        QCOMPARE(dialogs->messageTexts(), QStringList{"Invalid property value"});
        // Only accepted changes are announced.
        QCOMPARE(rec->notices, (QStringList{"HourInterval", "MinuteInterval"}));
    }

    // With user mode off, values are stored and announced, but nothing is timed.
    void designModeStoresWithoutTiming()
    {
        timer->setUserMode(false);
        timer->setInterval(1000);
        timer->setMinuteInterval(1);
        timer->setTimerMode(1);
        clock->advance(10 * 60000);
        QVERIFY(rec->timers.isEmpty());
        QCOMPARE(rec->notices, (QStringList{"Interval", "MinuteInterval", "TimerMode"}));
    }

    // The keys are checked in mixed case here and in other tests, such as "interval", "ENABLED"
    // and "timermode". The bag is expected to match them regardless of case.
    void storedSettingsRoundTrip()
    {
        PropertyBag saved;
        timer->setUserMode(false);
        timer->setInterval(1500);
        timer->setEnabled(false);
        timer->WriteProperties(saved);
        QVERIFY(saved.contains("interval"));
        QVERIFY(saved.contains("ENABLED"));
        QVERIFY(!saved.contains("TimerMode")); // defaults are not written

        // A second control is loaded from the saved bag. Because Enabled is false, it must not
        // start counting.
        utimerCTL loaded(*dialogs, QStringLiteral("Program"));
        loaded.ReadProperties(saved);
        QCOMPARE(loaded.Interval(), 1500);
        QCOMPARE(loaded.Enabled(), false);
        QVERIFY(!loaded.isCounting());
    }

    // Loading keeps mode 5, which the setter would refuse, and the control then repeats like mode
    // 0: three Timers at 1001-ms spacing by 3003.
    void storedOddModeActsContinuous()
    {
        timer->ReadProperties(PropertyBag{{"TimerMode", 5}, {"Interval", 1000}});
        QCOMPARE(timer->TimerMode(), 5);
        clock->advance(3003);
        QCOMPARE(rec->timers.size(), 3);
    }

    // 600 hours is 36000 minutes, beyond qint16, so the control does not count even though
    // Interval is set.
    void overflowingLoadStaysIdle()
    {
        timer->ReadProperties(PropertyBag{{"HourInterval", 600}, {"Interval", 1000}});
        clock->advance(60000);
        QVERIFY(rec->timers.isEmpty());
        QVERIFY(!timer->isCounting());
    }

    void negativeValuesTimeNothing_data()
    {
        QTest::addColumn<int>("interval");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<int>("expectedTimers"); // in ten minutes
        QTest::newRow("negative interval alone") << -5 << 0 << 0;
        QTest::newRow("negative minutes alone") << 0 << -3 << 0;
        // The negative minutes are ignored and 59999 + 1 gives 60000-ms periods, so ten Timers fit
        // in 600010 ms.
        QTest::newRow("interval with negative minutes") << 60000 - 1 << -1 << 10;
    }
    void negativeValuesTimeNothing()
    {
        QFETCH(int, interval);
        QFETCH(int, minutes);
        QFETCH(int, expectedTimers);
        timer->setMinuteInterval(qint16(minutes));
        timer->setInterval(interval);
        clock->advance(10 * 60000 + 10);
        QCOMPARE(rec->timers.size(), expectedTimers);
    }

    // hostResized writes through its reference parameters and forces a fixed size, whatever was
    // requested.
    void fixedSizeOnResize()
    {
        int width = 1000, height = 20;
        timer->hostResized(width, height);
        QCOMPARE(width, 355);
        QCOMPARE(height, 335);
    }

private:
    std::unique_ptr<VirtualClock> clock;
    std::unique_ptr<ScriptedDialogs> dialogs;
    std::unique_ptr<utimerCTL> timer;
    std::unique_ptr<Recorder> rec;
};

// No GUI is needed. The moc include supplies the Q_OBJECT code for this test class.
QTEST_GUILESS_MAIN(UtimerCtlTest)
#include "tst_utimerctl.moc"
