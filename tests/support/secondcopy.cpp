/*
 * Process-level checks for programs that keep one running copy through a lock file in the runtime
 * folder. Each check starts the program with startIn in a fresh temporary runtime folder on the
 * offscreen platform, so runs never see each other's locks and need no display. The checks cover a
 * second copy exiting at once, taking over a lock left with no live process, starting when the
 * lock cannot be written, and removing the lock on SIGTERM. catchesSignal reads /proc so a signal
 * is sent only once the program handles it.
 */
#include "secondcopy.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <sys/resource.h>

namespace {

void startIn(QProcess &process, const QTemporaryDir &runtime, const QString &program,
             const QStringList &arguments = {})
{
    // The system environment is copied and only the runtime folder and platform are overridden, so
    // the program's runtime location lands inside runtime.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    process.start(program, arguments);
}

} // namespace

bool catchesSignal(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // SigCgt is a hexadecimal mask in which bit signal-1 is set when a handler is installed;
        // for SIGTERM (15) that is bit 14, 0x4000. A missing process or field reads as false, so
        // callers poll.
        if (line.startsWith("SigCgt:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ull << (signal - 1));
    }
    return false;
}

void verifySecondCopyExitsAtOnce(const QString &program, const QString &lockName,
                                 const QStringList &presets, const QString &presetsSaid)
{
    QTemporaryDir runtime;
    QProcess first;
    startIn(first, runtime, program);
    QVERIFY(first.waitForStarted());
    // Waiting for the lock makes the second copy meet a held lock rather than start before the
    // first has taken it.
    QTRY_VERIFY(QFile::exists(runtime.filePath(lockName)));

    const QString name = QFileInfo(program).fileName();
    // The second copy runs twice: bare, where it must exit 0 silently, then with presets, where it
    // must exit 0 but name the options it did not apply on stderr.
    for (const QStringList &arguments : {QStringList(), presets}) {
        QProcess second;
        startIn(second, runtime, program, arguments);
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(second.readAllStandardOutput(), QByteArray());
        const QString said = QString::fromLocal8Bit(second.readAllStandardError());
        if (arguments.isEmpty())
            QCOMPARE(said, QString());
        else
            QCOMPARE(said, QStringLiteral("%1: a copy of %1 is running already: these options were not "
                                          "applied: %2\n").arg(name, presetsSaid));
    }
    // The first copy must survive both attempts.
    QCOMPARE(first.state(), QProcess::Running);

    first.kill(); // like a crash: the lock file stays behind
    first.waitForFinished();
    // A third copy still running after 1.5 s shows that the lock left by the killed process does
    // not block a new start.
    QProcess third;
    startIn(third, runtime, program);
    QVERIFY(third.waitForStarted());
    QVERIFY(!third.waitForFinished(1500));
    third.kill();
    third.waitForFinished();
}

void addLocksOfNoLiveProcess(const QString &programName)
{
    // Each row is lock content to plant before start: nothing, bytes that are not a lock, and a
    // well-formed lock naming a process number above the system's limit with this program and
    // host.
    QTest::addColumn<QByteArray>("lock");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not a lock") << QByteArray("\x7f" "ELF garbage\n");
    // No process has a number this high (the system's limit is 2^22).
    QTest::newRow("an ended process") << "4194304\n" + programName.toUtf8() + '\n'
                                                + QSysInfo::machineHostName().toUtf8() + '\n';
}

void verifyLockOfNoLiveProcessIsTakenOver(const QString &program, const QString &lockName,
                                          const QByteArray &lockContent)
{
    QTemporaryDir runtime;
    QFile lock(runtime.filePath(lockName));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    QCOMPARE(lock.write(lockContent), lockContent.size());
    lock.close();
    QProcess process;
    startIn(process, runtime, program);
    QVERIFY(process.waitForStarted());
    // Its lock, in the form QLockFile writes: the process number first.
    const auto holder = [&lock] {
        QFile file(lock.fileName());
        return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed() : QByteArray();
    };
    // The takeover shows when the file's first line becomes the new process's number; polling for
    // up to 10 s gives the program time to replace the planted content.
    QTRY_COMPARE_WITH_TIMEOUT(holder(), QByteArray::number(process.processId()), 10000);
    QCOMPARE(process.state(), QProcess::Running);
    process.kill();
    process.waitForFinished();
}

void verifyUnwritableLockStillStarts(const QString &program, const QString &lockName)
{
    QTemporaryDir runtime;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    // The modifier runs in the child before exec, so the file size limit and the ignored signal
    // apply to the program only, not to the test.
    process.setChildProcessModifier([] {
        // A write beyond the limit fails with EFBIG, as one into a full folder fails with ENOSPC;
        // ignored, the signal that comes with it does not end the program.
        std::signal(SIGXFSZ, SIG_IGN);
        // A zero file size limit makes every write fail, so the lock can be created but never
        // given content.
        const rlimit none{0, 0};
        setrlimit(RLIMIT_FSIZE, &none);
    });
    process.start(program);
    QVERIFY(process.waitForStarted());
    // Still running after 3 s counts as having started; ending sooner fails the check with the
    // exit code and stderr.
    const bool ended = process.waitForFinished(3000);
    const QByteArray errors = process.readAllStandardError();
    if (ended) {
        QFAIL(qPrintable(QStringLiteral("%1 ended (exit %2) where its lock file could not be written: %3")
                                 .arg(program).arg(process.exitCode()).arg(QString::fromLocal8Bit(errors))));
    }
    // The program must name the lock file on stderr when it cannot write it.
    QVERIFY2(errors.contains(lockName.toLocal8Bit()), errors.constData());
    // The lock may exist, since creating it is not a write, but it must be empty.
    QVERIFY(!QFile::exists(runtime.filePath(lockName)) || QFileInfo(runtime.filePath(lockName)).size() == 0);
    process.kill();
    process.waitForFinished();
}

void verifyTerminationSignalClosesTheWindow(const QString &program, const QString &lockName,
                                            const QStringList &arguments)
{
    QTemporaryDir runtime;
    QProcess process;
    startIn(process, runtime, program, arguments);
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY(QFile::exists(runtime.filePath(lockName)));
    // SIGTERM sent before a handler exists would end the program by the default action, so the
    // check first waits for SigCgt to show the handler.
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(process.processId(), SIGTERM), 10000);
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(10000));
    // A normal exit with code 0 and no lock left shows that the handler shut the program down in
    // order, rather than the signal killing it.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(!QFile::exists(runtime.filePath(lockName)));
}
