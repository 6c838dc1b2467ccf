#pragma once

#include <QDir>
#include <QList>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// Leaves only `spare` file descriptors free to open: the soft limit is lowered and the free
// numbers below it are taken. release() frees more; the old limit comes back with the fixture.
struct DescriptorLimit
{
    explicit DescriptorLimit(int spare)
    {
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
    void release(int count)
    {
        for (int i = 0; i < count && !held.isEmpty(); ++i)
            ::close(held.takeLast());
    }
    rlimit saved{};
    QList<int> held;
};
