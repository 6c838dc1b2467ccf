/*
 * Tests the arrival counter by feeding it stamped messages built from short scripts by
 * stampscript, either one datagram per piece or as a byte stream, and comparing the resulting
 * ArrivalCounts with expected figures. Table rows pin down loss, reordering, duplicates, wrap of
 * the 32-bit sequence, the 1024 window, restarts and unstamped or cut bytes. A long seeded random
 * run is checked against a reference count that remembers every sequence. Further tests check
 * jitter against hand-worked values of RFC 3550's formula, show that counts can be summed across
 * senders and subtracted to get an interval, and bound the object's size.
 */
#include "arrivalcounter.h"
#include "stampscript.h"

#include <QtTest>
#include <random>
#include <set>

using namespace rill;

namespace rill {
// Found by QTest through argument-dependent lookup, so a failed QCOMPARE prints every field of
// ArrivalCounts instead of raw bytes.
char *toString(const ArrivalCounts &c)
{
    return QTest::toString(QStringLiteral("received %1, lost %2, reordered %3, duplicated %4, too late %5, "
                                          "restarts %6, truncated %7, unstamped bytes %8")
                               .arg(c.received).arg(c.lost).arg(c.reordered).arg(c.duplicated)
                               .arg(c.tooLate).arg(c.restarts).arg(c.truncated).arg(c.unstampedBytes));
}
} // namespace rill

// Needed for QTest::addColumn<ArrivalCounts> in the data-driven rows.
Q_DECLARE_METATYPE(ArrivalCounts)

namespace {

// Bit flags choosing which transports a row runs on; Both is 3, so both tests in sequences()
// apply.
constexpr int Datagrams = 1;
constexpr int Stream = 2;
constexpr int Both = Datagrams | Stream;

// Each script piece is one datagram, with arrival times 1000, 2000, … growing by 1000 per
// datagram.
ArrivalCounts countDatagrams(const QString &script)
{
    ArrivalCounter counter;
    qint64 now = 0;
    for (const QByteArray &datagram : stampscript::pieces(script))
        counter.datagram(datagram.constData(), datagram.size(), now += 1000);
    return counter.counts();
}

// The script's bytes as one stream, in two reads cut at the given place.
ArrivalCounts countStream(const QByteArray &bytes, qsizetype cut)
{
    // A cut of 0 or bytes.size() makes one of the two reads empty, which the counter must also
    // accept.
    ArrivalCounter counter;
    counter.stream(bytes.constData(), cut, 1000);
    counter.stream(bytes.constData() + cut, bytes.size() - cut, 2000);
    // Without this call a message left incomplete at the end could not be counted as truncated, as
    // the "ending inside" rows expect.
    counter.streamEnded();
    return counter.counts();
}

} // namespace

class ArrivalCounterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sequences_data();
    void sequences();
    void againstEveryArrivalKept();
    void jitter_data();
    void jitter();
    void intervalsAndSenders();
    void boundedPerSender();
};

void ArrivalCounterTest::sequences_data()
{
    QTest::addColumn<int>("transports");
    QTest::addColumn<QString>("script");
    QTest::addColumn<ArrivalCounts>("expected");

    QTest::newRow("in order") << Both << "0..4" << ArrivalCounts{.received = 5};
    QTest::newRow("one lost") << Both << "0 1 3 4" << ArrivalCounts{.received = 4, .lost = 1};
    QTest::newRow("a burst lost") << Both << "0 6" << ArrivalCounts{.received = 2, .lost = 5};
    QTest::newRow("the first ones lost: counted from 0") << Both << "3 4" << ArrivalCounts{.received = 2, .lost = 3};
    // The window is 1024: a first sequence of 1023 is counted from 0 (0..1022 lost), while 1024
    // starts the count at itself.
    QTest::newRow("first just below the window: from 0") << Both << "1023 1024"
                                                         << ArrivalCounts{.received = 2, .lost = 1023};
    QTest::newRow("first at the window: from itself") << Both << "1024 1025" << ArrivalCounts{.received = 2};
    QTest::newRow("first far from 0: from itself") << Both << "5000 5001" << ArrivalCounts{.received = 2};
    QTest::newRow("neighbours swapped") << Both << "0 2 1 3" << ArrivalCounts{.received = 4, .reordered = 1};
    QTest::newRow("late after counted lost: lost goes down") << Both << "0 1 3 4 5 2"
                                                             << ArrivalCounts{.received = 6, .reordered = 1};
    QTest::newRow("the first one late") << Both << "1 0 2" << ArrivalCounts{.received = 3, .reordered = 1};
    QTest::newRow("late from before the count began") << Both << "5000 4999 5001"
                                                      << ArrivalCounts{.received = 3, .reordered = 1};
    QTest::newRow("two lost, one comes late") << Both << "0 3 2 4"
                                              << ArrivalCounts{.received = 4, .lost = 1, .reordered = 1};
    QTest::newRow("duplicate of the highest") << Both << "0 1 1 2" << ArrivalCounts{.received = 3, .duplicated = 1};
    QTest::newRow("duplicate of an older one") << Both << "0 1 2 0" << ArrivalCounts{.received = 3, .duplicated = 1};
    QTest::newRow("a late one, then its duplicate") << Both << "0 2 1 1"
                                                    << ArrivalCounts{.received = 3, .reordered = 1, .duplicated = 1};
    QTest::newRow("duplicate of one from before the count") << Both << "5000 4999 4999"
                                                            << ArrivalCounts{.received = 2, .reordered = 1, .duplicated = 1};
    // Sequences are 32-bit, so 0 follows 0xFFFFFFFF with no loss.
    QTest::newRow("sequence wrap") << Both << "0xFFFFFFFE 0xFFFFFFFF 0 1" << ArrivalCounts{.received = 4};
    QTest::newRow("loss across the wrap") << Both << "0xFFFFFFFE 0 1" << ArrivalCounts{.received = 3, .lost = 1};
    QTest::newRow("reordered across the wrap") << Both << "0xFFFFFFFF 1 0 2" << ArrivalCounts{.received = 4, .reordered = 1};
    QTest::newRow("a duplicate across the wrap") << Both << "0xFFFFFFFF 0 0xFFFFFFFF"
                                                 << ArrivalCounts{.received = 2, .duplicated = 1};
    QTest::newRow("a run across the wrap") << Both << "0xFFFFFF00..0xFFFFFFFF 0..255" << ArrivalCounts{.received = 512};
    // Highest 1024, three distinct arrivals: lost = 1025 − 3 = 1022; 1 is still inside the window,
    // so it counts as reordered.
    QTest::newRow("a jump of the whole window, then one late") << Both << "0 1024 1"
                                                               << ArrivalCounts{.received = 3, .lost = 1022, .reordered = 1};
    // The late 1 is 1999 behind 2000, outside the window: neither received nor duplicate, only
    // tooLate; lost = 2001 − 3 = 1998.
    QTest::newRow("beyond the window: too late to tell") << Both << "0 1 2000 1"
                                                         << ArrivalCounts{.received = 3, .lost = 1998, .tooLate = 1};
    QTest::newRow("a stray old one is no restart") << Both << "0 1 2000 5 2001"
                                                   << ArrivalCounts{.received = 4, .lost = 1998, .tooLate = 1};
    // Two old arrivals in a row mean a restart, unlike the single stray 5 above; lost = 2001 − 11
    // = 1990, and 0 1 2 of the new run add nothing.
    QTest::newRow("the sender starts again") << Both << "0..9 2000 0 1 2"
                                             << ArrivalCounts{.received = 14, .lost = 1990, .restarts = 1};
    // 3001 − 7 = 2994 lost before the restart, plus 0 and 1 of the new run, gives 2996.
    QTest::newRow("starts again, its first two lost") << Both << "0..5 3000 2 3"
                                                      << ArrivalCounts{.received = 9, .lost = 2996, .restarts = 1};
    QTest::newRow("unstamped bytes among stamped") << Both << "0 x100 1 x7 2"
                                                   << ArrivalCounts{.received = 3, .unstampedBytes = 107};
    QTest::newRow("unstamped bytes first") << Both << "x33 0 1" << ArrivalCounts{.received = 2, .unstampedBytes = 33};

    // As a datagram, a cut header counts as truncated with its 12 bytes unstamped; 1 is lost
    // because 2 comes after it.
    QTest::newRow("a cut header") << Datagrams << "0 ~1 2"
                                  << ArrivalCounts{.received = 2, .lost = 1, .truncated = 1, .unstampedBytes = 12};
    QTest::newRow("a cut payload: still counted") << Datagrams << "0 !1 2" << ArrivalCounts{.received = 3, .truncated = 1};
    QTest::newRow("a datagram of magics") << Datagrams << "0 m7 1"
                                          << ArrivalCounts{.received = 2, .truncated = 1, .unstampedBytes = 7};

    // In a stream the same cut header is not counted as truncated; only a stream that ends inside
    // a message is (see below).
    QTest::newRow("a cut header among whole ones") << Stream << "0 ~1 2"
                                                   << ArrivalCounts{.received = 2, .lost = 1, .unstampedBytes = 12};
    QTest::newRow("magics among stamped") << Stream << "0 m7 1 m4 2" << ArrivalCounts{.received = 3, .unstampedBytes = 11};
    QTest::newRow("payloads holding headers") << Stream << "n0 n1 n2" << ArrivalCounts{.received = 3};
    QTest::newRow("ending inside a header") << Stream << "0 1 ~2"
                                            << ArrivalCounts{.received = 2, .truncated = 1, .unstampedBytes = 12};
    QTest::newRow("ending inside a payload") << Stream << "0 1 !2" << ArrivalCounts{.received = 3, .truncated = 1};
    QTest::newRow("starting inside a message") << Stream << "c0 1 2"
                                               << ArrivalCounts{.received = 2, .lost = 1, .unstampedBytes = 27};
}

// Each row as datagrams, one a word, and as one stream cut into two reads at every byte.
void ArrivalCounterTest::sequences()
{
    QFETCH(int, transports);
    QFETCH(QString, script);
    QFETCH(ArrivalCounts, expected);
    if (transports & Datagrams)
        QCOMPARE(countDatagrams(script), expected);
    if (transports & Stream) {
        const QByteArray bytes = stampscript::stream(script);
        // Every cut from 0 to size inclusive: the counts must not depend on where the reads split.
        for (qsizetype cut = 0; cut <= bytes.size(); ++cut) {
            const ArrivalCounts counts = countStream(bytes, cut);
            // QFAIL rather than QCOMPARE so the message names the cut that failed.
            if (counts != expected)
                QFAIL(qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(QString::fromLatin1(toString(counts)))));
        }
    }
}

// A long run with loss, duplicates and reordering up to 50 places, across the sequence's wrap,
// counted against a count that keeps every sequence that arrived (no window).
void ArrivalCounterTest::againstEveryArrivalKept()
{
    // Fixed seed, so every run tests the same sequence of arrivals.
    std::mt19937_64 random(3550);
    // start is 0xFFFFFFFF − 60000, so the sequence wraps after 60001 of the 200000 steps.
    const qint64 start = 0xFFFFFFFFLL - 60000; // wraps a third of the way in
    std::vector<qint64> arrivals;
    for (qint64 s = start; s < start + 200000; ++s) {
        // Fates per thousand: below 30 lost, 30–39 duplicated, 40–44 followed by an older one up
        // to 39 back; the first always arrives so the count begins at start.
        const unsigned fate = s == start ? 999 : unsigned(random() % 1000); // the first arrives
        if (fate < 30)
            continue; // lost
        arrivals.push_back(s);
        if (fate < 40)
            arrivals.push_back(s); // duplicated
        else if (fate < 45)
            arrivals.push_back(std::max(start, s - qint64(random() % 40))); // an old one again
    }
    // Starting at 1 keeps the first arrival first; i + 50 < size keeps the swap partner i + 1..i +
    // 49 in range.
    for (size_t i = 1; i + 50 < arrivals.size(); i += 1 + size_t(random() % 5)) {
        if (random() % 10 == 0)
            std::swap(arrivals[i], arrivals[i + 1 + size_t(random() % 49)]);
    }

    ArrivalCounter counter;
    ArrivalCounts kept;
    std::set<qint64> arrived;
    qint64 highest = start;
    qint64 now = 0;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const qint64 s = arrivals[i];
        // quint32 truncates, so the bytes wrap past 0xFFFFFFFF while the reference keeps the
        // unwrapped 64-bit value.
        QByteArray bytes = stampscript::message(quint32(s));
        counter.datagram(bytes.constData(), bytes.size(), now += 10000);
        // A sequence already seen is a duplicate; a new one below the highest so far is reordered.
        if (!arrived.insert(s).second) {
            ++kept.duplicated;
        } else {
            ++kept.received;
            if (s < highest)
                ++kept.reordered;
        }
        highest = std::max(highest, s);
        // Lost is the span start..highest minus the distinct arrivals, so a late arrival lowers
        // it; e.g. highest start+9 with 8 distinct gives 2.
        kept.lost = highest - start + 1 - qint64(arrived.size());
        // Checked every 10000 arrivals and at the end; the reference never counts tooLate or
        // restarts, so none of these displacements may count as either.
        if (i % 10000 == 0 || i + 1 == arrivals.size())
            QCOMPARE(counter.counts(), kept);
    }
    // Makes sure the run actually exercised loss, reordering and duplication.
    QVERIFY(kept.lost > 5000);
    QVERIFY(kept.reordered > 1000);
    QVERIFY(kept.duplicated > 2000);
}

void ArrivalCounterTest::jitter_data()
{
    // Words "sequence,send ns,arrival ns"; the jitter by RFC 3550's formula, worked out by hand.
    QTest::addColumn<QString>("arrivals");
    QTest::addColumn<double>("jitterNs");

    QTest::newRow("one arrival") << "0,0,100" << 0.0;
    QTest::newRow("a constant transit") << "0,0,100 1,1000,1100 2,2000,2100" << 0.0;
    // Transit goes from 100 to 1700, so D = 1600 and J = 1600/16 = 100.
    QTest::newRow("one change of 1.6 us") << "0,0,100 1,1000,2700" << 100.0;
    // D = 0, so J = 100 − 100/16 = 93.75.
    QTest::newRow("then steady: J - J/16") << "0,0,100 1,1000,2700 2,2000,3700" << 93.75;
    // Transits 0, 16000, 0: J = 16000/16 = 1000, then 1000 + (16000 − 1000)/16 = 1937.5.
    QTest::newRow("up and down") << "0,0,0 1,10000,26000 2,20000,20000" << 1937.5;
    // Transits in arrival order are 100, 100, 1150: D = 1050, J = 1050/16 = 65.625.
    QTest::newRow("in order of arrival, not of sequence") << "0,0,100 2,2000,2100 1,1000,2150" << 65.625;
    QTest::newRow("a duplicate takes no part") << "0,0,100 0,0,9000 1,1000,1100" << 0.0;
    QTest::newRow("an arrival too late takes no part") << "0,0,100 2000,2000000,2000100 1,1000,5000000" << 0.0;
    // Transit is arrival minus send time, huge here; both transits differ by 0, so no overflow may
    // show.
    QTest::newRow("clocks far apart") << "0,9223372036854775000,5 1,9223372036854775800,805" << 0.0;
    // Send times INT64_MAX, INT64_MIN, INT64_MIN+1 step by 1 modulo 2^64; arrival steps 1 then 2,
    // so the last D is 1 and J is 1/16.
    QTest::newRow("the sender's clock past 2^63")
        << "0,9223372036854775807,0 1,-9223372036854775808,1 2,-9223372036854775807,3"
                                                  << 1.0 / 16;
}

void ArrivalCounterTest::jitter()
{
    QFETCH(QString, arrivals);
    QFETCH(double, jitterNs);
    ArrivalCounter counter;
    for (const QString &word : arrivals.split(u' ')) {
        const QStringList parts = word.split(u',');
        // The message is built with an empty stamp, then encodeStamp writes the sequence and send
        // time from the word into it.
        QByteArray bytes = stampscript::message(parts[0].toUInt(), 0, {});
        encodeStamp({parts[0].toUInt(), 0, parts[1].toLongLong()}, bytes.data());
        // The third field is the arrival time passed to the counter.
        counter.datagram(bytes.constData(), bytes.size(), parts[2].toLongLong());
    }
    QCOMPARE(counter.jitterNs(), jitterNs);
}

// A session's figures: its senders' counts added up, and an interval's as the difference of two
// readings, where a late arrival makes the interval's lost go down.
void ArrivalCounterTest::intervalsAndSenders()
{
    ArrivalCounter first;
    ArrivalCounter second;
    const auto feed = [](ArrivalCounter &counter, const QString &script) {
        for (const QByteArray &datagram : stampscript::pieces(script))
            counter.datagram(datagram.constData(), datagram.size(), 0);
    };
    // First gives received 3, lost 1; second gives received 3 and 5 unstamped bytes.
    feed(first, "0 1 3");
    feed(second, "0 1 2 x5");
    ArrivalCounts before = first.counts();
    before += second.counts();
    QCOMPARE(before, (ArrivalCounts{.received = 6, .lost = 1, .unstampedBytes = 5}));

    // First: late 2 takes lost from 1 to 0 and is reordered, 4 is received, the second 4 is a
    // duplicate. Second: 5 leaves 3 and 4 lost, 0xFFFFF000 is too late, and ~6 is truncated with
    // 12 unstamped bytes. Net lost: −1 + 2 = 1.
    feed(first, "2 4 4");
    feed(second, "5 0xFFFFF000 ~6");
    ArrivalCounts after = first.counts();
    after += second.counts();
    QCOMPARE(after - before, (ArrivalCounts{.received = 3, .lost = 1, .reordered = 1, .duplicated = 1, .tooLate = 1,
                                            .truncated = 1, .unstampedBytes = 12}));
}

// What one sender holds does not grow with what it sends: a few hundred bytes, nothing beside.
void ArrivalCounterTest::boundedPerSender()
{
    // sizeof covers only the object itself, so this limits the state held inline per sender.
    QVERIFY2(sizeof(ArrivalCounter) <= 384, qPrintable(QString::number(sizeof(ArrivalCounter))));
}

// Runs the slots without a GUI application, as ArrivalCounter needs none.
QTEST_GUILESS_MAIN(ArrivalCounterTest)
#include "tst_arrivalcounter.moc"
