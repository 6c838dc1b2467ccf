#pragma once

#include "stampheader.h"

#include <QtGlobal>
#include <optional>

namespace rill {

// Finds the stamps (stampheader.h) in what arrives from one peer: in one stream's bytes, read
// by read as they come, or in datagrams, each read alone. Bytes that belong to no stamp are
// counted apart (unstampedBytes) and never taken for a stamp or a payload.
//
// A stream is read header, payload, header, payload: a payload's bytes are skipped by the
// header's length and never looked into, so a payload that holds the magic, or whole headers,
// is still one payload. Where a header should begin and does not (bytes that are no stamp came
// in between, or the stream began inside a message), the reader has lost the boundaries: it
// counts bytes as unstamped until a whole header turns up, one whose magic and check both fit
// (a false one among random bytes once in 256 TiB), and goes on from that header. So a magic
// among unstamped bytes costs nothing but the bytes it stands in. A false header that passes
// both (a payload that carries stamped messages, sent as unstamped bytes) is read as a header:
// the length it gives is skipped as its payload, stamps in it unseen, and the search for the
// next header goes on from there.
//
// A header may be split across reads at any byte: bytes at the end of a read that may begin a
// header (as far as they go, they agree with the magic) are held until the next read tells;
// if they turn out no header, they count as unstamped and the search goes on from the byte
// after the first of them.
//
// truncated counts stamped messages cut short: a stream that ended inside a payload or after a
// header's whole magic and before the rest (its bytes counted unstamped, as they were never
// found to be a header), a datagram shorter than its header's length says (its stamp still
// read), or a datagram of whole magic and less than a header.
//
// Bounds: the bytes held never exceed a header (StampHeader::Size - 1); reading allocates
// nothing and looks at each byte outside payloads about once (memchr for the magic's first
// byte; a few bytes twice where held bytes turn out no header).
class StampReader
{
public:
    // A stream's next bytes; onStamp(const StampHeader &) for each header found, in order.
    template <typename F>
    void readStream(const char *data, qsizetype size, F &&onStamp)
    {
        while (size > 0) {
            const Step step = streamStep(data, size);
            data += step.consumed;
            size -= step.consumed;
            if (step.stamp)
                onStamp(*step.stamp);
        }
    }
    // The stream has ended: what was held or left of a payload is told as cut short.
    void streamEnded();

    // One datagram: its stamp, where it has one. A datagram with a stamp counts the bytes
    // beyond its payload as unstamped; one without counts all of them.
    std::optional<StampHeader> readDatagram(const char *data, qsizetype size);

    qint64 unstampedBytes() const { return m_unstampedBytes; }
    qint64 truncated() const { return m_truncated; }

private:
    struct Step
    {
        qsizetype consumed = 0;
        std::optional<StampHeader> stamp;
    };
    Step streamStep(const char *data, qsizetype size);
    // Looks for a header among the bytes, none held.
    Step search(const char *data, qsizetype size);
    // Completes the held bytes from the data and tells whether they are a header.
    Step completeHeld(const char *data, qsizetype size);
    // The held bytes are no header: the first counts unstamped, the search goes on after it.
    void dropFirstHeld();
    Step found(const StampHeader &stamp, qsizetype consumed);

    char m_held[StampHeader::Size] = {};
    qsizetype m_heldSize = 0;
    quint64 m_payloadLeft = 0;
    qint64 m_unstampedBytes = 0;
    qint64 m_truncated = 0;
};

} // namespace rill
