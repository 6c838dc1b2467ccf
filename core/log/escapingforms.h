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
constexpr Escape escapeFrom(const char *text, int length)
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
    return escapeFrom(text, 2);
}
} // namespace detail

enum class Style { Text, Json };

// The escape of a byte in each style, in UTF-8:
//   Text  as the lists show a byte and the text lines write it: \r \n \t \0, a doubled
//         backslash, \xHH for the other controls;
//   Json  the character U+0000 to U+00FF inside a JSON string: \" \\ \n \r \t, \u00HH for the
//         other controls;
// in both the characters from U+00A0 up in two bytes, every other byte (printable ASCII) as
// itself.
constexpr Escape escapeOf(Style style, uchar byte)
{
    const bool json = style == Style::Json;
    switch (byte) {
    case '\\':
        return detail::escapeFrom("\\\\", 2);
    case '\n':
        return detail::escapeFrom("\\n", 2);
    case '\r':
        return detail::escapeFrom("\\r", 2);
    case '\t':
        return detail::escapeFrom("\\t", 2);
    case '\0':
        if (!json)
            return detail::escapeFrom("\\0", 2);
        break;
    case '"':
        if (json)
            return detail::escapeFrom("\\\"", 2);
        break;
    default:
        break;
    }
    if (isControl(byte)) {
        const char hex[] = {HexDigits[byte >> 4], HexDigits[byte & 0xf]};
        const char text[] = {'\\', 'x', hex[0], hex[1]};
        const char jsonText[] = {'\\', 'u', '0', '0', hex[0], hex[1]};
        return json ? detail::escapeFrom(jsonText, 6) : detail::escapeFrom(text, 4);
    }
    if (byte >= 0x80)
        return detail::utf8Of(byte);
    const char text[] = {char(byte)};
    return detail::escapeFrom(text, 1);
}

namespace detail {
constexpr EscapeTable tableOf(Style style)
{
    EscapeTable table;
    for (int byte = 0; byte < 256; ++byte)
        table[byte] = escapeOf(style, uchar(byte));
    return table;
}
} // namespace detail

inline constexpr EscapeTable TextEscapes = detail::tableOf(Style::Text);
inline constexpr EscapeTable JsonEscapes = detail::tableOf(Style::Json);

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

// The form's name, for the tests' and the bench's reports: "words", "SSE2", "AVX-512".
constexpr const char *nameOf(Form form)
{
    switch (form) {
    case Form::Words:
        return "words";
    case Form::Sse2:
        return "SSE2";
    case Form::Avx512:
        return "AVX-512";
    }
    return "?";
}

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
