#pragma once

#include <QObject>
#include <QString>

namespace rill {

class Dialogs;
class PeriodicTimer;
class PropertyBag;

// A timer that raises Timer once per period of Interval milliseconds followed by
// HourInterval x 60 + MinuteInterval minutes, continuously (TimerMode 0) or once (TimerMode 1).
// It waits out the milliseconds first, then counts whole minutes with one-minute ticks of one
// inner timer, announcing the minutes left with MinuteAlarm and HourAlarm on every minute tick.
//
// Negative values are stored as given but time nothing: a negative Interval counts as 0 and a
// negative minute count as none, so such a control never fires unless the other part times
// something. A stored hour and minute count whose total does not fit 16 bits leaves the
// control idle after loading.
class utimerCTL : public QObject
{
    Q_OBJECT
public:
    static constexpr int Width = 355;  // the control's fixed size on a window being designed
    static constexpr int Height = 335;

    // The dialogs and the program's default title serve the error-380 message box.
    utimerCTL(Dialogs &dialogs, const QString &defaultTitle, QObject *parent = nullptr);

    qint32 TimerMode() const { return m_timerMode; }
    void setTimerMode(qint32 pVal);
    qint32 Interval() const { return m_interval; }
    void setInterval(qint32 New_mSeconds);
    qint16 MinuteInterval() const { return m_minuteInterval; }
    void setMinuteInterval(qint16 New_Minutes);
    qint16 HourInterval() const { return m_hourInterval; }
    void setHourInterval(qint16 New_Hours);
    bool Enabled() const { return m_enabled; }
    void setEnabled(bool New_Enabled);

    // What the host tells the control: run mode (the program runs) or design mode (a window is
    // being designed: settings are stored and notified, but the inner timer never starts).
    bool userMode() const { return m_userMode; }
    void setUserMode(bool userMode) { m_userMode = userMode; }
    void InitProperties();
    void ReadProperties(const PropertyBag &bag);
    void WriteProperties(PropertyBag &bag) const;
    void hostResized(int &width, int &height) const;

    // Whether the inner timer is armed (for the host's tests and diagnostics).
    bool isCounting() const;

Q_SIGNALS:
    void Timer();
    void HourAlarm(qint16 &HourMark);
    void MinuteAlarm(qint16 &MinuteMark);
    void propertyChanged(const QString &name);

private:
    void Rearm(bool AfterFiring);
    void tick();
    void RaiseAlarms();
    void showInvalidPropertyValue();
    qint16 totalMinutes() const; // raises the overflow error when it does not fit 16 bits

    Dialogs &m_dialogs;
    QString m_defaultTitle;
    bool m_userMode = true;

    qint32 m_timerMode = 0;
    qint32 m_interval = 0;
    qint16 m_minuteInterval = 0;
    qint16 m_hourInterval = 0;
    bool m_enabled = true;

    qint16 MinutesLeft = 0;
    bool MsPartDone = false;
    bool Expired = false;
    PeriodicTimer *Timer1;
};

} // namespace rill
