#include "secondcopy.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

void startIn(QProcess &process, const QTemporaryDir &runtime, const QString &program)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    process.start(program);
}

} // namespace

void verifySecondCopyExitsAtOnce(const QString &program, const QString &lockName)
{
    QTemporaryDir runtime;
    QProcess first;
    startIn(first, runtime, program);
    QVERIFY(first.waitForStarted());
    QTRY_VERIFY(QFile::exists(runtime.filePath(lockName)));

    QProcess second;
    startIn(second, runtime, program);
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput(), QByteArray());
    QCOMPARE(first.state(), QProcess::Running);

    first.kill(); // like a crash: the lock file stays behind
    first.waitForFinished();
    QProcess third;
    startIn(third, runtime, program);
    QVERIFY(third.waitForStarted());
    QVERIFY(!third.waitForFinished(1500));
    third.kill();
    third.waitForFinished();
}
