/*
 * Tests EchoMatcher, which stamps each outgoing message with a sequence, a length and a send time
 * and matches echoes back to those sends. Round trips go into a LatencyHistogram, and outcomes are
 * counted in EchoCounts as answered, late, lost, duplicated, unknown, altered, truncated and
 * unstamped bytes. A table of short scripts runs on a VirtualClock. A long random run is checked
 * against a model that keeps every send. Other tests feed echoes through a split byte stream,
 * follow the window size as sends pile up and drain, and add counts across matchers and readings.
 */
#include "echomatcher.h"
#include "latencyhistogram.h"
#include "stampscript.h"
#include "virtualclock.h"

#include <QtTest>
#include <map>
#include <random>

using namespace rill;

namespace rill {
// QCOMPARE prints a failing EchoCounts through this, field by field; it sits in namespace rill so
// QTest finds it by argument lookup.
char *toString(const EchoCounts &c)
{
    return QTest::toString(QStringLiteral("sent %1, answered %2, late %3, lost %4, duplicated %5, unknown %6, "
                                          "altered %7, truncated %8, unstamped bytes %9")
                               .arg(c.sent).arg(c.answered).arg(c.late).arg(c.lost).arg(c.duplicated)
                               .arg(c.unknown).arg(c.altered).arg(c.truncated).arg(c.unstampedBytes));
}
} // namespace rill

// Needed so EchoCounts can be a column type in the data tables.
Q_DECLARE_METATYPE(EchoCounts)

namespace {

// Nanoseconds per millisecond: the matcher and the clock take times in nanoseconds.
constexpr qint64 Ms = 1000000;

} // namespace

class EchoMatcherTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void matching_data();
    void matching();
    void againstEverySendKept();
    void echoesOverAStream();
    void windowFollowsWhatIsOutstanding();
    void intervalsAndConnections();
};

void EchoMatcherTest::matching_data()
{
    // Words, on the virtual clock: s a send now (s*N: N of them), +T T ms later, eN the echo of
    // sequence N as it was sent, aN that echo with another send time, E expire(), F giveUpAll().
    QTest::addColumn<int>("maxWindow");
    // Sequence numbers start here, so rows can begin just below the 32-bit wrap.
    QTest::addColumn<quint32>("firstSequence");
    QTest::addColumn<QString>("script");
    QTest::addColumn<EchoCounts>("expected");
    // Expected round-trip samples in ms; only their count, minimum, maximum and mean are compared.
    QTest::addColumn<QList<qint64>>("roundTripsMs");

    const int max = EchoMatcher::DefaultMaxWindow;
    // One send at 0 echoed at 5 ms: a 5 ms round trip.
    QTest::newRow("one round trip") << max << 0u << "s +5 e0" << EchoCounts{.sent = 1, .answered = 1} << QList<qint64>{5};
    QTest::newRow("three in flight, echoed in order") << max << 0u << "s +1 s +1 s +10 e0 e1 e2"
                                                      << EchoCounts{.sent = 3, .answered = 3} << QList<qint64>{12, 11, 10};
    QTest::newRow("echoed out of order") << max << 0u << "s +1 s +1 s +3 e2 +1 e0 e1"
                                         << EchoCounts{.sent = 3, .answered = 3} << QList<qint64>{3, 6, 5};
    QTest::newRow("a duplicate echo") << max << 0u << "s +1 e0 +1 e0"
                                      << EchoCounts{.sent = 1, .answered = 1, .duplicated = 1}
                                      << QList<qint64>{1};
    QTest::newRow("an echo of a sequence not sent yet") << max << 0u << "s e5 e1" << EchoCounts{.sent = 1, .unknown = 2}
                                                        << QList<qint64>{};
    QTest::newRow("an echo before any send") << max << 0u << "e0" << EchoCounts{.unknown = 1} << QList<qint64>{};
    // These two rows pin the time-out at 2000 ms and show it is reached inclusively: 1999 ms is
    // still outstanding, while 2000 ms is lost.
    QTest::newRow("just before the time-out") << max << 0u << "s +1999 E" << EchoCounts{.sent = 1} << QList<qint64>{};
    QTest::newRow("at the time-out: lost") << max << 0u << "s +2000 E" << EchoCounts{.sent = 1, .lost = 1}
                                           << QList<qint64>{};
    // The late echo still records its full round trip from the original send: 2500 ms.
    QTest::newRow("late: after the time-out, lost goes down") << max << 0u << "s +2500 E e0"
                                                              << EchoCounts{.sent = 1, .answered = 1, .late = 1}
                                                              << QList<qint64>{2500};
    QTest::newRow("late, then a duplicate") << max << 0u << "s +2500 E e0 e0"
                                            << EchoCounts{.sent = 1, .answered = 1, .late = 1, .duplicated = 1}
                                            << QList<qint64>{2500};
    // Sends at 0 and 1000. At 2500 only the first is given up. At 2999 the second has waited 1999
    // ms, so nothing changes. At 3000 it reaches the time-out.
    QTest::newRow("time-outs in order of sending") << max << 0u << "s +1000 s +1500 E +499 E +1 E"
                                                   << EchoCounts{.sent = 2, .lost = 2} << QList<qint64>{};
    QTest::newRow("an answered send is never given up") << max << 0u << "s +1 e0 +5000 E F"
                                                        << EchoCounts{.sent = 1, .answered = 1} << QList<qint64>{1};
    // After 4000 ms the first send is no longer remembered, so its echo is unknown rather than
    // late. The send after it stays outstanding.
    QTest::newRow("an echo after the send was forgotten") << max << 0u << "s +4000 E s e0"
                                                          << EchoCounts{.sent = 2, .lost = 1, .unknown = 1}
                                                          << QList<qint64>{};
    // The 'a' echo carries a send time 12345 ns off. It counts as altered, yet the round trip is
    // still 3 ms, taken from the matcher's own record.
    QTest::newRow("another send time: measured from the one sent") << max << 0u << "s +3 a0"
                                                                   << EchoCounts{.sent = 1, .answered = 1, .altered = 1}
                                                                   << QList<qint64>{3};
    // giveUpAll turns the one unanswered send (sequence 0) into a loss.
    QTest::newRow("the run ends") << max << 0u << "s s +1 e1 F" << EchoCounts{.sent = 2, .answered = 1, .lost = 1}
                                  << QList<qint64>{1};
    QTest::newRow("an echo after the run ended") << max << 0u << "s F +10 e0"
                                                 << EchoCounts{.sent = 1, .answered = 1, .late = 1} << QList<qint64>{10};
    // With a window of 16, twenty sends push sequences 0 to 3 out as lost. e0 is then unknown,
    // while e4 is still held and answered.
    QTest::newRow("window at its maximum: the oldest given up and forgotten")
        << 16 << 0u << "s*20 +1 e0 e4" << EchoCounts{.sent = 20, .answered = 1, .lost = 4, .unknown = 1}
        << QList<qint64>{1};
    // Forty sends fit once the window has grown, so none is given up and both ends of the range
    // are answered.
    QTest::newRow("the window grows while its oldest waits") << 64 << 0u << "s*40 +1 e0 e39"
                                                             << EchoCounts{.sent = 40, .answered = 2} << QList<qint64>{1, 1};
    // Sends get FFFFFFFE, FFFFFFFF, 0 and 1; echoes across the wrap in any order all match.
    QTest::newRow("sequence wrap") << max << 0xFFFFFFFEu << "s s s s +2 e0xFFFFFFFF e0 e0xFFFFFFFE e1"
                                   << EchoCounts{.sent = 4, .answered = 4} << QList<qint64>{2, 2, 2, 2};
    // Only FFFFFFFE was sent; 0 lies just past the wrap and is not yet sent, so it is unknown. The
    // echo comes at the same instant, so its round trip is 0.
    QTest::newRow("a sequence past the wrap not sent yet") << max << 0xFFFFFFFEu << "s e0 e0xFFFFFFFE"
                                                           << EchoCounts{.sent = 1, .answered = 1, .unknown = 1}
                                                           << QList<qint64>{0};
    // A sequence half the number space away from the last send matches nothing.
    QTest::newRow("a sequence 2^31 back") << max << 0u << "s e0x80000001"
                                          << EchoCounts{.sent = 1, .unknown = 1} << QList<qint64>{};
}

void EchoMatcherTest::matching()
{
    QFETCH(int, maxWindow);
    QFETCH(quint32, firstSequence);
    QFETCH(QString, script);
    QFETCH(EchoCounts, expected);
    QFETCH(QList<qint64>, roundTripsMs);

    VirtualClock clock;
    LatencyHistogram roundTrips;
    // The row sets the maximum window and the first sequence; the time-out is the default.
    EchoMatcher matcher(roundTrips, EchoMatcher::DefaultTimeoutNs, maxWindow, firstSequence);
    // Each stamped sequence maps to its send time so that echoes can carry it back. Sequences
    // never sent echo with send time 0.
    std::map<quint32, qint64> sent;
    for (const QString &word : script.split(u' ')) {
        const QString rest = word.mid(1);
        const qint64 now = clock.monotonicNanoseconds();
        if (word.startsWith(u's')) {
            // "s*N" repeats the stamp N times at the same instant; a plain "s" stamps once.
            for (int n = word.startsWith(QStringLiteral("s*")) ? word.mid(2).toInt() : 1; n > 0; --n) {
                const StampHeader stamp = matcher.stamp(8, now);
                QCOMPARE(stamp.sendNs, now);
                QCOMPARE(stamp.length, 8u);
                sent[stamp.sequence] = now;
            }
        } else if (word.startsWith(u'+')) {
            clock.advance(rest.toLongLong());
        } else if (word.startsWith(u'e') || word.startsWith(u'a')) {
            // Base 0 lets rows write sequences in hex with a 0x prefix.
            const quint32 sequence = rest.toUInt(nullptr, 0);
            const qint64 sendNs = sent.count(sequence) ? sent[sequence] : 0;
            // An 'a' word shifts the echoed send time by 12345 ns to make it an altered echo.
            matcher.echoed({sequence, 8, word.startsWith(u'a') ? sendNs + 12345 : sendNs}, now);
        } else if (word == u"E") {
            matcher.expire(now);
        } else if (word == u"F") {
            matcher.giveUpAll();
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown word ") + word));
        }
    }
    QCOMPARE(matcher.counts(), expected);
    // Late answers have already left lost, so what is outstanding is what was neither answered nor
    // is still lost. For example, "s +2500 E e0" gives 1 − 1 − 0 = 0.
    QCOMPARE(matcher.outstanding(), expected.sent - expected.answered - expected.lost);

    // The expected samples go through a histogram of the same kind, so any bucketing applies to
    // both sides alike.
    LatencyHistogram wanted;
    for (qint64 ms : roundTripsMs)
        wanted.record(ms * Ms);
    QCOMPARE(roundTrips.count(), wanted.count());
    QCOMPARE(roundTrips.minimum(), wanted.minimum());
    QCOMPARE(roundTrips.maximum(), wanted.maximum());
    QCOMPARE(roundTrips.mean(), wanted.mean());
}

// A long run with echoes lost, late, duplicated and out of order, on a time-out of 100 ms
// checked every 10 ms, against a count that keeps every send: the same counts, the same round
// trips. Every echo comes back within the time sends are remembered, so none is unknown but
// those never sent.
void EchoMatcherTest::againstEverySendKept()
{
    constexpr qint64 timeout = 100 * Ms;
    LatencyHistogram roundTrips;
    // 100 ms time-out with the default window limits.
    EchoMatcher matcher(roundTrips, timeout);
    LatencyHistogram keptRoundTrips;
    EchoCounts kept;
    // The model state per send: answered sends turn later echoes into duplicates, given-up ones
    // into late answers.
    enum State { Outstanding, Answered, GivenUp };
    std::map<qint64, std::pair<qint64, State>> sends; // every send: its time and state
    std::multimap<qint64, quint32> echoes;             // due time, sequence

    // Fixed seed: every run replays the same fates.
    std::mt19937_64 random(27);
    qint64 sequence = 0;
    // 20 s in half-millisecond steps: 40000 sends.
    for (qint64 now = 0; now < 20000 * Ms; now += Ms / 2) {
        // A send every half millisecond; its echo after 0.1 to 30 ms, or lost, or late (after
        // the time-out, before it is forgotten), or twice; now and then one never sent.
        const StampHeader stamp = matcher.stamp(64, now);
        QCOMPARE(qint64(stamp.sequence), sequence);
        sends[sequence] = {now, Outstanding};
        ++kept.sent;
        // Fates 0 to 4 have no prompt echo, and 0 and 1 of them get a late one instead. 97 to 99
        // echo twice, and 50 adds an echo of a sequence 1000 ahead. That sequence is sent 500 ms
        // later, well after its echo is due within about 30 ms, so the echo is unknown.
        const unsigned fate = unsigned(random() % 100);
        const qint64 delay = Ms / 10 + qint64(random() % quint64(30 * Ms));
        if (fate >= 5)
            echoes.emplace(now + delay, quint32(sequence));
        if (fate < 2)
            echoes.emplace(now + timeout + Ms + qint64(random() % quint64(90 * Ms)), quint32(sequence));
        if (fate >= 97)
            echoes.emplace(now + delay + qint64(random() % quint64(5 * Ms)), quint32(sequence));
        if (fate == 50)
            echoes.emplace(now + delay, quint32(sequence + 1000));
        ++sequence;

        // Due echoes go out in due-time order and are erased as delivered.
        for (auto due = echoes.begin(); due != echoes.end() && due->first <= now; due = echoes.erase(due)) {
            const auto send = sends.find(qint64(due->second));
            matcher.echoed({due->second, 64, send == sends.end() ? 0 : send->second.first}, now);
            if (send == sends.end()) {
                ++kept.unknown;
            } else if (send->second.second == Answered) {
                ++kept.duplicated;
            } else {
                // A given-up send answered now moves one count from lost to late.
                if (send->second.second == GivenUp) {
                    ++kept.late;
                    --kept.lost;
                }
                send->second.second = Answered;
                ++kept.answered;
                keptRoundTrips.record(now - send->second.first);
            }
        }
        if (now % (10 * Ms) == 0) {
            matcher.expire(now);
            // The sends that reached the time-out since the last look (one every half ms).
            for (qint64 s = std::max<qint64>(0, (now - timeout - 10 * Ms) / (Ms / 2));
                 s < sequence && sends[s].first <= now - timeout; ++s) {
                if (sends[s].second == Outstanding) {
                    sends[s].second = GivenUp;
                    ++kept.lost;
                }
            }
            QCOMPARE(matcher.counts(), kept);
        }
    }
    // The model's counterpart: whatever is still outstanding becomes lost.
    matcher.giveUpAll();
    for (auto &[s, send] : sends)
        kept.lost += send.second == Outstanding;
    QCOMPARE(matcher.counts(), kept);
    QCOMPARE(roundTrips.summary().p99, keptRoundTrips.summary().p99);
    QCOMPARE(roundTrips.summary().mean, keptRoundTrips.summary().mean);
    QCOMPARE(roundTrips.count(), keptRoundTrips.count());
    // Each fate must have happened often enough for the comparison to mean something.
    QVERIFY(kept.late > 100);
    QVERIFY(kept.duplicated > 100);
    QVERIFY(kept.lost > 100);
}

// Echoes that come back over a stream, joined and split at every byte, among bytes that are no
// stamp: each matched once.
void EchoMatcherTest::echoesOverAStream()
{
    VirtualClock clock;
    LatencyHistogram roundTrips;
    EchoMatcher matcher(roundTrips);
    QByteArray stream;
    for (int i = 0; i < 50; ++i) {
        const StampHeader stamp = matcher.stamp(8, clock.monotonicNanoseconds());
        // StampHeader::Size bytes that encodeStamp fills.
        QByteArray message(StampHeader::Size, '\0');
        encodeStamp(stamp, message.data());
        // "payload" plus 0x89 is the 8 bytes the stamp announces. Each seventh message (i = 0, 7,
        // …, 49, eight of them) also gets three stray bytes, 24 unstamped in all.
        stream += message + "payload" + char(0x89) + (i % 7 == 0 ? QByteArray("\x89RS") : QByteArray());
        // Message i is sent at i ms; all are read at 60 ms, so round trips run from 60 ms (i = 0)
        // down to 11 ms (i = 49).
        clock.advance(1);
    }
    clock.advance(10);
    // Pieces of 1 to 5 bytes, so headers and payloads are split at shifting places.
    for (qsizetype at = 0; at < stream.size(); at += 1 + at % 5)
        matcher.streamEchoes(stream.constData() + at, std::min<qsizetype>(1 + at % 5, stream.size() - at),
                             clock.monotonicNanoseconds());
    matcher.streamEnded();
    QCOMPARE(matcher.counts(), (EchoCounts{.sent = 50, .answered = 50, .unstampedBytes = 8 * 3}));
    QCOMPARE(roundTrips.minimum(), 11 * Ms);
    QCOMPARE(roundTrips.maximum(), 60 * Ms);
}

// The window holds what is to be remembered, not what was ever sent: ten sends a second stay
// under a kilobyte however long; a stall of echoes grows it up to its maximum and no further
// (the oldest given up); once the echoes flow again it comes back down.
void EchoMatcherTest::windowFollowsWhatIsOutstanding()
{
    LatencyHistogram roundTrips;
    EchoMatcher matcher(roundTrips);
    qint64 now = 0;
    // Each send is echoed 1 ms later and expire runs once a simulated second.
    for (int i = 0; i < 36000; ++i, now += 100 * Ms) { // an hour at ten a second
        const StampHeader stamp = matcher.stamp(64, now);
        matcher.echoed(stamp, now + Ms);
        if (i % 10 == 0)
            matcher.expire(now);
    }
    // The window must stay at 113 entries or fewer.
    QVERIFY2(matcher.window() * 9 < 1024, qPrintable(QString::number(matcher.window())));

    // Sends 10 µs apart with no echoes: the window stops at DefaultMaxWindow and each send beyond
    // it is given up as lost.
    for (int i = 0; i < 100000; ++i, now += 10000) // 100,000 a second, no echo
        matcher.stamp(64, now);
    QCOMPARE(matcher.window(), EchoMatcher::DefaultMaxWindow);
    QCOMPARE(matcher.counts().lost, 100000 - EchoMatcher::DefaultMaxWindow);

    // Far past every time-out, repeated expire calls bring the window back to its initial size,
    // with all 100000 lost and none outstanding.
    now += 10 * EchoMatcher::DefaultTimeoutNs;
    for (int i = 0; i < 20; ++i)
        matcher.expire(now);
    QCOMPARE(matcher.window(), EchoMatcher::InitialWindow);
    QCOMPARE(matcher.counts().lost, 100000);
    QCOMPARE(matcher.outstanding(), 0);
}

// A session's figures: its connections' counts added up, and an interval's as the difference of
// two readings, where a late echo makes the interval's lost go down.
void EchoMatcherTest::intervalsAndConnections()
{
    LatencyHistogram roundTrips;
    EchoMatcher first(roundTrips);
    // Both matchers record into one histogram, as connections of one session do.
    EchoMatcher second(roundTrips);
    const StampHeader early = first.stamp(8, 0);
    second.stamp(8, 0);
    // 1.5 time-outs: the send is given up but still remembered, so its echo comes as late.
    const qint64 late = EchoMatcher::DefaultTimeoutNs * 3 / 2; // given up, still remembered
    first.expire(late);
    second.giveUpAll();
    EchoCounts before = first.counts();
    // A session's counts are the sum of its matchers' counts.
    before += second.counts();
    QCOMPARE(before, (EchoCounts{.sent = 2, .lost = 2}));

    first.echoed(early, late);
    // Sequence 9 was never sent by the second matcher: unknown, and no round trip.
    second.echoed({9, 8, 0}, 0);
    second.stamp(8, 0);
    EchoCounts after = first.counts();
    after += second.counts();
    // Fields are signed, so an interval's lost can go below zero when a late echo comes.
    QCOMPARE(after - before, (EchoCounts{.sent = 1, .answered = 1, .late = 1, .lost = -1, .unknown = 1}));
    // Only the late echo adds a sample.
    QCOMPARE(roundTrips.count(), 1);
}

// No widgets are used, so no GUI application is needed.
QTEST_GUILESS_MAIN(EchoMatcherTest)
#include "tst_echomatcher.moc"
