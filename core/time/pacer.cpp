#include "pacer.h"

namespace rill {
namespace {
__extension__ typedef unsigned __int128 Wide;
}

Pacer::Pacer(quint64 messages, quint64 periodNs)
    : m_messages(qMax<quint64>(1, messages)), m_periodNs(qMax<quint64>(1, periodNs))
{
}

void Pacer::start(qint64 startNs)
{
    m_startNs = startNs;
    m_handedOut = 0;
}

qint64 Pacer::deadlineNs(qint64 k) const
{
    return m_startNs + qint64(Wide(quint64(k)) * m_periodNs / m_messages);
}

// Send k is due by elapsed e when floor(k * period / messages) <= e, that is when
// k * period < (e + 1) * messages: k <= ((e + 1) * messages - 1) / period.
qint64 Pacer::dueBy(qint64 elapsedNs) const
{
    if (elapsedNs < 0)
        return 0;
    const Wide last = (Wide(quint64(elapsedNs) + 1) * m_messages - 1) / m_periodNs;
    const Wide most = Wide(quint64(1) << 62);
    return qint64(last >= most ? most : last + 1);
}

qint64 Pacer::take(qint64 nowNs, qint64 limit)
{
    const qint64 due = dueBy(nowNs - m_startNs) - m_handedOut;
    const qint64 taken = qBound<qint64>(0, due, qMax<qint64>(0, limit));
    m_handedOut += taken;
    return taken;
}

qint64 Pacer::sendsWithin(qint64 spanNs) const
{
    return spanNs <= 0 ? 0 : dueBy(spanNs - 1);
}

} // namespace rill
