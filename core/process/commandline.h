#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace rill {

struct HostPort;

// A program's command line, read the GNU way (long options, --tcp 8088 or --tcp=8088, --help
// listing every option, --version) before any application object exists, so that every answer
// comes in a terminal with no display:
//   --help, --help-all (with the window system's options) and --version print and exit 0;
//   an unknown option, a missing or unfit value, or an unexpected argument prints one line on
//   stderr that names the option and the value ("rillhost: --tcp: '80x' is not a port number
//   (1 to 65535)"), then "See rillhost --help", and exits 1.
// The window system's own options (-platform offscreen, -style Fusion, -display :1, ...) are
// known too, hidden from --help, and left in argv for the application object to take.
class CommandLine
{
public:
    CommandLine(const QString &program, const QString &summary);

    void addOption(const QCommandLineOption &option);
    // Positional arguments the program takes; without any, a positional argument is refused.
    void addPositional(const QString &name, const QString &description, const QString &syntax);

    // Reads the arguments; answers --help, --version and bad usage itself, as above.
    void read(int argc, char **argv);

    bool isSet(const QString &name) const { return m_parser.isSet(name); }
    QString value(const QString &name) const { return m_parser.value(name); }
    QStringList values(const QString &name) const { return m_parser.values(name); }
    QStringList positional() const { return m_parser.positionalArguments(); }
    // Whether any of the program's own options or arguments was given (the window system's do
    // not count).
    bool anyGiven() const;
    QString program() const { return m_program; }

    // Typed values. Each one refuses (exit 1, naming the option and its value) a value that is
    // not of its kind or lies outside [min, max].
    qint64 integer(const QString &name, qint64 min, qint64 max, const QString &what) const;
    double number(const QString &name, double min, double max, const QString &what) const;
    quint16 port(const QString &name) const;
    HostPort hostPort(const QString &name) const;

    // "<program>: <message>" and "See <program> --help" on stderr, then exit 1.
    [[noreturn]] void refuse(const QString &message) const;
    // The same for an option's value: "<program>: --<name>: '<value>' <why>", the value with its
    // control characters escaped (shownText), as every text that was typed is shown.
    [[noreturn]] void refuseValue(const QString &name, const QString &value, const QString &why) const;

private:
    QString m_program;
    QCommandLineParser m_parser;
    QStringList m_ownOptions;
    bool m_takesPositional = false;
};

} // namespace rill
