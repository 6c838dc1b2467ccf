/*
 * Keeps socket controls in an ordered map keyed by index, each owned by a unique_ptr. load creates
 * one and points it back at the array so it can raise the array's events. operator[] throws for a
 * missing index where find returns null, and unload detaches an element before its deferred
 * deletion.
 */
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
    // The element raises the array's events itself, before its own: no connection per element.
    socket->m_array = this;
    socket->m_arrayIndex = index;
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
    // Released before erase so the map does not delete the element now: it may be raising an
    // event, so deleteLater frees it once control returns to the event loop.
    SocketControl *socket = found->second.release();
    m_elements.erase(found);
    socket->m_array = nullptr;
    socket->deleteLater();
}

int SocketControlArray::upperBound() const
{
    // The map is ordered by key, so rbegin holds the highest index: with 0, 3 and 7 loaded this
    // gives 7, not the count minus one.
    return m_elements.empty() ? -1 : m_elements.rbegin()->first;
}

} // namespace rill
