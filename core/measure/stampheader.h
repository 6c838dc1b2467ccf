#pragma once

#include <QtGlobal>
#include <optional>

namespace rill {

// The header in front of each measured payload, as rillsend writes it and rillhost and rillsend
// read it (docs/stamp-header.md describes it for other tools). 24 bytes, every number unsigned
// and in network byte order (big-endian):
//
//   offset  size  field
//        0     4  magic: 0x89 0x52 0x53 0x01 (0x89, "RS", then the layout's version, 1)
//        4     4  length: the payload's bytes that follow the header
//        8     4  sequence: 0 for a connection's or a socket's first message, one more for each
//                 message after it, back to 0 after 2^32 - 1
//       12     8  send time: nanoseconds on the sender's monotonic clock, from any start
//       20     2  reserved: 0 when written, ignored when read
//       22     2  check: the Internet checksum (RFC 1071) of the header: the ones' complement
//                 of the ones' complement sum of its twelve 16-bit words, taken with the check
//                 as 0, so that the sum of all twelve words is 0xFFFF
//
// A header is whole only with its magic and a check that fits; anything else is not a header.
// The check is there for a reader that has lost a stream's frame boundaries (bytes that are no
// stamp came in between) and looks for the next header among arbitrary bytes: a false magic
// turns up about once in 4 GiB of random bytes, a false magic with a fitting check once in
// 256 TiB. Another version is another magic: a reader of this one takes it as bytes that carry
// no stamp.
//
// A datagram carries one stamp: the header at its start, then the payload. A stream (TCP) carries
// stamped messages back to back, each header followed by exactly its length in bytes; the
// length is what finds the next header, since TCP joins and splits sends.
struct StampHeader
{
    static constexpr int Size = 24;
    static constexpr quint32 Magic = 0x89525301;

    quint32 sequence = 0;
    quint32 length = 0; // payload bytes after the header
    qint64 sendNs = 0;  // the sender's monotonic clock; written as its 64 bits unsigned

    friend bool operator==(const StampHeader &, const StampHeader &) = default;
};

// Writes the header's Size bytes to out.
void encodeStamp(const StampHeader &stamp, char *out);

// Reads Size bytes as a header: none where the magic or the check does not fit.
std::optional<StampHeader> decodeStamp(const char *in);

// How many of the first size bytes (at most 4) agree with the magic's first bytes: 4 for a
// whole magic. A reader uses it to tell whether bytes cut off at the end of a read may begin
// a header.
int magicPrefixLength(const char *in, qsizetype size);

// The first whole magic in the size bytes at in, or nullptr. Fast enough to look through every
// byte of a flood: 64 places a round for the magic's first two bytes (which turn up once in
// 64 KiB of random bytes, never in ASCII), only those looked at further; with the widest vector
// instructions the processor has (AVX2, else SSE2), or, for the tests, the narrower ones alone
// (both find the same).
enum class MagicSearch { Widest, Sse2 };
const char *findMagic(const char *in, qsizetype size, MagicSearch search = MagicSearch::Widest);

} // namespace rill
