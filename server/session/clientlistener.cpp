#include "clientlistener.h"

#include "numbers.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"

namespace rill {
namespace {

const QString ErrorSource = QStringLiteral("rillhost");

QString eventFor(int number)
{
    return number == ErrorNumber::ConnectionReset ? QStringLiteral("reset") : QStringLiteral("error");
}

} // namespace

ClientListener::ClientListener(QObject *parent)
    : QObject(parent), m_sckLocal(new SocketControlArray(this))
{
    SocketControl &listener = m_sckLocal->load(0);
    listener.setDatagramBatches(true);
    connect(m_sckLocal, &SocketControlArray::SendProgress, this,
            [this](int, qint64 sent) { Q_EMIT bytesSent(sent); });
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
        Q_EMIT clientEvent(clientSource(index), QStringLiteral("closed"), QString());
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
    if (m_sources.size() <= size_t(number))
        m_sources.resize(size_t(number) + 1);
    m_sources[size_t(number)] = ItemSource::fromClient(number, client->peerAddress(), client->peerPort());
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
    QByteArray data;
    const bool taken = skipOnError([&] { (*m_sckLocal)[index].GetData(data); });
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
    Q_EMIT datagrams(batch);
    batch.clear(); // the slices go, so the socket reads into the same buffer again
    m_spareBatch.swap(batch);
    return true;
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
        while (m_taking && m_sckLocal->isLoaded(index) && (*m_sckLocal)[index].hasDataWaiting()
               && take(index)) {
        }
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
