/*
 * Checks the stamp header's wire form and check, the magic search and the StampReader over streams
 * and single datagrams. readInParts gives one reader a stream in reads that end at chosen offsets,
 * calls streamEnded, and gathers the stamps and the two counters into a Reading. stream() reads
 * each scripted stream whole first and then requires every other split to give exactly the same
 * Reading. findMagic runs each case with both MagicSearch variants, so they are held to the same
 * answers.
 */
#include "stampheader.h"
#include "stampreader.h"
#include "stampscript.h"

#include <QtTest>
#include <random>

using namespace rill;

namespace {

struct Reading
{
    // The stamps in the order the reader's callback handed them over.
    QList<StampHeader> stamps;
    qint64 unstampedBytes = 0;
    qint64 truncated = 0;
};

// The stream's bytes in reads that end at the given places, then its end.
Reading readInParts(const QByteArray &stream, const QList<qsizetype> &cuts)
{
    StampReader reader;
    Reading reading;
    qsizetype from = 0;
    // The stream's size is added as the last end, so an empty cut list is one read of the whole
    // stream, and a cut at 0 or at the size gives a read of no bytes.
    QList<qsizetype> ends = cuts;
    ends.append(stream.size());
    for (qsizetype to : ends) {
        // A single reader takes every read, so a magic or header split between two reads must be
        // joined across calls for the result to match the whole read.
        reader.readStream(stream.constData() + from, to - from,
                          [&](const StampHeader &stamp) { reading.stamps.append(stamp); });
        from = to;
    }
    // The counters are read only after streamEnded, so they include whatever the end of the stream
    // settles, such as a header cut short.
    reader.streamEnded();
    reading.unstampedBytes = reader.unstampedBytes();
    reading.truncated = reader.truncated();
    return reading;
}

QList<quint32> sequencesOf(const QList<StampHeader> &stamps)
{
    QList<quint32> sequences;
    for (const StampHeader &stamp : stamps)
        sequences.append(stamp.sequence);
    return sequences;
}

// Text for failure messages, so a split read can be set beside the whole one.
QString describe(const Reading &r)
{
    QStringList sequences;
    for (quint32 s : sequencesOf(r.stamps))
        sequences.append(QString::number(s));
    return QStringLiteral("stamps [%1], %2 unstamped, %3 truncated")
        .arg(sequences.join(u' ')).arg(r.unstampedBytes).arg(r.truncated);
}

} // namespace

class StampReaderTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void layout_data();
    void layout();
    void anyChangedByteIsNoHeader();
    void otherVersionAndReserved();
    void findMagic_data();
    void findMagic();
    void stream_data();
    void stream();
    void datagram_data();
    void datagram();
};

// The bytes on the wire, as the layout's document gives them (worked out apart from this code).
void StampReaderTest::layout_data()
{
    QTest::addColumn<quint32>("sequence");
    QTest::addColumn<quint32>("length");
    QTest::addColumn<qint64>("sendNs");
    QTest::addColumn<QByteArray>("wire");

    // The length 64 shows as 00000040 ahead of the sequence 01020304, so the length field comes
    // first and the fields are big-endian.
    QTest::newRow("the document's example") << quint32(0x01020304) << quint32(64) << qint64(0x1122334455667788)
                                            << QByteArray::fromHex("895253010000004001020304112233445566778800000e11");
    QTest::newRow("all zero") << quint32(0) << quint32(0) << qint64(0)
                              << QByteArray::fromHex("8952530100000000000000000000000000000000000023ac");
    // A send time of -1 is written as all ones and must read back as -1, not as a large unsigned
    // value.
    QTest::newRow("all ones: a send time past 2^63") << quint32(0xFFFFFFFF) << quint32(0xFFFFFFFF) << qint64(-1)
                                                     << QByteArray::fromHex("89525301ffffffffffffffffffffffffffffffff000023ac");
}

void StampReaderTest::layout()
{
    QFETCH(quint32, sequence);
    QFETCH(quint32, length);
    QFETCH(qint64, sendNs);
    QFETCH(QByteArray, wire);
    const StampHeader stamp{sequence, length, sendNs};
    QByteArray written(StampHeader::Size, 'x');
    encodeStamp(stamp, written.data());
    // The comparison is made in hex, so a mismatch prints readable bytes.
    QCOMPARE(written.toHex(), wire.toHex());
    // The independent reference bytes are decoded, not the freshly written ones, so the decoder is
    // tested even if the encoder is wrong.
    QCOMPARE(decodeStamp(wire.constData()), std::optional<StampHeader>(stamp));
}

// A single changed byte anywhere in a header, reserved bytes aside, makes it no header: the
// check sees every one.
void StampReaderTest::anyChangedByteIsNoHeader()
{
    const QByteArray header = stampscript::message(0x01020304, 64, {});
    for (int at = 0; at < StampHeader::Size; ++at) {
        // Bytes 20 and 21 are the reserved ones covered by otherVersionAndReserved.
        if (at == 20 || at == 21)
            continue;
        // XOR masks 1 to 255 turn the byte into each of its 255 other values.
        for (int change = 1; change < 256; ++change) {
            QByteArray changed = header;
            changed[at] = char(changed[at] ^ change);
            if (decodeStamp(changed.constData()))
                QFAIL(qPrintable(QStringLiteral("byte %1 changed by %2 still read").arg(at).arg(change)));
        }
    }
}

// Another version is another magic: not read, whatever its check. The reserved bytes are
// ignored when read, as long as the check covers them.
void StampReaderTest::otherVersionAndReserved()
{
    QByteArray other = stampscript::message(5, 8, {});
    // Byte 3 is the last byte of the magic, the version. Refitting the check leaves the version as
    // the only difference.
    other[3] = 2;
    stampscript::refitCheck(other);
    QVERIFY(!decodeStamp(other.constData()));

    QByteArray reserved = stampscript::message(5, 8, {});
    reserved[20] = 0x12;
    reserved[21] = 0x34;
    // Changing the reserved bytes without refitting fails, which shows the check covers them.
    // After the refit the fields read back unchanged: send time 5000 is sequence 5 times 1000, as
    // for every stampscript message.
    QVERIFY(!decodeStamp(reserved.constData()));
    stampscript::refitCheck(reserved);
    QCOMPARE(decodeStamp(reserved.constData()), std::optional<StampHeader>(StampHeader{5, 8, 5000}));
}

// The magic is found wherever it lies, at every place of arrays of every length up to a few
// rounds of the search's blocks, among bytes that hold none, bytes that begin it over and over
// without finishing it, and after a magic cut off by the end; the first of two is the one found.
void StampReaderTest::findMagic_data()
{
    QTest::addColumn<QByteArray>("filler");
    QTest::addColumn<MagicSearch>("search");
    const QByteArray magic("\x89\x52\x53\x01", 4);
    QByteArray random(300, Qt::Uninitialized);
    std::mt19937 generator(7);
    for (char &byte : random)
        byte = char(generator() & 0xff);
    // The fixed seed 7 gives the same filler on every run, and the filler is verified to hold no
    // magic, so the "none" arrays really have none.
    QVERIFY(!random.contains(magic));
    QByteArray firstTwo, firstThree, allButLast;
    // Each round adds 2, 3 and 4 bytes. The loop stops after 150 rounds, when firstTwo reaches
    // 300; firstThree then holds 450 bytes and allButLast 600, and each is cut to 300.
    while (firstTwo.size() < 300) {
        firstTwo += magic.first(2);
        firstThree += magic.first(3);
        allButLast += magic.first(3) + '\x02';
    }
    const std::pair<const char *, QByteArray> fillers[] = {
            {"ASCII", QByteArray(300, 'x')},
            {"random", random},
            {"its first two bytes over and over", firstTwo.first(300)},
            {"its first three bytes over and over", firstThree.first(300)},
            {"another version over and over", allButLast.first(300)},
    };
    for (const auto &[name, filler] : fillers) {
        QTest::addRow("%s, widest", name) << filler << MagicSearch::Widest;
        QTest::addRow("%s, SSE2", name) << filler << MagicSearch::Sse2;
    }
}

void StampReaderTest::findMagic()
{
    QFETCH(QByteArray, filler);
    QFETCH(MagicSearch, search);
    const QByteArray magic("\x89\x52\x53\x01", 4);
    // Sizes from 0 to 200 include arrays shorter than a magic.
    for (qsizetype size = 0; size <= 200; ++size) {
        const QByteArray none = filler.first(size);
        QCOMPARE(rill::findMagic(none.constData(), size, search), nullptr);
        // A magic cut off by the end is no magic.
        for (qsizetype cut = 1; cut < 4 && cut <= size; ++cut) {
            QByteArray cutOff = none;
            // The first cut bytes of the magic fill the last cut places. For example, size 5 with
            // cut 3 puts 89 52 53 in bytes 2 to 4.
            cutOff.replace(size - cut, cut, magic.first(cut));
            if (rill::findMagic(cutOff.constData(), size, search) != nullptr)
                QFAIL(qPrintable(QStringLiteral("%1 bytes of a magic at the end of %2 found").arg(cut).arg(size)));
        }
        for (qsizetype at = 0; at + 4 <= size; ++at) {
            QByteArray bytes = none;
            bytes.replace(at, 4, magic);
            // A second magic is added only when it cannot overlap the first (size - 4 >= at + 4);
            // the search must still return the first one.
            if (at + 8 <= size)
                bytes.replace(size - 4, 4, magic); // a second one after it
            const char *found = rill::findMagic(bytes.constData(), size, search);
            if (found != bytes.constData() + at)
                QFAIL(qPrintable(QStringLiteral("the magic at %1 of %2 found at %3")
                                         .arg(at)
                                         .arg(size)
                                         .arg(found ? found - bytes.constData() : -1)));
        }
    }
}

void StampReaderTest::stream_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QList<quint32>>("sequences");
    QTest::addColumn<qint64>("unstampedBytes");
    QTest::addColumn<qint64>("truncated");

    QTest::newRow("back to back") << "0 1 2 3" << QList<quint32>{0, 1, 2, 3} << qint64(0) << qint64(0);
    QTest::newRow("empty payloads") << "z0 z1 2 z3" << QList<quint32>{0, 1, 2, 3} << qint64(0) << qint64(0);
    QTest::newRow("payload holding the magic and whole headers")
        << "n0 1 n2" << QList<quint32>{0, 1, 2} << qint64(0) << qint64(0);
    QTest::newRow("random bytes between") << "0 x300 1 x1 2" << QList<quint32>{0, 1, 2} << qint64(301) << qint64(0);
    QTest::newRow("random bytes first") << "x77 0 1" << QList<quint32>{0, 1} << qint64(77) << qint64(0);
    QTest::newRow("magics between") << "0 m61 1" << QList<quint32>{0, 1} << qint64(61) << qint64(0);
    QTest::newRow("part of a magic right before a header") << "0 m3 1 m2 2 m1 3" << QList<quint32>{0, 1, 2, 3}
                                                           << qint64(6) << qint64(0);
    QTest::newRow("a whole magic right before a header") << "0 m4 1 m8 2" << QList<quint32>{0, 1, 2}
                                                         << qint64(12) << qint64(0);
    QTest::newRow("a header of another version") << "0 v 1" << QList<quint32>{0, 1} << qint64(24) << qint64(0);
    // The bad header's 24 bytes count as unstamped, and stamps 1 and 2 are still found, so its
    // length field is not used to skip ahead.
    QTest::newRow("a bad check whose length would swallow the rest") << "0 b 1 2" << QList<quint32>{0, 1, 2}
                                                                     << qint64(24) << qint64(0);
    QTest::newRow("starting inside a message") << "c5 6 7" << QList<quint32>{6, 7} << qint64(27) << qint64(0);
    QTest::newRow("a cut header among whole ones") << "0 ~1 2" << QList<quint32>{0, 2} << qint64(12) << qint64(0);
    // An end inside a header counts that header's 12 bytes as unstamped and one as truncated. An
    // end inside a payload, as in "!1", still reports the stamp and counts one truncated.
    QTest::newRow("ending inside a header") << "0 ~1" << QList<quint32>{0} << qint64(12) << qint64(1);
    // Three bytes at the end are not yet a magic, so they count as unstamped but not as truncated.
    QTest::newRow("ending inside the magic: no header told") << "0 m3" << QList<quint32>{0} << qint64(3) << qint64(0);
    QTest::newRow("ending inside a payload") << "0 !1" << QList<quint32>{0, 1} << qint64(0) << qint64(1);
    QTest::newRow("nothing stamped") << "x500 m3" << QList<quint32>{} << qint64(503) << qint64(0);
    QTest::newRow("ending among magics: a header cut short") << "0 m13" << QList<quint32>{0} << qint64(13) << qint64(1);
    // The unstamped total is 159. The one truncated comes from the final "!7"; the "~5" among
    // whole messages adds 12 unstamped bytes, as in the row "a cut header among whole ones".
    QTest::newRow("everything at once") << "x50 0 m7 n1 v 2 b x9 3 m4 c4 ~5 6 m2 !7"
                                        << QList<quint32>{0, 1, 2, 3, 6, 7}
                                        << qint64(50 + 7 + 24 + 24 + 9 + 4 + 27 + 12 + 2) << qint64(1);
    QTest::newRow("64 KiB of random bytes between") << "0 x65536 1" << QList<quint32>{0, 1} << qint64(65536) << qint64(0);
}

// Whatever the reads' sizes: the stream whole, cut in two at every byte, byte by byte, and in
// random reads, all read the same stamps and count the same bytes.
void StampReaderTest::stream()
{
    QFETCH(QString, script);
    QFETCH(QList<quint32>, sequences);
    QFETCH(qint64, unstampedBytes);
    QFETCH(qint64, truncated);
    const QByteArray bytes = stampscript::stream(script);

    const Reading whole = readInParts(bytes, {});
    QCOMPARE(sequencesOf(whole.stamps), sequences);
    QCOMPARE(whole.unstampedBytes, unstampedBytes);
    QCOMPARE(whole.truncated, truncated);
    // A send time equal to the sequence times 1000 shows that neither field was taken from the
    // wrong place.
    for (const StampHeader &stamp : whole.stamps)
        QCOMPARE(stamp.sendNs, qint64(stamp.sequence) * 1000);

    const auto same = [&](const Reading &r, const QString &how) {
        if (r.stamps != whole.stamps || r.unstampedBytes != whole.unstampedBytes || r.truncated != whole.truncated)
            QFAIL(qPrintable(how + QStringLiteral(": ") + describe(r) + QStringLiteral(", whole: ") + describe(whole)));
    };
    std::mt19937 random(23);
    // Streams up to 4096 bytes get every single cut, from 0 to the size, and a byte-by-byte read.
    // The 64 KiB row gets 200 random cuts instead.
    if (bytes.size() <= 4096) {
        for (qsizetype cut = 0; cut <= bytes.size(); ++cut)
            same(readInParts(bytes, {cut}), QStringLiteral("cut at %1").arg(cut));
        QList<qsizetype> everyByte;
        for (qsizetype cut = 1; cut < bytes.size(); ++cut)
            everyByte.append(cut);
        same(readInParts(bytes, everyByte), QStringLiteral("byte by byte"));
    } else {
        for (int i = 0; i < 200; ++i) {
            // Taking the value modulo size + 1 lets a cut fall anywhere from 0 to the size, both
            // ends included.
            const qsizetype cut = qsizetype(random() % quint32(bytes.size() + 1));
            same(readInParts(bytes, {cut}), QStringLiteral("cut at %1").arg(cut));
        }
    }
    for (int round = 0; round < 20; ++round) {
        QList<qsizetype> cuts;
        // Steps are 0 to 39 bytes, so a step of 0 repeats a cut and produces an empty read. The
        // fixed seed 23 makes the rounds the same on every run.
        for (qsizetype at = qsizetype(random() % 40); at < bytes.size(); at += qsizetype(random() % 40))
            cuts.append(at);
        same(readInParts(bytes, cuts), QStringLiteral("random reads, round %1").arg(round));
    }
}

void StampReaderTest::datagram_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("sequence"); // -1: none
    QTest::addColumn<qint64>("unstampedBytes");
    QTest::addColumn<qint64>("truncated");

    const QByteArray message = stampscript::message(9);
    QTest::newRow("a stamped message") << message << 9 << qint64(0) << qint64(0);
    QTest::newRow("no payload") << stampscript::message(9, 0, {}) << 9 << qint64(0) << qint64(0);
    // Bytes past the stated length are counted as unstamped: 4 for "tail".
    QTest::newRow("bytes beyond the payload") << message + "tail" << 9 << qint64(4) << qint64(0);
    // A datagram shorter than its length still gives its stamp, but counts one truncated.
    QTest::newRow("shorter than its length") << message.left(StampHeader::Size + 2) << 9 << qint64(0) << qint64(1);
    // Twelve bytes, or the magic alone, count as a truncated header. Three bytes of the magic do
    // not.
    QTest::newRow("a header cut short") << message.left(12) << -1 << qint64(12) << qint64(1);
    QTest::newRow("the magic alone") << message.left(4) << -1 << qint64(4) << qint64(1);
    QTest::newRow("part of the magic") << message.left(3) << -1 << qint64(3) << qint64(0);
    QTest::newRow("empty") << QByteArray() << -1 << qint64(0) << qint64(0);
    QTest::newRow("text") << QByteArray("GET / HTTP/1.0\r\n\r\n") << -1 << qint64(18) << qint64(0);
    QTest::newRow("a bad check") << stampscript::stream("b") << -1 << qint64(24) << qint64(0);
    QTest::newRow("another version") << stampscript::stream("v") << -1 << qint64(24) << qint64(0);
    // A single byte before the message means no stamp is read and the whole datagram counts as
    // unstamped, so a datagram is read only from its start.
    QTest::newRow("a stamp not at the start") << "x" + message << -1 << qint64(message.size() + 1) << qint64(0);
}

void StampReaderTest::datagram()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, sequence);
    QFETCH(qint64, unstampedBytes);
    QFETCH(qint64, truncated);
    StampReader reader;
    const std::optional<StampHeader> stamp = reader.readDatagram(datagram.constData(), datagram.size());
    QCOMPARE(stamp.has_value(), sequence >= 0);
    if (stamp)
        QCOMPARE(stamp->sequence, quint32(sequence));
    QCOMPARE(reader.unstampedBytes(), unstampedBytes);
    QCOMPARE(reader.truncated(), truncated);
}

QTEST_GUILESS_MAIN(StampReaderTest)
#include "tst_stampreader.moc"
