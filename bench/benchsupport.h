#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// Shared by the bench programs: process figures and an event-loop stall meter.
namespace bench {

// The process's processor time (user + system), in seconds.
double cpuSeconds();
// The calling thread's processor time, in seconds.
double threadCpuSeconds();
// The process's peak resident set size, in MiB.
double peakRssMiB();
// The process's current resident set size, in MiB.
double rssMiB();
// The process's anonymous resident memory (RssAnon: heap and mapped memory not backed by a
// file), in MiB.
double rssAnonMiB();

// Measures how late a 10 ms timer on this thread fires: the event loop's worst stall.
class StallMeter : public QObject
{
public:
    StallMeter();
    qint64 worstMs() const { return m_worst; }
    void reset() { m_worst = 0; m_last.restart(); }

private:
    QTimer m_timer;
    QElapsedTimer m_last;
    qint64 m_worst = 0;
};

// Runs the event loop of this thread for the given time.
void runFor(int ms);

} // namespace bench
