#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace rill {

// How logged bytes are written for people to read, in the lists and on a terminal alike: each
// byte is the Latin-1 character of its value, except control characters, which are written as
// escapes (\r, \n, \t, \0, \xHH for the other C0 and the C1 controls and DEL), and a backslash,
// which is doubled. So no two byte strings read alike, and nothing received can pass itself off
// as an escape or move a terminal's cursor.

// The escaped form as text.
QString escapedText(QByteArrayView bytes);

// The escaped form appended to out as UTF-8, for a terminal or a file: the characters from
// 0xA0 up take two bytes each, everything else one. Fast enough for a flood, binary or not, on
// the widest vector instructions the processor has (escapingforms.h). No allocation beyond out's
// growth: out is given room for the longest escaped form of 64 KiB at a time (256 KiB), not of
// the whole array.
void appendEscapedUtf8(QByteArray &out, QByteArrayView bytes);

// The inside of a JSON string (no quotes) in UTF-8, for the JSON lines:
//   of bytes taken one character per byte (U+0000 to U+00FF, as Latin-1 reads them): \" and \\,
//   \n \r \t, \u00hh for the other C0 and the C1 controls and DEL, the characters from U+00A0 up
//   in two bytes, printable ASCII as it is; so a JSON reader gives the bytes back exactly. As
//   fast as appendEscapedUtf8, with room for 64 KiB at a time too (384 KiB);
void appendJsonEscapedLatin1(QByteArray &out, QByteArrayView latin1);
//   of text: its characters up to U+00FF as above, the others in UTF-8 (an unpaired surrogate
//   as U+FFFD).
void appendJsonEscapedText(QByteArray &out, QStringView text);

// Text shown to people in a message or a line (a host text quoted in a refusal, a name that a
// lookup found): every character as it is, but the control characters (C0, DEL, C1) written as
// the escapes above and a backslash doubled, so that nothing in it moves a terminal's cursor,
// splits the line or passes itself off as an escape.
QString shownText(QStringView text);

} // namespace rill
