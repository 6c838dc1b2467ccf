#pragma once

#include <QString>
#include <QStringList>

// Starts the program twice with a private runtime folder and checks that the second copy ends
// at once, silently and successfully, while the first runs on; that a second copy given options
// (presets) ends the same way, but says on standard error that they were not applied (naming
// them as presetsSaid, the way a shell takes them back); then
// that a first copy killed like a crash does not block the next start. Fails the calling test
// otherwise.
void verifySecondCopyExitsAtOnce(const QString &program, const QString &lockName,
                                 const QStringList &presets, const QString &presetsSaid);

// The rows of a lock file that names no live process, column "lock": nothing, words that are no
// lock, the lock of a process of programName that has ended.
void addLocksOfNoLiveProcess(const QString &programName);

// Starts the program where its lock file is already there, holding lockContent (a row of
// addLocksOfNoLiveProcess), and checks that it takes the lock over and runs. Fails the calling
// test otherwise.
void verifyLockOfNoLiveProcessIsTakenOver(const QString &program, const QString &lockName,
                                          const QByteArray &lockContent);

// Starts the program where its lock file cannot be written (no file may grow: RLIMIT_FSIZE 0, as
// in a full runtime folder) and checks that it runs all the same, saying why on standard error,
// rather than ending as if another copy ran. Fails the calling test otherwise.
void verifyUnwritableLockStillStarts(const QString &program, const QString &lockName);

// Whether the process has a handler for signal (its caught mask in /proc): a program started a
// moment ago may not have set its handlers yet.
bool catchesSignal(qint64 pid, int signal);

// Starts the program with arguments, sends it SIGTERM once it has its window, and checks that it
// ends as closing its window ends it: exit 0, not killed by the signal, its lock file removed
// (a process the signal kills leaves the file behind). Fails the calling test otherwise.
void verifyTerminationSignalClosesTheWindow(const QString &program, const QString &lockName,
                                            const QStringList &arguments = {});
