#include "runtimeerror.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

using namespace rill;

namespace {

QByteArray allByteValues()
{
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes.append(char(b));
    return bytes;
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

int raisedNumber(const std::function<void()> &step)
{
    try {
        step();
    } catch (const RuntimeError &error) {
        return error.number;
    }
    return 0;
}

} // namespace

class SocketControlTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void connectsAndCarriesEveryByte()
    {
        QTcpServer peer;
        QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
        SocketControl socket;
        QSignalSpy arrivals(&socket, &SocketControl::DataArrival);
        socket.Connect(QStringLiteral("127.0.0.1"), peer.serverPort());
        QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
        QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
        QTRY_VERIFY(peer.hasPendingConnections());
        QTcpSocket *server = peer.nextPendingConnection();

        socket.SendData(QString::fromLatin1(allByteValues()));
        QByteArray received;
        QTRY_VERIFY((received += server->readAll()).size() >= 256);
        QCOMPARE(received, allByteValues());

        server->write(allByteValues());
        QString text;
        connect(&socket, &SocketControl::DataArrival, [&] {
            QString part;
            socket.GetData(part);
            text += part;
        });
        QTRY_COMPARE(text.size(), 256);
        QCOMPARE(text.toLatin1(), allByteValues());
        QVERIFY(!arrivals.isEmpty());
    }

    void peerCloseRaisesCloseAndLeavesClosing()
    {
        QTcpServer peer;
        QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
        SocketControl socket;
        QSignalSpy closed(&socket, &SocketControl::Closed);
        socket.Connect(QStringLiteral("localhost"), peer.serverPort());
        QTRY_COMPARE(socket.State(), int(SocketControl::StateConnected));
        QTRY_VERIFY(peer.hasPendingConnections());
        QTcpSocket *server = peer.nextPendingConnection();
        server->write("last words");
        server->disconnectFromHost();
        QTRY_COMPARE(closed.count(), 1);
        QCOMPARE(socket.State(), int(SocketControl::StateClosing));
        QByteArray rest;
        socket.GetData(rest);
        QCOMPARE(rest, QByteArray("last words")); // nothing sent before the close is lost
        socket.Close();
        QCOMPARE(socket.State(), int(SocketControl::StateClosed));
    }

    void failedAttemptsEndInError_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<double>("port");
        QTest::addColumn<int>("number");
        QTest::newRow("refused") << "127.0.0.1" << double(freePort()) << int(ErrorNumber::ConnectionRefused);
        QTest::newRow("port 0") << "127.0.0.1" << 0.0 << int(ErrorNumber::AddressNotAvailable);
        QTest::newRow("port beyond range") << "127.0.0.1" << 70000.0 << int(ErrorNumber::AddressNotAvailable);
        QTest::newRow("empty host") << "" << 88.0 << int(ErrorNumber::HostNotFound);
    }
    void failedAttemptsEndInError()
    {
        QFETCH(QString, host);
        QFETCH(double, port);
        QFETCH(int, number);
        SocketControl socket;
        QSignalSpy errors(&socket, &SocketControl::Error);
        socket.Connect(host, port);
        QCOMPARE(socket.State(), int(SocketControl::StateConnecting));
        QTRY_COMPARE(socket.State(), int(SocketControl::StateError));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().at(0).toInt(), number);
        QVERIFY(!errors.first().at(1).toString().isEmpty());
        socket.Close();
        QCOMPARE(socket.State(), int(SocketControl::StateClosed));
    }

    void listenerAcceptsManyIntoArray()
    {
        const quint16 port = freePort();
        SocketControlArray sockets;
        sockets.load(0).setLocalPort(port);
        sockets[0].Listen();
        QCOMPARE(sockets[0].State(), int(SocketControl::StateListening));
        int count = 0;
        connect(&sockets, &SocketControlArray::ConnectionRequest, [&](int index, long id) {
            QCOMPARE(index, 0);
            sockets.load(++count).Accept(id);
        });
        QList<QByteArray> arrivals;
        connect(&sockets, &SocketControlArray::DataArrival, [&](int index, qint64) {
            QByteArray data;
            sockets[index].GetData(data);
            arrivals << QByteArray::number(index) + ":" + data;
        });

        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 5; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(clients.back()->waitForConnected(5000));
        }
        QTRY_COMPARE(count, 5);
        QCOMPARE(sockets.upperBound(), 5);
        QCOMPARE(sockets[0].State(), int(SocketControl::StateListening));
        for (int i = 1; i <= 5; ++i)
            QCOMPARE(sockets[i].State(), int(SocketControl::StateConnected));

        clients[2]->write("from three");
        QTRY_COMPARE(arrivals, QList<QByteArray>{"3:from three"});
        sockets[3].SendData(QStringLiteral("reply\r\n"));
        QByteArray reply;
        QTRY_COMPARE(reply += clients[2]->readAll(), QByteArray("reply\r\n"));
    }

    void requestNotAcceptedIsRefused()
    {
        const quint16 port = freePort();
        SocketControl listener;
        listener.setLocalPort(port);
        listener.Listen();
        QSignalSpy requests(&listener, &SocketControl::ConnectionRequest);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QTRY_COMPARE(requests.count(), 1);
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    }

    void busyPortRaises10048()
    {
        QTcpServer busyTcp;
        QVERIFY(busyTcp.listen(QHostAddress::Any, 0));
        SocketControl listener;
        listener.setLocalPort(busyTcp.serverPort());
        QCOMPARE(raisedNumber([&] { listener.Listen(); }), ErrorNumber::AddressInUse);
        QCOMPARE(listener.State(), int(SocketControl::StateClosed));

        QUdpSocket busyUdp;
        QVERIFY(busyUdp.bind(QHostAddress::Any, 0));
        SocketControl udp;
        udp.setProtocol(SocketControl::ProtocolUdp);
        QCOMPARE(raisedNumber([&] { udp.Bind(busyUdp.localPort()); }), ErrorNumber::AddressInUse);
        QCOMPARE(udp.State(), int(SocketControl::StateClosed));
    }

    void udpDatagramsOneByOne()
    {
        SocketControl udp;
        udp.setProtocol(SocketControl::ProtocolUdp);
        udp.Bind(QStringLiteral("0"));
        QCOMPARE(udp.State(), int(SocketControl::StateOpen));
        QCOMPARE(raisedNumber([&] { udp.SendData(QStringLiteral("x")); }), ErrorNumber::NoRemoteEnd);

        QList<QByteArray> received;
        connect(&udp, &SocketControl::DataArrival, [&](qint64 size) {
            QByteArray data;
            udp.GetData(data);
            QCOMPARE(data.size(), size);
            received << data;
        });
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
        peer.writeDatagram("one", QHostAddress::LocalHost, quint16(udp.LocalPort()));
        peer.writeDatagram(allByteValues(), QHostAddress::LocalHost, quint16(udp.LocalPort()));
        QTRY_COMPARE(received.size(), 2);
        QCOMPARE(received, (QList<QByteArray>{"one", allByteValues()}));

        udp.SendData(QStringLiteral("back to the sender"));
        QTRY_VERIFY(peer.hasPendingDatagrams());
        QCOMPARE(peer.receiveDatagram().data(), QByteArray("back to the sender"));

        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress::LocalHost, 0));
        udp.setRemoteHost(QStringLiteral("127.0.0.1"));
        udp.setRemotePort(other.localPort());
        udp.SendData(QStringLiteral("to the remote end"));
        QTRY_VERIFY(other.hasPendingDatagrams());
        QCOMPARE(other.receiveDatagram().data(), QByteArray("to the remote end"));
    }

    void operationsInTheWrongState()
    {
        SocketControl socket;
        QCOMPARE(raisedNumber([&] { socket.SendData(QStringLiteral("x")); }), ErrorNumber::WrongState);
        QCOMPARE(raisedNumber([&] { socket.Bind(0); }), ErrorNumber::WrongState); // TCP socket
        QCOMPARE(raisedNumber([&] { socket.Accept(123456); }), ErrorNumber::WrongState);
        socket.setLocalPort(freePort());
        socket.Listen();
        QCOMPARE(raisedNumber([&] { socket.setProtocol(SocketControl::ProtocolUdp); }), ErrorNumber::WrongState);
        QCOMPARE(raisedNumber([&] { socket.Connect(QStringLiteral("127.0.0.1"), 80); }),
                 ErrorNumber::WrongState);
        socket.Close();
        socket.Close(); // closing a closed socket is fine
        QCOMPARE(socket.State(), int(SocketControl::StateClosed));
    }

    void localAddressIsIPv4()
    {
        const QHostAddress address(SocketControl::LocalIP());
        QCOMPARE(address.protocol(), QAbstractSocket::IPv4Protocol);
    }
};

QTEST_GUILESS_MAIN(SocketControlTest)
#include "tst_socketcontrol.moc"
