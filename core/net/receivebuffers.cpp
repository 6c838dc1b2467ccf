#include "receivebuffers.h"

namespace rill {

QByteArray &ReceiveBuffers::freeBuffer()
{
    // The one handed out last is free again once its reader let its slices go, as it does
    // between most reads; then any other kept one.
    for (size_t tried = 0; tried < m_buffers.size(); ++tried) {
        const size_t index = (m_last + tried) % m_buffers.size();
        if (m_buffers[index].isDetached()) {
            m_last = index;
            return m_buffers[index];
        }
    }
    QByteArray fresh(m_bufferSize, Qt::Uninitialized);
    if (m_buffers.size() < size_t(MaxKept)) {
        m_buffers.push_back(std::move(fresh));
        m_last = m_buffers.size() - 1;
    } else {
        // Every one kept is held: the one let go here lives on in its slices only.
        m_last = m_replace;
        m_replace = (m_replace + 1) % m_buffers.size();
        m_buffers[m_last] = std::move(fresh);
    }
    return m_buffers[m_last];
}

} // namespace rill
