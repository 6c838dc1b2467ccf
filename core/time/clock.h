#pragma once

#include <QDateTime>
#include <QObject>

namespace rill {

// A repeating tick source. start() (re)starts it: the first tick comes one interval later.
class Ticker : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void start(int intervalMs) = 0;
    virtual void stop() = 0;

Q_SIGNALS:
    void tick();
};

// Where time-driven code gets its time, its tickers and its waits. The programs use the system
// clock; tests install a virtual clock that runs minutes of program time in milliseconds.
class Clock
{
public:
    virtual ~Clock() = default;

    // The wall clock, local time.
    virtual QDateTime now() const = 0;
    // The wall clock in microseconds since the epoch, for time stamps.
    virtual qint64 wallMicroseconds() const = 0;
    // A clock that only runs forward, whatever is done to the wall clock, in nanoseconds from
    // an arbitrary start: for deadlines and durations.
    virtual qint64 monotonicNanoseconds() const = 0;
    qint64 monotonicMilliseconds() const { return monotonicNanoseconds() / 1000000; }

    virtual Ticker *createTicker(QObject *parent) = 0;

    // Lets pending window events run. Blocks without spinning until at least one event has
    // been handled or, when the deadline is valid, the wall clock has reached the deadline.
    virtual void letEventsRun(const QDateTime &deadline = QDateTime()) = 0;

    static Clock &current();
    // Installs a clock for everything created afterwards; nullptr restores the system clock.
    static void install(Clock *clock);
};

class SystemClock : public Clock
{
public:
    QDateTime now() const override;
    qint64 wallMicroseconds() const override;
    qint64 monotonicNanoseconds() const override;
    Ticker *createTicker(QObject *parent) override;
    void letEventsRun(const QDateTime &deadline) override;
};

} // namespace rill
