// The Avx512 form of the escaping loop (escapingforms.h). Built for every x86-64 processor and
// run only on those that have the instructions (avx512Runs()), so its functions carry the target
// themselves rather than the file a compiler flag.
//
// A block of 64 input bytes that holds bytes to escape goes in three steps:
//   1. lookups: for every input byte, bytes 0 and 1 of its escape and which bytes of its slot
//      the escape fills, each a table of 256 looked up 64 bytes at once, and the two hex digits
//      of the byte (used where the escape is \xHH, or \u00HH in JSON, whose "00" is constant);
//   2. slots: the escapes of a group of inputs laid side by side in slots of 4 bytes (16 inputs a
//      group) or 8 bytes in JSON (8 inputs a group), 64 bytes a group;
//   3. squeeze: each group's slots with their unused bytes squeezed out (VBMI2's compress) and
//      stored whole (64 bytes); the output steps on by the bytes used.
#include "escapingforms.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define RILL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

namespace rill::escaping {
namespace {

// 64 bytes as the vector instructions take them: a row of indexes or of constants.
struct alignas(64) Row
{
    uchar bytes[64] = {};
};
// A byte for every byte value, as a lookup takes it.
struct alignas(64) ByteTable
{
    Row quarters[4];
};

// Byte j of every byte value's escape; 0 where the escape is shorter.
constexpr ByteTable planeOf(const EscapeTable &table, int j)
{
    ByteTable plane;
    for (int value = 0; value < 256; ++value)
        plane.quarters[value / 64].bytes[value % 64] = uchar(table[value].text[j]);
    return plane;
}

// For every byte value, the bytes of its slot its escape fills: its lowest `length` bits.
constexpr ByteTable usedOf(const EscapeTable &table)
{
    ByteTable used;
    for (int value = 0; value < 256; ++value)
        used.quarters[value / 64].bytes[value % 64] = uchar((1u << table[value].length) - 1);
    return used;
}

constexpr ByteTable TextPlanes[2] = {planeOf(TextEscapes, 0), planeOf(TextEscapes, 1)};
constexpr ByteTable JsonPlanes[2] = {planeOf(JsonEscapes, 0), planeOf(JsonEscapes, 1)};
constexpr ByteTable TextUsed = usedOf(TextEscapes);
constexpr ByteTable JsonUsed = usedOf(JsonEscapes);

// Indexes into two arrays a and b side by side that take them by pairs: (a[i], b[i]) for the
// 32 inputs i of one half of a block, half 0 or 1.
constexpr Row pairsOf(int half)
{
    Row row;
    for (int k = 0; k < 64; ++k)
        row.bytes[k] = uchar((k % 2 ? 64 : 0) + 32 * half + k / 2);
    return row;
}
constexpr Row Pairs[2] = {pairsOf(0), pairsOf(1)};

// Indexes that lay the escapes of a group side by side in slots of `slot` bytes: bytes 0 and 1
// of a slot from the first pairs (indexes 0 to 63), the two bytes at `tailAt` from the second
// (64 to 127), for the inputs of a half block; `group` is the group within the half. The other
// bytes of a slot are `fill`, which the permute that lays out a group keeps.
constexpr Row slotsOf(int slot, int tailAt, int group, uchar fill)
{
    Row row;
    for (int k = 0; k < 64; ++k) {
        const int input = group * (64 / slot) + k / slot;
        const int j = k % slot;
        if (j < 2)
            row.bytes[k] = uchar(input * 2 + j);
        else if (j >= tailAt && j < tailAt + 2)
            row.bytes[k] = uchar(64 + input * 2 + j - tailAt);
        else
            row.bytes[k] = fill;
    }
    return row;
}
// Text: slots of 4 bytes (\xHH), 16 inputs a group, two groups a half.
constexpr Row TextSlots[2] = {slotsOf(4, 2, 0, 0), slotsOf(4, 2, 1, 0)};
// JSON: slots of 8 bytes, 8 inputs a group, four groups a half: bytes 0 and 1, "00" (the fill),
// bytes 4 and 5, two unused.
constexpr Row JsonSlots[4] = {slotsOf(8, 4, 0, '0'), slotsOf(8, 4, 1, '0'), slotsOf(8, 4, 2, '0'),
                              slotsOf(8, 4, 3, '0')};
constexpr quint64 JsonFromPairs = 0x3333333333333333; // bytes 0, 1, 4 and 5 of each slot

RILL_AVX512 inline __m512i rowOf(const Row &row)
{
    return _mm512_load_si512(row.bytes);
}

// Each input byte's entry of a table: two lookups of 128 entries by the byte's low seven bits,
// the one its high bit names taken.
RILL_AVX512 inline __m512i lookup(const ByteTable &table, __m512i bytes, __mmask64 high)
{
    const __m512i low = _mm512_permutex2var_epi8(rowOf(table.quarters[0]), bytes, rowOf(table.quarters[1]));
    const __m512i upper = _mm512_permutex2var_epi8(rowOf(table.quarters[2]), bytes, rowOf(table.quarters[3]));
    return _mm512_mask_mov_epi8(low, high, upper);
}

// The hex digits of each input byte, high (digits 0) and low (digits 1), as the escapes of the
// controls write them.
struct HexPair
{
    __m512i high, low;
};
constexpr Row hexRow()
{
    Row row;
    for (int k = 0; k < 64; ++k)
        row.bytes[k] = uchar(HexDigits[k % 16]); // for each 16-byte lane of a shuffle
    return row;
}
constexpr Row HexRow = hexRow();

RILL_AVX512 inline HexPair hexDigitsOf(__m512i bytes)
{
    const __m512i digits = rowOf(HexRow);
    const __m512i nibble = _mm512_set1_epi8(0xf);
    return {_mm512_shuffle_epi8(digits, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble)),
            _mm512_shuffle_epi8(digits, _mm512_and_si512(bytes, nibble))};
}

// The bytes that do not stand for themselves: below 0x20 or above 0x7e (unsigned, after taking
// 0x20 away, above 0x5e), the backslash, and in JSON the quote.
template <Style S>
RILL_AVX512 inline __mmask64 oddBytes(__m512i bytes)
{
    __mmask64 odd = _mm512_cmpgt_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8(0x20)),
                                           _mm512_set1_epi8(0x7e - 0x20));
    odd |= _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\'));
    if constexpr (S == Style::Json)
        odd |= _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('"'));
    return odd;
}

// Stores a group's slots with the bytes not in `used` (bit k for byte k) squeezed out; the store
// is 64 bytes whatever the group's length (nothing but zeros for a group past the end of a last,
// short block).
RILL_AVX512 inline char *storeSqueezed(char *to, __m512i lined, quint64 used)
{
    _mm512_storeu_si512(to, _mm512_maskz_compress_epi8(used, lined));
    return to + _mm_popcnt_u64(used);
}

// How a style lays out its escapes: slots of 4 bytes in text (16 inputs a group, 4 groups a
// block), of 8 in JSON (8 inputs a group, 8 groups a block); the planes and used bits it looks
// up, the rows that lay out a half block's groups, and the slot bytes those take from the pairs
// (the others keep the row's own byte: JSON's "00").
struct Layout
{
    int groups;
    const ByteTable *planes; // bytes 0 and 1
    const ByteTable *used;
    const Row *groupRows; // the slots of each group of a half block
    quint64 fromPairs;
};
constexpr Layout TextLayout{4, TextPlanes, &TextUsed, TextSlots, ~quint64(0)};
constexpr Layout JsonLayout{8, JsonPlanes, &JsonUsed, JsonSlots, JsonFromPairs};

// The escapes of the bytes of a block that are present (the rest of a last, short block are 0
// and left out). The groups' loop is unrolled, so that the pairs stay in registers.
template <Style S>
RILL_AVX512 char *escapeBlock(char *to, __m512i bytes, __mmask64 present)
{
    constexpr const Layout &layout = S == Style::Text ? TextLayout : JsonLayout;
    const __mmask64 high = _mm512_movepi8_mask(bytes);
    const __m512i b0 = lookup(layout.planes[0], bytes, high);
    const __m512i b1 = lookup(layout.planes[1], bytes, high);
    const auto [hexHigh, hexLow] = hexDigitsOf(bytes);
    // Each group's used bits as one word of 64 bits: in text four bits an input (two inputs a
    // byte), in JSON eight.
    const __m512i used = _mm512_maskz_mov_epi8(present, lookup(*layout.used, bytes, high));
    alignas(64) quint64 usedBits[8];
    if constexpr (S == Style::Text)
        _mm256_store_si256(reinterpret_cast<__m256i *>(usedBits),
                           _mm512_maskz_cvtepi16_epi8(~0u, _mm512_maddubs_epi16(used, _mm512_set1_epi16(0x1001))));
    else
        _mm512_store_si512(usedBits, used);
    const __m512i heads[2] = {_mm512_permutex2var_epi8(b0, rowOf(Pairs[0]), b1),
                              _mm512_permutex2var_epi8(b0, rowOf(Pairs[1]), b1)};
    const __m512i tails[2] = {_mm512_permutex2var_epi8(hexHigh, rowOf(Pairs[0]), hexLow),
                              _mm512_permutex2var_epi8(hexHigh, rowOf(Pairs[1]), hexLow)};
    constexpr int PerHalf = layout.groups / 2;
#pragma GCC unroll 8
    for (int group = 0; group < layout.groups; ++group) {
        const __m512i lined = _mm512_mask2_permutex2var_epi8(heads[group / PerHalf], rowOf(layout.groupRows[group % PerHalf]),
                                                             layout.fromPairs, tails[group / PerHalf]);
        to = storeSqueezed(to, lined, usedBits[group]);
    }
    return to;
}

// Plain blocks are copied as they are, the others escaped whole; a last block shorter than 64
// bytes is read under a mask (nothing past the end is touched), its missing bytes left out.
template <Style S>
RILL_AVX512 char *avx512Loop(char *to, const char *from, const char *end)
{
    while (from < end) {
        const qsizetype count = end - from < 64 ? end - from : 64;
        const __mmask64 present = count == 64 ? ~quint64(0) : (quint64(1) << count) - 1;
        const __m512i bytes = _mm512_maskz_loadu_epi8(present, from);
        if (!(oddBytes<S>(bytes) & present)) {
            _mm512_storeu_si512(to, bytes);
            to += count;
        } else {
            to = escapeBlock<S>(to, bytes, present);
        }
        from += count;
    }
    return to;
}

} // namespace

char *escapeAvx512(char *to, const char *from, const char *end, Style style)
{
    return style == Style::Text ? avx512Loop<Style::Text>(to, from, end)
                                : avx512Loop<Style::Json>(to, from, end);
}

bool avx512Runs()
{
    // The processor's features as the system lets programs use them (the AVX-512 ones only where
    // it saves the registers).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
            && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2")
            && __builtin_cpu_supports("popcnt");
}

} // namespace rill::escaping

#endif
