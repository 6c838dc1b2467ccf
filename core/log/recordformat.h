#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QString>
#include <limits>

namespace rill {

struct ItemSource;
struct TrafficFigures;

enum class OutputFormat { Text, Json, Raw };

// The lines a program without a window writes, and a list saved as text or JSON, one convention
// for all three programs:
//   text   tab-separated fields, time first (ISO 8601, local time, microseconds, offset):
//          an arrival  "2026-12-13T10:00:00.123456+01:00 TAB client 3 127.0.0.1:51234 TAB 5
//                       TAB hello\r\n" and a line feed: the size in bytes, then the bytes escaped as
//                       the lists show them (so "\r\n" are four characters), in UTF-8; four
//                       fields;
//          an event    "<time> TAB client 3 127.0.0.1:51234 TAB closed", three fields (the
//                       event word, then ": " and a detail where there is one);
//   json   one object per line with the same fields, its first key "type" ("arrival" or
//          "event", as every JSON line of the programs begins with its type): "time", "source"
//          (and "client", "peer" where they apply), then "size" and "data" for an arrival, or
//          "event" (and "detail");
//          "data" holds the bytes as characters U+0000 to U+00FF, one per byte, so it gives the
//          bytes back exactly;
//   raw    the bytes of arrivals alone, exactly as they came; events are not written.
class RecordFormat
{
public:
    explicit RecordFormat(OutputFormat format) : m_format(format) {}
    OutputFormat format() const { return m_format; }

    void appendArrival(QByteArray &out, qint64 wallUs, const ItemSource &source,
                       QByteArrayView bytes);

    // A source in the forms the lines give it, made once for many items.
    struct SourceFields
    {
        QByteArray text; // "client 3 127.0.0.1:51234"
        QByteArray json; // "source":"client 3 127.0.0.1:51234","client":3,"peer":"127.0.0.1:51234"
    };
    static SourceFields sourceFields(const ItemSource &source);

    // An arrival in parts, for items too large to hold at once: the fields before the bytes,
    // then the bytes in pieces of any size, then the end of the line.
    void appendArrivalHead(QByteArray &out, qint64 wallUs, const SourceFields &source, qint64 size);
    void appendArrivalBytes(QByteArray &out, QByteArrayView bytes);
    void appendArrivalTail(QByteArray &out);
    // False in raw form, where events have no place among the bytes.
    bool appendEvent(QByteArray &out, qint64 wallUs, const ItemSource &source,
                     const QString &event, const QString &detail = QString());

    // The time stamp; the part up to the second is made once a second.
    const QByteArray &timeText(qint64 wallUs);

private:
    // Brings the texts of the second up to wallUs's second (made once a second); returns the
    // length of wallUs's time stamp.
    qsizetype prepareTime(qint64 wallUs);
    // Writes the time stamp of wallUs at to, prepared by prepareTime(wallUs) and with room for
    // the length it returned; returns its end.
    char *writeTime(char *to, qint64 wallUs) const;
    // The source's fields, made once while the same source goes on (a client's stream, one
    // sender's datagrams).
    const SourceFields &cachedSourceFields(const ItemSource &source);

    OutputFormat m_format;
    qint64 m_second = std::numeric_limits<qint64>::min();
    QByteArray m_secondText; // "2026-12-13T10:00:00"
    QByteArray m_offsetText; // "+01:00"
    QByteArray m_time;
    int m_lastKind = -1;
    int m_lastClient = 0;
    QHostAddress m_lastAddress;
    quint16 m_lastPort = 0;
    SourceFields m_lastFields;
};

// A JSON string of bytes taken one character per byte (Latin-1), quotes included.
void appendJsonString(QByteArray &out, QByteArrayView latin1);
// A JSON string of text, quotes included.
void appendJsonString(QByteArray &out, const QString &text);

} // namespace rill
