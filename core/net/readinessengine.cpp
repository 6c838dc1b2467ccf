#include "readinessengine.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>
#include <utility>

namespace rill {
namespace {

quint64 tag(int slot, quint32 generation)
{
    return (quint64(generation) << 32) | quint32(slot);
}

} // namespace

ReadinessEngine &ReadinessEngine::current()
{
    thread_local ReadinessEngine engine;
    return engine;
}

ReadinessEngine::ReadinessEngine() : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    if (m_epoll < 0)
        qFatal("rillstone: no epoll instance can be made (%s)", strerror(errno));
}

ReadinessEngine::~ReadinessEngine()
{
    // The notifier belongs to the application object, which has gone by now or takes it along.
    ::close(m_epoll);
}

void ReadinessEngine::ensureNotifier()
{
    if (m_notifier)
        return;
    // Owned by the application where this is its thread, so it goes before the event loop that
    // it is registered with.
    QCoreApplication *application = QCoreApplication::instance();
    QObject *owner = application && application->thread() == QThread::currentThread() ? application : nullptr;
    m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, owner);
    QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { runPass(); });
}

int ReadinessEngine::add(ReadinessHandler *handler)
{
    ensureNotifier();
    int slot;
    if (!m_freeSlots.empty()) {
        slot = m_freeSlots.back();
        m_freeSlots.pop_back();
    } else {
        slot = int(m_slots.size());
        m_slots.emplace_back();
    }
    m_slots[size_t(slot)].handler = handler;
    ++m_watched;
    return slot;
}

void ReadinessEngine::remove(int slot)
{
    Slot &entry = m_slots[size_t(slot)];
    entry.handler = nullptr;
    ++entry.generation; // what this pass still holds for it is dropped
    m_freeSlots.push_back(slot);
    --m_watched;
}

void ReadinessEngine::control(int operation, int fd, int slot, quint32 events)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = slot >= 0 ? tag(slot, m_slots[size_t(slot)].generation) : 0;
    // Fails only for a descriptor that is not a socket or already closed: the owner's fault,
    // and nothing to report to the user; the watch then hears nothing.
    ::epoll_ctl(m_epoll, operation, fd, &event);
    ++m_interestChanges;
}

void ReadinessEngine::runPass()
{
    epoll_event events[MaxEventsPerPass];
    int got;
    do
        got = ::epoll_wait(m_epoll, events, MaxEventsPerPass, 0);
    while (got < 0 && errno == EINTR);
    const bool outer = std::exchange(m_handingOut, true); // a nested pass hands back to its outer one
    for (int i = 0; i < got; ++i) {
        const quint64 data = events[i].data.u64;
        const size_t slot = size_t(quint32(data));
        if (slot >= m_slots.size())
            continue;
        const Slot &entry = m_slots[slot];
        if (entry.handler && entry.generation == quint32(data >> 32)) {
            ++m_told;
            entry.handler->ready(events[i].events);
        }
    }
    m_handingOut = false;
    tellPassEnd();
    m_handingOut = outer;
}

// Tells those that asked in this pass (or in a pass nested in it, or in the outer pass before
// this nested one). What they ask meanwhile is refused: they ask the system instead.
void ReadinessEngine::tellPassEnd()
{
    if (m_atPassEnd.empty())
        return;
    std::vector<quint64> telling;
    telling.swap(m_atPassEnd);
    for (const quint64 data : telling) {
        const size_t slot = size_t(quint32(data));
        const Slot &entry = m_slots[slot];
        if (entry.handler && entry.generation == quint32(data >> 32))
            entry.handler->ready(0);
    }
    if (m_atPassEnd.empty()) {
        telling.clear();
        m_atPassEnd.swap(telling); // its room is kept for the next pass
    }
}

void ReadinessEngine::Watch::start(int fd, ReadinessHandler *handler, quint32 events)
{
    stop();
    ReadinessEngine &engine = current();
    m_slot = engine.add(handler);
    m_fd = fd;
    m_events = events;
    m_inSet = events != 0;
    if (m_inSet)
        engine.control(EPOLL_CTL_ADD, fd, m_slot, events);
}

void ReadinessEngine::Watch::stop()
{
    if (m_slot < 0)
        return;
    ReadinessEngine &engine = current();
    if (m_inSet)
        engine.control(EPOLL_CTL_DEL, m_fd, -1, 0);
    engine.remove(m_slot);
    m_slot = -1;
    m_fd = -1;
    m_events = 0;
    m_inSet = false;
}

bool ReadinessEngine::Watch::tellAtPassEnd()
{
    ReadinessEngine &engine = current();
    if (m_slot < 0 || !engine.m_handingOut)
        return false;
    engine.m_atPassEnd.push_back(tag(m_slot, engine.m_slots[size_t(m_slot)].generation));
    return true;
}

void ReadinessEngine::Watch::setEvents(quint32 events)
{
    if (m_slot < 0 || events == m_events)
        return;
    ReadinessEngine &engine = current();
    m_events = events;
    if (events == 0) {
        engine.control(EPOLL_CTL_DEL, m_fd, -1, 0);
        m_inSet = false;
    } else {
        engine.control(m_inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, m_fd, m_slot, events);
        m_inSet = true;
    }
}

} // namespace rill
