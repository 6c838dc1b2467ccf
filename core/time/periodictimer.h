#pragma once

#include <QObject>

namespace rill {

class Ticker;

// A window timer: an enabled flag and an interval in milliseconds. It ticks every interval
// while enabled; an interval of 0 never ticks. Changing the interval restarts the count.
class PeriodicTimer : public QObject
{
    Q_OBJECT
public:
    explicit PeriodicTimer(QObject *parent = nullptr, bool enabled = true, int intervalMs = 0);

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);

    int interval() const { return m_interval; }
    // A negative interval raises the invalid-property-value error.
    void setInterval(int intervalMs);

Q_SIGNALS:
    void timeout();

private:
    void rearm();

    Ticker *m_ticker;
    bool m_enabled;
    int m_interval;
};

} // namespace rill
