// Loss and reordering counted by rillhost over a real path of network namespaces (made by
// tests/netns/run-stamp-path.sh; this program runs in the sender's): stamped datagrams from a
// sender here, through a router, to rillhost --headless in the host's namespace.
//   - a 5 % random drop in the router's FORWARD chain (iptables statistic; this kernel has no
//     netem): the messages rillhost counts lost are exactly the packets the rule dropped;
//   - a relay here that swaps some neighbouring datagrams: the reorders rillhost counts are
//     exactly the swaps.
// Nothing else may drop: the rate is modest, the buffers large, rillhost's own drop count is
// checked to be 0, and every count is read after everything has arrived. The last message goes
// out after the drop rule is gone, so losses at the end are counted too.
#include "jsonlines.h"
#include "stampheader.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

const QString Namespaces = qEnvironmentVariable("RILL_NETNS");
constexpr quint16 HostPort = 9080;
constexpr int Messages = 20000;
constexpr int Burst = 50; // messages between pauses of a millisecond: about 40,000 a second at most

qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

QByteArray stamped(quint32 sequence)
{
    QByteArray bytes(rill::StampHeader::Size + 32, 'p');
    rill::encodeStamp({sequence, 32, monotonicNs()}, bytes.data());
    return bytes;
}

sockaddr_in address(const char *ip, quint16 port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &to.sin_addr);
    return to;
}

int datagramSocket()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    return fd;
}

// A command in one of the path's namespaces; its standard output.
QByteArray inNamespace(const QString &node, const QStringList &command, int *status = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("ip"), QStringList{"netns", "exec", Namespaces + u'-' + node} + command);
    process.waitForFinished(20000);
    if (status)
        *status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

// The packets the router's drop rule has dropped.
qint64 ruleDrops()
{
    const QByteArray listing = inNamespace(QStringLiteral("router"), {"iptables", "-L", "FORWARD", "-v", "-x", "-n"});
    for (const QByteArray &line : listing.split('\n')) {
        if (line.contains("DROP") && line.contains("statistic")) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            return fields.value(0).toLongLong();
        }
    }
    return -1;
}

const QStringList DropRule{"FORWARD", "-p", "udp", "--dport", QString::number(HostPort), "-m", "statistic",
                           "--mode", "random", "--probability", "0.05", "-j", "DROP"};

} // namespace

class StampPathsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lossAndReorderingCountedExactly_data();
    void lossAndReorderingCountedExactly();
};

void StampPathsTest::lossAndReorderingCountedExactly_data()
{
    QTest::addColumn<bool>("drop");  // the router drops 5 % at random
    QTest::addColumn<bool>("swap");  // the relay swaps every third pair of neighbours
    QTest::newRow("5 % dropped by the router") << true << false;
    QTest::newRow("neighbours swapped by a relay") << false << true;
}

void StampPathsTest::lossAndReorderingCountedExactly()
{
    QFETCH(bool, drop);
    QFETCH(bool, swap);
    if (Namespaces.isEmpty())
        QSKIP("run by tests/netns/run-stamp-path.sh, which makes the namespaces");

    QProcess host;
    host.setStandardOutputFile(QProcess::nullDevice());
    host.start(QStringLiteral("ip"), {"netns", "exec", Namespaces + "-host", QStringLiteral(RILLHOST_PATH),
                                      "--headless", "--udp", QString::number(HostPort), "--json", "--interval",
                                      "0.2"});
    QByteArray err;
    QVERIFY(QTest::qWaitFor([&] { return (err += host.readAllStandardError()).contains("\"listening\""); }, 10000));
    int status = 0;
    if (drop) {
        inNamespace(QStringLiteral("router"), QStringList{"iptables", "-A"} + DropRule, &status);
        QCOMPARE(status, 0);
    }

    // The sender sends to the host, or to the relay, a socket here that sends each datagram on
    // to the host as it comes, but holds the first of every third pair until the second has gone.
    const int fd = datagramSocket();
    const int relay = datagramSocket();
    const sockaddr_in to = address("10.80.2.2", HostPort);
    sockaddr_in relayAt = address("10.80.1.1", 0); // (an address of 127/8 cannot send off the host)
    socklen_t length = sizeof relayAt;
    QCOMPARE(::bind(relay, reinterpret_cast<const sockaddr *>(&relayAt), sizeof relayAt), 0);
    ::getsockname(relay, reinterpret_cast<sockaddr *>(&relayAt), &length);
    int swaps = 0;
    int relayed = 0;
    QByteArray held;
    auto sendTo = [](int from, const QByteArray &datagram, const sockaddr_in &target) {
        QCOMPARE(::sendto(from, datagram.constData(), size_t(datagram.size()), 0,
                          reinterpret_cast<const sockaddr *>(&target), sizeof target),
                 ssize_t(datagram.size()));
    };
    auto relayOne = [&] {
        char buffer[2048];
        const ssize_t size = ::recv(relay, buffer, sizeof buffer, 0); // there: a local send arrives at once
        QVERIFY(size > 0);
        const QByteArray datagram(buffer, size);
        if (relayed++ % 6 == 0) {
            held = datagram;
            return;
        }
        sendTo(relay, datagram, to);
        if (!held.isEmpty()) {
            sendTo(relay, std::exchange(held, QByteArray()), to);
            ++swaps;
        }
    };
    auto send = [&](const QByteArray &datagram) {
        if (!swap) {
            sendTo(fd, datagram, to);
            return;
        }
        sendTo(fd, datagram, relayAt);
        relayOne();
    };
    for (int i = 0; i < Messages; ++i) {
        send(stamped(quint32(i)));
        if (QTest::currentTestFailed())
            return;
        if (i % Burst == Burst - 1)
            QTest::qSleep(1);
    }
    if (!held.isEmpty())
        sendTo(relay, std::exchange(held, QByteArray()), to);

    // Everything has arrived once rillhost's count stays still; then the rule's count is final.
    auto summaryOf = [](const QByteArray &output, const char *type) {
        QList<QJsonObject> records;
        QString why;
        readJsonLines(output, &records, &why, true);
        for (qsizetype i = records.size() - 1; i >= 0; --i) {
            if (records[i].value("type").toString() == QLatin1String(type))
                return records[i];
        }
        return QJsonObject();
    };
    qint64 lastItems = -1;
    QElapsedTimer still;
    still.start();
    QVERIFY(QTest::qWaitFor([&] {
        err += host.readAllStandardError();
        const qint64 items = qint64(summaryOf(err, "interval").value("totalIn").toObject().value("items").toDouble());
        if (items != lastItems) {
            lastItems = items;
            still.restart();
        }
        return items > 0 && still.elapsed() > 1000;
    }, 60000));
    const qint64 dropped = drop ? ruleDrops() : 0;
    if (drop) {
        inNamespace(QStringLiteral("router"), QStringList{"iptables", "-D"} + DropRule, &status);
        QCOMPARE(status, 0);
    }
    // The last message, past the rule: what was dropped before it is all counted lost.
    send(stamped(quint32(Messages)));
    QVERIFY(QTest::qWaitFor([&] {
        err += host.readAllStandardError();
        return summaryOf(err, "interval").value("totalIn").toObject().value("items").toDouble() == lastItems + 1;
    }, 10000));
    ::kill(pid_t(host.processId()), SIGINT); // ip netns exec passes it on
    QVERIFY(host.waitForFinished(20000));
    err += host.readAllStandardError();
    const QJsonObject summary = summaryOf(err, "summary");
    QVERIFY2(!summary.isEmpty(), err.right(2000).constData());
    const QJsonObject stamps = summary.value("stamped").toObject();
    const qint64 received = qint64(stamps.value("received").toDouble());
    const qint64 lost = qint64(stamps.value("lost").toDouble());
    const qint64 reordered = qint64(stamps.value("reordered").toDouble());
    QCOMPARE(qint64(summary.value("kernelDrops").toDouble()), 0); // nothing dropped at the host
    QCOMPARE(qint64(stamps.value("duplicated").toDouble()), 0);
    QCOMPARE(received + lost, qint64(Messages) + 1);
    if (drop) {
        qInfo("router dropped %lld of %d, rillhost counted %lld lost", dropped, Messages, lost);
        QVERIFY(dropped > Messages / 40 && dropped < Messages / 10); // about 5 %
        QCOMPARE(lost, dropped);
        QCOMPARE(reordered, 0);
    } else {
        qInfo("the relay swapped %d pairs, rillhost counted %lld reordered", swaps, reordered);
        QCOMPARE(lost, 0);
        QCOMPARE(reordered, qint64(swaps));
    }
    ::close(fd);
    ::close(relay);
}

QTEST_GUILESS_MAIN(StampPathsTest)
#include "tst_stamppathsnetns.moc"
