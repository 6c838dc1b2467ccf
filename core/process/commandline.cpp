/*
 * Turns raw argument bytes into text and back, declares the window system's options to the parser
 * as hidden, and reads the command line once in read(), which either returns with the parser
 * filled or ends the process. Every refusal goes through refuse(), which exits with Usage and
 * writes plain text or, when m_jsonAsked is set, one JSON line. The answers to --help and
 * --version go through answer(), which exits with Done or Failure. The typed readers and the rule
 * checks are meant for after read(): they ask the parser, and they refuse instead of returning an
 * error.
 */
#include "commandline.h"

#include "escaping.h"
#include "exitstatus.h"
#include "hostport.h"
#include "recordformat.h"

#include <QCoreApplication>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rill {
namespace {

// The window system's options that an application object takes out of the command line, each
// with what it does, for --help-all.
struct WindowOption
{
    // The bare word: helpText shows it after one dash, and the parser, in long-option mode,
    // accepts it with one dash or two.
    const char *name;
    const char *value; // nullptr: a flag
    const char *description;
};
// The constructor adds these hidden from --help, so the parser accepts them instead of refusing
// them as unknown; only helpText(true) lists them.
const WindowOption WindowOptions[] = {
        {"platform", "NAME", "The window system to draw on: xcb (X11), wayland, or offscreen (no "
                             "display; nothing can be seen)."},
        {"platformpluginpath", "PATH", "Where to look for window system plug-ins."},
        {"platformtheme", "NAME", "The desktop's theme plug-in to follow."},
        {"plugin", "NAME", "An input plug-in to load (evdevtouch, tuiotouch, ...)."},
        {"display", "DISPLAY", "The X display to open, as DISPLAY would name it (xcb only)."},
        {"geometry", "WxH+X+Y", "The window's size and place (xcb only)."},
        {"qwindowgeometry", "WxH+X+Y", "The window's size and place."},
        {"title", "TITLE", "The window's title (xcb only)."},
        {"qwindowtitle", "TITLE", "The window's title."},
        {"qwindowicon", "FILE", "The window's icon."},
        {"style", "STYLE", "The widget style: Fusion, Windows, or a style plug-in's."},
        {"stylesheet", "FILE", "A Qt style sheet to apply."},
        {"session", "ID", "The desktop session to restore."},
        {"reverse", nullptr, "Lay the window out right to left."},
        {"widgetcount", nullptr, "At the end, print how many widgets were left."},
        {"nograb", nullptr, "Never grab the mouse or keyboard (for debuggers)."},
        {"dograb", nullptr, "Grab even where a debugger runs."},
        {"sync", nullptr, "Speak to the X server synchronously (for debugging; xcb only)."},
        {"qmljsdebugger", "PORT", "Accept a QML debugger (unused by these windows)."},
};

// Valid UTF-8 at text[i..]: the length of the sequence and its character, or 0.
int utf8Sequence(const QByteArray &text, qsizetype i, char32_t *character)
{
    // Reading past the end yields 0, which fails the continuation test, so a sequence cut short
    // counts as invalid: a lone trailing 0xc3 returns 0.
    const auto byte = [&](qsizetype at) { return at < text.size() ? uchar(text[at]) : 0u; };
    const uint first = byte(i);
    int length;
    char32_t value;
    if (first < 0x80) {
        *character = first;
        return 1;
    } else if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
        value = first & 0x1f;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        value = first & 0x0f;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        value = first & 0x07;
    } else {
        return 0;
    }
    // Each continuation byte adds six bits: for 0xc3 0xa9, value starts at 0x03, becomes (0x03 <<
    // 6) | 0x29 = 0xe9, and 2 is returned.
    for (int k = 1; k < length; ++k) {
        const uint next = byte(i + k);
        if ((next & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3f);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10ffff))
        || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    *character = value;
    return length;
}

// Only bytes 0x80 to 0xff are ever escaped, since every byte below 0x80 decodes as itself.
bool isEscapedByte(char16_t c)
{
    return c >= 0xdc80 && c <= 0xdcff;
}

} // namespace

QString CommandLine::fromArgument(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t character;
        const int length = utf8Sequence(bytes, i, &character);
        // An invalid byte becomes one lone surrogate, 0xdc00 plus the byte (0xff gives U+DCFF),
        // and decoding resumes at the next byte. utf8Sequence refuses encoded surrogates, so such
        // a character can only come from here, which lets toArgument give the byte back.
        if (length == 0) {
            text += QChar(char16_t(0xdc00 + uchar(bytes[i])));
            ++i;
            continue;
        }
        text += QString::fromUcs4(&character, 1);
        i += length;
    }
    return text;
}

QByteArray CommandLine::toArgument(const QString &text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // A high surrogate followed by a low one is one character and is encoded whole; only a low
        // surrogate standing alone in the escaped range turns back into its byte.
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        if (!pair && isEscapedByte(c)) {
            bytes += char(c - 0xdc00);
            continue;
        }
        const qsizetype length = pair ? 2 : 1;
        bytes += text.mid(i, length).toUtf8();
        i += length - 1;
    }
    return bytes;
}

CommandLine::CommandLine(const QString &program, const QString &summary) : m_program(program)
{
    QCoreApplication::setApplicationName(program);
    QCoreApplication::setApplicationVersion(QStringLiteral(RILLSTONE_VERSION));
    m_parser.setApplicationDescription(summary);
    // The window system's options are single-dash words (-platform, -style): never read them
    // as -p -l -a ...
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // read() checks these options itself and answers through answer(); the parser only has to know
    // them.
    m_parser.addHelpOption();
    m_parser.addVersionOption();
    for (const WindowOption &option : WindowOptions) {
        // An option with a value gets a value name, so the parser takes the next argument with it;
        // otherwise '-style Fusion' would leave Fusion as a positional argument.
        QCommandLineOption qtOption = option.value
                ? QCommandLineOption(QString::fromLatin1(option.name), QString(), QString::fromLatin1(option.value))
                : QCommandLineOption(QString::fromLatin1(option.name));
        qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
        m_parser.addOption(qtOption);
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
    m_positionalName = name;
    m_takesPositional = true;
}

void CommandLine::read(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << fromArgument(QByteArray(argv[i]));
        // Set from the raw words before parsing (the program's own name skipped), so that refusals
        // from parsing and from the positional check are already JSON; afterwards it is set again
        // from the parser, and only if the program declared a json option.
        if (i > 0 && (arguments.last() == QLatin1String("--json") || arguments.last() == QLatin1String("-json")))
            m_jsonAsked = true;
    }
    if (!m_parser.parse(arguments))
        refuse(shownText(m_parser.errorText())); // it quotes what was typed
    // A program that never called addPositional has the first stray argument named and refused.
    if (!m_takesPositional && !positional().isEmpty())
        refuse(QStringLiteral("unexpected argument '") + shownText(positional().constFirst()) + u'\'');
    m_jsonAsked = m_ownOptions.contains(QLatin1String("json")) && isSet(QStringLiteral("json"));
    // Each answer exits, so only the first of these that is set gets answered: --version over
    // --help-all, --help-all over --help.
    if (isSet(QStringLiteral("version")))
        answer((m_program + u' ' + QStringLiteral(RILLSTONE_VERSION) + u'\n').toUtf8());
    if (isSet(QStringLiteral("help-all")))
        answer(helpText(true));
    if (isSet(QStringLiteral("help")))
        answer(helpText(false));
}

QByteArray CommandLine::helpText(bool withWindowOptions) const
{
    // The parser names the program by the application object, which an answer is given without.
    QString help = m_parser.helpText();
    help.replace(QLatin1String("<executable_name>"), m_program);
    QByteArray text = help.toUtf8();
    if (!withWindowOptions)
        return text;
    // Hidden options are left out of the parser's text, so they are appended here from the same
    // table.
    text += "\nOptions of the window system (Qt), which the window takes (not with --headless):\n";
    for (const WindowOption &option : WindowOptions) {
        QByteArray head = QByteArray("  -") + option.name;
        if (option.value)
            head += QByteArray(" <") + option.value + '>';
        // Each head is padded to 30 columns: '  -platform <NAME>' is 18 characters and gets 12
        // spaces. leftJustified only pads by default, so a longer head is not cut.
        text += head.leftJustified(30, ' ') + ' ' + option.description + '\n';
    }
    return text;
}

// Prints an answer (--help, --version) and ends: 0, or 2 when it could not all be written.
void CommandLine::answer(const QByteArray &text) const
{
    // Cleared first, so a failure that sets no errno is reported as EIO and not with an older
    // error.
    errno = 0;
    const bool written = std::fwrite(text.constData(), 1, size_t(text.size()), stdout) == size_t(text.size())
            && std::fflush(stdout) == 0;
    if (written)
        std::exit(Done);
    const int error = errno ? errno : EIO;
    std::fprintf(stderr, "%s: standard output: %s\n", qPrintable(m_program), std::strerror(error));
    std::_Exit(Failure); // stdout's buffer would only fail again at exit
}

QByteArray CommandLine::bytes(const QString &name) const
{
    return toArgument(value(name));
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

qint64 CommandLine::seconds(const QString &name) const
{
    const QString text = value(name);
    bool ok = false;
    const double number = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(number) || number < 0 || number > LongestSeconds)
        refuseValue(name, text, QStringLiteral("is not a number of seconds (0 to %1)").arg(LongestSeconds, 0, 'f', 0));
    // Rounded to the nearest millisecond: '1.5' gives 1500. '0.0001' rounds to 0 but, being above
    // 0, gives 1, so it never becomes a 0 that could mean none.
    const qint64 ms = std::llround(number * 1000);
    return number > 0 ? qMax<qint64>(1, ms) : 0;
}

int CommandLine::milliseconds(const QString &name) const
{
    const QString text = value(name);
    bool ok = false;
    // Read as a base-10 qint64 and range-checked before narrowing to int, so '1e3' and '0x10' are
    // refused, and a very long number fails the range test.
    const qint64 number = text.trimmed().toLongLong(&ok, 10);
    if (!ok || number < 1 || number > LongestMilliseconds)
        refuseValue(name, text, QStringLiteral("is not a number of milliseconds (1 to %1)").arg(LongestMilliseconds));
    return int(number);
}

int CommandLine::count(const QString &name) const
{
    const QString text = value(name);
    bool ok = false;
    const qint64 number = text.trimmed().toLongLong(&ok, 10);
    if (!ok || number < 1 || number > MostCount)
        refuseValue(name, text, QStringLiteral("is not a whole number (1 to %1)").arg(MostCount));
    return int(number);
}

double CommandLine::rate(const QString &name) const
{
    const QString text = value(name);
    bool ok = false;
    const double number = text.trimmed().toDouble(&ok);
    // The lower bound of 0.001 keeps precision to a thousandth: '0.0005' is refused.
    if (!ok || !std::isfinite(number) || number < 0.001 || number > MostRate)
        refuseValue(name, text, QStringLiteral("is not a number a second (above 0, to %1)").arg(MostRate, 0, 'f', 0));
    return number;
}

double CommandLine::bitRate(const QString &name) const
{
    const QString text = value(name).trimmed();
    double scale = 1;
    QString number = text;
    if (!text.isEmpty()) {
        switch (text.back().unicode()) {
        case 'k': case 'K': scale = 1e3; break;
        case 'm': case 'M': scale = 1e6; break;
        case 'g': case 'G': scale = 1e9; break;
        default: break;
        }
        if (scale != 1)
            number.chop(1);
    }
    bool ok = false;
    const double bits = number.toDouble(&ok) * scale;
    if (!ok || !std::isfinite(bits) || bits < 1 || bits > MostBitRate)
        refuseValue(name, value(name),
                    QStringLiteral("is not a bit rate (bits a second, 1 to 1000G, k, M or G after the number: 10M)"));
    return bits;
}

quint16 CommandLine::port(const QString &name, PortZero zero) const
{
    const QString text = value(name);
    bool ok = false;
    const qint64 number = text.trimmed().toLongLong(&ok, 10);
    const qint64 lowest = zero == PortZero::FreePort ? 0 : 1;
    if (!ok || number < lowest || number > 65535)
        refuseValue(name, text, zero == PortZero::FreePort
                                        ? QStringLiteral("is not a port number (0 to 65535, 0: a free port)")
                                        : QStringLiteral("is not a port number (1 to 65535)"));
    return quint16(number);
}

HostPort CommandLine::hostPort(const QString &name) const
{
    QString why;
    const std::optional<HostPort> parsed = parseHostPort(value(name), &why);
    // parseHostPort supplies the reason. refuseValue does not return, so the dereference is
    // reached only with a value.
    if (!parsed)
        refuseValue(name, value(name), why);
    return *parsed;
}

bool CommandLine::given(const QString &name) const
{
    // A positional argument's name asks whether any positional argument was given, since the
    // parser has no option by that name.
    if (m_takesPositional && name == m_positionalName)
        return !positional().isEmpty();
    return isSet(name);
}

QString CommandLine::nameText(const QString &name) const
{
    if (m_takesPositional && name == m_positionalName)
        return name;
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

void CommandLine::onlyWith(const QString &option, const QStringList &required) const
{
    if (!given(option))
        return;
    // One of required being given is enough. Otherwise every name is collected for the message:
    // two give '--connect or --connect-udp', three give '--a, --b or --c'.
    QStringList names;
    for (const QString &name : required) {
        if (given(name))
            return;
        names << nameText(name);
    }
    const QString last = names.takeLast();
    const QString list = names.isEmpty() ? last : names.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
    refuse(QStringLiteral("%1: only with %2").arg(nameText(option), list));
}

void CommandLine::notWith(const QString &option, const QString &other) const
{
    if (given(option) && given(other))
        refuse(QStringLiteral("%1: not with %2").arg(nameText(option), nameText(other)));
}

void CommandLine::refuseNeeds(const QString &option, const QString &what, const QString &value) const
{
    // Only a null value (the default) gives the short form; an explicitly empty string still gets
    // the quoted form.
    if (value.isNull())
        refuse(QStringLiteral("%1: needs %2").arg(nameText(option), what));
    refuse(QStringLiteral("%1: '%2' needs %3").arg(nameText(option), value, what));
}

void CommandLine::refuse(const QString &message) const
{
    const QString help = QStringLiteral("See %1 --help").arg(m_program);
    if (m_jsonAsked) {
        QByteArray line = "{\"type\":\"error\",\"text\":";
        appendJsonString(line, message);
        line += ",\"help\":";
        appendJsonString(line, help);
        line += "}\n";
        std::fputs(line.constData(), stderr);
    } else {
        std::fprintf(stderr, "%s: %s\n%s\n", qPrintable(m_program), message.toLocal8Bit().constData(),
                     qPrintable(help));
    }
    std::exit(Usage);
}

void CommandLine::refuseValue(const QString &name, const QString &value, const QString &why) const
{
    refuse(nameText(name) + QStringLiteral(": '") + shownText(value) + QStringLiteral("' ") + why);
}

} // namespace rill
