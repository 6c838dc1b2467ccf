#include "escaping.h"

#include "escapingforms.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rill {
namespace escaping {
namespace {

// Every byte of [from, end) through the table: its escape copied whole (eight bytes), the
// output stepped on by its length. No test per byte.
template <Style S>
inline char *escapeByTable(char *to, const char *from, const char *end)
{
    const EscapeTable &table = escapesOf(S);
    for (; from < end; ++from) {
        const Escape &escape = table[uchar(*from)];
        std::memcpy(to, &escape, sizeof escape);
        to += escape.length;
    }
    return to;
}

// Whether the eight bytes at from all stand for themselves (printable ASCII, no backslash, in
// JSON no quote), tested at once on the word they make.
template <Style S>
inline bool plainWord(const char *from)
{
    constexpr quint64 Ones = ~quint64(0) / 255;
    constexpr quint64 Highs = Ones * 0x80;
    auto anyZero = [](quint64 word) { return (word - Ones) & ~word & Highs; };
    quint64 word;
    std::memcpy(&word, from, 8);
    const quint64 below = (word - Ones * 0x20) & ~word & Highs;          // a byte below 0x20
    const quint64 above = ((word + Ones * (127 - 0x7e)) | word) & Highs; // a byte above 0x7e
    quint64 odd = below | above | anyZero(word ^ (Ones * '\\'));
    if constexpr (S == Style::Json)
        odd |= anyZero(word ^ (Ones * '"'));
    return !odd;
}

template <Style S>
char *wordsLoop(char *to, const char *from, const char *end)
{
    for (; end - from >= 8; from += 8) {
        if (plainWord<S>(from)) {
            std::memcpy(to, from, 8);
            to += 8;
        } else {
            to = escapeByTable<S>(to, from, from + 8);
        }
    }
    return escapeByTable<S>(to, from, end);
}

#if defined(__SSE2__)
// The bytes of a block that do not stand for themselves, as a mask. Compared as signed bytes,
// 0x80 and above are below 0x20 too.
template <Style S>
inline __m128i oddBytes(__m128i block)
{
    __m128i odd = _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                               _mm_cmpeq_epi8(block, _mm_set1_epi8(0x7f)));
    odd = _mm_or_si128(odd, _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
    if constexpr (S == Style::Json)
        odd = _mm_or_si128(odd, _mm_cmpeq_epi8(block, _mm_set1_epi8('"')));
    return odd;
}

// Rounds of plain blocks are stored whole before they are tested: what a round holds past its
// plain part is written over by the escapes, or lies past the end, in the caller's room.
template <Style S>
char *sse2Loop(char *to, const char *from, const char *end)
{
    auto load = [](const char *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); };
    auto store = [](char *at, __m128i block) { _mm_storeu_si128(reinterpret_cast<__m128i *>(at), block); };
    for (;;) {
        // Plain text, four blocks a round.
        while (end - from >= 64) {
            const __m128i a = load(from), b = load(from + 16), c = load(from + 32), d = load(from + 48);
            store(to, a);
            store(to + 16, b);
            store(to + 32, c);
            store(to + 48, d);
            const __m128i odd = _mm_or_si128(_mm_or_si128(oddBytes<S>(a), oddBytes<S>(b)),
                                             _mm_or_si128(oddBytes<S>(c), oddBytes<S>(d)));
            if (_mm_movemask_epi8(odd))
                break;
            from += 64;
            to += 64;
        }
        // Block by block from there, until a block is plain again; a block with bytes to escape
        // goes through the table whole (sixteen steps every time, which the processor foresees,
        // where a count that changed from block to block would cost it a wrong guess a block).
        for (;;) {
            if (end - from < 16)
                return escapeByTable<S>(to, from, end);
            const __m128i block = load(from);
            if (_mm_movemask_epi8(oddBytes<S>(block))) {
                to = escapeByTable<S>(to, from, from + 16);
                from += 16;
                continue;
            }
            store(to, block);
            from += 16;
            to += 16;
            break;
        }
    }
}
#endif

} // namespace

char *escapeWords(char *to, const char *from, const char *end, Style style)
{
    return style == Style::Text ? wordsLoop<Style::Text>(to, from, end) : wordsLoop<Style::Json>(to, from, end);
}

#if defined(__SSE2__) && defined(__x86_64__)
char *escapeSse2(char *to, const char *from, const char *end, Style style)
{
    return style == Style::Text ? sse2Loop<Style::Text>(to, from, end) : sse2Loop<Style::Json>(to, from, end);
}
#endif

QList<Form> formsHere()
{
    QList<Form> forms{Form::Words};
#if defined(__x86_64__)
    forms += Form::Sse2;
    if (avx512Runs())
        forms += Form::Avx512;
#endif
    return forms;
}

Form fastestForm()
{
    static const Form fastest = formsHere().constLast();
    return fastest;
}

void append(QByteArray &out, QByteArrayView bytes, Style style, Form form)
{
    // The room for a piece's longest form is made before it is escaped, and what was not
    // written is cut after.
    constexpr qsizetype Piece = 64 * 1024;
    const char *from = bytes.data();
    const char *const end = from + bytes.size();
    while (from < end) {
        const char *const pieceEnd = end - from > Piece ? from + Piece : end;
        const qsizetype at = out.size();
        out.resize(at + longestOf(style) * (pieceEnd - from) + Slack);
        char *to = out.data() + at;
        switch (form) {
        case Form::Words:
            to = escapeWords(to, from, pieceEnd, style);
            break;
#if defined(__x86_64__)
        case Form::Sse2:
            to = escapeSse2(to, from, pieceEnd, style);
            break;
        case Form::Avx512:
            to = escapeAvx512(to, from, pieceEnd, style);
            break;
#else
        default:
            to = escapeWords(to, from, pieceEnd, style);
            break;
#endif
        }
        out.resize(to - out.constData());
        from = pieceEnd;
    }
}

} // namespace escaping

QString escapedText(QByteArrayView bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const uchar byte = uchar(c);
        if (byte >= 0xa0) {
            text += QChar(byte); // the character itself (the table holds its UTF-8)
            continue;
        }
        const escaping::Escape &escape = escaping::TextEscapes[byte];
        text += QLatin1String(escape.text, escape.length);
    }
    return text;
}

void appendEscapedUtf8(QByteArray &out, QByteArrayView bytes)
{
    escaping::append(out, bytes, escaping::Style::Text, escaping::fastestForm());
}

void appendJsonEscapedLatin1(QByteArray &out, QByteArrayView latin1)
{
    escaping::append(out, latin1, escaping::Style::Json, escaping::fastestForm());
}

void appendJsonEscapedText(QByteArray &out, QStringView text)
{
    // Written through a pointer into room for the longest form (6 bytes for a UTF-16 unit, and
    // an entry's whole 8 for the last), then cut to what was written.
    const qsizetype at = out.size();
    out.resize(at + 6 * text.size() + 8);
    char *to = out.data() + at;
    const char16_t *from = text.utf16();
    const char16_t *const end = from + text.size();
    while (from < end) {
        char32_t c = *from++;
        if (c < 0x100) {
            const escaping::Escape &escape = escaping::JsonEscapes[c];
            std::memcpy(to, &escape, sizeof escape);
            to += escape.length;
            continue;
        }
        if (QChar::isHighSurrogate(c) && from < end && QChar::isLowSurrogate(*from))
            c = QChar::surrogateToUcs4(char16_t(c), *from++);
        else if (QChar::isSurrogate(c))
            c = QChar::ReplacementCharacter;
        if (c < 0x800) {
            *to++ = char(0xc0 | (c >> 6));
        } else {
            if (c < 0x10000) {
                *to++ = char(0xe0 | (c >> 12));
            } else {
                *to++ = char(0xf0 | (c >> 18));
                *to++ = char(0x80 | ((c >> 12) & 0x3f));
            }
            *to++ = char(0x80 | ((c >> 6) & 0x3f));
        }
        *to++ = char(0x80 | (c & 0x3f));
    }
    out.resize(to - out.constData());
}

QString shownText(QStringView text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit >= 0xa0) {
            shown += c;
            continue;
        }
        const escaping::Escape &escape = escaping::TextEscapes[unit];
        shown += QLatin1String(escape.text, escape.length);
    }
    return shown;
}

} // namespace rill
