// Fifteen thousand clients held at once by a server that numbers them, in a network namespace of
// its own (tests/netns/run-alone.sh): every connection is taken, every client's bytes arrive
// exactly as sent under its own number, and all of them are there together. The clients live in
// two helper processes (a process may hold 20,000 descriptors here, and the server needs one per
// client on its own).
#include "clientpayload.h"
#include "filelimit.h"
#include "serversession.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"

#include <QProcess>
#include <QtTest>
#include <memory>

using namespace rill;

class ServerScaleNetnsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fifteenThousandClientsHeldAndServed();
};

// Two helper processes, each told the port, its share of the clients and its first id, connect and
// send. The test waits until every client is connected, every expected byte has arrived and each
// helper has printed something. It then checks each numbered client's bytes against the payload of
// the id those bytes name, closes the helpers' input and waits for every client to close.
void ServerScaleNetnsTest::fifteenThousandClientsHeldAndServed()
{
    // The test needs a network namespace of its own, and the script marks that with
    // RILL_OWN_NETNS; anywhere else it is skipped rather than failed.
    if (!qEnvironmentVariableIsSet("RILL_OWN_NETNS"))
        QSKIP("run through tests/netns/run-alone.sh, which gives it a network namespace of its own");
    constexpr int Clients = 15000;
    constexpr int Helpers = 2;
    // Raised before the listener opens, since the server holds one descriptor for each of the
    // 15,000 clients besides its listener.
    raiseOpenFileLimit();

    ServerSession session;
    QVERIFY(!session.listenOn(ServerSession::Protocol::Tcp, 0));
    const quint16 port = quint16(session.sckLocal()[0].LocalPort());
    // Indexed by the number the session gives each client, 1 to Clients; slot 0 is never filled,
    // hence Clients + 1 entries.
    std::vector<QByteArray> received(Clients + 1); // by client number
    int connected = 0;
    int closed = 0;
    QStringList other;
    connect(&session, &ServerSession::arrival, this,
            [&](const QByteArray &data, const ItemSource &source) {
                // Bytes from a source numbered outside 1..Clients are not stored, so no number can
                // index past the vector; such a client would then fail the per-number check below.
                if (source.client >= 1 && source.client <= Clients)
                    received[size_t(source.client)] += data;
            });
    connect(&session, &ServerSession::connectionEvent, this,
            [&](const ItemSource &, const QString &event) {
                if (event == QLatin1String("connected"))
                    ++connected;
                else if (event == QLatin1String("closed"))
                    ++closed;
                else
                    other << event;
            });
    // Only the "Listening" status line is expected. Any other status line, event or warning goes
    // to other, which must stay empty and is printed when the wait fails.
    connect(&session, &ServerSession::statusLine, this, [&](const QString &line) {
        if (!line.startsWith(QLatin1String("Listening")))
            other << line;
    });
    connect(&session, &ServerSession::warning, this, [&](const QString &line) { other << line; });

    // The helpers are given ids 0 to Clients - 1, so the total to expect is the sum of their
    // payload sizes.
    qint64 expectedBytes = 0;
    for (long id = 0; id < Clients; ++id)
        expectedBytes += qint64(clientPayload(id).size());
    qint64 receivedBytes = 0;
    // A second handler on the same signal counts every byte, whatever its source, for the
    // comparison in the wait below.
    connect(&session, &ServerSession::arrival, this, [&](const QByteArray &data) { receivedBytes += data.size(); });

    std::vector<std::unique_ptr<QProcess>> helpers;
    for (int i = 0; i < Helpers; ++i) {
        helpers.push_back(std::make_unique<QProcess>());
        // Each helper gets the port, its share (15000 / 2 = 7500) and its first id (i * 7500): ids
        // 0..7499 go to the first helper and 7500..14999 to the second.
        helpers.back()->start(QStringLiteral(CONNECTIONCLIENTS_PATH),
                              {QString::number(port), QString::number(Clients / Helpers),
                               QString::number(i * (Clients / Helpers))});
    }
    // A helper counts as done once it has written anything to standard output.
    // readAllStandardOutput consumes what it reads, so the "done" property keeps that answer for
    // later calls. The lambda returns false at the first helper not yet done.
    const auto helpersDone = [&] {
        for (const auto &helper : helpers) {
            if (!helper->readAllStandardOutput().isEmpty() || helper->property("done").toBool())
                helper->setProperty("done", true);
            else
                return false;
        }
        return true;
    };
    // All three conditions must hold at the same moment, within three minutes: every connection
    // taken, every byte arrived, and both helpers reporting.
    const bool allIn = QTest::qWaitFor(
            [&] { return connected == Clients && receivedBytes == expectedBytes && helpersDone(); }, 180000);
    QVERIFY2(allIn, qPrintable(QStringLiteral("%1 connected, %2 of %3 bytes; %4")
                                       .arg(connected).arg(receivedBytes).arg(expectedBytes)
                                       .arg(other.join(QStringLiteral("; ")))));
    QCOMPARE(session.clients().clientsConnected(), Clients);
    QCOMPARE(other, QStringList());

    // Every client's bytes, whole and in order, under its own number.
    std::vector<bool> seen(Clients, false);
    // The session's numbers need not follow the helpers' ids. Each client's bytes must therefore
    // begin "client <id>\n", and that id picks the expected payload. seen rejects a second number
    // that claims the same id.
    for (int number = 1; number <= Clients; ++number) {
        const QByteArray &bytes = received[size_t(number)];
        const qsizetype lineEnd = bytes.indexOf('\n');
        // "client " is 7 characters, so lineEnd > 7 requires at least one character of id before
        // the newline.
        QVERIFY2(bytes.startsWith("client ") && lineEnd > 7, qPrintable(QString::number(number)));
        // For bytes "client 42\n...", lineEnd is 9, so mid(7, 2) gives "42".
        const long id = bytes.mid(7, lineEnd - 7).toLong();
        QVERIFY(id >= 0 && id < Clients && !seen[size_t(id)]);
        seen[size_t(id)] = true;
        const std::string expected = clientPayload(id);
        QVERIFY2(bytes == QByteArray(expected.data(), qsizetype(expected.size())),
                 qPrintable(QStringLiteral("client %1 (id %2)").arg(number).arg(id)));
    }

    // Once their input ends, the helpers are expected to close their connections; the wait below
    // requires a "closed" event for every client.
    for (const auto &helper : helpers)
        helper->closeWriteChannel();
    QVERIFY2(QTest::qWaitFor([&] { return closed == Clients; }, 120000),
             qPrintable(QStringLiteral("%1 of %2 closed").arg(closed).arg(Clients)));
    for (const auto &helper : helpers) {
        // A helper may already have exited; otherwise it gets 30 seconds. Either way it must exit
        // with code 0.
        QVERIFY(helper->state() == QProcess::NotRunning || helper->waitForFinished(30000));
        QCOMPARE(helper->exitCode(), 0);
    }
    // With every client closed, no client socket remains loaded beside the listener.
    QTRY_COMPARE(session.sckLocal().loadedCount(), 1); // the listener alone
}

QTEST_GUILESS_MAIN(ServerScaleNetnsTest)
#include "tst_serverscalenetns.moc"
