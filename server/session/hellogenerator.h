#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace rill {

class HelloBurst;
class PeriodicTimer;
class SocketControl;

// The Hello generator: Hello lines sent by themselves, either one per period of the timer
// (Timer mode: "Hello: " with the date and time) or a numbered burst ("Hello:  1", "Hello:  2",
// ...) streamed by HelloBurst. Every line goes through the front end's own send (SendLine), so it
// goes wherever the front end's sends go at that moment (and the window may ask for a client
// number as for a typed line).
//
// Bounds: a tick never stacks a send on a send under way (a window's Send that waits in a box),
// and a tick whose target has no room in its send queue is skipped and counted rather than
// queued, so nothing grows while a peer does not read. The timer ticks only while enabled and
// given a period; a period that the timer refuses (beyond 32 bits of milliseconds) is skipped and
// the timer keeps the one it had.
class HelloGenerator : public QObject
{
    Q_OBJECT
public:
    // Sends one line; returns the socket that took it, or nullptr when it was not sent.
    using SendLine = std::function<SocketControl *(const QString &line)>;
    // The socket a line would go to without any question, or nullptr (none, or the front end
    // would have to ask).
    using PlainTarget = std::function<SocketControl *()>;

    HelloGenerator(SendLine sendLine, PlainTarget plainTarget, QObject *parent = nullptr);

    PeriodicTimer &timer() const { return *m_timer; }
    HelloBurst &burst() const { return *m_burst; }

    // Timer mode (the default) or Burst mode: ticks in Burst mode send nothing.
    void setTimerMode(bool timerMode) { m_timerMode = timerMode; }
    bool timerMode() const { return m_timerMode; }

    // Timer mode: a line every `seconds` (a period of seconds x 1000 ms, halves to even), the
    // first one period from now.
    void startTimer(double seconds);
    // Burst mode: the lines 1 to the whole count, from now.
    void startBurst(double count);
    // Starts the timer or the burst, as the mode says, with `value` seconds or lines.
    void start(double value);
    // Stops the timer and any burst.
    void stop();

    // Ticks skipped because the target's send queue was full.
    quint64 ticksSkipped() const { return m_ticksSkipped; }

    // Held while a send of the front end runs: a tick that falls then is skipped (not counted),
    // rather than starting a second send inside the first.
    class SendScope
    {
    public:
        explicit SendScope(HelloGenerator &generator)
            : m_generator(generator), m_was(std::exchange(generator.m_sendInProgress, true)) {}
        ~SendScope() { m_generator.m_sendInProgress = m_was; }
        SendScope(const SendScope &) = delete;
        SendScope &operator=(const SendScope &) = delete;

    private:
        HelloGenerator &m_generator;
        bool m_was;
    };

private:
    void tick();

    SendLine m_sendLine;
    PlainTarget m_plainTarget;
    PeriodicTimer *m_timer;
    HelloBurst *m_burst;
    bool m_timerMode = true;
    bool m_sendInProgress = false;
    quint64 m_ticksSkipped = 0;
};

} // namespace rill
