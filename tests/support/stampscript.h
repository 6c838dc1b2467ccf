#pragma once

#include "stampheader.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtTest>
#include <random>

// Stamped messages and other bytes written as a line of words, for the tables of the stamp
// reading and counting tests. Each word is one piece: one datagram, or one stretch of a stream.
//   N, 0xN   the stamped message of sequence N: header, then 8 bytes of payload
//   A..B     the stamped messages A to B, one piece each
//   ~N       message N's header cut after its first 12 bytes, no payload
//   !N       message N with 3 of its 8 bytes of payload
//   cN       message N without its first 5 bytes (a stream that starts inside a message)
//   zN       message N with no payload
//   nN       message N whose payload holds two whole stamped messages (1000, 1001) and a
//            magic: one message, whatever its payload looks like
//   xK       K bytes of no stamp: random, the same in every run (the magic's first byte among
//            them now and then)
//   mK       K bytes of no stamp: the magic over and over, cut at K (m3: its first 3 bytes)
//   v        a header of another version (magic 89 52 53 02) with a fitting check: no stamp
//   b        a header whose check does not fit and whose length (1,000,000) would swallow
//            what follows: no stamp
// A message's send time is its sequence times 1000 ns.
namespace stampscript {

inline QByteArray message(quint32 sequence, quint32 length, const QByteArray &payload)
{
    QByteArray bytes(rill::StampHeader::Size, '\0');
    rill::encodeStamp({sequence, length, qint64(sequence) * 1000}, bytes.data());
    return bytes + payload;
}

inline QByteArray message(quint32 sequence)
{
    return message(sequence, 8, QByteArray("payload") + char(sequence));
}

inline QByteArray magic(int size)
{
    QByteArray bytes;
    while (bytes.size() < size)
        bytes += QByteArray::fromHex("89525301");
    return bytes.left(size);
}

// The header as the checksum takes it: with the check refitted after the bytes were changed.
inline void refitCheck(QByteArray &header)
{
    header[22] = header[23] = 0;
    quint32 sum = 0;
    for (int i = 0; i < rill::StampHeader::Size; i += 2)
        sum += quint32(uchar(header[i])) << 8 | uchar(header[i + 1]);
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    header[22] = char(~sum >> 8);
    header[23] = char(~sum);
}

inline quint32 number(const QString &text)
{
    bool ok = false;
    const quint32 n = text.toUInt(&ok, 0);
    if (!ok)
        qFatal("stampscript: not a number: %s", qPrintable(text));
    return n;
}

inline QList<QByteArray> pieces(const QString &script)
{
    QList<QByteArray> pieces;
    std::mt19937 random(27);
    for (const QString &word : script.split(u' ', Qt::SkipEmptyParts)) {
        const QChar kind = word.front();
        const QString rest = word.mid(1);
        if (word.contains(QStringLiteral(".."))) {
            const QStringList ends = word.split(QStringLiteral(".."));
            for (quint32 s = number(ends[0]);; ++s) {
                pieces.append(message(s));
                if (s == number(ends[1]))
                    break;
            }
        } else if (kind.isDigit()) {
            pieces.append(message(number(word)));
        } else if (kind == u'~') {
            pieces.append(message(number(rest)).left(12));
        } else if (kind == u'!') {
            pieces.append(message(number(rest)).left(rill::StampHeader::Size + 3));
        } else if (kind == u'c') {
            pieces.append(message(number(rest)).mid(5));
        } else if (kind == u'z') {
            pieces.append(message(number(rest), 0, {}));
        } else if (kind == u'n') {
            const QByteArray inner = message(1000) + magic(4) + message(1001) + QByteArray(24, 'i');
            pieces.append(message(number(rest), quint32(inner.size()), inner));
        } else if (kind == u'x') {
            QByteArray bytes(int(number(rest)), '\0');
            for (char &c : bytes)
                c = char(random());
            pieces.append(bytes);
        } else if (kind == u'm') {
            pieces.append(magic(int(number(rest))));
        } else if (word == u"v") {
            QByteArray header = message(7).left(rill::StampHeader::Size);
            header[3] = 2;
            refitCheck(header);
            pieces.append(header);
        } else if (word == u"b") {
            QByteArray header = message(1000000, 1000000, {});
            header[23] = char(header[23] ^ 1);
            pieces.append(header);
        } else {
            qFatal("stampscript: unknown word %s", qPrintable(word));
        }
    }
    return pieces;
}

inline QByteArray stream(const QString &script)
{
    return pieces(script).join();
}

} // namespace stampscript
