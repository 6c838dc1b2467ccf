// The server's count of stamped arrivals, through its session under a core application with real
// loopback sockets: tables of stamp sequences (lost, reordered, duplicated, across the sequence's
// wrap, cut headers, bytes of no stamp among stamps, a header split across a client's reads)
// from a TCP client (its row and the totals) and from a UDP sender; nothing counted for senders
// that send no stamp; UDP senders counted apart, and those beyond the bound counted as such.
#include "datagramsenders.h"
#include "serversession.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "stampscript.h"
#include "virtualclock.h"

#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rill;
using Protocol = ServerSession::Protocol;

// Registering ArrivalCounts with the meta-type system lets it be a QTest data column and be read
// back with QFETCH.
Q_DECLARE_METATYPE(rill::ArrivalCounts)

namespace {

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Splits on single spaces, skipping empty words, so an empty text gives an empty list. A word that
// is not a number becomes 0.
QList<int> numbers(const QString &text)
{
    QList<int> list;
    for (const QString &word : text.split(u' ', Qt::SkipEmptyParts))
        list << word.toInt();
    return list;
}

// Compares the session-wide stamp figures, and requires exactly one sender, so it fits only rows
// with one client or one UDP sender. The truncated count is not checked here; TCP rows also
// compare the client's whole ArrivalCounts.
void compareFigures(const StampFigures &figures, const ArrivalCounts &expected)
{
    QCOMPARE(figures.senders, 1);
    QCOMPARE(figures.received, expected.received);
    QCOMPARE(figures.lost, expected.lost);
    QCOMPARE(figures.reordered, expected.reordered);
    QCOMPARE(figures.duplicated, expected.duplicated);
    QCOMPARE(figures.unstampedBytes, expected.unstampedBytes);
}

} // namespace

class ServerStampsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each test function, and each data row, gets a VirtualClock made before it runs and destroyed
    // after it.
    void init() { clock = std::make_unique<VirtualClock>(); }
    void cleanup() { clock.reset(); }

    void sequences_data();
    void sequences();
    void unstampedSendersCostNoCounter();
    void udpSendersCountedApartUpToTheBound();

private:
    std::unique_ptr<VirtualClock> clock;
};

// The seven rows in the loop are made once per protocol, under names prefixed "UDP: " or "TCP: ".
// Example: "0 1 3 4 7" gives 5 received and 3 lost (2, 5 and 6). In "late after counted lost", 2
// is first counted lost, then counted as reordered when it arrives, which leaves lost at 0.
void ServerStampsTest::sequences_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<QString>("script");
    // TCP: the stream's bytes are sent in reads cut at these offsets, each taken before the next
    // is sent (none: as one send).
    QTest::addColumn<QString>("cuts");
    QTest::addColumn<ArrivalCounts>("expected");

    for (const bool tcp : {false, true}) {
        const char *const how = tcp ? "TCP: " : "UDP: ";
        auto row = [&](const char *name) -> QTestData & { return QTest::newRow(qPrintable(how + QString::fromLatin1(name))); };
        row("in order") << tcp << "0..9" << "" << ArrivalCounts{.received = 10};
        row("lost") << tcp << "0 1 3 4 7" << "" << ArrivalCounts{.received = 5, .lost = 3};
        row("reordered") << tcp << "0 2 1 3 5 4" << "" << ArrivalCounts{.received = 6, .reordered = 2};
        row("late after counted lost") << tcp << "0 1 3 4 2" << "" << ArrivalCounts{.received = 5, .reordered = 1};
        row("duplicated") << tcp << "0 1 1 2 0" << "" << ArrivalCounts{.received = 3, .duplicated = 2};
        // 0xFFFFFFFF is followed by 0, so only the missing 1 counts as lost.
        row("sequence wrap") << tcp << "0xFFFFFFFE 0xFFFFFFFF 0 2" << ""
                             << ArrivalCounts{.received = 4, .lost = 1};
        row("unstamped bytes among stamped") << tcp << "0 x100 1 x7 2" << ""
                                             << ArrivalCounts{.received = 3, .unstampedBytes = 107};
    }
    // By the expected counts, the datagram marked ~ holds 12 bytes that are no whole header. They
    // count as unstamped and as truncated, and its sequence 1 counts as lost.
    QTest::newRow("UDP: a cut header") << false << "0 ~1 2" << ""
                                       << ArrivalCounts{.received = 2, .lost = 1, .truncated = 1, .unstampedBytes = 12};
    QTest::newRow("UDP: a cut payload, still counted") << false << "0 !1 2" << ""
                                                       << ArrivalCounts{.received = 3, .truncated = 1};
    // In a stream the next header follows the cut one, so nothing counts as truncated; only its 12
    // bytes and its sequence are counted.
    QTest::newRow("TCP: a cut header among whole ones") << true << "0 ~1 2" << ""
                                                        << ArrivalCounts{.received = 2, .lost = 1, .unstampedBytes = 12};
    QTest::newRow("TCP: ending inside a payload") << true << "0 1 !2" << ""
                                                  << ArrivalCounts{.received = 3, .truncated = 1};
    // Message 0 is bytes 0 to 31, message 1 bytes 32 to 63.
    QTest::newRow("TCP: a header split across reads") << true << "0 1 2" << "40"
                                                      << ArrivalCounts{.received = 3};
    // The cuts fall inside message 1 and split it into reads of 2, 2, 4, 4, 8, 2 and 1 bytes. The
    // last read runs from byte 55 to the end of the stream.
    QTest::newRow("TCP: a header split at every field") << true << "0 1 2" << "34 36 40 44 52 54 55"
                                                        << ArrivalCounts{.received = 3};
    // The first read holds only the first two bytes of message 0, before any stamp has been seen.
    QTest::newRow("TCP: the first magic split before counting began") << true << "0 1" << "2"
                                                                      << ArrivalCounts{.received = 2};
    // The 33 unstamped bytes arrive as reads of 20 and 13 bytes. Message 0 starts the third read.
    QTest::newRow("TCP: no stamp in the first reads") << true << "x33 0 1" << "20 33"
                                                      << ArrivalCounts{.received = 2, .unstampedBytes = 33};
    // The first read holds the 33 unstamped bytes and the first 2 bytes of message 0.
    QTest::newRow("TCP: the first magic split after unstamped bytes") << true << "x33 0 1" << "35"
                                                                      << ArrivalCounts{.received = 2, .unstampedBytes = 33};
}

void ServerStampsTest::sequences()
{
    QFETCH(bool, tcp);
    QFETCH(QString, script);
    QFETCH(QString, cuts);
    QFETCH(ArrivalCounts, expected);
    ServerSession session;
    // listenOn reports success as false. Port 0 leaves the choice to the system, and the chosen
    // port is read back from the first listening socket.
    QVERIFY(!session.listenOn(tcp ? Protocol::Tcp : Protocol::Udp, 0));
    const sockaddr_in to = loopback(quint16(session.sckLocal()[0].LocalPort()));
    const QList<QByteArray> pieces = stampscript::pieces(script);
    if (!tcp) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (const QByteArray &piece : pieces)
            QCOMPARE(::sendto(fd, piece.constData(), size_t(piece.size()), 0,
                              reinterpret_cast<const sockaddr *>(&to), sizeof to),
                     ssize_t(piece.size()));
        // Waiting until every datagram has been taken makes the figures final before they are
        // compared.
        QTRY_COMPARE(session.figures().itemsIn, qint64(pieces.size()));
        ::close(fd);
        compareFigures(session.figures().stamps, expected);
        QCOMPARE(session.datagramSenders().senders(), 1);
        return;
    }
    const QByteArray stream = pieces.join();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
    qsizetype from = 0;
    QList<int> reads = numbers(cuts);
    // The stream's full size closes the list, so the last send carries the rest; with no cuts, it
    // is the only send. Cuts must rise and stay below the stream's size.
    reads << int(stream.size());
    for (const int cut : reads) {
        QCOMPARE(::send(fd, stream.constData() + from, size_t(cut - from), MSG_NOSIGNAL), ssize_t(cut - from));
        from = cut;
        QTRY_COMPARE(session.figures().bytesIn, qint64(from)); // taken before the next is sent
    }
    ::close(fd);
    // Counts that depend on the stream's end, such as a payload cut off by the close, are final
    // only once the client's record has left the Connected state.
    QTRY_VERIFY(session.clientRecords().count() == 1
                && session.clientRecords().at(0).state != ClientRecord::State::Connected);
    QCOMPARE(session.clientRecords().at(0).stamps.counts(), expected);
    compareFigures(session.figures().stamps, expected);
}

// The checks below show that senders without a valid stamp neither add to the sender count nor
// start counting.
void ServerStampsTest::unstampedSendersCostNoCounter()
{
    ServerSession session;
    QVERIFY(!session.listenOn(Protocol::Udp, 0));
    const sockaddr_in to = loopback(quint16(session.sckLocal()[0].LocalPort()));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bytes with the magic inside, but not at a datagram's start: no stamp.
    for (const QByteArray &datagram : {QByteArray("plain"), QByteArray("x") + stampscript::message(0)})
        ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    // Both datagrams must be taken before the sender count of 0 means anything.
    QTRY_COMPARE(session.figures().itemsIn, 2);
    QCOMPARE(session.datagramSenders().senders(), 0);
    QCOMPARE(session.figures().stamps.senders, 0);
    ::close(fd);

    ServerSession tcpSession;
    QVERIFY(!tcpSession.listenOn(Protocol::Tcp, 0));
    const sockaddr_in tcpTo = loopback(quint16(tcpSession.sckLocal()[0].LocalPort()));
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QCOMPARE(::connect(client, reinterpret_cast<const sockaddr *>(&tcpTo), sizeof tcpTo), 0);
    const QByteArray text = stampscript::stream(QStringLiteral("x5000 m3")); // ends in a magic's start
    ::send(client, text.constData(), size_t(text.size()), MSG_NOSIGNAL);
    QTRY_COMPARE(tcpSession.figures().bytesIn, qint64(text.size()));
    // Both waits are needed: bytesIn shows that the text was read, and the record shows that the
    // client is known.
    QTRY_COMPARE(tcpSession.clientRecords().count(), 1);
    QVERIFY(!tcpSession.clientRecords().at(0).stamps.isCounting());
    QCOMPARE(tcpSession.figures().stamps.senders, 0);
    ::close(client);
}

// With the warning slot connected before listening, every warning the session raises is collected.
void ServerStampsTest::udpSendersCountedApartUpToTheBound()
{
    ServerSession session;
    QStringList warnings;
    connect(&session, &ServerSession::warning, this, [&](const QString &line) { warnings << line; });
    QVERIFY(!session.listenOn(Protocol::Udp, 0));
    const sockaddr_in to = loopback(quint16(session.sckLocal()[0].LocalPort()));
    // Two senders whose sequences interleave: each counted by its own.
    const int one = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int two = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto send = [&](int fd, quint32 sequence) {
        const QByteArray datagram = stampscript::message(sequence);
        ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    };
    // Sender one sends 0 1 2 3 and sender two sends 0 1 5 3. Only two's figures show losses and
    // reordering, which proves each sender is counted on its own.
    for (const quint32 sequence : {0, 1, 2, 3})
        send(one, sequence), send(two, sequence == 2 ? 5 : sequence); // two: 0 1 5 3
    QTRY_COMPARE(session.figures().itemsIn, 8);
    StampFigures figures = session.figures().stamps;
    QCOMPARE(figures.senders, 2);
    QCOMPARE(figures.received, 8);
    QCOMPARE(figures.lost, 2);      // two's 2 and 4
    QCOMPARE(figures.reordered, 1); // two's 3
    QCOMPARE(figures.duplicated, 0);
    ::close(one);
    ::close(two);

    // Senders beyond the bound: their stamped datagrams are counted as not counted by sender.
    const int beyond = 3;
    // The two senders above are still known, so the total reaches MaxSenders + 3, and exactly 3
    // senders fall beyond the bound.
    const int more = DatagramSenders::MaxSenders - 2 + beyond;
    for (int i = 0; i < more; ++i) {
        // Each from an address of its own (all of 127/8 is loopback): a port given again is
        // the same sender.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from = loopback(0);
        from.sin_addr.s_addr = htonl(0x7F010000u | quint32(i / 250) << 8 | quint32(i % 250 + 1));
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from), 0);
        send(fd, 0);
        ::close(fd);
        // Every 256 sends, this waits until the server has taken all of them, so at most 256
        // datagrams are ever waiting.
        if (i % 256 == 255)
            QTRY_COMPARE(session.figures().itemsIn, 8 + i + 1);
    }
    QTRY_COMPARE(session.figures().itemsIn, 8 + more);
    figures = session.figures().stamps;
    QCOMPARE(figures.senders, DatagramSenders::MaxSenders);
    QCOMPARE(figures.uncountedDatagrams, beyond);
    // Each sender within the bound adds its one datagram to the first eight; the three beyond the
    // bound add none.
    QCOMPARE(figures.received, 8 + DatagramSenders::MaxSenders - 2);
    // Three senders go beyond the bound, yet exactly one warning is expected.
    QCOMPARE(warnings, QStringList{QStringLiteral("Stamped datagrams from more than %1 senders: those of the "
                                                  "others are not counted").arg(DatagramSenders::MaxSenders)});
}

// The tests run under a core application, with no GUI, which the session's sockets need for their
// event loop.
QTEST_GUILESS_MAIN(ServerStampsTest)
#include "tst_serverstamps.moc"
