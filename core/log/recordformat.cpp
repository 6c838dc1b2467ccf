/*
 * Formats log output records in three formats. Raw copies the bytes unchanged and writes no
 * events, Text writes tab-separated lines, and Json writes one object per line. An arrival is
 * built from head, bytes and tail, so its bytes can also be passed in several calls between
 * appendArrivalHead and appendArrivalTail. The local time text of the last second seen, with its
 * UTC offset, is cached, as are the fields of the last source. writeTime relies on prepareTime
 * having run for a time in the same second.
 */
#include "recordformat.h"

#include "escaping.h"
#include "itemsource.h"

#include <QDateTime>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace rill {
void appendJsonString(QByteArray &out, QByteArrayView latin1)
{
    out += '"';
    appendJsonEscapedLatin1(out, latin1);
    out += '"';
}

void appendJsonString(QByteArray &out, const QString &text)
{
    out += '"';
    appendJsonEscapedText(out, text);
    out += '"';
}

qsizetype RecordFormat::prepareTime(qint64 wallUs)
{
    // This is floor division, so the microsecond part stays in 0..999999: -1 µs gives second (-1 -
    // 999999) / 1000000 = -1, and writeTime then finds 999999 µs.
    const qint64 second = wallUs >= 0 ? wallUs / 1000000 : (wallUs - 999999) / 1000000;
    // localtime_r and strftime run only when the second changes; every record within one second
    // reuses the cached text.
    if (second != m_second) {
        m_second = second;
        const time_t t = time_t(second);
        tm local{};
        localtime_r(&t, &local);
        char text[64];
        const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
        m_secondText = QByteArray(text, qsizetype(length));
        // tm_gmtoff is seconds east of UTC: 19800 gives +05:30 and -3600 gives -01:00.
        const long offset = local.tm_gmtoff;
        const int written = std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                                          labs(offset) / 3600, (labs(offset) % 3600) / 60);
        // snprintf's result is clamped to what fits in text, and to 0 when it fails.
        m_offsetText = QByteArray(text, qMax(0, qMin(written, int(sizeof text) - 1)));
    }
    // This is the exact length writeTime writes: the second text, 7 bytes for '.' and six digits,
    // then the offset.
    return m_secondText.size() + 7 + m_offsetText.size();
}

char *RecordFormat::writeTime(char *to, qint64 wallUs) const
{
    qint64 micro = wallUs - m_second * 1000000;
    std::memcpy(to, m_secondText.constData(), size_t(m_secondText.size()));
    to += m_secondText.size();
    *to++ = '.';
    // The digits are written right to left, so the microseconds are zero-padded: 42 µs gives
    // .000042.
    for (int digit = 5; digit >= 0; --digit) {
        to[digit] = char('0' + micro % 10);
        micro /= 10;
    }
    to += 6;
    std::memcpy(to, m_offsetText.constData(), size_t(m_offsetText.size()));
    return to + m_offsetText.size();
}

const QByteArray &RecordFormat::timeText(qint64 wallUs)
{
    // m_time is reused, so the returned reference is overwritten by the next call.
    m_time.resize(prepareTime(wallUs));
    writeTime(m_time.data(), wallUs);
    return m_time;
}

const RecordFormat::SourceFields &RecordFormat::cachedSourceFields(const ItemSource &source)
{
    // A change in kind, client, port or address rebuilds the fields; a run of items from one
    // source builds them once.
    if (int(source.kind) != m_lastKind || source.client != m_lastClient || source.port != m_lastPort
        || source.address != m_lastAddress) {
        m_lastKind = int(source.kind);
        m_lastClient = source.client;
        m_lastPort = source.port;
        m_lastAddress = source.address;
        m_lastFields = sourceFields(source);
    }
    return m_lastFields;
}

RecordFormat::SourceFields RecordFormat::sourceFields(const ItemSource &source)
{
    // Each text made once: a source is new for every client that connects.
    SourceFields fields;
    const QString text = source.text();
    fields.text = text.toUtf8();
    fields.json = "\"source\":";
    appendJsonString(fields.json, text);
    // Only client sources carry a client field, and peer is added only when peerText is not empty.
    if (source.kind == ItemSource::Kind::Client) {
        fields.json += ",\"client\":";
        fields.json += QByteArray::number(source.client);
    }
    const QString peer = source.peerText();
    if (!peer.isEmpty()) {
        fields.json += ",\"peer\":";
        appendJsonString(fields.json, peer);
    }
    return fields;
}

void RecordFormat::appendArrival(QByteArray &out, qint64 wallUs, const ItemSource &source,
                                 QByteArrayView bytes)
{
    // Raw output has no framing, so cachedSourceFields is not consulted.
    if (m_format == OutputFormat::Raw) {
        out.append(bytes);
        return;
    }
    appendArrivalHead(out, wallUs, cachedSourceFields(source), bytes.size());
    appendArrivalBytes(out, bytes);
    appendArrivalTail(out);
}

void RecordFormat::appendArrivalHead(QByteArray &out, qint64 wallUs, const SourceFields &source,
                                     qint64 size)
{
    switch (m_format) {
    case OutputFormat::Raw:
        return;
    case OutputFormat::Text: {
        // Written in place, in room made once: a flood of small datagrams is a record each.
        const qsizetype at = out.size();
        // Room is reserved for the longest record: time, tab, source text, tab, 20 characters for
        // the size (the longest 64-bit value with its sign), and tab.
        const qsizetype longest = prepareTime(wallUs) + 1 + source.text.size() + 1 + 20 + 1;
        out.resize(at + longest);
        char *to = writeTime(out.data() + at, wallUs);
        *to++ = '\t';
        std::memcpy(to, source.text.constData(), size_t(source.text.size()));
        to += source.text.size();
        *to++ = '\t';
        to = std::to_chars(to, to + 20, size).ptr;
        *to++ = '\t';
        // The record is trimmed to what was written, dropping the reserved room the size's digits
        // did not use.
        out.resize(to - out.constData());
        return;
    }
    case OutputFormat::Json:
        out += "{\"type\":\"arrival\",\"time\":\"";
        out += timeText(wallUs);
        out += "\",";
        out += source.json;
        out += ",\"size\":";
        out += QByteArray::number(size);
        // The data string is left open; the escaped bytes follow, and appendArrivalTail closes it.
        out += ",\"data\":\"";
        return;
    }
}

void RecordFormat::appendArrivalBytes(QByteArray &out, QByteArrayView bytes)
{
    switch (m_format) {
    case OutputFormat::Raw:
        out.append(bytes);
        return;
    case OutputFormat::Text:
        appendEscapedUtf8(out, bytes);
        return;
    case OutputFormat::Json:
        appendJsonEscapedLatin1(out, bytes);
        return;
    }
}

void RecordFormat::appendArrivalTail(QByteArray &out)
{
    switch (m_format) {
    case OutputFormat::Raw:
        return;
    case OutputFormat::Text:
        out += '\n';
        return;
    case OutputFormat::Json:
        out += "\"}\n";
        return;
    }
}

bool RecordFormat::appendEvent(QByteArray &out, qint64 wallUs, const ItemSource &source,
                               const QString &event, const QString &detail)
{
    switch (m_format) {
    case OutputFormat::Raw:
        // Raw output has no place for an event, so false means no record was written.
        return false;
    case OutputFormat::Text:
        out += timeText(wallUs);
        out += '\t';
        // Unlike Json, Text builds the source text again for each event, not from the cache.
        out += source.text().toUtf8();
        out += '\t';
        out += event.toUtf8();
        if (!detail.isEmpty()) {
            out += ": ";
            out += detail.toUtf8();
        }
        out += '\n';
        return true;
    case OutputFormat::Json:
        out += "{\"type\":\"event\",\"time\":\"";
        out += timeText(wallUs);
        out += "\",";
        out += cachedSourceFields(source).json;
        out += ",\"event\":";
        appendJsonString(out, event);
        if (!detail.isEmpty()) {
            out += ",\"detail\":";
            appendJsonString(out, detail);
        }
        out += "}\n";
        return true;
    }
    // This is reached only for a value outside the enumerated formats.
    return false;
}

} // namespace rill
