#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <array>

// What lies behind escaping.h, for its own files, the tests and the bench: the escapes of every
// byte value as tables, and the loops that write them, in several forms that give the same bytes.
namespace rill::escaping {

// The escape of one byte value: its text (at most 6 bytes, never a 0 byte), padded with zeros to
// 7, then its length. Eight bytes, so a loop may copy an entry whole and step on by its length.
struct Escape
{
    char text[7] = {};
    quint8 length = 0;
};
using EscapeTable = std::array<Escape, 256>;

inline constexpr char HexDigits[] = "0123456789abcdef";

// C0 controls, DEL and the C1 controls: the bytes no terminal or JSON reader takes as they are.
constexpr bool isControl(uchar byte)
{
    return byte < 0x20 || (byte >= 0x7f && byte < 0xa0);
}

namespace detail {
constexpr Escape escapeOf(const char *text, int length)
{
    Escape escape;
    for (int i = 0; i < length; ++i)
        escape.text[i] = text[i];
    escape.length = quint8(length);
    return escape;
}
// The two bytes of the character U+0080 to U+00FF in UTF-8.
constexpr Escape utf8Of(uchar byte)
{
    const char text[] = {char(0xc0 | (byte >> 6)), char(0x80 | (byte & 0x3f))};
    return escapeOf(text, 2);
}
} // namespace detail

// The text form, as the lists show a byte and the text lines write it (in UTF-8): \r \n \t \0,
// a doubled backslash, \xHH for the other controls, the characters from U+00A0 up in two bytes,
// every other byte (printable ASCII) as itself.
constexpr Escape textEscapeOf(uchar byte)
{
    switch (byte) {
    case '\r':
        return detail::escapeOf("\\r", 2);
    case '\n':
        return detail::escapeOf("\\n", 2);
    case '\t':
        return detail::escapeOf("\\t", 2);
    case '\0':
        return detail::escapeOf("\\0", 2);
    case '\\':
        return detail::escapeOf("\\\\", 2);
    default:
        break;
    }
    if (isControl(byte)) {
        const char text[] = {'\\', 'x', HexDigits[byte >> 4], HexDigits[byte & 0xf]};
        return detail::escapeOf(text, 4);
    }
    if (byte >= 0x80)
        return detail::utf8Of(byte);
    const char text[] = {char(byte)};
    return detail::escapeOf(text, 1);
}

// The JSON form of the character U+0000 to U+00FF inside a JSON string, in UTF-8: \" \\ \n \r
// \t, \u00hh for the other controls, the characters from U+00A0 up in two bytes, every other
// byte (printable ASCII) as itself.
constexpr Escape jsonEscapeOf(uchar byte)
{
    switch (byte) {
    case '"':
        return detail::escapeOf("\\\"", 2);
    case '\\':
        return detail::escapeOf("\\\\", 2);
    case '\n':
        return detail::escapeOf("\\n", 2);
    case '\r':
        return detail::escapeOf("\\r", 2);
    case '\t':
        return detail::escapeOf("\\t", 2);
    default:
        break;
    }
    if (isControl(byte)) {
        const char text[] = {'\\', 'u', '0', '0', HexDigits[byte >> 4], HexDigits[byte & 0xf]};
        return detail::escapeOf(text, 6);
    }
    if (byte >= 0x80)
        return detail::utf8Of(byte);
    const char text[] = {char(byte)};
    return detail::escapeOf(text, 1);
}

namespace detail {
constexpr EscapeTable tableOf(Escape (*rule)(uchar))
{
    EscapeTable table;
    for (int byte = 0; byte < 256; ++byte)
        table[byte] = rule(uchar(byte));
    return table;
}
} // namespace detail

enum class Style { Text, Json };

inline constexpr EscapeTable TextEscapes = detail::tableOf(textEscapeOf);
inline constexpr EscapeTable JsonEscapes = detail::tableOf(jsonEscapeOf);

constexpr const EscapeTable &escapesOf(Style style)
{
    return style == Style::Text ? TextEscapes : JsonEscapes;
}
// The longest escape of a byte: 4 (\xHH) in text, 6 (\u00HH) in JSON.
constexpr qsizetype longestOf(Style style)
{
    return style == Style::Text ? 4 : 6;
}

// The forms of the loop. Each writes what the table says for every byte; they differ in how many
// bytes they look at at once:
//   Words   plain text (bytes that stand for themselves) eight bytes at a time, tested on the
//           word they make; every other byte through the table. Any processor.
//   Sse2    plain text in blocks of 16 bytes, four a round, copied as it is scanned; in a block
//           with bytes to escape, the bytes from its first such byte to its last through the
//           table. x86-64 (SSE2 is part of it).
//   Avx512  64 bytes at a time whatever they hold: each byte's escape gathered from the table by
//           byte shuffles, the escapes set side by side and their unused bytes squeezed out
//           (VBMI2's compress), then stored. x86-64 processors with AVX-512 VBMI2 (Ice Lake,
//           Zen 4 and later), chosen at run time.
enum class Form { Words, Sse2, Avx512 };

// The forms this build has and this processor runs, fastest last.
QList<Form> formsHere();
// The one the public escapers use: the last of formsHere().
Form fastestForm();

// Each loop may write up to this many bytes past the longest escaped form of its bytes, which
// later bytes or the caller's cut overwrite.
inline constexpr qsizetype Slack = 64;

// Appends the escaped form of bytes to out, in the given form (one that runs here). The room is
// made a piece at a time, so appending a large array needs room for its escaped form and the
// longest form of one piece, not of the whole array.
void append(QByteArray &out, QByteArrayView bytes, Style style, Form form);

// The loops of the forms: write the escapes of [from, end) at to, which has room for
// longestOf(style) bytes per byte plus Slack; return the end of what they wrote.
char *escapeWords(char *to, const char *from, const char *end, Style style);
#if defined(__x86_64__)
char *escapeSse2(char *to, const char *from, const char *end, Style style);
char *escapeAvx512(char *to, const char *from, const char *end, Style style);
bool avx512Runs(); // whether this processor (and system) runs the Avx512 form
#endif

} // namespace rill::escaping
