#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QThread>
#include <QTest>
#include <QList>
#include <algorithm>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// Leaves only `spare` file descriptors free to open: the soft limit is lowered and the free
// numbers below it are taken. release() frees more; the old limit comes back with the fixture.
// Descriptors that earlier work still closes in the background (a log's files, a connection
// draining) would free numbers below the limit afterwards: the fixture waits for them first.
// The limit leaves room above the highest open descriptor and the fixture takes that room too:
// it then holds descriptors to release later, however densely the process's own are numbered.
struct DescriptorLimit
{
    static constexpr int Room = 16;

    explicit DescriptorLimit(int spare)
    {
        waitUntilSettled();
        getrlimit(RLIMIT_NOFILE, &saved);
        const QList<int> open = openDescriptors();
        rlimit lowered = saved;
        lowered.rlim_cur = rlim_t(open.isEmpty() ? 0 : open.last()) + 1 + Room + rlim_t(spare);
        if (lowered.rlim_cur < saved.rlim_cur)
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
    // Every descriptor open in the process, in rising order: files, sockets and directories alike.
    static QList<int> openDescriptors()
    {
        QList<int> open;
        DIR *listing = ::opendir("/proc/self/fd");
        if (!listing)
            return open;
        while (const dirent *entry = ::readdir(listing)) {
            bool isNumber = false;
            const int fd = QByteArray(entry->d_name).toInt(&isNumber);
            if (isNumber && fd != ::dirfd(listing))
                open << fd;
        }
        ::closedir(listing);
        std::sort(open.begin(), open.end());
        return open;
    }
    static int openCount() { return int(openDescriptors().size()); }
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
    // A paused listener tries again on its clock: `retry` (that clock advanced by one retry
    // period) runs, with the event loop between, until `done`, 20 s at most.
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
