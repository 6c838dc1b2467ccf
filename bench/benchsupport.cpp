/*
 * Gives the bench programs process figures from getrusage and /proc, a stall meter, and a way to
 * let the event loop run for a set time. StallMeter restarts its clock at each 10 ms tick and
 * keeps the worst lateness seen.
 */
#include "benchsupport.h"

#include <QEventLoop>
#include <QFile>
#include <sys/resource.h>

namespace bench {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
    return double(usage.ru_maxrss) / 1024.0;
}

double rssMiB()
{
    QFile status(QStringLiteral("/proc/self/statm"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = status.readAll().split(' ');
    // The second field of statm is resident pages, counted here as 4096 bytes each: 25600 pages
    // give 100 MiB.
    return fields.size() > 1 ? double(fields[1].toLongLong()) * 4096.0 / (1 << 20) : 0;
}

double rssAnonMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:"))
            return double(line.mid(8).trimmed().split(' ').first().toLongLong()) / 1024.0;
    }
    return 0;
}

StallMeter::StallMeter()
{
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
        // The time since the last tick, less the 10 ms interval, is how late this tick came: a 35
        // ms gap records 25 ms.
        m_worst = qMax(m_worst, m_last.restart() - 10);
    });
    m_last.start();
    m_timer.start(10);
}

void runFor(int ms)
{
    QEventLoop loop;
    // The loop quits after ms; the timer is tied to the loop's lifetime.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace bench
