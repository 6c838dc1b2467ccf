#pragma once

#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace rill {

struct HostPort;

// A program's command line, read the GNU way (long options, --tcp 8088 or --tcp=8088, --help
// listing every option, --version) before any application object exists, so that every answer
// comes in a terminal with no display:
//   --help and --version print and exit 0, or 2 when what they print cannot be written (a full
//   disk, a closed output); --help-all is --help with the window system's options (-platform,
//   -display, -style, ...) under a heading of their own, since the window takes them;
//   an unknown option, a missing or unfit value, an unexpected argument, or options that do not
//   go together print one line on stderr that names the option and the value ("rillhost: --tcp:
//   '80x' is not a port number (1 to 65535)"), then "See rillhost --help", and exit 1. With
//   --json among the arguments that line is a JSON object ({"type":"error","text":...,
//   "help":"See rillhost --help"}), as every other line of such a run.
// The window system's own options are known too, hidden from --help, and left in argv for the
// application object to take.
//
// Arguments are bytes: each is read as UTF-8, and a byte that is not part of UTF-8 is kept as a
// character of its own (U+DC80 to U+DCFF), so bytes() gives every argument back exactly as it
// was given, whatever it holds.
//
// Every program reads its values by kind, each kind with one range and one wording, and its
// rules with one wording each, so the three programs agree:
//   seconds()       0 to LongestSeconds, fractions allowed, held as milliseconds (qint64);
//                   0 means none where the option says so
//                   "--interval: 'soon' is not a number of seconds (0 to 1000000)"
//   milliseconds()  1 to LongestMilliseconds, whole
//   count()         1 to MostCount, whole
//   port()          1 to 65535, or 0 to 65535 where 0 lets the system choose a free port
//   rate()          above 0 to MostRate, fractions allowed (to a thousandth)
//                   "--rate: 'fast' is not a number a second (above 0, to 1000000000)"
//   bitRate()       bits a second, above 0 to MostBitRate, with k, M or G (10^3, 10^6, 10^9, as
//                   iperf3 reads -b) after the number: "10M", "1.5G", "64000"
//   onlyWith()      "--count: only with --every"
//   notWith()       "--json: not with --raw"
//   refuseNeeds()   "--headless: needs --connect HOST:PORT"
class CommandLine
{
public:
    static constexpr double LongestSeconds = 1000000;
    static constexpr qint64 LongestMilliseconds = 86400000;
    static constexpr qint64 MostCount = 2147483647;
    static constexpr double MostRate = 1e9;
    static constexpr double MostBitRate = 1e12;

    CommandLine(const QString &program, const QString &summary);

    void addOption(const QCommandLineOption &option);
    // Positional arguments the program takes; without any, a positional argument is refused.
    void addPositional(const QString &name, const QString &description, const QString &syntax);

    // Reads the arguments; answers --help, --version and bad usage itself, as above.
    void read(int argc, char **argv);

    bool isSet(const QString &name) const { return m_parser.isSet(name); }
    QString value(const QString &name) const { return m_parser.value(name); }
    // The option's value as the bytes given.
    QByteArray bytes(const QString &name) const;
    QStringList values(const QString &name) const { return m_parser.values(name); }
    QStringList positional() const { return m_parser.positionalArguments(); }
    // Whether any of the program's own options or arguments was given (the window system's do
    // not count).
    bool anyGiven() const;
    QString program() const { return m_program; }

    // Values by kind; each refuses (exit 1, naming the option and its value) a value that is not
    // of its kind or lies outside its range.
    qint64 seconds(const QString &name) const; // in milliseconds; a value above 0 is at least 1
    int milliseconds(const QString &name) const;
    int count(const QString &name) const;
    enum class PortZero { Refused, FreePort };
    quint16 port(const QString &name, PortZero zero = PortZero::Refused) const;
    double rate(const QString &name) const;
    double bitRate(const QString &name) const;
    HostPort hostPort(const QString &name) const;

    // The rules. A name is an option's (its form is "-4" for one letter, else "--name"), or a
    // positional argument's as addPositional() named it ("HOST"), given when it is there.
    bool given(const QString &name) const;
    // Refuses option when it is given without any of required ("--local-port: only with
    // --connect or --connect-udp").
    void onlyWith(const QString &option, const QStringList &required) const;
    // Refuses option when it is given with other.
    void notWith(const QString &option, const QString &other) const;
    // "<option>: needs <what>", or for one of its values "<option>: '<value>' needs <what>";
    // exit 1.
    [[noreturn]] void refuseNeeds(const QString &option, const QString &what,
                                  const QString &value = QString()) const;
    // "-4", "--count", "HOST".
    QString nameText(const QString &name) const;

    // "<program>: <message>" and "See <program> --help" on stderr, then exit 1.
    [[noreturn]] void refuse(const QString &message) const;
    // The same for an option's value: "<program>: --<name>: '<value>' <why>", the value with its
    // control characters escaped (shownText), as every text that was typed is shown.
    [[noreturn]] void refuseValue(const QString &name, const QString &value, const QString &why) const;

    // An argument's bytes as characters (see above), and back.
    static QString fromArgument(const QByteArray &bytes);
    static QByteArray toArgument(const QString &text);

private:
    [[noreturn]] void answer(const QByteArray &text) const;
    QByteArray helpText(bool withWindowOptions) const;

    QString m_program;
    QCommandLineParser m_parser;
    QStringList m_ownOptions;
    QString m_positionalName;
    bool m_takesPositional = false;
    bool m_jsonAsked = false;
};

} // namespace rill
