/*
 * Builds the hex view's text by appending to one byte array, in order: the offset, the hex column
 * and the ASCII column. appendHexLine puts a whole array on one line; hexDump cuts it into lines
 * of HexDumpWidth bytes and pads a short last line so its ASCII column lines up with the others.
 */
#include "hexdump.h"

namespace rill {

namespace {

const char HexDigits[] = "0123456789abcdef";

// Lower-case hex, zero-padded to at least four digits: 26 gives "001a", while 65536 gives "10000"
// unpadded.
void appendOffset(QByteArray &out, qint64 offset)
{
    QByteArray digits = QByteArray::number(offset, 16);
    if (digits.size() < 4)
        out.append(4 - digits.size(), '0');
    out += digits;
}

void appendHex(QByteArray &out, QByteArrayView bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const uchar b = uchar(bytes[i]);
        if (i > 0)
            out += ' ';
        out += HexDigits[b >> 4];
        out += HexDigits[b & 0xf];
    }
}

void appendAscii(QByteArray &out, QByteArrayView bytes)
{
    for (const char c : bytes)
        out += (uchar(c) >= 0x20 && uchar(c) < 0x7f) ? c : '.';
}

} // namespace

void appendHexLine(QByteArray &out, QByteArrayView bytes)
{
    // Four offset digits and two double spaces make 8; each byte then takes at most 4 characters:
    // two digits, a space and its ASCII character.
    out.reserve(out.size() + 8 + bytes.size() * 4);
    appendOffset(out, 0);
    out += "  ";
    appendHex(out, bytes);
    out += "  ";
    appendAscii(out, bytes);
}

QString hexLine(QByteArrayView bytes)
{
    QByteArray out;
    appendHexLine(out, bytes);
    return QString::fromLatin1(out);
}

QString hexDump(QByteArrayView bytes)
{
    QByteArray out;
    out.reserve((bytes.size() / HexDumpWidth + 1) * (HexDumpWidth * 4 + 10));
    for (qsizetype line = 0; line < bytes.size(); line += HexDumpWidth) {
        const QByteArrayView part = bytes.sliced(line, qMin<qsizetype>(HexDumpWidth, bytes.size() - line));
        if (line > 0)
            out += '\n';
        appendOffset(out, line);
        out += "  ";
        appendHex(out, part);
        // Each missing byte would take 3 columns ("hh" and its space), plus the two spaces before
        // the ASCII column. A last line of 5 bytes gets 14 hex characters and 35 spaces, which is
        // 49, the same as a full line's 47 plus 2.
        out.append((HexDumpWidth - part.size()) * 3 + 2, ' ');
        appendAscii(out, part);
    }
    // Empty input makes no line in the loop, so the dump is just the offset.
    if (bytes.isEmpty())
        out += "0000";
    return QString::fromLatin1(out);
}

} // namespace rill
