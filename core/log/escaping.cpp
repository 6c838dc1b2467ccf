#include "escaping.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether the eight bytes at from all stand for themselves (printable ASCII, no backslash),
// tested at once on the word they make.
inline bool plainWord(const char *from)
{
    constexpr quint64 Ones = ~quint64(0) / 255;
    constexpr quint64 Highs = Ones * 0x80;
    quint64 word;
    std::memcpy(&word, from, 8);
    const quint64 below = (word - Ones * 0x20) & ~word & Highs;          // a byte below 0x20
    const quint64 above = ((word + Ones * (127 - 0x7e)) | word) & Highs; // a byte above 0x7e
    const quint64 slash = word ^ (Ones * '\\');
    const quint64 backslash = (slash - Ones) & ~slash & Highs;           // a backslash
    return !(below | above | backslash);
}

inline bool isPlain(uchar byte)
{
    return byte >= 0x20 && byte < 0x7f && byte != '\\';
}

// Copies the plain text (bytes that stand for themselves) that starts at from, up to end, to
// to, in one pass; returns its length. Blocks are stored whole before they are tested, so up to
// 16 bytes past the run may be written too: the caller has room for the longest escaped form of
// everything from `from` on, and overwrites them.
inline qsizetype copyPlainRun(char *to, const char *from, const char *end)
{
    const char *at = from;
#if defined(__SSE2__)
    // Sixteen bytes at a time, four blocks a round: compared as signed bytes, 0x80 and above are
    // below 0x20 too.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i backslash = _mm_set1_epi8('\\');
    auto odd = [&](__m128i block) {
        return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(block, space), _mm_cmpeq_epi8(block, del)),
                            _mm_cmpeq_epi8(block, backslash));
    };
    auto store = [&](const char *source, __m128i block) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + (source - from)), block);
    };
    while (end - at >= 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 48));
        store(at, a);
        store(at + 16, b);
        store(at + 32, c);
        store(at + 48, d);
        const __m128i any = _mm_or_si128(_mm_or_si128(odd(a), odd(b)), _mm_or_si128(odd(c), odd(d)));
        if (_mm_movemask_epi8(any))
            break; // found below, block by block
        at += 64;
    }
    while (end - at >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        store(at, block);
        if (const int mask = _mm_movemask_epi8(odd(block)))
            return at - from + __builtin_ctz(unsigned(mask));
        at += 16;
    }
#else
    while (end - at >= 8 && plainWord(at)) {
        std::memcpy(to + (at - from), at, 8);
        at += 8;
    }
#endif
    while (at < end && isPlain(uchar(*at))) {
        to[at - from] = *at;
        ++at;
    }
    return at - from;
}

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
    // Written through a pointer into room for the longest form (4 bytes for each byte), then cut
    // to what was written: no check of room per byte.
    const qsizetype start = out.size();
    out.resize(start + 4 * bytes.size());
    char *to = out.data() + start;
    const char *from = bytes.data();
    const char *const end = from + bytes.size();
    // Plain text goes in blocks, copied as it is scanned.
    qsizetype plain = copyPlainRun(to, from, end);
    to += plain;
    from += plain;
    for (; from < end; ++from) {
        const char c = *from;
        const uchar byte = uchar(c);
        if (isPlain(byte)) {
            *to++ = c;
        } else if (const char *escape = shortEscape(byte)) {
            *to++ = escape[0];
            *to++ = escape[1];
        } else if (isControl(byte)) {
            *to++ = '\\';
            *to++ = 'x';
            *to++ = HexDigits[byte >> 4];
            *to++ = HexDigits[byte & 0xf];
        } else {
            *to++ = char(0xc0 | (byte >> 6));
            *to++ = char(0x80 | (byte & 0x3f));
        }
        // Back to blocks once the bytes are plain again (a run of escapes goes byte by byte).
        if (from + 1 < end && isPlain(uchar(from[1]))) {
            plain = copyPlainRun(to, from + 1, end);
            to += plain;
            from += plain;
        }
    }
    out.resize(to - out.constData());
}

QString shownText(QStringView text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit >= 0xa0 || isPlain(uchar(unit))) {
            shown += c;
            continue;
        }
        const char byte = char(unit);
        escape(QByteArrayView(&byte, 1), [&](char e) { shown += QLatin1Char(e); }, [](uchar) {});
    }
    return shown;
}

} // namespace rill
