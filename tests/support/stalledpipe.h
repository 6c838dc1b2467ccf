#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <fcntl.h>
#include <unistd.h>

// A pipe that is full before anyone writes to it: a reader that takes nothing. Every write to
// its write end waits until read() takes room out of it; readAvailable() takes what is there.
struct StalledPipe
{
    StalledPipe()
    {
        if (pipe2(fds, O_CLOEXEC) != 0)
            qFatal("no pipe");
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const QByteArray fill(4096, '#');
        ssize_t n;
        while ((n = ::write(fds[1], fill.constData(), size_t(fill.size()))) > 0)
            filled += n;
        fcntl(fds[1], F_SETFL, 0);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~StalledPipe()
    {
        ::close(fds[0]);
        closeWriteEnd();
    }
    StalledPipe(const StalledPipe &) = delete;
    StalledPipe &operator=(const StalledPipe &) = delete;

    int writeEnd() const { return fds[1]; }
    void closeWriteEnd()
    {
        if (fds[1] >= 0)
            ::close(fds[1]);
        fds[1] = -1;
    }
    // What the pipe holds now, without the filling: what writers put after it.
    QByteArray readAvailable()
    {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            read.append(buffer, n);
        return read.mid(filled);
    }

    int fds[2] = {-1, -1};
    qsizetype filled = 0;
    QByteArray read;
};
