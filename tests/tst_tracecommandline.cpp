// trace's command line, as the real program answers it in a terminal with no display: what it
// refuses (exit 1, one line naming the option and the value), its help, and the lookups of this
// machine's own names.
#include <QProcess>
#include <QtTest>

namespace {

// What one run of the program left behind: its exit code, or -1 when it did not end normally, and
// both output streams decoded as UTF-8.
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Starts TRACE_PATH with the given arguments and waits up to 30 seconds. On a timeout it kills the
// process and returns a Run with exit code -1 and empty streams, so every comparison a test makes
// on it fails instead of hanging.
Run trace(const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // All three variables go, so the program finds no display whatever the session running the
    // tests sets; windowPresetsNeedADisplay depends on this.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    process.setProcessEnvironment(env);
    process.start(TRACE_PATH, arguments);
    Run run;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // A crash or a kill reads as -1, which no row expects, so an abnormal end never passes for
    // exit 0 or 1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

class TraceCommandLineTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void badUsage_data()
    {
        // Each row holds the arguments and the exact text that must follow "trace: " on standard
        // error.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        // Every refusal here comes before anything is sent, so this host never has to exist or
        // answer.
        const QString host = QStringLiteral("192.0.2.1");
        // (The rules and kinds that the three programs share are in tst_headlessshell.)
        QTest::newRow("nothing to do") << QStringList{"--headless"}
                                       << "--headless: needs a HOST to trace to, or --lookup NAME|ADDRESS";
        QTest::newRow("a lookup and a host") << QStringList{"--headless", "--lookup", "localhost", host}
                                             << "--lookup: not with HOST";
        QTest::newRow("a report of a lookup") << QStringList{"--headless", "--report", "--lookup", "localhost"}
                                              << "--report: needs a HOST to report on";
        QTest::newRow("--every without --report") << QStringList{"--headless", "--every", "10", host}
                                                  << "--every: only with --report";
        QTest::newRow("two hosts") << QStringList{"--headless", host, "192.0.2.2"}
                                   << "unexpected argument '192.0.2.2'";
        QTest::newRow("an empty host") << QStringList{"--headless", ""} << "HOST: '' names no host";
        QTest::newRow("an empty lookup") << QStringList{"--headless", "--lookup", ""}
                                         << "--lookup: '' names nothing to look up";
        // No --headless here, yet the parse error is reported, not the missing display: option
        // parsing is checked before the display is.
        QTest::newRow("--lookup without its value") << QStringList{"--lookup"} << "Missing value after '--lookup'.";
        QTest::newRow("an unknown option") << QStringList{"--headless", "--bogus", host} << "Unknown option 'bogus'.";
        // Likewise -6 is refused as bad usage rather than with the no-display message that
        // windowPresetsNeedADisplay expects.
        QTest::newRow("-6 without --headless") << QStringList{"-6", host} << "-6: only with --headless";
    }
    // Refused before anything needs a display or the network: one line, then where to look.
    void badUsage()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Run run = trace(arguments);
        QCOMPARE(run.exitCode, 1);
        // Nothing may reach standard output on a refusal, not even part of the help.
        QCOMPARE(run.out, QString());
        // The whole of standard error is compared: one line, then the pointer to --help, each
        // ending in a line feed.
        QCOMPARE(run.err, "trace: " + message + "\nSee trace --help\n");
    }

    // Rows that parse cleanly but ask for the window, which cannot open without a display.
    void windowPresetsNeedADisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("a host") << QStringList{"192.0.2.1"};
        QTest::newRow("names and a lookup") << QStringList{"--names", "--lookup", "localhost"};
    }
    void windowPresetsNeedADisplay()
    {
        QFETCH(QStringList, arguments);
        const Run run = trace(arguments);
        QCOMPARE(run.exitCode, 1);
        // Not bad usage, so no "See trace --help" line follows; standard output is not checked
        // here.
        QCOMPARE(run.err, QStringLiteral("trace: no display: set DISPLAY, or use --headless\n"));
    }

    // Only checks that each option's text appears somewhere in standard output, not its order or
    // its description.
    void helpListsEveryOption()
    {
        const Run run = trace({"--help"});
        QCOMPARE(run.exitCode, 0);
        // Options that take a value must be listed with their placeholder, as in "--count <N>".
        for (const char *option : {"--headless", "--names", "--lookup <NAME|ADDRESS>", "-4", "-6", "--report",
                                   "--count <N>", "--every <MS>", "--interval <SECONDS>", "--json", "[HOST]"})
            QVERIFY2(run.out.contains(QLatin1String(option)), option);
    }

    // This machine's own name, from its hosts file: no query leaves it.
    void lookupsOfLocalhost_data()
    {
        QTest::addColumn<QString>("lookup");
        QTest::addColumn<QString>("answer");
        QTest::newRow("the name") << "localhost" << "127.0.0.1\n";
        QTest::newRow("the address") << "127.0.0.1" << "localhost\n";
    }
    void lookupsOfLocalhost()
    {
        QFETCH(QString, lookup);
        QFETCH(QString, answer);
        // --headless is needed: without it the window preset would stop at the missing display.
        const Run run = trace({"--headless", "--lookup", lookup});
        QCOMPARE(run.out, answer);
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
    }
};

// The test binary itself needs no display either, matching the environment it gives the program.
QTEST_GUILESS_MAIN(TraceCommandLineTest)
#include "tst_tracecommandline.moc"
