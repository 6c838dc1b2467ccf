// Installs the build into a temporary prefix with cmake --install, as a user or the package
// does, and checks what lands there: the files, the desktop entries and metainfo through their
// validators, the man pages, and each installed program's command line without a display.
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

namespace {

const QStringList Programs = {QStringLiteral("rillsend"), QStringLiteral("rillhost"),
                              QStringLiteral("trace")};
const QList<int> IconSizes = {16, 32, 48, 64, 128};

QString appId(const QString &program)
{
    return QStringLiteral(RILL_ID_PREFIX) + program;
}

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a program to its end. Without a display unless extraEnvironment gives one.
Run run(const QString &program, const QStringList &arguments,
        const QStringList &extraEnvironment = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    for (const QString &pair : extraEnvironment)
        environment.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        result.err = QStringLiteral("did not finish: ") + process.errorString();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

// The [Desktop Entry] group of a desktop file as key -> value.
QHash<QString, QString> desktopEntry(const QString &path)
{
    QFile file(path);
    QHash<QString, QString> entry;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entry;
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'['))
            inGroup = line == QLatin1String("[Desktop Entry]");
        else if (inGroup && line.contains(u'='))
            entry.insert(line.section(u'=', 0, 0), line.section(u'=', 1));
    }
    return entry;
}

} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installsExactlyTheseFiles();
    void iconsHaveTheirSizes_data();
    void iconsHaveTheirSizes();
    void desktopEntries_data();
    void desktopEntries();
    void metainfo_data();
    void metainfo();
    void metainfoMatchesTheTree();
    void versionAndHelpWithoutDisplay_data();
    void versionAndHelpWithoutDisplay();
    void manPageMatchesHelp_data();
    void manPageMatchesHelp();
    void refusesUnknownArguments_data();
    void refusesUnknownArguments();
    void clientCommandLineWithoutDisplay_data();
    void clientCommandLineWithoutDisplay();
    void clientCompletionKnowsEveryOption();
    void traceLooksUpWithoutDisplay();
    void traceCompletion_data();
    void traceCompletion();

private:
    QString path(const QString &relative) const { return m_prefix.filePath(relative); }
    void programRows();

    QTemporaryDir m_prefix;
};

void TestInstall::initTestCase()
{
    QVERIFY(m_prefix.isValid());
    const Run install = run(QStringLiteral(RILL_CMAKE_COMMAND),
                            {QStringLiteral("--install"), QStringLiteral(RILL_BUILD_DIR),
                             QStringLiteral("--prefix"), m_prefix.path()});
    QVERIFY2(install.exitCode == 0, qPrintable(install.out + install.err));
}

void TestInstall::programRows()
{
    QTest::addColumn<QString>("program");
    for (const QString &program : Programs)
        QTest::newRow(qPrintable(program)) << program;
}

void TestInstall::installsExactlyTheseFiles()
{
    QStringList expected;
    for (const QString &program : Programs) {
        const QString id = appId(program);
        expected << QStringLiteral("bin/") + program
                 << QStringLiteral("share/applications/%1.desktop").arg(id)
                 << QStringLiteral("share/metainfo/%1.metainfo.xml").arg(id)
                 << QStringLiteral("share/man/man1/%1.1.gz").arg(program)
                 << QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(id);
        for (int size : IconSizes)
            expected << QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(id);
    }
    expected << QStringLiteral("share/bash-completion/completions/rillsend");
    expected << QStringLiteral("share/bash-completion/completions/trace");
    QStringList installed;
    QDirIterator it(m_prefix.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        installed << QDir(m_prefix.path()).relativeFilePath(it.next());
    expected.sort();
    installed.sort();
    QCOMPARE(installed, expected);

    for (const QString &program : Programs)
        QVERIFY2(QFileInfo(path(QStringLiteral("bin/") + program)).isExecutable(), qPrintable(program));
}

void TestInstall::iconsHaveTheirSizes_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("size");
    for (const QString &program : Programs) {
        for (int size : IconSizes) {
            QTest::addRow("%s %d", qPrintable(program), size)
                << QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(appId(program))
                << size;
        }
    }
}

void TestInstall::iconsHaveTheirSizes()
{
    QFETCH(QString, file);
    QFETCH(int, size);
    const QImage icon(path(file));
    QVERIFY2(!icon.isNull(), qPrintable(file));
    QCOMPARE(icon.size(), QSize(size, size));
    // Drawn on a transparent ground: the corners outside the rounded tile show through.
    QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);
}

void TestInstall::desktopEntries_data()
{
    programRows();
}

void TestInstall::desktopEntries()
{
    QFETCH(QString, program);
    const QString file = path(QStringLiteral("share/applications/%1.desktop").arg(appId(program)));
    const Run validator = run(QStringLiteral("desktop-file-validate"), {file});
    QVERIFY2(validator.exitCode == 0 && validator.out.isEmpty() && validator.err.isEmpty(),
             qPrintable(QStringLiteral("desktop-file-validate (from desktop-file-utils): exit %1\n%2%3")
                            .arg(validator.exitCode).arg(validator.out, validator.err)));

    const QHash<QString, QString> entry = desktopEntry(file);
    for (const char *key : {"Name", "GenericName", "Comment", "Keywords"})
        QVERIFY2(!entry.value(QLatin1String(key)).isEmpty(), key);
    QCOMPARE(entry.value("Categories"), QStringLiteral("Network;"));
    QCOMPARE(entry.value("Exec"), program);
    QVERIFY(QFileInfo(path(QStringLiteral("bin/") + entry.value("Exec"))).isExecutable());
    QCOMPARE(entry.value("Icon"), appId(program));
    QVERIFY(QFile::exists(path(QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg")
                                   .arg(entry.value("Icon")))));
    // Qt names a window's X11 class after the application, which each program names after
    // itself (rill::startApplication); the desktop matches windows to entries by it.
    QCOMPARE(entry.value("StartupWMClass"), program);
}

void TestInstall::metainfo_data()
{
    programRows();
}

void TestInstall::metainfo()
{
    QFETCH(QString, program);
    const QString file = path(QStringLiteral("share/metainfo/%1.metainfo.xml").arg(appId(program)));
    const Run validator = run(QStringLiteral("appstreamcli"),
                              {QStringLiteral("validate"), QStringLiteral("--no-net"),
                               QStringLiteral("--pedantic"), file});
    QVERIFY2(validator.exitCode == 0,
             qPrintable(QStringLiteral("appstreamcli (from appstream): exit %1\n%2%3")
                            .arg(validator.exitCode).arg(validator.out, validator.err)));

    QFile xml(file);
    QVERIFY(xml.open(QIODevice::ReadOnly));
    QXmlStreamReader reader(&xml);
    QHash<QString, QString> found;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QString name = reader.name().toString();
        if (name == QLatin1String("release"))
            found.insert(name, reader.attributes().value("version").toString());
        else if (name == QLatin1String("id") || name == QLatin1String("launchable")
                 || name == QLatin1String("binary"))
            found.insert(name, reader.readElementText());
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    QCOMPARE(found.value("id"), appId(program));
    QCOMPARE(found.value("launchable"), appId(program) + QStringLiteral(".desktop"));
    QCOMPARE(found.value("binary"), program);
    QCOMPARE(found.value("release"), QStringLiteral(RILL_VERSION));
}

void TestInstall::metainfoMatchesTheTree()
{
    // Each component's desktop entry and icon are where its metainfo says they are.
    const Run validator = run(QStringLiteral("appstreamcli"),
                              {QStringLiteral("validate-tree"), QStringLiteral("--no-net"),
                               QStringLiteral("--pedantic"), m_prefix.path()});
    QVERIFY2(validator.exitCode == 0, qPrintable(validator.out + validator.err));
}

void TestInstall::versionAndHelpWithoutDisplay_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected"); // the whole output, or for help a part of it
    for (const QString &program : Programs) {
        const QString version = program + QStringLiteral(" " RILL_VERSION "\n");
        QTest::addRow("%s --version", qPrintable(program))
            << program << QStringList{QStringLiteral("--version")} << version;
        QTest::addRow("%s -v", qPrintable(program)) << program << QStringList{QStringLiteral("-v")} << version;
        // Qt's own options may stand beside the request.
        QTest::addRow("%s -style Fusion --version", qPrintable(program))
            << program << QStringList{QStringLiteral("-style"), QStringLiteral("Fusion"), QStringLiteral("--version")}
            << version;
        QTest::addRow("%s --help", qPrintable(program))
            << program << QStringList{QStringLiteral("--help")} << QStringLiteral("-v, --version");
        QTest::addRow("%s -h", qPrintable(program))
            << program << QStringList{QStringLiteral("-h")} << QStringLiteral("-h, --help");
        QTest::addRow("%s --help-all", qPrintable(program))
            << program << QStringList{QStringLiteral("--help-all")} << QStringLiteral("--help-all");
    }
}

void TestInstall::versionAndHelpWithoutDisplay()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    const Run answer = run(path(QStringLiteral("bin/") + program), arguments);
    QVERIFY2(answer.exitCode == 0, qPrintable(answer.err));
    if (arguments.constFirst().startsWith(QStringLiteral("-h")) || arguments.constFirst().startsWith(QStringLiteral("--help"))) {
        QVERIFY2(answer.out.startsWith(QStringLiteral("Usage: ")), qPrintable(answer.out));
        QVERIFY2(answer.out.contains(expected), qPrintable(answer.out));
    } else {
        QCOMPARE(answer.out, expected);
    }
}

void TestInstall::manPageMatchesHelp_data()
{
    programRows();
}

void TestInstall::manPageMatchesHelp()
{
    QFETCH(QString, program);
    const Run page = run(QStringLiteral("gzip"),
                         {QStringLiteral("-dc"), path(QStringLiteral("share/man/man1/%1.1.gz").arg(program))});
    QCOMPARE(page.exitCode, 0);
    QVERIFY2(page.out.startsWith(QStringLiteral(".TH %1 1 ").arg(program.toUpper())), qPrintable(page.out.left(80)));
    QVERIFY(page.out.section(u'\n', 0, 0).contains(QStringLiteral("\"Rillstone " RILL_VERSION "\"")));

    // Every option that --help lists is described in the page (roff writes a dash as \-).
    const Run help = run(path(QStringLiteral("bin/") + program), {QStringLiteral("--help")});
    static const QRegularExpression option(QStringLiteral("^\\s+(?:-\\S, )?(--[a-z-]+)"),
                                           QRegularExpression::MultilineOption);
    QStringList options;
    for (auto it = option.globalMatch(help.out); it.hasNext();)
        options << it.next().captured(1);
    QVERIFY2(options.contains(QStringLiteral("--version")), qPrintable(help.out));
    for (QString listed : options) {
        if (listed == QLatin1String("--help-all"))
            continue; // Qt's, listing Qt's own options; the page names them in one sentence
        QVERIFY2(page.out.contains(listed.replace(u'-', QStringLiteral("\\-"))), qPrintable(listed));
    }
}

void TestInstall::refusesUnknownArguments_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    for (const QString &program : Programs) {
        QTest::addRow("%s --bogus", qPrintable(program))
            << program << QStringList{QStringLiteral("--bogus")} << QStringLiteral("Unknown option 'bogus'");
        // trace takes one HOST to trace to; the others take none.
        const QStringList addresses = program == QLatin1String("trace")
                ? QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}
                : QStringList{QStringLiteral("127.0.0.1")};
        QTest::addRow("%s address", qPrintable(program))
            << program << addresses
            << QStringLiteral("unexpected argument '%1'").arg(addresses.constLast());
        QTest::addRow("%s -platform without its value", qPrintable(program))
            << program << QStringList{QStringLiteral("-platform")} << QStringLiteral("Missing value after '-platform'");
    }
    // trace's command-line options, refused before anything needs a display.
    const QString trace = QStringLiteral("trace");
    QTest::newRow("trace --report without --headless")
        << trace << QStringList{QStringLiteral("--report"), QStringLiteral("127.0.0.1")}
        << QStringLiteral("trace: --report: only with --headless");
    QTest::newRow("trace --headless with nothing to do")
        << trace << QStringList{QStringLiteral("--headless")}
        << QStringLiteral("trace: --headless: give a HOST to trace to, or --lookup NAME|ADDRESS");
    QTest::newRow("trace --count 0")
        << trace << QStringList{QStringLiteral("--headless"), QStringLiteral("--report"), QStringLiteral("--count"),
                                QStringLiteral("0"), QStringLiteral("127.0.0.1")}
        << QStringLiteral("trace: --count: '0' is not a number of tries (1 to 1000000)");
}

void TestInstall::refusesUnknownArguments()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // Refused before anything needs a display, so a terminal without one gets the reason too.
    const Run answer = run(path(QStringLiteral("bin/") + program), arguments);
    QCOMPARE(answer.exitCode, 1);
    QVERIFY2(answer.err.contains(message), qPrintable(answer.err));
}

void TestInstall::clientCommandLineWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // the first line of standard error
    const QStringList headless = {QStringLiteral("--headless"), QStringLiteral("--connect"),
                                  QStringLiteral("127.0.0.1:1")};
    QTest::newRow("--every 0") << headless + QStringList{"--text", "x", "--every", "0"} << 1
                               << "rillsend: --every: '0' is not a number of milliseconds (1 to 86400000)";
    QTest::newRow("--connect without a port") << QStringList{"--connect", "somehost"} << 1
                                              << "rillsend: --connect: 'somehost' ";
    QTest::newRow("--count without --headless") << QStringList{"--every", "5", "--count", "3"} << 1
                                                << "rillsend: --count: '3' only with --headless";
    QTest::newRow("--headless without --connect") << QStringList{"--headless", "--text", "x"} << 1
                                                  << "rillsend: --headless needs --connect HOST:PORT";
    // A run without a window needs no display: it gets as far as the connection.
    QTest::newRow("refused") << headless + QStringList{"--text", "x"} << 2
                             << "rillsend: 127.0.0.1:1: Connection is refused";
}

// The installed client's own options are read, and refused, without a display; with --headless
// it runs without one.
void TestInstall::clientCommandLineWithoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const Run answer = run(path(QStringLiteral("bin/rillsend")), arguments);
    QCOMPARE(answer.exitCode, exitCode);
    QVERIFY2(answer.err.section(u'\n', 0, 0).startsWith(message), qPrintable(answer.err));
    QCOMPARE(answer.out, QString());
}

// The installed bash completion offers exactly the options that --help lists, and file names
// after --file.
void TestInstall::clientCompletionKnowsEveryOption()
{
    const QString script = path(QStringLiteral("share/bash-completion/completions/rillsend"));
    auto complete = [&](const QString &words) {
        const Run bash = run(QStringLiteral("bash"),
                             {QStringLiteral("-c"),
                              QStringLiteral("source '%1'; COMP_WORDS=(%2); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                                             "_rillsend; printf '%s\\n' \"${COMPREPLY[@]}\"")
                                      .arg(script, words)});
        QStringList offered = bash.out.split(u'\n', Qt::SkipEmptyParts);
        offered.sort();
        return offered;
    };
    const Run help = run(path(QStringLiteral("bin/rillsend")), {QStringLiteral("--help")});
    static const QRegularExpression option(QStringLiteral("^\\s+(?:-\\S, )?(--[a-z-]+)"),
                                           QRegularExpression::MultilineOption);
    QStringList listed;
    for (auto it = option.globalMatch(help.out); it.hasNext();)
        listed << it.next().captured(1);
    listed.sort();
    QVERIFY(listed.contains(QStringLiteral("--headless")));
    QCOMPARE(complete(QStringLiteral("rillsend --")), listed);
    QCOMPARE(complete(QStringLiteral("rillsend --he")),
             (QStringList{QStringLiteral("--headless"), QStringLiteral("--help"), QStringLiteral("--help-all")}));
    QCOMPARE(complete(QStringLiteral("rillsend --file %1/share/man/man1/rills").arg(m_prefix.path())),
             QStringList{m_prefix.path() + QStringLiteral("/share/man/man1/rillsend.1.gz")});
    QCOMPARE(complete(QStringLiteral("rillsend --every 1")), QStringList());
}

// The installed trace answers a lookup from /etc/hosts with no display at all.
void TestInstall::traceLooksUpWithoutDisplay()
{
    const Run answer = run(path(QStringLiteral("bin/trace")),
                           {QStringLiteral("--headless"), QStringLiteral("--lookup"), QStringLiteral("localhost")});
    QVERIFY2(answer.exitCode == 0, qPrintable(answer.err));
    QCOMPARE(answer.out, QStringLiteral("127.0.0.1\n"));
    QCOMPARE(answer.err, QString());
}

void TestInstall::traceCompletion_data()
{
    QTest::addColumn<QStringList>("words"); // the command line so far, the last word being typed
    QTest::addColumn<QString>("offered");
    QTest::newRow("an option") << QStringList{"trace", "--rep"} << "--report";
    QTest::newRow("options") << QStringList{"trace", "--headless", "--h"} << "--headless --help --help-all";
    QTest::newRow("a number") << QStringList{"trace", "--count", ""} << "";
    QTest::newRow("a host") << QStringList{"trace", "--headless", "localh"} << "localhost";
}

// The installed bash completion, sourced by bash as bash-completion would.
void TestInstall::traceCompletion()
{
    QFETCH(QStringList, words);
    QFETCH(QString, offered);
    QString quoted;
    for (const QString &word : words)
        quoted += QStringLiteral(" '%1'").arg(word);
    const Run bash = run(QStringLiteral("bash"),
                         {QStringLiteral("-c"),
                          QStringLiteral("source \"$0\"; COMP_WORDS=(%1); COMP_CWORD=%2; _rillstone_trace; "
                                         "echo \"${COMPREPLY[*]}\"; complete -p trace")
                                  .arg(quoted)
                                  .arg(words.size() - 1),
                          path(QStringLiteral("share/bash-completion/completions/trace"))});
    QVERIFY2(bash.exitCode == 0, qPrintable(bash.err));
    const QStringList lines = bash.out.split(u'\n');
    QCOMPARE(lines.value(0), offered);
    QCOMPARE(lines.value(1), QStringLiteral("complete -F _rillstone_trace trace"));
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
