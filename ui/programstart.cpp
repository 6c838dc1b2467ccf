#include "programstart.h"

#include <QCommandLineParser>
#include <QIcon>
#include <cstdio>
#include <cstdlib>

namespace rill {

namespace {

// The window system's options that the application object takes out of the command line
// (-platform offscreen, -style Fusion, -reverse, ...). They are known here too, so that the
// command line can be checked before anything needs a display.
const char *const QtOptionsWithValue[] = {"platform", "platformpluginpath", "platformtheme",
                                          "plugin", "qwindowgeometry", "qwindowicon",
                                          "qwindowtitle", "session", "style", "stylesheet",
                                          "display", "geometry", "title", "qmljsdebugger"};
const char *const QtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

void addProgramOptions(QCommandLineParser &parser, const QString &summary)
{
    parser.setApplicationDescription(summary);
    // Qt's own options are single-dash words (-platform, -style): never read them as -p -l -a ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
}

[[noreturn]] void refuse(const QString &name, const QString &why)
{
    std::fprintf(stderr, "%s: %s\nSee %s --help\n", qPrintable(name), qPrintable(why),
                 qPrintable(name));
    std::exit(EXIT_FAILURE);
}

// Checks the command line without an application object: a wrong option or argument ends the
// program with 1, --help, --help-all and --version are answered (exit 0), all with no display.
void answerWithoutDisplay(int &argc, char **argv, const QString &name, const QString &summary)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser check;
    addProgramOptions(check, summary);
    for (const char *option : QtOptionsWithValue) {
        QCommandLineOption qtOption(QString::fromLatin1(option), QString(), QStringLiteral("value"));
        qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
        check.addOption(qtOption);
    }
    for (const char *flag : QtFlags) {
        QCommandLineOption qtFlag(QString::fromLatin1(flag));
        qtFlag.setFlags(QCommandLineOption::HiddenFromHelp);
        check.addOption(qtFlag);
    }
    if (!check.parse(arguments))
        refuse(name, check.errorText());
    if (!check.positionalArguments().isEmpty())
        refuse(name, QStringLiteral("unexpected argument '%1'").arg(check.positionalArguments().constFirst()));
    const bool helpAll = check.isSet(QStringLiteral("help-all"));
    if (!helpAll && !check.isSet(QStringLiteral("help")) && !check.isSet(QStringLiteral("version")))
        return;
    // A core application is enough to answer: no window system is needed.
    QCoreApplication core(argc, argv);
    QCommandLineParser parser;
    addProgramOptions(parser, summary);
    parser.parse(arguments);
    if (check.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (helpAll)
        parser.process(core); // Qt's own options are listed with the program's
    parser.showHelp(EXIT_SUCCESS);
}

} // namespace

std::unique_ptr<QApplication> startApplication(int &argc, char **argv, const QString &name,
                                               const QString &summary)
{
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(QStringLiteral(RILLSTONE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(RILLSTONE_ID_PREFIX) + name);
    answerWithoutDisplay(argc, argv, name, summary);

    auto app = std::make_unique<QApplication>(argc, argv);
    QCommandLineParser parser;
    addProgramOptions(parser, summary);
    parser.process(*app); // Qt has taken its own options out by now; any other ends the program
    if (!parser.positionalArguments().isEmpty())
        refuse(name, QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));
    QApplication::setWindowIcon(QIcon::fromTheme(QGuiApplication::desktopFileName()));
    return app;
}

} // namespace rill
