#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <sys/syscall.h>

// What the system tells of a running process, for tests that wait on its state rather than on
// the clock.

// Whether a thread of process pid waits in a write (write or writev) to its descriptor fd: a
// reader that takes nothing holds it there.
inline bool threadWaitsInWrite(qint64 pid, int fd)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + u'/' + task + QStringLiteral("/syscall"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> fields = file.readAll().split(' ');
        if (fields.size() > 1
            && (fields[0] == QByteArray::number(SYS_write) || fields[0] == QByteArray::number(SYS_writev))
            && fields[1].toLongLong(nullptr, 16) == fd)
            return true;
    }
    return false;
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
inline qint64 statusKiB(qint64 pid, const char *name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(name) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
