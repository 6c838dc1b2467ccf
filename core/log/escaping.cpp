#include "escaping.h"

#include <cstring>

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
    // Into room made beforehand, at most four bytes for each byte; runs of printable ASCII,
    // the bulk of most traffic, are copied whole.
    const qsizetype start = out.size();
    out.resize(start + bytes.size() * 4);
    char *to = out.data() + start;
    const char *from = bytes.data();
    const char *const end = from + bytes.size();
    while (from < end) {
        const char *run = from;
        while (run < end && uchar(*run) >= 0x20 && uchar(*run) < 0x7f && *run != '\\')
            ++run;
        if (run > from) {
            std::memcpy(to, from, size_t(run - from));
            to += run - from;
            from = run;
            continue;
        }
        escape(QByteArrayView(from, 1), [&](char c) { *to++ = c; }, [&](uchar byte) {
            *to++ = char(0xc0 | (byte >> 6));
            *to++ = char(0x80 | (byte & 0x3f));
        });
        ++from;
    }
    out.resize(to - out.data());
}

} // namespace rill
