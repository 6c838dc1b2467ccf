#include "clientlistener.h"

#include "clock.h"
#include "numbers.h"
#include "sendbudget.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"

#include <QDateTime>
#include <QTimer>

namespace rill {
namespace {

const QString ErrorSource = QStringLiteral("rillhost");

QString eventFor(int number)
{
    return number == ErrorNumber::ConnectionReset ? QStringLiteral("reset") : QStringLiteral("error");
}

} // namespace

ClientListener::ClientListener(QObject *parent)
    : QObject(parent), m_sckLocal(new SocketControlArray(this)), m_echoWatch(Clock::current().createTicker(this))
{
    SocketControl &listener = m_sckLocal->load(0);
    listener.setDatagramBatches(true);
    connect(m_sckLocal, &SocketControlArray::SendProgress, this, [this](int index, qint64 sent) {
        Q_EMIT bytesSent(sent);
        if (m_echoHeld.count(index) != 0)
            takeFrom(index);
    });
    connect(m_echoWatch, &Ticker::tick, this, &ClientListener::checkEchoesNotSent);
    connect(&listener, &SocketControl::AcceptingChanged, this, [this](bool paused, long limit) {
        Q_EMIT warning(paused ? QStringLiteral("Not accepting: no free descriptors (limit ")
                                        + (limit < 0 ? QStringLiteral("none") : QString::number(limit))
                                        + QStringLiteral("); clients wait in the queue")
                              : QStringLiteral("Accepting again: a descriptor is free"));
    });
    m_sources.emplace_back(); // element 0 has no client number
    connect(m_sckLocal, &SocketControlArray::ConnectionRequest, this, &ClientListener::accept);
    connect(m_sckLocal, &SocketControlArray::DataArrival, this,
            [this](int index, qint64) { take(index); });
    connect(m_sckLocal, &SocketControlArray::DatagramsArrived, this, [this](int index, int) {
        if (index == 0)
            takeDatagrams();
    });
    connect(m_sckLocal, &SocketControlArray::Closed, this, [this](int index) {
        if (index == 0)
            return;
        if (m_echoing) {
            // The last of what the client sent goes back while the connection still takes it
            // (the peer may read on after closing its side), whatever its backlog.
            m_echoHeld.erase(index);
            SocketControl *client = this->client(index);
            while (client && client->hasDataWaiting()) {
                QByteArray data;
                if (!skipOnError([&] { client->GetData(data); }))
                    break;
                echo(*client, data);
                Q_EMIT arrival(data, clientSource(index));
                client = this->client(index);
            }
        }
        Q_EMIT clientEvent(clientSource(index), QStringLiteral("closed"), QString());
        if (m_echoing) {
            // Released at the next pass: what the system takes of the echoes as the connection
            // lets go (SendProgress) is still counted through the array.
            QTimer::singleShot(0, this, [this, index] { releaseIfOver(index); });
            return;
        }
        releaseIfOver(index);
    });
    connect(m_sckLocal, &SocketControlArray::Error, this,
            [this](int index, int number, const QString &description) {
                if (index == 0)
                    return;
                Q_EMIT clientEvent(clientSource(index), eventFor(number), description);
                releaseIfOver(index);
            });
}

ClientListener::~ClientListener() = default;

SocketControl &ClientListener::listener() const
{
    return (*m_sckLocal)[0];
}

SocketControl *ClientListener::client(int number) const
{
    return number > 0 ? m_sckLocal->find(number) : nullptr;
}

void ClientListener::setSendBudget(SendBudget *budget)
{
    if (m_budget)
        disconnect(m_budget, &SendBudget::roomAgain, this, &ClientListener::resumeEchoes);
    if (budget)
        connect(budget, &SendBudget::roomAgain, this, &ClientListener::resumeEchoes);
    m_budget = budget;
    m_sckLocal->forEach([budget](int, SocketControl &socket) { socket.setSendBudget(budget); });
}

void ClientListener::setNumberLimit(int limit)
{
    m_numberLimit = qBound(1, limit, int(MaxConnections));
}

ClientListener::StartOutcome ClientListener::start(Protocol protocol, const QString &portText)
{
    const double port = numberValue(portText);
    SocketControl &socket = listener();
    // A busy port ends the start; any other error is raised and the next step runs. Only a
    // socket that did open is logged as listening.
    bool portBusy = false;
    auto step = [&](auto &&work) {
        if (portBusy)
            return false;
        return runStep(work, [&](const RuntimeError &error) {
            portBusy = error.number == ErrorNumber::AddressInUse;
            if (!portBusy)
                Q_EMIT errorRaised(error);
            return false;
        });
    };
    step([&] { socket.Close(); });
    m_protocol = protocol;
    bool opened = false;
    if (protocol == Protocol::Tcp) {
        step([&] { socket.setProtocol(SocketControl::ProtocolTcp); });
        step([&] { socket.setLocalPort(toInt32(port, ErrorSource)); });
        opened = step([&] { socket.Listen(); });
    } else {
        step([&] { socket.setProtocol(SocketControl::ProtocolUdp); });
        opened = step([&] { socket.Bind(portText); });
    }
    if (portBusy)
        return StartOutcome::PortInUse;
    if (!opened)
        return StartOutcome::NotOpened;
    Q_EMIT statusLine(QStringLiteral("Listening on port ") + signedNumberText(port));
    return StartOutcome::Listening;
}

std::optional<RuntimeError> ClientListener::listenOn(Protocol protocol, quint16 port)
{
    SocketControl &socket = listener();
    m_protocol = protocol;
    try {
        socket.Close();
        if (protocol == Protocol::Tcp) {
            socket.setProtocol(SocketControl::ProtocolTcp);
            socket.setLocalPort(port);
            socket.Listen();
        } else {
            socket.setProtocol(SocketControl::ProtocolUdp);
            socket.Bind(int(port));
        }
    } catch (const RuntimeError &error) {
        return error;
    }
    Q_EMIT statusLine(QStringLiteral("Listening on port ") + signedNumberText(socket.LocalPort()));
    return std::nullopt;
}

void ClientListener::stop()
{
    closeAll();
    Q_EMIT statusLine(QStringLiteral("Port is now Closed"));
}

void ClientListener::closeAll()
{
    // The listener first, then the clients from 1 up; each client keeps only its row.
    skipOnError([&] { listener().Close(); });
    std::vector<int> numbers;
    m_sckLocal->forEach([&](int index, SocketControl &) {
        if (index > 0)
            numbers.push_back(index);
    });
    for (const int number : numbers) {
        skipOnError([&] { (*m_sckLocal)[number].Close(); });
        release(number);
    }
}

int ClientListener::nextNumber()
{
    if (m_intConnCount < m_numberLimit)
        return ++m_intConnCount;
    for (int number = m_lowestFree; number <= m_intConnCount; ++number) {
        if (!m_sckLocal->isLoaded(number)) {
            m_lowestFree = number + 1;
            return number;
        }
    }
    m_lowestFree = m_intConnCount + 1;
    return 0;
}

void ClientListener::releaseIfOver(int number)
{
    const SocketControl *client = this->client(number);
    if (client && client->State() != SocketControl::StateConnected && !client->hasDataWaiting())
        release(number);
}

void ClientListener::release(int number)
{
    m_echoHeld.erase(number);
    m_sckLocal->unload(number);
    m_lowestFree = qMin(m_lowestFree, number);
}

void ClientListener::accept(int index, long requestID)
{
    if (index != 0)
        return;
    // With every number's client connected, the request is left unaccepted, which refuses it;
    // the status list says so once each time, so a server whose clients keep coming knows why
    // they are turned away.
    const int number = nextNumber();
    if (number == 0) {
        if (!m_refusingConnections)
            Q_EMIT statusLine(QStringLiteral("Connections refused: the %1 clients numbered are all "
                                             "connected").arg(m_numberLimit));
        m_refusingConnections = true;
        return;
    }
    m_refusingConnections = false;
    SocketControl *client = nullptr;
    if (!skipOnError([&] {
            client = &m_sckLocal->load(number);
            client->setSendBudget(m_budget);
            client->Accept(requestID);
        })) {
        if (client)
            release(number);
        return;
    }
    // A new number is mostly the next one up: its source goes on the end, with no empty one
    // made first (a number whose accepting failed is left empty).
    ItemSource source = ItemSource::fromClient(number, client->peerAddress(), client->peerPort());
    if (m_sources.size() == size_t(number)) {
        m_sources.push_back(std::move(source));
    } else {
        if (m_sources.size() < size_t(number))
            m_sources.resize(size_t(number) + 1);
        m_sources[size_t(number)] = std::move(source);
    }
    Q_EMIT clientEvent(m_sources[size_t(number)], QStringLiteral("connected"), QString());
}

ItemSource ClientListener::clientSource(int number) const
{
    if (number > 0 && size_t(number) < m_sources.size())
        return m_sources[size_t(number)];
    return ItemSource::fromClient(number, QHostAddress(), 0);
}

bool ClientListener::take(int index)
{
    if (index == 0)
        return takeDatagrams();
    if (!m_taking)
        return false; // the socket holds it, and reads no more once it holds what it may
    if (m_echoing && index > 0) {
        const SocketControl *client = this->client(index);
        if (client && !echoHasRoom(*client)) {
            // Its echoes wait: what it sends waits in its socket, which stops reading, and the
            // system holds the client back until they go out.
            m_echoHeld.insert(index);
            return false;
        }
        m_echoHeld.erase(index);
    }
    QByteArray data;
    SocketControl *socket = nullptr;
    const bool taken = skipOnError([&] {
        socket = &(*m_sckLocal)[index];
        socket->GetData(data);
    });
    // A stream's reads are never empty.
    if (m_echoing && taken && !data.isEmpty())
        echo(*socket, data);
    Q_EMIT arrival(data, clientSource(index));
    releaseIfOver(index); // the last of what a client that left had sent
    return taken;
}

bool ClientListener::takeDatagrams()
{
    if (!m_taking)
        return false;
    // A handler that lets events run may take again meanwhile: each taking has a batch of its own.
    DatagramBatch batch;
    batch.swap(m_spareBatch);
    listener().takeDatagrams(batch);
    if (batch.isEmpty())
        return false;
    if (m_echoing)
        echoDatagrams(batch);
    Q_EMIT datagrams(batch);
    batch.clear(); // the slices go, so the socket reads into the same buffer again
    m_spareBatch.swap(batch);
    return true;
}

void ClientListener::setEchoing(bool echoing)
{
    if (echoing == m_echoing)
        return;
    m_echoing = echoing;
    if (!echoing) {
        // The clients held back for their echoes are read again.
        const std::set<int> held = std::exchange(m_echoHeld, {});
        for (const int index : held)
            takeFrom(index);
    }
}

bool ClientListener::echoHasRoom(const SocketControl &client) const
{
    return client.unsentBytes() < EchoBacklogLimit && client.hasRoomFor(SocketControl::ReadChunkSize);
}

void ClientListener::echoDatagrams(const DatagramBatch &batch)
{
    // Each datagram's echo goes to its sender, from where it came to. It is a copy: a slice of
    // the receive buffer held in the send queue would keep the whole buffer. An empty datagram is
    // an arrival too, and goes back as one.
    SocketControl &socket = listener();
    for (qsizetype index = 0; index < batch.size(); ++index) {
        const QByteArray &data = batch.data(index);
        if (socket.unsentBytes() >= EchoBacklogLimit || !socket.hasRoomFor(data.size())) {
            if (m_echoesNotSent++ == m_echoesNotSentSaid) {
                m_echoesNotSentSinceUs = Clock::current().wallMicroseconds();
                m_echoWatch->start(1000);
            }
            continue;
        }
        const QByteArray copy(data.constData(), data.size());
        if (!skipOnError([&] { socket.answerDatagram(copy, batch, index); }))
            continue;
        Q_EMIT echoed(data.size(), true);
    }
}

void ClientListener::echo(SocketControl &socket, const QByteArray &data)
{
    // A client's echo has room: it was asked before its data was taken (or its connection is
    // closing, and this is the last of it).
    if (skipOnError([&] { socket.SendData(data); }))
        Q_EMIT echoed(data.size(), false);
}

void ClientListener::checkEchoesNotSent()
{
    const qint64 notSaid = m_echoesNotSent - m_echoesNotSentSaid;
    if (notSaid == 0) {
        m_echoWatch->stop();
        return;
    }
    const QString time = QDateTime::fromMSecsSinceEpoch(m_echoesNotSentSinceUs / 1000).toString(QStringLiteral("HH:mm:ss"));
    Q_EMIT warning(QStringLiteral("Warning! %1 %2 not sent (send queue full) since %3")
                           .arg(notSaid)
                           .arg(notSaid == 1 ? QStringLiteral("echo") : QStringLiteral("echoes"), time));
    m_echoesNotSentSaid = m_echoesNotSent;
    m_echoesNotSentSinceUs = Clock::current().wallMicroseconds();
}

void ClientListener::resumeEchoes()
{
    const std::vector<int> held(m_echoHeld.begin(), m_echoHeld.end());
    for (const int index : held)
        takeFrom(index);
}

void ClientListener::takeFrom(int index)
{
    // Taking may release the client (one that left) or hold it back again.
    while (m_taking && m_sckLocal->isLoaded(index) && (*m_sckLocal)[index].hasDataWaiting() && take(index)) {
    }
}

void ClientListener::setTakingData(bool taking)
{
    if (taking == m_taking)
        return;
    m_taking = taking;
    if (taking)
        takeWaiting();
}

void ClientListener::takeWaiting()
{
    std::vector<int> indexes;
    m_sckLocal->forEach([&](int index, SocketControl &) { indexes.push_back(index); });
    for (const int index : indexes) {
        // Taking may release a client that left (and raise arrivals that stop the taking).
        takeFrom(index);
        if (!m_taking)
            return;
    }
}

int ClientListener::clientsConnected() const
{
    int connected = 0;
    m_sckLocal->forEach([&](int index, const SocketControl &socket) {
        if (index > 0 && socket.State() == SocketControl::StateConnected)
            ++connected;
    });
    return connected;
}

} // namespace rill
