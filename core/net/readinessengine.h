#pragma once

#include <QPointer>
#include <QtGlobal>
#include <vector>

class QSocketNotifier;

namespace rill {

// What a descriptor that the engine watches is told: the readiness bits (EPOLLIN, EPOLLOUT,
// EPOLLERR, EPOLLHUP) that the system reported for it in this pass.
class ReadinessHandler
{
public:
    virtual void ready(quint32 events) = 0;

protected:
    ~ReadinessHandler() = default;
};

// One readiness engine per thread, for every socket of the program: the system's epoll says
// which descriptors are ready, and the Qt event loop watches the engine's one descriptor (a single
// QSocketNotifier, never switched). A pass of the event loop takes what is ready, at most
// MaxEventsPerPass descriptors, and tells each one's handler; so a pass costs what is ready, not
// what is open, and 10,000 idle connections cost nothing between their arrivals. What is left
// ready past the bound keeps the engine's descriptor readable, and the next pass takes it: other
// events of the loop (a window's input, timers) run in between.
//
// Interest is level-triggered: a descriptor is reported on every pass while it is ready for what
// it asks. Pausing a socket (a reader that holds back) is an interest change (epoll_ctl), and
// a descriptor that asks for nothing is taken out of the set altogether, since the system
// reports errors and hang-ups whatever is asked and would otherwise report them on every pass.
//
// A handler may stop any watch, its own included, from inside ready(): what was reported for a
// stopped watch in the same pass is dropped (each watch's slot carries a generation). Passes may
// nest (a handler that lets events run, as a modal box does); the inner pass asks the system
// afresh, so a handler may be told twice about the same readiness and must take EAGAIN calmly.
//
// A handler told in a pass may ask to be told once more when the pass has told everyone
// (Watch::tellAtPassEnd): it is then called with no readiness bits, after the others, with no
// call to the system. A socket that wrote at once from inside a pass tells what went that way,
// where asking for writability (EPOLLOUT) would cost two interest changes a send. Only a pass
// handing out readiness takes such a request: outside one, and from a call at a pass's end,
// tellAtPassEnd() refuses it and the handler asks the system as before, so a handler that
// asks again each time it is told still lets the event loop run in between.
class ReadinessEngine
{
public:
    static constexpr int MaxEventsPerPass = 512;

    // The calling thread's engine, made on first use; it lives as long as the thread.
    static ReadinessEngine &current();

    // A descriptor's registration. Not copyable; stop() (or the destructor) takes it out before
    // the descriptor is closed. The descriptor stays its owner's.
    class Watch
    {
    public:
        Watch() = default;
        ~Watch() { stop(); }
        Watch(const Watch &) = delete;
        Watch &operator=(const Watch &) = delete;

        // Starts watching fd for `events` (EPOLLIN, EPOLLOUT); a watch under way is stopped first.
        void start(int fd, ReadinessHandler *handler, quint32 events);
        void stop();
        bool isActive() const { return m_slot >= 0; }
        int descriptor() const { return m_fd; }
        quint32 events() const { return m_events; }
        // Changes what is asked for; nothing is done when it is already that.
        void setEvents(quint32 events);
        void want(quint32 events, bool on) { setEvents(on ? m_events | events : m_events & ~events); }
        // Asks for ready(0) once the pass under way has told every handler; returns false where
        // no pass takes it (see above). A stopped watch is not called.
        bool tellAtPassEnd();

    private:
        int m_slot = -1;
        int m_fd = -1;
        quint32 m_events = 0;
        bool m_inSet = false;
    };

    ~ReadinessEngine();
    ReadinessEngine(const ReadinessEngine &) = delete;
    ReadinessEngine &operator=(const ReadinessEngine &) = delete;

    // Descriptors watched now, and the readiness reports handed to handlers so far (what the
    // passes cost: idle sockets add nothing to it).
    int watched() const { return m_watched; }
    quint64 reportsTold() const { return m_told; }
    // Interest changes made so far (epoll_ctl calls: adds, changes, removals).
    quint64 interestChanges() const { return m_interestChanges; }
    // Takes what is ready now and tells the handlers (the event loop does this; tests may too).
    void runPass();

private:
    ReadinessEngine();

    struct Slot
    {
        ReadinessHandler *handler = nullptr;
        quint32 generation = 0;
    };

    int add(ReadinessHandler *handler);
    void remove(int slot);
    void control(int operation, int fd, int slot, quint32 events);
    void ensureNotifier();
    void tellPassEnd();

    int m_epoll = -1;
    QPointer<QSocketNotifier> m_notifier;
    std::vector<Slot> m_slots;
    std::vector<int> m_freeSlots;
    int m_watched = 0;
    quint64 m_told = 0;
    quint64 m_interestChanges = 0;
    // Whether a pass is handing out readiness now, and who asked to be told at its end (slot and
    // generation, as epoll's tags carry them).
    bool m_handingOut = false;
    std::vector<quint64> m_atPassEnd;
};

} // namespace rill
