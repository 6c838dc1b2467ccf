#pragma once

#include <QString>
#include <memory>

class QLockFile;

namespace rill {

// Keeps a program to one running copy per user: a lock file in the runtime folder
// ($XDG_RUNTIME_DIR, else the temporary folder). The lock belongs to the running process, so a
// copy that crashed leaves nothing that blocks the next start; nor does a lock file that names
// no live process (empty, or not a lock file at all).
//
// Only a lock held by another live copy counts as another copy. A lock that cannot be taken for
// any other reason (a full or read-only folder, a file that cannot be written) does not stop the
// program: it runs without the guard, and problem() says why.
class SingleInstance
{
public:
    explicit SingleInstance(const QString &programName);
    ~SingleInstance();

    // True when another copy holds the lock.
    bool anotherIsRunning() const { return m_anotherRunning; }
    // Why the lock could not be taken when no other copy holds it, else empty.
    QString problem() const { return m_problem; }

    // What a copy that ends because another runs says: nothing for a plain start (it ends
    // silently), else one line naming the arguments it was given and did not apply ("rillhost: a
    // copy of rillhost is running already: these options were not applied: --tcp 8088").
    static QString notAppliedNotice(const QString &programName, int argc, char **argv);

private:
    std::unique_ptr<QLockFile> m_lock;
    bool m_anotherRunning = false;
    QString m_problem;
};

} // namespace rill
