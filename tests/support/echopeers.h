#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <functional>

// Echo peers for a sender's tests, on loopback: what comes in goes back as it came, but in the
// ways the test asks, to show what the sender makes of an imperfect path.

// A TCP echo that writes back in pieces of pieceSize bytes, each its own write on a pass of the
// event loop of its own, so the sender's reads cut stamps at places TCP alone would not.
class StreamEchoPeer : public QObject
{
public:
    explicit StreamEchoPeer(int pieceSize = 0) : m_pieceSize(pieceSize)
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                ++connections;
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { echo(socket); });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }

    QTcpServer server;
    int connections = 0;
    qint64 echoed = 0;
    qint64 writes = 0;

private:
    void echo(QTcpSocket *socket)
    {
        m_pending[socket] += socket->readAll();
        if (!m_scheduled.contains(socket))
            writePiece(socket);
    }
    // One piece now, the next on a later pass of the event loop.
    void writePiece(QTcpSocket *socket)
    {
        m_scheduled.remove(socket);
        QByteArray &pending = m_pending[socket];
        if (pending.isEmpty())
            return;
        const qsizetype n = m_pieceSize > 0 ? qMin<qsizetype>(m_pieceSize, pending.size()) : pending.size();
        const QByteArray piece = pending.left(n);
        pending.remove(0, n);
        echoed += n;
        ++writes;
        socket->write(piece);
        socket->flush();
        if (!pending.isEmpty()) {
            m_scheduled.insert(socket);
            QTimer::singleShot(0, socket, [this, socket] { writePiece(socket); });
        }
    }

    int m_pieceSize;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QSet<QTcpSocket *> m_scheduled;
};

// A UDP echo; decide(n) says for the n-th datagram (from 0) how many times it goes back: 0 drops
// it, 2 duplicates it.
class DatagramEchoPeer : public QObject
{
public:
    explicit DatagramEchoPeer(std::function<int(int)> decide = {}) : m_decide(std::move(decide))
    {
        socket.bind(QHostAddress::LocalHost, 0);
        connect(&socket, &QUdpSocket::readyRead, this, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket.receiveDatagram();
                const int times = m_decide ? m_decide(received) : 1;
                ++received;
                senders.insert(datagram.senderPort());
                for (int i = 0; i < times; ++i) {
                    socket.writeDatagram(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
                    ++echoed;
                }
                dropped += times == 0;
                duplicated += qMax(0, times - 1);
            }
        });
    }
    quint16 port() const { return socket.localPort(); }

    QUdpSocket socket;
    int received = 0;
    int echoed = 0;
    int dropped = 0;
    int duplicated = 0;
    QSet<int> senders;

private:
    std::function<int(int)> m_decide;
};
