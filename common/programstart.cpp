#include "programstart.h"

#include <QCommandLineParser>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rill {

namespace {

// --help-all is left to the application object: the Qt options it lists need one.
bool asksForHelpOrVersion(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        for (const char *option : {"-h", "-?", "--help", "-v", "--version"}) {
            if (std::strcmp(argv[i], option) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

std::unique_ptr<QApplication> startApplication(int &argc, char **argv, const QString &name,
                                               const QString &summary)
{
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(QStringLiteral(RILLSTONE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral(RILLSTONE_ID_PREFIX) + name);

    QCommandLineParser parser;
    parser.setApplicationDescription(summary);
    // Qt's own options are single-dash words (-platform, -style): never read them as -p -l -a ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();

    if (asksForHelpOrVersion(argc, argv)) {
        // A core application is enough to answer, so no window system is needed. Qt's own
        // options may stand beside the request: they are not errors here.
        QCoreApplication core(argc, argv);
        parser.parse(QCoreApplication::arguments());
        if (parser.isSet(QStringLiteral("version")))
            parser.showVersion();
        parser.showHelp(EXIT_SUCCESS);
    }

    auto app = std::make_unique<QApplication>(argc, argv);
    parser.process(*app); // Qt has taken its own options out by now; any other ends the program
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "%s: unexpected argument '%s'; see %s --help\n", qPrintable(name),
                     qPrintable(parser.positionalArguments().constFirst()), qPrintable(name));
        std::exit(EXIT_FAILURE);
    }
    QApplication::setWindowIcon(QIcon::fromTheme(QGuiApplication::desktopFileName()));
    return app;
}

} // namespace rill
