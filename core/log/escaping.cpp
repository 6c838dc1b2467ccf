#include "escaping.h"

namespace rill {
namespace {

// The escape for a byte, or nullptr when the byte stands for itself.
inline const char *shortEscape(uchar byte)
{
    switch (byte) {
    case '\r':
        return "\\r";
    case '\n':
        return "\\n";
    case '\t':
        return "\\t";
    case '\0':
        return "\\0";
    case '\\':
        return "\\\\";
    default:
        return nullptr;
    }
}

inline bool isControl(uchar byte)
{
    return byte < 0x20 || (byte >= 0x7f && byte < 0xa0);
}

const char HexDigits[] = "0123456789abcdef";

// Appends the escaped form of bytes through put(char) for the escapes and plain ASCII, and
// high(uchar) for the printable characters from 0xA0 up.
template <typename Put, typename High>
void escape(QByteArrayView bytes, Put &&put, High &&high)
{
    for (const char c : bytes) {
        const uchar byte = uchar(c);
        if (const char *escape = shortEscape(byte)) {
            put(escape[0]);
            put(escape[1]);
        } else if (isControl(byte)) {
            put('\\');
            put('x');
            put(HexDigits[byte >> 4]);
            put(HexDigits[byte & 0xf]);
        } else if (byte >= 0xa0) {
            high(byte);
        } else {
            put(char(byte));
        }
    }
}

} // namespace

QString escapedText(QByteArrayView bytes)
{
    QString text;
    text.reserve(bytes.size());
    escape(bytes, [&](char c) { text += QLatin1Char(c); }, [&](uchar byte) { text += QChar(byte); });
    return text;
}

void appendEscapedUtf8(QByteArray &out, QByteArrayView bytes)
{
    out.reserve(out.size() + bytes.size() + bytes.size() / 4);
    escape(bytes, [&](char c) { out.append(c); }, [&](uchar byte) {
        out.append(char(0xc0 | (byte >> 6)));
        out.append(char(0x80 | (byte & 0x3f)));
    });
}

} // namespace rill
