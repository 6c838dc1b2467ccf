#pragma once

#include <QString>
#include <memory>

class QLockFile;

namespace rill {

// Keeps a program to one running copy per user. The lock belongs to the running process, so a
// copy that crashed leaves nothing that blocks the next start.
class SingleInstance
{
public:
    explicit SingleInstance(const QString &programName);
    ~SingleInstance();

    // True when another copy holds the lock.
    bool anotherIsRunning() const { return !m_owned; }

private:
    std::unique_ptr<QLockFile> m_lock;
    bool m_owned = false;
};

} // namespace rill
