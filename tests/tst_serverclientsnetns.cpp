// Forty thousand short connections, one after another, to a server that numbers its clients:
// past 32,767 the numbers of clients gone are given again, lowest first, no connection is
// refused, and the server keeps no socket for a client gone. In a network namespace of its own
// (tests/netns/run-alone.sh), so its ports and its closing connections touch nothing else.
#include "serversession.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "virtualclock.h"

#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace rill;

class ServerClientsNetnsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fortyThousandShortConnections();
};

void ServerClientsNetnsTest::fortyThousandShortConnections()
{
    if (!qEnvironmentVariableIsSet("RILL_OWN_NETNS"))
        QSKIP("run through tests/netns/run-alone.sh, which gives it a network namespace of its own");
    constexpr int Connections = 40000;
    constexpr int Ahead = 1000; // connections made and not yet seen by the server, at most

    VirtualClock clock;
    ServerSession session;
    QVERIFY(!session.listenOn(ServerSession::Protocol::Tcp, 0));
    const quint16 port = quint16(session.sckLocal()[0].LocalPort());
    QStringList refusals;
    connect(&session, &ServerSession::statusLine, this, [&](const QString &line) {
        if (line.contains(QLatin1String("refused")))
            refusals << line;
    });
    std::atomic<int> connected{0};
    int closed = 0;
    int mostHeld = 0;
    QList<int> numbersGivenAgain; // the numbers of the connections past the limit
    connect(&session, &ServerSession::connectionEvent, this,
            [&](const ItemSource &source, const QString &event) {
                if (event == QLatin1String("connected")) {
                    if (connected.fetch_add(1) >= ServerSession::MaxConnections)
                        numbersGivenAgain << source.client;
                } else {
                    ++closed;
                }
                mostHeld = qMax(mostHeld, session.sckLocal().loadedCount());
            });

    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    std::thread clients([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < Connections && !stop; ++i) {
            while (i - connected.load() > Ahead && !stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
                ++failed;
            ::close(fd);
        }
        done = true;
    });
    // A refusal ends the wait at once: the refused connection is never seen, so the clients
    // would stop there.
    const bool allSeen = QTest::qWaitFor(
            [&] { return (done && closed == connected && connected == Connections) || !refusals.isEmpty(); },
            120000) && refusals.isEmpty();
    stop = true;
    clients.join();

    QVERIFY2(allSeen, qPrintable(QStringLiteral("%1 connected, %2 closed; %3")
                                         .arg(connected.load()).arg(closed).arg(refusals.join(QStringLiteral("; ")))));
    QCOMPARE(failed.load(), 0);
    QCOMPARE(refusals, QStringList());
    QCOMPARE(session.intConnCount(), ServerSession::MaxConnections);
    QCOMPARE(numbersGivenAgain.size(), Connections - ServerSession::MaxConnections);
    QCOMPARE(*std::min_element(numbersGivenAgain.cbegin(), numbersGivenAgain.cend()), 1);
    QVERIFY(*std::max_element(numbersGivenAgain.cbegin(), numbersGivenAgain.cend()) <= ServerSession::MaxConnections);
    QVERIFY2(mostHeld <= 1 + Ahead + 1, qPrintable(QString::number(mostHeld)));
    QCOMPARE(session.sckLocal().loadedCount(), 1); // the listener alone
}

QTEST_GUILESS_MAIN(ServerClientsNetnsTest)
#include "tst_serverclientsnetns.moc"
