#include "commandline.h"

#include "escaping.h"
#include "hostport.h"

#include <QCoreApplication>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rill {
namespace {

// The window system's options that an application object takes out of the command line.
const char *const QtOptionsWithValue[] = {"platform", "platformpluginpath", "platformtheme",
                                          "plugin", "qwindowgeometry", "qwindowicon",
                                          "qwindowtitle", "session", "style", "stylesheet",
                                          "display", "geometry", "title", "qmljsdebugger"};
const char *const QtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

} // namespace

CommandLine::CommandLine(const QString &program, const QString &summary) : m_program(program)
{
    QCoreApplication::setApplicationName(program);
    QCoreApplication::setApplicationVersion(QStringLiteral(RILLSTONE_VERSION));
    m_parser.setApplicationDescription(summary);
    // The window system's options are single-dash words (-platform, -style): never read them
    // as -p -l -a ...
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_parser.addHelpOption();
    m_parser.addVersionOption();
    for (const char *option : QtOptionsWithValue) {
        QCommandLineOption qtOption(QString::fromLatin1(option), QString(), QStringLiteral("value"));
        qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
        m_parser.addOption(qtOption);
    }
    for (const char *flag : QtFlags) {
        QCommandLineOption qtFlag(QString::fromLatin1(flag));
        qtFlag.setFlags(QCommandLineOption::HiddenFromHelp);
        m_parser.addOption(qtFlag);
    }
}

void CommandLine::addOption(const QCommandLineOption &option)
{
    m_parser.addOption(option);
    m_ownOptions << option.names().constFirst();
}

void CommandLine::addPositional(const QString &name, const QString &description,
                                const QString &syntax)
{
    m_parser.addPositionalArgument(name, description, syntax);
    m_takesPositional = true;
}

void CommandLine::read(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (!m_parser.parse(arguments))
        refuse(shownText(m_parser.errorText())); // it quotes what was typed
    if (!m_takesPositional && !positional().isEmpty())
        refuse(QStringLiteral("unexpected argument '") + shownText(positional().constFirst()) + u'\'');
    const bool helpAll = isSet(QStringLiteral("help-all"));
    if (!helpAll && !isSet(QStringLiteral("help")) && !isSet(QStringLiteral("version")))
        return;
    // A core application is enough to answer: no window system is needed.
    QCoreApplication core(argc, argv);
    if (isSet(QStringLiteral("version")))
        m_parser.showVersion();
    if (helpAll)
        m_parser.process(core); // the window system's options are listed with the program's
    m_parser.showHelp(EXIT_SUCCESS);
}

bool CommandLine::anyGiven() const
{
    if (!positional().isEmpty())
        return true;
    for (const QString &name : m_ownOptions) {
        if (isSet(name))
            return true;
    }
    return false;
}

qint64 CommandLine::integer(const QString &name, qint64 min, qint64 max, const QString &what) const
{
    const QString text = value(name);
    bool ok = false;
    const qint64 number = text.trimmed().toLongLong(&ok, 10);
    if (!ok || number < min || number > max)
        refuseValue(name, text, QStringLiteral("is not %1 (%2 to %3)").arg(what).arg(min).arg(max));
    return number;
}

double CommandLine::number(const QString &name, double min, double max, const QString &what) const
{
    const QString text = value(name);
    bool ok = false;
    const double number = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(number) || number < min || number > max)
        refuseValue(name, text, QStringLiteral("is not %1 (%2 to %3)").arg(what).arg(min).arg(max));
    return number;
}

quint16 CommandLine::port(const QString &name) const
{
    return quint16(integer(name, 1, 65535, QStringLiteral("a port number")));
}

HostPort CommandLine::hostPort(const QString &name) const
{
    QString why;
    const std::optional<HostPort> parsed = parseHostPort(value(name), &why);
    if (!parsed)
        refuseValue(name, value(name), why);
    return *parsed;
}

void CommandLine::refuse(const QString &message) const
{
    std::fprintf(stderr, "%s: %s\nSee %s --help\n", qPrintable(m_program), qPrintable(message),
                 qPrintable(m_program));
    std::exit(EXIT_FAILURE);
}

void CommandLine::refuseValue(const QString &name, const QString &value, const QString &why) const
{
    refuse(QStringLiteral("--") + name + QStringLiteral(": '") + shownText(value) + QStringLiteral("' ") + why);
}

} // namespace rill
