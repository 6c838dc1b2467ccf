#include "stampheader.h"

#include <QtEndian>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rill {
namespace {

// The ones' complement sum of a header's twelve 16-bit words, worked out from its fields, as
// the sum of its 32-bit words folded to 16 bits (RFC 1071: the sum may be taken over any
// multiple of 16 bits and folded). Never 0, as the magic is not.
quint16 onesComplementSum(quint32 length, quint32 sequence, quint64 sendNs, quint32 reservedAndCheck)
{
    quint64 sum = quint64(StampHeader::Magic) + length + sequence + (sendNs >> 32) + (sendNs & 0xFFFFFFFF)
        + reservedAndCheck;
    sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(sum);
}

} // namespace

void encodeStamp(const StampHeader &stamp, char *out)
{
    // Field by field from the values: reading the stored header back for its sum would wait
    // for the stores to reach memory.
    uchar *header = reinterpret_cast<uchar *>(out);
    const quint16 check = quint16(~onesComplementSum(stamp.length, stamp.sequence, quint64(stamp.sendNs), 0));
    qToBigEndian<quint32>(StampHeader::Magic, header);
    qToBigEndian<quint32>(stamp.length, header + 4);
    qToBigEndian<quint32>(stamp.sequence, header + 8);
    qToBigEndian<quint64>(quint64(stamp.sendNs), header + 12);
    qToBigEndian<quint32>(check, header + 20); // the reserved 16 bits, then the check
}

std::optional<StampHeader> decodeStamp(const char *in)
{
    const uchar *header = reinterpret_cast<const uchar *>(in);
    if (qFromBigEndian<quint32>(header) != StampHeader::Magic)
        return std::nullopt;
    StampHeader stamp;
    stamp.length = qFromBigEndian<quint32>(header + 4);
    stamp.sequence = qFromBigEndian<quint32>(header + 8);
    const quint64 sendNs = qFromBigEndian<quint64>(header + 12);
    const quint32 reservedAndCheck = qFromBigEndian<quint32>(header + 20);
    if (onesComplementSum(stamp.length, stamp.sequence, sendNs, reservedAndCheck) != 0xFFFF)
        return std::nullopt;
    stamp.sendNs = qint64(sendNs);
    return stamp;
}

namespace {

constexpr uchar MagicBytes[4] = {StampHeader::Magic >> 24, (StampHeader::Magic >> 16) & 0xFF,
                                 (StampHeader::Magic >> 8) & 0xFF, StampHeader::Magic & 0xFF};

bool magicAt(const uchar *at)
{
    return std::memcmp(at, MagicBytes, 4) == 0;
}

} // namespace

int magicPrefixLength(const char *in, qsizetype size)
{
    const uchar *magic = MagicBytes;
    int n = 0;
    while (n < 4 && n < size && uchar(in[n]) == magic[n])
        ++n;
    return n;
}

namespace {

// The first whole magic among the places a block's search found (bit k: the magic's first two
// bytes at block + k), where a whole magic fits before the end.
const uchar *magicAmong(const uchar *block, quint64 found, const uchar *last)
{
    for (; found != 0; found &= found - 1) {
        const uchar *candidate = block + qCountTrailingZeroBits(found);
        if (candidate <= last && magicAt(candidate))
            return candidate;
    }
    return nullptr;
}

// The search in rounds of 64 places, while a round has a byte past it: the places whose byte
// is the magic's first and whose next byte its second, looked at whole only there. Each form
// returns where it stopped, and sets *magic where it found one.
#if defined(__SSE2__)
const uchar *roundsSse2(const uchar *at, const uchar *end, const uchar *last, const uchar **magic)
{
    const __m128i first = _mm_set1_epi8(char(MagicBytes[0]));
    const __m128i second = _mm_set1_epi8(char(MagicBytes[1]));
    auto pairs = [&](const uchar *block) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 1));
        return _mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(next, second));
    };
    for (; end - at > 64; at += 64) {
        const __m128i a = pairs(at), b = pairs(at + 16), c = pairs(at + 32), d = pairs(at + 48);
        if (!_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))))
            continue;
        const quint64 found = quint64(quint32(_mm_movemask_epi8(a))) | quint64(quint32(_mm_movemask_epi8(b))) << 16
                              | quint64(quint32(_mm_movemask_epi8(c))) << 32
                              | quint64(quint32(_mm_movemask_epi8(d))) << 48;
        if ((*magic = magicAmong(at, found, last)))
            return at;
    }
    return at;
}
#endif

#if defined(__x86_64__)
// Built for every x86-64 processor, run on those with AVX2 (nearly all since 2013).
__attribute__((target("avx2"))) const uchar *roundsAvx2(const uchar *at, const uchar *end, const uchar *last,
                                                        const uchar **magic)
{
    const __m256i first = _mm256_set1_epi8(char(MagicBytes[0]));
    const __m256i second = _mm256_set1_epi8(char(MagicBytes[1]));
    auto pairs = [&](const uchar *block) __attribute__((target("avx2"))) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 1));
        return quint32(_mm256_movemask_epi8(
                _mm256_and_si256(_mm256_cmpeq_epi8(here, first), _mm256_cmpeq_epi8(next, second))));
    };
    for (; end - at > 64; at += 64) {
        const quint64 found = pairs(at) | quint64(pairs(at + 32)) << 32;
        if (found != 0 && (*magic = magicAmong(at, found, last)))
            return at;
    }
    return at;
}

bool avx2Runs()
{
    __builtin_cpu_init();
    static const bool runs = __builtin_cpu_supports("avx2");
    return runs;
}
#endif

} // namespace

const char *findMagic(const char *in, qsizetype size, MagicSearch search)
{
    if (size < 4)
        return nullptr;
    const uchar *at = reinterpret_cast<const uchar *>(in);
    const uchar *const end = at + size;
    const uchar *const last = end - 4; // the last place a whole magic may begin
    const uchar *magic = nullptr;
#if defined(__x86_64__)
    if (search == MagicSearch::Widest && avx2Runs())
        at = roundsAvx2(at, end, last, &magic);
#endif
#if defined(__SSE2__)
    if (!magic)
        at = roundsSse2(at, end, last, &magic);
#endif
    for (; !magic && at <= last; ++at) {
        if (magicAt(at))
            magic = at;
    }
    return reinterpret_cast<const char *>(magic);
}

} // namespace rill
