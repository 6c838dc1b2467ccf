#include "stampheader.h"

#include <QtEndian>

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

int magicPrefixLength(const char *in, qsizetype size)
{
    static constexpr uchar magic[4] = {StampHeader::Magic >> 24, (StampHeader::Magic >> 16) & 0xFF,
                                       (StampHeader::Magic >> 8) & 0xFF, StampHeader::Magic & 0xFF};
    int n = 0;
    while (n < 4 && n < size && uchar(in[n]) == magic[n])
        ++n;
    return n;
}

} // namespace rill
