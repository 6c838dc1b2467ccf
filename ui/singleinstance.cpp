#include "singleinstance.h"

#include <QDir>
#include <QLockFile>
#include <QRegularExpression>
#include <QStandardPaths>

namespace rill {

SingleInstance::SingleInstance(const QString &programName)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + programName + QLatin1String(".lock");
    m_lock = std::make_unique<QLockFile>(path);
    m_lock->setStaleLockTime(0); // only a live process keeps the lock
    if (m_lock->tryLock(0))
        return;
    // A file that names no process (empty, cut short, written by something else) is left by
    // nothing that runs: it is taken over. A copy that holds the file holds the system's lock on
    // it too, which the removal waits for, so a live copy's file is never taken.
    qint64 pid = 0;
    QString host, application;
    if (m_lock->error() == QLockFile::LockFailedError && !m_lock->getLockInfo(&pid, &host, &application)
        && m_lock->removeStaleLockFile() && m_lock->tryLock(0))
        return;
    switch (m_lock->error()) {
    case QLockFile::LockFailedError:
        m_anotherRunning = true;
        return;
    case QLockFile::PermissionError:
        m_problem = QStringLiteral("cannot make the lock file %1 (permission denied): running "
                                   "without the single-copy guard").arg(path);
        return;
    case QLockFile::NoError:
    case QLockFile::UnknownError:
        break;
    }
    m_problem = QStringLiteral("cannot write the lock file %1 (its folder may be full): running "
                               "without the single-copy guard").arg(path);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::notAppliedNotice(const QString &programName, int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        QString argument = QString::fromLocal8Bit(argv[i]);
        static const QRegularExpression plain(QStringLiteral("^[\\w@%+=:,./-]+$"));
        if (!plain.match(argument).hasMatch()) // as a shell would take it back
            argument = u'\'' + argument.replace(u'\'', QStringLiteral("'\\''")) + u'\'';
        arguments << argument;
    }
    if (arguments.isEmpty())
        return QString();
    return QStringLiteral("%1: a copy of %1 is running already: these options were not applied: %2")
            .arg(programName, arguments.join(u' '));
}

} // namespace rill
