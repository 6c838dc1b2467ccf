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
// 0xA0 up take two bytes each, everything else one. Fast enough for a flood: no allocation
// beyond out's growth.
void appendEscapedUtf8(QByteArray &out, QByteArrayView bytes);

// Text shown to people in a message or a line (a host text quoted in a refusal, a name that a
// lookup found): every character as it is, but the control characters (C0, DEL, C1) written as
// the escapes above and a backslash doubled, so that nothing in it moves a terminal's cursor,
// splits the line or passes itself off as an escape.
QString shownText(QStringView text);

} // namespace rill
