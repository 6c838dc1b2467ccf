#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QTest>
#include <QList>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// Leaves only `spare` file descriptors free to open: the soft limit is lowered and the free
// numbers below it are taken. release() frees more; the old limit comes back with the fixture.
// Descriptors that earlier work still closes in the background (a log's files, a connection
// draining) would free numbers below the limit afterwards: the fixture waits for them first.
struct DescriptorLimit
{
    explicit DescriptorLimit(int spare)
    {
        waitUntilSettled();
        getrlimit(RLIMIT_NOFILE, &saved);
        int highest = 0;
        for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
            highest = qMax(highest, name.toInt());
        rlimit lowered = saved;
        lowered.rlim_cur = rlim_t(highest + 1 + spare);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::socket(AF_INET, SOCK_DGRAM, 0)) >= 0;)
            held << fd;
        release(spare);
    }
    ~DescriptorLimit()
    {
        release(int(held.size()));
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    static int openCount()
    {
        return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
    }
    // Until the number of open descriptors has not changed for half a second (5 s at most).
    // No window events run meanwhile: clients waiting to be accepted keep waiting.
    static void waitUntilSettled()
    {
        QElapsedTimer waited;
        waited.start();
        int last = openCount();
        for (int steady = 0; steady < 5 && waited.elapsed() < 5000;) {
            QThread::msleep(100);
            const int now = openCount();
            steady = now == last ? steady + 1 : 0;
            last = now;
        }
    }
    // Another thread of the process (a name lookup waiting for its server, say) may hold a
    // descriptor for a while, so a listener's retry can meet the limit once more than counted:
    // `retry` (the listener's clock advanced by one retry period) runs until `done`, 20 s at most.
    template<typename Done, typename Retry>
    static bool retryUntil(Done done, Retry retry)
    {
        QElapsedTimer waited;
        waited.start();
        while (!done() && waited.elapsed() < 20000) {
            retry();
            QTest::qWait(10);
        }
        return done();
    }
    void release(int count)
    {
        for (int i = 0; i < count && !held.isEmpty(); ++i)
            ::close(held.takeLast());
    }
    rlimit saved{};
    QList<int> held;
};
