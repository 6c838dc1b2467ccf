#include "singleinstance.h"

#include <QDir>
#include <QLockFile>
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

} // namespace rill
