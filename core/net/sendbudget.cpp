#include "sendbudget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace rill {

SendBudget::SendBudget(qint64 limit, QObject *parent) : QObject(parent), m_limit(qMax<qint64>(1, limit)) {}

void SendBudget::setLimit(qint64 bytes)
{
    m_limit = qMax<qint64>(1, bytes);
}

bool SendBudget::hasRoomFor(qint64 bytes) const
{
    const bool room = m_held + bytes <= m_limit;
    if (!room)
        m_refused = true;
    return room;
}

void SendBudget::charge(qint64 bytes)
{
    m_held += bytes;
    if (m_held > m_limit / 2)
        m_wasHigh = true;
}

void SendBudget::release(qint64 bytes)
{
    m_held = qMax<qint64>(0, m_held - bytes);
    if (m_wasHigh && m_held <= m_limit / 8) {
        m_wasHigh = false;
#if defined(__GLIBC__)
        // The queues' pieces were freed across the heap, between what is still in use: only
        // the top of the heap goes back by itself.
        ::malloc_trim(0);
#endif
    }
    if (m_refused && m_held <= m_limit - m_limit / 4) {
        m_refused = false;
        Q_EMIT roomAgain();
    }
}

} // namespace rill
