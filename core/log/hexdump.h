#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace rill {

// Bytes as a hex dump, for the lists' hex view: an offset, the bytes in hex (two lower-case
// digits each, one space apart), then the bytes as ASCII, where every byte outside 0x20-0x7E is a
// dot, e.g. "0000  68 65 6c 6c 6f 0d 0a  hello..". Every character is ASCII, whatever the bytes.

// All of bytes on one line, the offset 0000.
void appendHexLine(QByteArray &out, QByteArrayView bytes);
QString hexLine(QByteArrayView bytes);

// Lines of HexDumpWidth bytes each, offsets counted from 0 (at least four digits); the ASCII
// column of the last line stands under the others'. No line break after the last line.
constexpr int HexDumpWidth = 16;
QString hexDump(QByteArrayView bytes);

} // namespace rill
