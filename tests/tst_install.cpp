// Installs the build into a temporary prefix with cmake --install, as a user or the package
// does, and checks what lands there: the files, the desktop entries and metainfo through their
// validators, the man pages, the licence and changelog, the hardening of the binaries, and each
// installed program's command line without a display. Then makes the Debian package with CPack
// and has lintian judge it.
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QXmlStreamReader>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const QStringList Programs = {QStringLiteral("rillsend"), QStringLiteral("rillhost"),
                              QStringLiteral("trace")};
// The programs whose window is a program of its own, in the private folder.
const QStringList WindowPrograms = {QStringLiteral("rillsend"), QStringLiteral("rillhost")};
QString windowProgram(const QString &program)
{
    return QStringLiteral("libexec/rillstone/%1-window").arg(program);
}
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

// Whether a program can be found on PATH.
bool installed(const QString &program)
{
    return !QStandardPaths::findExecutable(program).isEmpty();
}

// A tool the package checks need: scripts/test installs it, so as root (CI in a fresh machine)
// its absence is a failure; for anyone else it is a reason to skip.
#define REQUIRE_TOOL(program, package)                                                          \
    do {                                                                                         \
        if (!installed(QStringLiteral(program))) {                                               \
            if (geteuid() == 0)                                                                  \
                QFAIL(program " (package " package ") is missing; scripts/test installs it");     \
            QSKIP(program " (package " package ") is not installed; scripts/test installs it as root"); \
        }                                                                                        \
    } while (false)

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
    void headlessServerWithoutDisplay();
    void windowIsAProgramOfItsOwn_data();
    void windowIsAProgramOfItsOwn();
    void unreachableDisplaySaysSo_data();
    void unreachableDisplaySaysSo();
    void manPageSections_data();
    void manPageSections();
    void copyrightCarriesTheLicence();
    void changelogNamesThisVersion();
    void compiledHardened();
    void binariesHardened_data();
    void binariesHardened();
    void packagePassesLintian();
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
    for (const QString &program : WindowPrograms)
        expected << windowProgram(program);
    expected << QStringLiteral("share/doc/rillstone/copyright")
             << QStringLiteral("share/doc/rillstone/changelog.gz");
    expected << QStringLiteral("share/bash-completion/completions/rillsend");
    expected << QStringLiteral("share/bash-completion/completions/trace");
    expected << QStringLiteral("share/bash-completion/completions/rillhost");
    QStringList installed;
    QDirIterator it(m_prefix.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        installed << QDir(m_prefix.path()).relativeFilePath(it.next());
    expected.sort();
    installed.sort();
    QCOMPARE(installed, expected);

    for (const QString &program : Programs)
        QVERIFY2(QFileInfo(path(QStringLiteral("bin/") + program)).isExecutable(), qPrintable(program));
    for (const QString &program : WindowPrograms)
        QVERIFY2(QFileInfo(path(windowProgram(program))).isExecutable(), qPrintable(program));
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
    QCOMPARE(entry.value("Categories"), QStringLiteral("Network;Monitor;Qt;"));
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
                 || name == QLatin1String("binary") || name == QLatin1String("project_license"))
            found.insert(name, reader.readElementText());
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    QCOMPARE(found.value("id"), appId(program));
    QCOMPARE(found.value("launchable"), appId(program) + QStringLiteral(".desktop"));
    QCOMPARE(found.value("binary"), program);
    QCOMPARE(found.value("release"), QStringLiteral(RILL_VERSION));
    QCOMPARE(found.value("project_license"), QStringLiteral("MIT")); // as LICENSE grants it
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
        QVERIFY2(answer.out.startsWith(QStringLiteral("Usage: ") + program + u' '), qPrintable(answer.out));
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
    for (QString listed : options) // --help-all too, which lists the window system's options
        QVERIFY2(page.out.contains(listed.replace(u'-', QStringLiteral("\\-"))), qPrintable(listed));
}

// rillhost's headless mode answers in a terminal with no display: it listens, names the port,
// and ends with its summary; a bad value is refused by name.
void TestInstall::headlessServerWithoutDisplay()
{
    const QString rillhost = path(QStringLiteral("bin/rillhost"));
    const Run ran = run(rillhost, {QStringLiteral("--headless"), QStringLiteral("--udp"), QStringLiteral("0"),
                                   QStringLiteral("--duration"), QStringLiteral("0.2")});
    QVERIFY2(ran.exitCode == 0, qPrintable(ran.err));
    QVERIFY2(ran.err.startsWith(QStringLiteral("rillhost: listening on UDP port ")), qPrintable(ran.err));
    QVERIFY2(ran.err.contains(QStringLiteral("\nsummary [")), qPrintable(ran.err));
    QCOMPARE(ran.out, QString());
    const Run refused = run(rillhost, {QStringLiteral("--headless"), QStringLiteral("--tcp"), QStringLiteral("http")});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.startsWith(QStringLiteral("rillhost: --tcp: 'http' ")), qPrintable(refused.err));
    // --help lists them, and the bash completion offers them.
    const Run help = run(rillhost, {QStringLiteral("--help")});
    QFile completion(path(QStringLiteral("share/bash-completion/completions/rillhost")));
    QVERIFY(completion.open(QIODevice::ReadOnly));
    const QByteArray completions = completion.readAll();
    for (const char *option : {"--headless", "--tcp", "--udp", "--connect", "--connect-udp", "--local-port",
                               "--raw", "--json", "--send-to", "--hello-every", "--hello-burst",
                               "--interval", "--duration"}) {
        QVERIFY2(help.out.contains(QLatin1String(option)), option);
        QVERIFY2(completions.contains(QByteArray(option) + ' ') || completions.contains(QByteArray(option) + '\n')
                         || completions.contains(QByteArray(option) + '"'),
                 option);
    }
}

void TestInstall::windowIsAProgramOfItsOwn_data()
{
    QTest::addColumn<QString>("program");
    for (const QString &program : WindowPrograms)
        QTest::newRow(qPrintable(program)) << program;
}

// The program the user runs links no window library, its window program does; the one finds
// the other where it was installed (without a display, the window program is the one that
// says so), and says plainly when it cannot.
void TestInstall::windowIsAProgramOfItsOwn()
{
    QFETCH(QString, program);
    auto needed = [](const QString &file) {
        const Run dynamic = run(QStringLiteral("readelf"), {QStringLiteral("-d"), file});
        QStringList libraries;
        static const QRegularExpression line(QStringLiteral("\\(NEEDED\\).*\\[(.+)\\]"));
        for (auto it = line.globalMatch(dynamic.out); it.hasNext();)
            libraries << it.next().captured(1);
        return libraries;
    };
    const QString front = path(QStringLiteral("bin/") + program);
    const QString window = path(windowProgram(program));
    const QStringList frontLibraries = needed(front);
    QVERIFY2(frontLibraries.contains(QStringLiteral("libQt6Core.so.6")), qPrintable(frontLibraries.join(u' ')));
    for (const QString &library : frontLibraries)
        QVERIFY2(!library.contains(QRegularExpression(QStringLiteral("Qt6(Gui|Widgets|Charts|OpenGL)"))),
                 qPrintable(library));
    QVERIFY2(needed(window).contains(QStringLiteral("libQt6Widgets.so.6")), qPrintable(window));

    const Run noDisplay = run(front, {});
    QCOMPARE(noDisplay.exitCode, 1);
    QCOMPARE(noDisplay.err, program + QStringLiteral(": no display: set DISPLAY, or use --headless\n"));

    const QString moved = window + QStringLiteral(".moved");
    QVERIFY(QFile::rename(window, moved));
    const Run missing = run(front, {});
    QVERIFY(QFile::rename(moved, window));
    QCOMPARE(missing.exitCode, 1);
    QCOMPARE(missing.err, QStringLiteral("%1: cannot start the window: %2: No such file or directory\n")
                                  .arg(program, QFileInfo(window).canonicalFilePath()));
}

void TestInstall::unreachableDisplaySaysSo_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("display"); // %1: the number of a display that has no server
    QTest::addColumn<bool>("refusing");   // a server there refuses every client
    for (const QString &program : Programs) {
        QTest::addRow("%s, no server", qPrintable(program)) << program << ":%1" << false;
        QTest::addRow("%s, no server over TCP", qPrintable(program)) << program << "127.0.0.1:%1" << false;
        QTest::addRow("%s, a server that refuses", qPrintable(program)) << program << "127.0.0.1:%1" << true;
    }
}

// A display that is named but cannot be reached (a stale DISPLAY over SSH, a server that wants
// a cookie not given) gets the line of a missing display and exit 1, not the toolkit's abort.
void TestInstall::unreachableDisplaySaysSo()
{
    QFETCH(QString, program);
    QFETCH(QString, display);
    QFETCH(bool, refusing);
    // A display number no X server has here: its local socket is not there, and its TCP port
    // (6000 and the number) is this test's, bound, so that a connection to it is refused, or
    // listening, for the refusing server.
    int number = 0;
    int port = -1;
    for (int candidate = 500; candidate < 600 && port < 0; ++candidate) {
        if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(candidate)))
            continue;
        port = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(6000 + candidate));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(port, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(port);
            port = -1;
        } else {
            number = candidate;
        }
    }
    QVERIFY(port >= 0);
    const auto closePort = qScopeGuard([port] { ::close(port); });
    std::thread refuser;
    if (refusing) {
        QVERIFY(::listen(port, 4) == 0);
        // An X server's refusal of the connection set-up: status 0, the reason's length, the
        // protocol version (11.0), the length of what follows in 4-byte units, the reason.
        refuser = std::thread([port] {
            const int client = ::accept4(port, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            char setup[256];
            (void)::recv(client, setup, sizeof setup, 0);
            const QByteArray reason("No protocol specified\n\0\0", 24);
            QByteArray refusal(8, '\0');
            refusal[1] = char(22);
            refusal[2] = char(11);
            refusal[6] = char(reason.size() / 4);
            refusal += reason;
            (void)::send(client, refusal.constData(), size_t(refusal.size()), MSG_NOSIGNAL);
            ::close(client);
        });
    }
    const auto joinRefuser = qScopeGuard([&refuser, port] {
        if (refuser.joinable()) {
            ::shutdown(port, SHUT_RDWR); // an accept still waiting ends
            refuser.join();
        }
    });
    QTemporaryDir runtime;
    const Run started = run(path(QStringLiteral("bin/") + program), {},
                            {QStringLiteral("DISPLAY=") + display.arg(number),
                             QStringLiteral("XDG_RUNTIME_DIR=") + runtime.path()});
    const QString line = program + QStringLiteral(": no display: set DISPLAY, or use --headless\n");
    if (refusing) // the X library writes the server's reason first
        QVERIFY2(started.err.startsWith(QStringLiteral("No protocol specified\n")) && started.err.endsWith(line)
                         && started.err.count(u'\n') <= 3,
                 qPrintable(started.err));
    else
        QCOMPARE(started.err, line);
    QCOMPARE(started.exitCode, 1);
}

void TestInstall::manPageSections_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("sections");  // the standard ones, in the order of man-pages(7)
    QTest::addColumn<QStringList>("variables"); // each named under ENVIRONMENT
    const QStringList display = {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("DISPLAY")};
    const QStringList withLists = {QStringLiteral("NAME"), QStringLiteral("SYNOPSIS"),
                                   QStringLiteral("DESCRIPTION"), QStringLiteral("OPTIONS"),
                                   QStringLiteral("EXIT STATUS"), QStringLiteral("ENVIRONMENT"),
                                   QStringLiteral("FILES"), QStringLiteral("BUGS"),
                                   QStringLiteral("EXAMPLES"), QStringLiteral("SEE ALSO")};
    const QStringList listVariables = QStringList{QStringLiteral("XDG_CACHE_HOME"),
                                                  QStringLiteral("XDG_RUNTIME_DIR")} + display;
    QTest::newRow("rillsend") << QStringLiteral("rillsend") << withLists << listVariables;
    QTest::newRow("rillhost") << QStringLiteral("rillhost") << withLists << listVariables;
    // trace keeps no lists and no lock; its FILES are those it reads.
    QTest::newRow("trace") << QStringLiteral("trace") << withLists << display;
}

void TestInstall::manPageSections()
{
    QFETCH(QString, program);
    QFETCH(QStringList, sections);
    QFETCH(QStringList, variables);
    const Run page = run(QStringLiteral("gzip"),
                         {QStringLiteral("-dc"), path(QStringLiteral("share/man/man1/%1.1.gz").arg(program))});
    QCOMPARE(page.exitCode, 0);

    // Headings of the page's own kind (ICMP PERMISSIONS) may stand between the standard ones.
    static const QRegularExpression heading(QStringLiteral("^\\.SH \"?([^\"\\n]+)\"?$"),
                                            QRegularExpression::MultilineOption);
    QStringList standard;
    QHash<QString, QString> bodies;
    QString current;
    for (const QString &line : page.out.split(u'\n')) {
        const QRegularExpressionMatch match = heading.match(line);
        if (match.hasMatch()) {
            current = match.captured(1);
            if (sections.contains(current) || current == QLatin1String("FILES"))
                standard << current;
        } else {
            bodies[current] += line + u'\n';
        }
    }
    QCOMPARE(standard, sections);
    for (const QString &variable : variables)
        QVERIFY2(bodies.value(QStringLiteral("ENVIRONMENT")).contains(QStringLiteral(".B ") + variable + u'\n'),
                 qPrintable(variable));
    const QString files = bodies.value(QStringLiteral("FILES"));
    if (program == QLatin1String("trace")) {
        // What decides between the datagram and the raw ICMP socket; no lock.
        QVERIFY2(files.contains(QStringLiteral("/proc/sys/net/ipv4/ping_group_range")), qPrintable(files));
        QVERIFY2(!files.contains(QStringLiteral(".lock")), qPrintable(files));
    } else {
        // Where the lists spill, in the order they are tried, and the lock.
        QVERIFY2(files.contains(QStringLiteral(".IR $XDG_CACHE_HOME \", \" ~/.cache \", \" /var/tmp\n")), qPrintable(files));
        QVERIFY2(files.contains(QStringLiteral("$XDG_RUNTIME_DIR/%1.lock").arg(program)), qPrintable(files));
    }
    // The examples start the program by its name.
    QVERIFY2(bodies.value(QStringLiteral("EXAMPLES")).contains(QStringLiteral(".B %1").arg(program)),
             qPrintable(bodies.value(QStringLiteral("EXAMPLES"))));
}

void TestInstall::copyrightCarriesTheLicence()
{
    // The package's machine-readable copyright file grants what LICENSE grants, to the same
    // holder, in the format Debian reads (a licence text's lines indented, blank lines as " .").
    QFile licenceFile(QStringLiteral(RILL_SOURCE_DIR "/LICENSE"));
    QVERIFY(licenceFile.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString licence = QString::fromUtf8(licenceFile.readAll());
    QFile copyrightFile(path(QStringLiteral("share/doc/rillstone/copyright")));
    QVERIFY(copyrightFile.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString copyright = QString::fromUtf8(copyrightFile.readAll());

    QVERIFY(licence.startsWith(QStringLiteral("MIT License\n\nCopyright (c) 2026 Rillstone developers\n\n")));
    QVERIFY(copyright.startsWith(
        QStringLiteral("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")));
    QVERIFY(copyright.contains(QStringLiteral("\nFiles: *\nCopyright: 2026 Rillstone developers\nLicense: Expat\n")));

    const qsizetype grantStart = licence.indexOf(QStringLiteral("Permission is hereby granted"));
    QVERIFY(grantStart > 0);
    const QString marker = QStringLiteral("\n\nLicense: Expat\n");
    const qsizetype textStart = copyright.indexOf(marker);
    QVERIFY2(textStart > 0, "no stand-alone Expat licence paragraph");
    QString text;
    for (const QString &line : copyright.mid(textStart + marker.size()).split(u'\n', Qt::SkipEmptyParts)) {
        QVERIFY2(line.startsWith(u' '), qPrintable(line)); // the paragraph runs to the end
        text += (line == QLatin1String(" .") ? QString() : line.mid(1)) + u'\n';
    }
    QCOMPARE(text, licence.mid(grantStart));
}

void TestInstall::changelogNamesThisVersion()
{
    const Run changelog = run(QStringLiteral("gzip"),
                              {QStringLiteral("-dc"), path(QStringLiteral("share/doc/rillstone/changelog.gz"))});
    QCOMPARE(changelog.exitCode, 0);
    // The newest entry is the version being installed; its trailer has a date.
    const QString first = changelog.out.section(u'\n', 0, 0);
    QVERIFY2(first.startsWith(QStringLiteral("rillstone (" RILL_VERSION ") ")), qPrintable(first));
    static const QRegularExpression trailer(
        QStringLiteral("^ -- [^<\\n]+ <[^@>\\s]+@[^>\\s]+>  \\w{3}, \\d{2} \\w{3} \\d{4} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4}$"),
        QRegularExpression::MultilineOption);
    QVERIFY2(trailer.match(changelog.out).hasMatch(), qPrintable(changelog.out));
}

void TestInstall::compiledHardened()
{
    // This file is built with the flags of every target. Fortified libc calls need the
    // optimiser, and are left out where the address checker runs.
#if !defined(__SSP_STRONG__)
    QFAIL("built without -fstack-protector-strong");
#endif
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
#  if defined(_FORTIFY_SOURCE)
    QFAIL("_FORTIFY_SOURCE in a build with the address checker or without optimisation");
#  endif
#else
#  if !defined(_FORTIFY_SOURCE) || _FORTIFY_SOURCE != 2
    QFAIL("built without -D_FORTIFY_SOURCE=2");
#  endif
#endif
}

void TestInstall::binariesHardened_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("fortifiedCalls"); // whether it must call checked libc functions
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
    const bool fortified = false;
#else
    const bool fortified = true;
#endif
    for (const QString &program : Programs)
        QTest::newRow(qPrintable(program)) << path(QStringLiteral("bin/") + program) << fortified;
    for (const QString &program : WindowPrograms)
        QTest::newRow(qPrintable(program + QStringLiteral("-window"))) << path(windowProgram(program)) << fortified;
    // A test and a benchmark: built with the same flags, though neither need call a libc
    // function that has a checked form.
    QTest::newRow("tst_install") << QCoreApplication::applicationFilePath() << false;
    QTest::newRow("logbench") << QStringLiteral(RILL_BENCH_PATH) << false;
}

void TestInstall::binariesHardened()
{
    QFETCH(QString, file);
    QFETCH(bool, fortifiedCalls);
    const Run headers = run(QStringLiteral("readelf"), {QStringLiteral("-W"), QStringLiteral("-h"),
                                                        QStringLiteral("-l"), QStringLiteral("-d"),
                                                        QStringLiteral("--dyn-syms"), file});
    QVERIFY2(headers.exitCode == 0, qPrintable(headers.err));
    const QString &elf = headers.out;
    // Position-independent, loaded anywhere the address-space randomisation puts it.
    QVERIFY2(elf.contains(QRegularExpression(QStringLiteral("Type:\\s+DYN "))), "not a PIE");
    QVERIFY2(elf.contains(QRegularExpression(QStringLiteral("\\(FLAGS_1\\)\\s+Flags:.* PIE"))), "not a PIE");
    // Relocations read-only once resolved, and all resolved at start (-z relro, -z now).
    QVERIFY2(elf.contains(QStringLiteral("GNU_RELRO")), "no -z relro");
    QVERIFY2(elf.contains(QRegularExpression(QStringLiteral("\\(FLAGS\\)\\s+BIND_NOW"))), "no -z now");
    QVERIFY2(elf.contains(QRegularExpression(QStringLiteral("\\(FLAGS_1\\)\\s+Flags: NOW"))), "no -z now");
    // The stack protector's canary check fails through this.
    QVERIFY2(elf.contains(QStringLiteral(" __stack_chk_fail")), "no stack protector");
    if (fortifiedCalls) {
        static const QRegularExpression checked(QStringLiteral(" __(?!stack_chk_fail)\\w+_chk\\b"));
        QVERIFY2(elf.contains(checked), "no fortified libc calls");
    }
}

void TestInstall::packagePassesLintian()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("built with the address checker, which the package never is (and without _FORTIFY_SOURCE)");
#endif
    REQUIRE_TOOL("lintian", "lintian");
    REQUIRE_TOOL("dpkg-shlibdeps", "dpkg-dev"); // CPack's dependency computation
    REQUIRE_TOOL("file", "file");               // CPack finds the binaries to strip with it

    QTemporaryDir packages;
    QVERIFY(packages.isValid());
    QProcess cpack;
    cpack.setWorkingDirectory(QStringLiteral(RILL_BUILD_DIR));
    cpack.setProcessChannelMode(QProcess::MergedChannels);
    cpack.start(QStringLiteral(RILL_CPACK_COMMAND),
                {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), packages.path()});
    QVERIFY(cpack.waitForFinished(180000));
    const QString cpackOutput = QString::fromLocal8Bit(cpack.readAll());
    QVERIFY2(cpack.exitStatus() == QProcess::NormalExit && cpack.exitCode() == 0, qPrintable(cpackOutput));
    const QStringList debs = QDir(packages.path()).entryList({QStringLiteral("*.deb")}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    QVERIFY2(debs.constFirst().startsWith(QStringLiteral("rillstone_" RILL_VERSION "_")), qPrintable(debs.constFirst()));

    // Every tag down to the informational ones, so the hardening tags show; overridden tags
    // are shown too, marked O:, to keep the overrides in view.
    QProcess lintian;
    lintian.start(QStringLiteral("lintian"),
                  {QStringLiteral("--display-info"), QStringLiteral("--show-overrides"),
                   QStringLiteral("--no-tag-display-limit"), QDir(packages.path()).filePath(debs.constFirst())});
    QVERIFY(lintian.waitForFinished(240000));
    const QString report = QString::fromLocal8Bit(lintian.readAllStandardOutput());
    const QString verdict = QStringLiteral("lintian: exit %1\n%2%3")
                                .arg(lintian.exitCode())
                                .arg(report, QString::fromLocal8Bit(lintian.readAllStandardError()));
    QVERIFY2(lintian.exitStatus() == QProcess::NormalExit && lintian.exitCode() == 0, qPrintable(verdict));
    static const QRegularExpression tagLine(QStringLiteral("^([A-Z]): \\S+: (\\S+)"), QRegularExpression::MultilineOption);
    for (auto it = tagLine.globalMatch(report); it.hasNext();) {
        const QRegularExpressionMatch tag = it.next();
        QVERIFY2(tag.captured(1) != QLatin1String("E") && tag.captured(1) != QLatin1String("W"), qPrintable(verdict));
        QVERIFY2(!tag.captured(2).startsWith(QLatin1String("hardening-")), qPrintable(verdict));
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
        << QStringLiteral("trace: --headless: needs a HOST to trace to, or --lookup NAME|ADDRESS");
    QTest::newRow("trace --count 0")
        << trace << QStringList{QStringLiteral("--headless"), QStringLiteral("--report"), QStringLiteral("--count"),
                                QStringLiteral("0"), QStringLiteral("127.0.0.1")}
        << QStringLiteral("trace: --count: '0' is not a whole number (1 to 2147483647)");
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
                                                << "rillsend: --count: only with --headless";
    QTest::newRow("--headless without --connect") << QStringList{"--headless", "--text", "x"} << 1
                                                  << "rillsend: --headless: needs --connect HOST:PORT or --udp HOST:PORT";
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
    QTest::newRow("a host of the hosts file") << QStringList{"trace", "rillstone-p"} << "rillstone-peer";
}

// The installed bash completion, sourced by bash as bash-completion would. Host names come from
// a hosts file of the test's own (HOSTFILE), which names localhost on two lines as Debian's
// /etc/hosts does; bash then offers the name twice, and Tab shows it once, as compared here.
void TestInstall::traceCompletion()
{
    QFETCH(QStringList, words);
    QFETCH(QString, offered);
    QTemporaryFile hosts;
    QVERIFY(hosts.open());
    hosts.write("127.0.0.1\tlocalhost\n127.0.1.1\trillstone-peer\n"
                "::1     localhost ip6-localhost ip6-loopback\n");
    hosts.close();
    QString quoted;
    for (const QString &word : words)
        quoted += QStringLiteral(" '%1'").arg(word);
    const Run bash = run(QStringLiteral("bash"),
                         {QStringLiteral("-c"),
                          QStringLiteral("source \"$0\"; COMP_WORDS=(%1); COMP_CWORD=%2; _rillstone_trace; "
                                         "echo \"${COMPREPLY[*]}\"; complete -p trace")
                                  .arg(quoted)
                                  .arg(words.size() - 1),
                          path(QStringLiteral("share/bash-completion/completions/trace"))},
                         {QStringLiteral("HOSTFILE=") + hosts.fileName()});
    QVERIFY2(bash.exitCode == 0, qPrintable(bash.err));
    const QStringList lines = bash.out.split(u'\n');
    QStringList shown = lines.value(0).split(u' ', Qt::SkipEmptyParts);
    shown.removeDuplicates(); // as readline does
    QCOMPARE(shown.join(u' '), offered);
    QCOMPARE(lines.value(1), QStringLiteral("complete -F _rillstone_trace trace"));
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
