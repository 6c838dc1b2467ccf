// scripts/run as a user runs it on a fresh machine: the long first build shows its progress on
// one line of the terminal, and root starts no window, or says why it should not. The script
// runs as it is, in a copy of the scripts folder; the tools it calls (cmake, dpkg-query, id,
// runuser) are stand-ins on PATH that say what they were asked, so nothing is built, installed
// or run as another user for real.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Writes an executable shell script.
bool writeScript(const QString &path, const QByteArray &body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/bash\n" + body);
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                               | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

} // namespace

class ScriptsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void buildShowsItsProgressOnOneLine_data();
    void buildShowsItsProgressOnOneLine();
    void rootStartsTheProgramAsTheUser_data();
    void rootStartsTheProgramAsTheUser();

private:
    // Runs scripts/run with arguments; on a terminal of its own (script(1)) where asked. The
    // stand-ins see FAKE_UID as the user's number and SUDO_USER as sudo sets it.
    QByteArray runScript(const QStringList &arguments, bool terminal, const QString &fakeUid,
                         const QString &sudoUser, int *exitCode);

    std::unique_ptr<QTemporaryDir> m_root; // the copy of the tree: scripts/, build/, tools/
};

void ScriptsTest::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    const QDir root(m_root->path());
    QVERIFY(root.mkpath(QStringLiteral("scripts")) && root.mkpath(QStringLiteral("tools")));
    for (const char *name : {"run", "lib.sh"}) {
        const QString copy = root.filePath(QStringLiteral("scripts/") + QLatin1String(name));
        QVERIFY(QFile::copy(QStringLiteral(RILL_SOURCE_DIR "/scripts/") + QLatin1String(name), copy));
    }
    // Every package is there.
    QVERIFY(writeScript(root.filePath("tools/dpkg-query"), "echo -n 'install ok installed'\n"));
    // The build: a configure that makes the build folder, then make's progress lines and the program,
    // which says whose it runs as and what it was given.
    QVERIFY(writeScript(root.filePath("tools/cmake"), R"(
if [ "$1" = -S ] && [ "$3" = -B ]; then mkdir -p "$4"; exit 0; fi
[ "$1" = --build ] || exit 64
build=$2
for step in 3 3 26 51 51 77 100; do
    printf '[%3d%%] Building CXX object step.o\n' "$step"
    printf 'a line of the compiler\n'
done
mkdir -p "$build/bin"
printf '#!/bin/bash\necho "started by uid $(id -u) with: $*"\n' > "$build/bin/rillhost"
chmod +x "$build/bin/rillhost"
)"));
    // id -u: FAKE_UID when given; anything else as the real id.
    QVERIFY(writeScript(root.filePath("tools/id"), R"(
if [ "$*" = -u ] && [ -n "${FAKE_UID:-}" ]; then echo "$FAKE_UID"; exit 0; fi
if [ "$1" = -u ] && [ -n "${2:-}" ]; then echo 1000; exit 0; fi
exec /usr/bin/id "$@"
)"));
    // runuser -u USER -- COMMAND...: says so, then runs the command as uid 1000.
    QVERIFY(writeScript(root.filePath("tools/runuser"), R"(
[ "$1" = -u ] && [ "$3" = -- ] || { echo "runuser: unexpected $*" >&2; exit 64; }
echo "runuser as $2"
shift 3
FAKE_UID=1000 SUDO_USER= exec "$@"
)"));
}

QByteArray ScriptsTest::runScript(const QStringList &arguments, bool terminal, const QString &fakeUid,
                                  const QString &sudoUser, int *exitCode)
{
    const QDir root(m_root->path());
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), root.filePath("tools") + u':' + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("RILLSTONE_BUILD_DIR"), root.filePath("build"));
    env.insert(QStringLiteral("FAKE_UID"), fakeUid);
    env.remove(QStringLiteral("SUDO_USER"));
    if (!sudoUser.isEmpty())
        env.insert(QStringLiteral("SUDO_USER"), sudoUser);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels); // in the order written
    process.setWorkingDirectory(root.path());
    QStringList command{root.filePath("scripts/run")};
    command += arguments;
    if (terminal) {
        QStringList quoted;
        for (const QString &word : command)
            quoted << u'\'' + word + u'\'';
        process.start(QStringLiteral("script"), {QStringLiteral("-qec"), quoted.join(u' '), QStringLiteral("/dev/null")});
    } else {
        process.start(command.takeFirst(), command);
    }
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
    }
    *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

void ScriptsTest::buildShowsItsProgressOnOneLine_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::newRow("on a terminal") << true;
    QTest::newRow("into a pipe") << false;
}

// The build's output goes to its log; on a terminal each new percentage overwrites the last on
// one line, which ends before the program starts; into a pipe (a log of the user's) the title
// alone.
void ScriptsTest::buildShowsItsProgressOnOneLine()
{
    QFETCH(bool, terminal);
    if (terminal && QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        QSKIP("script(1) is not installed (bsdutils)");
    int exitCode = -1;
    const QByteArray output = runScript({QStringLiteral("rillhost"), QStringLiteral("--tcp"), QStringLiteral("8088")},
                                        terminal, QStringLiteral("1000"), QString(), &exitCode);
    QVERIFY2(exitCode == 0, output.constData());
    const QByteArray title = "Building in " + QDir(m_root->path()).filePath("build").toUtf8();
    const QByteArray started = "started by uid 1000 with: --tcp 8088";
    if (terminal) {
        // script(1) writes the terminal's line ends as CR LF.
        QCOMPARE(output, title + "\r" + title + ": 3% \r" + title + ": 26% \r" + title + ": 51% \r" + title
                         + ": 77% \r" + title + ": 100% \r\n" + started + "\r\n");
    } else {
        QCOMPARE(output, title + '\n' + started + '\n');
    }
    QFile log(QDir(m_root->path()).filePath("build/build.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll().count("a line of the compiler\n"), 7);
}

void ScriptsTest::rootStartsTheProgramAsTheUser_data()
{
    QTest::addColumn<QString>("uid");
    QTest::addColumn<QString>("sudoUser");
    QTest::addColumn<bool>("builtBefore");     // by this test's user, who is not alice
    QTest::addColumn<QByteArray>("said");      // before the build, empty: nothing
    QTest::addColumn<QByteArray>("startedBy"); // the uid the program runs as; empty: none
    const QByteArray unwise = "Running the program as root, which is unwise: its windows may then read and write every\n"
                              "file of this machine (Import text File, Save As), and what it builds belongs to root.\n"
                              "Run scripts/run as your own user; under sudo it installs what is missing as root and\n"
                              "starts the program as you.\n";
    QTest::newRow("a user") << "1000" << "" << false << QByteArray() << QByteArray("1000");
    QTest::newRow("root") << "0" << "" << false << unwise << QByteArray("0");
    QTest::newRow("root by sudo") << "0" << "alice" << false << QByteArray("runuser as alice\n") << QByteArray("1000");
    QTest::newRow("root by sudo from root") << "0" << "root" << false << unwise << QByteArray("0");
    // The user could not write into it: the script says how to give it back, and starts nothing.
    QTest::newRow("root by sudo, a build folder of another's")
            << "0" << "alice" << true
            << QByteArray("%1 belongs to %2, not to alice, who builds and runs the program:\n"
                          "  sudo chown -R alice: %1\n")
            << QByteArray();
}

// Under sudo the packages are root's work, the build and the program the user's; as root
// itself the script says why that is unwise, and goes on.
void ScriptsTest::rootStartsTheProgramAsTheUser()
{
    QFETCH(QString, uid);
    QFETCH(QString, sudoUser);
    QFETCH(bool, builtBefore);
    QFETCH(QByteArray, said);
    QFETCH(QByteArray, startedBy);
    const QString build = QDir(m_root->path()).filePath("build");
    if (builtBefore)
        QVERIFY(QDir().mkpath(build));
    int exitCode = -1;
    const QByteArray output = runScript({QStringLiteral("rillhost")}, false, uid, sudoUser, &exitCode);
    if (startedBy.isEmpty()) {
        QCOMPARE(exitCode, 1);
        QCOMPARE(output, QString::fromUtf8(said).arg(build, QFileInfo(build).owner()).toUtf8());
        return;
    }
    QVERIFY2(exitCode == 0, output.constData());
    QCOMPARE(output, said + "Building in " + build.toUtf8() + "\nstarted by uid " + startedBy + " with: \n");
}

QTEST_GUILESS_MAIN(ScriptsTest)
#include "tst_scripts.moc"
