/*
 * Implements StampReader's reading of stamped streams and datagrams. readStream calls streamStep
 * until a read is used up, and each step does one of three things: it skips payload bytes counted
 * down in m_payloadLeft, it completes a header whose first bytes were held from the end of an
 * earlier read, or it searches for the next header. found() is the one place a stream header is
 * accepted; it sets the payload to skip next. The bytes held and the payload left survive between
 * reads until streamEnded() settles them into the two counters.
 */
#include "stampreader.h"

#include <algorithm>
#include <cstring>

namespace rill {
namespace {

// The magic's top byte, which is its first byte on the wire because the header is big-endian.
constexpr char MagicFirst = char(StampHeader::Magic >> 24);

// Whether bytes cut off by the end of what is there may still begin a header.
bool mayBeginHeader(const char *data, qsizetype size)
{
    // For example, two bytes must both agree with the magic, while ten bytes need only their first
    // four to agree. The check field cannot be judged before all Size bytes are there.
    return magicPrefixLength(data, size) == std::min<qsizetype>(size, 4);
}

} // namespace

StampReader::Step StampReader::streamStep(const char *data, qsizetype size)
{
    if (m_payloadLeft > 0) {
        // For example, with 1000 payload bytes left and a read of 300, all 300 are skipped and 700
        // remain; no byte of a payload is searched.
        const qsizetype skipped = qsizetype(std::min<quint64>(m_payloadLeft, quint64(size)));
        m_payloadLeft -= quint64(skipped);
        return {skipped, std::nullopt};
    }
    // Bytes are held only while no payload is pending, since holding happens only in a search.
    if (m_heldSize > 0)
        return completeHeld(data, size);
    return search(data, size);
}

StampReader::Step StampReader::found(const StampHeader &stamp, qsizetype consumed)
{
    // A length of 0 makes the next step search at once.
    m_payloadLeft = stamp.length;
    return {consumed, stamp};
}

StampReader::Step StampReader::search(const char *data, qsizetype size)
{
    qsizetype at = 0;
    while (at < size) {
        const void *first = std::memchr(data + at, MagicFirst, size_t(size - at));
        if (!first)
            break;
        const qsizetype candidate = static_cast<const char *>(first) - data;
        const qsizetype left = size - candidate;
        // Fewer than Size bytes run to the end of the read. The tail is held, which fits because
        // it is shorter than m_held, and the whole read counts as consumed; only the bytes before
        // the candidate are unstamped so far.
        if (left < StampHeader::Size) {
            if (mayBeginHeader(data + candidate, left)) {
                m_unstampedBytes += candidate;
                std::memcpy(m_held, data + candidate, size_t(left));
                m_heldSize = left;
                return {size, std::nullopt};
            }
        } else if (const std::optional<StampHeader> stamp = decodeStamp(data + candidate)) {
            m_unstampedBytes += candidate;
            return found(*stamp, candidate + StampHeader::Size);
        }
        // A false candidate is stepped over by one byte only, so a magic that starts inside it is
        // still found.
        at = candidate + 1;
    }
    m_unstampedBytes += size;
    return {size, std::nullopt};
}

StampReader::Step StampReader::completeHeld(const char *data, qsizetype size)
{
    // For example, with 10 bytes held and a read of 5, all 5 are taken and 15 are held. With a
    // read of 100, only 14 are taken, completing Size.
    const qsizetype taken = std::min<qsizetype>(StampHeader::Size - m_heldSize, size);
    std::memcpy(m_held + m_heldSize, data, size_t(taken));
    const qsizetype have = m_heldSize + taken;
    if (have == StampHeader::Size) {
        if (const std::optional<StampHeader> stamp = decodeStamp(m_held)) {
            m_heldSize = 0;
            return found(*stamp, taken);
        }
    } else if (mayBeginHeader(m_held, have)) {
        m_heldSize = have;
        return {taken, std::nullopt};
    }
    // No header: the bytes just taken stay in the data, to be searched again after the held
    // ones that remain.
    dropFirstHeld();
    // Consuming nothing makes readStream call again over the same data. This always progresses,
    // because dropFirstHeld removes at least one held byte.
    return {0, std::nullopt};
}

void StampReader::dropFirstHeld()
{
    qsizetype next = 1;
    // A held byte that is not the magic's first byte never passes, so at most every held byte is
    // dropped and none stays held.
    while (next < m_heldSize && !mayBeginHeader(m_held + next, m_heldSize - next))
        ++next;
    m_unstampedBytes += next;
    m_heldSize -= next;
    std::memmove(m_held, m_held + next, size_t(m_heldSize));
}

void StampReader::streamEnded()
{
    if (m_payloadLeft > 0) {
        ++m_truncated;
        m_payloadLeft = 0;
    }
    if (m_heldSize > 0) {
        // The held bytes are unstamped in every case, but they count as a truncated message only
        // where the whole magic arrived.
        if (magicPrefixLength(m_held, m_heldSize) == 4)
            ++m_truncated;
        m_unstampedBytes += m_heldSize;
        m_heldSize = 0;
    }
}

std::optional<StampHeader> StampReader::readDatagram(const char *data, qsizetype size)
{
    if (size >= StampHeader::Size) {
        if (const std::optional<StampHeader> stamp = decodeStamp(data)) {
            // For example, a 124-byte datagram whose header gives length 80 carries 100 bytes, and
            // 20 of them count as unstamped.
            const quint64 carried = quint64(size - StampHeader::Size);
            if (carried < stamp->length)
                ++m_truncated;
            else
                m_unstampedBytes += qint64(carried - stamp->length);
            return stamp;
        }
    } else if (magicPrefixLength(data, size) == 4) {
        ++m_truncated;
    }
    m_unstampedBytes += size;
    return std::nullopt;
}

} // namespace rill
