#include "socketcontrolarray.h"

#include "runtimeerror.h"

namespace rill {

SocketControlArray::SocketControlArray(QObject *parent) : QObject(parent) {}

SocketControlArray::~SocketControlArray() = default;

SocketControl &SocketControlArray::load(int index)
{
    if (isLoaded(index))
        throw RuntimeError{360, QStringLiteral("Object already loaded"), QStringLiteral("Winsock")};
    auto element = std::make_unique<SocketControl>();
    SocketControl *socket = element.get();
    connect(socket, &SocketControl::DataArrival, this,
            [this, index](qint64 bytes) { Q_EMIT DataArrival(index, bytes); });
    connect(socket, &SocketControl::ConnectionRequest, this,
            [this, index](long id) { Q_EMIT ConnectionRequest(index, id); });
    connect(socket, &SocketControl::Closed, this, [this, index] { Q_EMIT Closed(index); });
    connect(socket, &SocketControl::Error, this, [this, index](int number, const QString &text) {
        Q_EMIT Error(index, number, text);
    });
    connect(socket, &SocketControl::SendProgress, this, [this, index](qint64 sent, qint64 remaining) {
        Q_EMIT SendProgress(index, sent, remaining);
    });
    m_elements.emplace(index, std::move(element));
    return *socket;
}

SocketControl &SocketControlArray::operator[](int index) const
{
    const auto found = m_elements.find(index);
    if (found == m_elements.end())
        throw RuntimeError{340, QStringLiteral("Control array element %1 doesn't exist").arg(index),
                           QStringLiteral("Winsock")};
    return *found->second;
}

SocketControl *SocketControlArray::find(int index) const
{
    const auto found = m_elements.find(index);
    return found == m_elements.end() ? nullptr : found->second.get();
}

void SocketControlArray::unload(int index)
{
    const auto found = m_elements.find(index);
    if (found == m_elements.end())
        return;
    SocketControl *socket = found->second.release();
    m_elements.erase(found);
    socket->disconnect(this);
    socket->deleteLater();
}

int SocketControlArray::upperBound() const
{
    return m_elements.empty() ? -1 : m_elements.rbegin()->first;
}

} // namespace rill
