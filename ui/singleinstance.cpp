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
    m_lock = std::make_unique<QLockFile>(folder + QLatin1Char('/') + programName + QLatin1String(".lock"));
    m_lock->setStaleLockTime(0); // only a live process keeps the lock
    m_owned = m_lock->tryLock(0);
}

SingleInstance::~SingleInstance() = default;

} // namespace rill
