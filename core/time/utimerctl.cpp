/*
 * Implements the timer control. Setters and ReadProperties store settings and, in run mode, call
 * Rearm, which loads MinutesLeft from the hour and minute counts and arms the inner timer for a 1
 * ms first tick. tick() then waits out Interval, counts minutes with 60000 ms ticks while raising
 * the alarms, and at zero emits Timer and re-arms through Rearm(true); MsPartDone and Expired
 * carry the phase between ticks.
 */
#include "utimerctl.h"

#include "dialogs.h"
#include "numbers.h"
#include "periodictimer.h"
#include "propertybag.h"
#include "runtimeerror.h"

#include <limits>

namespace rill {
namespace {

constexpr int StartTickMs = 1;
constexpr int MinuteMs = 60000;

bool fitsInt16(int value)
{
    return value >= std::numeric_limits<qint16>::min()
            && value <= std::numeric_limits<qint16>::max();
}

} // namespace

// The inner timer starts disabled with interval 0, so nothing ticks until something calls Rearm.
utimerCTL::utimerCTL(Dialogs &dialogs, const QString &defaultTitle, QObject *parent)
    : QObject(parent),
      m_dialogs(dialogs),
      m_defaultTitle(defaultTitle),
      Timer1(new PeriodicTimer(this, false, 0))
{
    connect(Timer1, &PeriodicTimer::timeout, this, &utimerCTL::tick);
}

bool utimerCTL::isCounting() const
{
    return Timer1->isEnabled() && Timer1->interval() > 0;
}

// Summed in int so the result can be checked: 546 h and 7 min make 32767 and fit, while 546 h and
// 8 min make 32768 and raise the overflow error.
qint16 utimerCTL::totalMinutes() const
{
    const int total = int(m_hourInterval) * 60 + m_minuteInterval;
    if (!fitsInt16(total))
        throw overflowError(QStringLiteral("utimerCTL"));
    return static_cast<qint16>(total);
}

void utimerCTL::Rearm(bool AfterFiring)
{
    // Stopping first keeps the inner timer stopped when totalMinutes throws on an overflowing
    // total.
    Timer1->setEnabled(false);
    Timer1->setInterval(StartTickMs);
    MsPartDone = false;
    MinutesLeft = qMax<qint16>(0, totalMinutes());
    if (m_interval <= 0 && MinutesLeft == 0)
        return; // nothing to time
    if (!AfterFiring) {
        Expired = false;
        Timer1->setEnabled(m_enabled);
    } else if (m_timerMode == 1) {
        Expired = true;
    } else {
        Expired = false;
        Timer1->setEnabled(m_enabled);
    }
}

// Trace with Interval 500 and MinuteInterval 2: the 1 ms tick switches to 500 ms; the next sets
// 60000 ms and raises MinuteAlarm with 2; a minute later comes MinuteAlarm with 1; a minute after
// that Timer fires and the period re-arms.
void utimerCTL::tick()
{
    if (!Timer1->isEnabled())
        return;
    Timer1->setEnabled(false); // stays stopped while this tick and its handlers run

    if (!MsPartDone && m_interval > 0) {
        MsPartDone = true;
        Timer1->setInterval(m_interval);
        Timer1->setEnabled(true);
        return;
    }
    if (MinutesLeft <= 0) {
        Q_EMIT Timer();
        Rearm(true);
        return;
    }
    if (Timer1->interval() == StartTickMs || Timer1->interval() == m_interval)
        Timer1->setInterval(MinuteMs); // first minute tick since arming
    RaiseAlarms();
    MinutesLeft = qMax<qint16>(0, MinutesLeft - 1);
    // A handler that disabled the control, or left nothing to time, keeps it stopped.
    if (m_enabled && (m_interval > 0 || int(m_hourInterval) * 60 + m_minuteInterval > 0))
        Timer1->setEnabled(true);
}

void utimerCTL::RaiseAlarms()
{
    if (MinutesLeft > 60) {
        // The hour mark is MinutesLeft / 60 passed through roundHalfEven: 90 minutes left gives
        // 1.5 before rounding; 60 or fewer raise no HourAlarm.
        qint16 HourMark = static_cast<qint16>(roundHalfEven(MinutesLeft / 60.0));
        Q_EMIT HourAlarm(HourMark); // a copy: what the handler assigns is dropped
    }
    if (MinutesLeft >= 1) {
        // The handler gets the count itself: what it assigns, or what a setter that re-arms the
        // control loads, is what this tick counts down from.
        Q_EMIT MinuteAlarm(MinutesLeft);
    }
}

// Reports a bad setter value in a message box with no icon and keeps the old value, where
// PeriodicTimer::setInterval throws.
void utimerCTL::showInvalidPropertyValue()
{
    m_dialogs.message(Dialogs::Icon::None, m_defaultTitle,
                      invalidPropertyValueError(QString()).description);
}

void utimerCTL::setTimerMode(qint32 pVal)
{
    if (pVal != 0 && pVal != 1) {
        showInvalidPropertyValue();
        return;
    }
    if (pVal != m_timerMode) {
        m_timerMode = pVal;
        Q_EMIT propertyChanged(QStringLiteral("TimerMode"));
    }
    // Runs even when the mode is unchanged, so setting TimerMode again restarts an expired
    // one-shot.
    if (m_userMode && Expired)
        Rearm(false); // how an ended one-shot period is started again
}

void utimerCTL::setInterval(qint32 New_mSeconds)
{
    // Values of 60000 or more are dropped without a message; negative values are stored and time
    // nothing.
    if (New_mSeconds == m_interval || New_mSeconds >= 60000)
        return;
    m_interval = New_mSeconds;
    Q_EMIT propertyChanged(QStringLiteral("Interval"));
    if (m_userMode)
        Rearm(false);
}

void utimerCTL::setMinuteInterval(qint16 New_Minutes)
{
    if (New_Minutes == m_minuteInterval)
        return;
    // The 16-bit total is checked and reported first; a fitting value of 60 or more is then
    // ignored without a message.
    if (!fitsInt16(int(m_hourInterval) * 60 + New_Minutes)) {
        showInvalidPropertyValue();
        return;
    }
    if (New_Minutes >= 60)
        return;
    m_minuteInterval = New_Minutes;
    Q_EMIT propertyChanged(QStringLiteral("MinuteInterval"));
    if (m_userMode)
        Rearm(false);
}

void utimerCTL::setHourInterval(qint16 New_Hours)
{
    if (New_Hours == m_hourInterval)
        return;
    if (!fitsInt16(int(New_Hours) * 60) || !fitsInt16(int(New_Hours) * 60 + m_minuteInterval)) {
        showInvalidPropertyValue();
        return;
    }
    m_hourInterval = New_Hours;
    Q_EMIT propertyChanged(QStringLiteral("HourInterval"));
    if (m_userMode)
        Rearm(false);
}

void utimerCTL::setEnabled(bool New_Enabled)
{
    if (New_Enabled == m_enabled)
        return;
    m_enabled = New_Enabled;
    Q_EMIT propertyChanged(QStringLiteral("Enabled"));
    if (m_userMode)
        Rearm(false);
}

void utimerCTL::InitProperties()
{
    m_timerMode = 0;
    m_interval = 0;
    m_minuteInterval = 0;
    m_hourInterval = 0;
    m_enabled = true;
}

// Values are taken as stored, skipping the setters' range checks, with minute and hour counts cast
// to 16 bits; only an enabled control in run mode is armed.
void utimerCTL::ReadProperties(const PropertyBag &bag)
{
    m_timerMode = bag.ReadProperty(QStringLiteral("TimerMode"), 0).toInt();
    m_interval = bag.ReadProperty(QStringLiteral("Interval"), 0).toInt();
    m_minuteInterval = static_cast<qint16>(bag.ReadProperty(QStringLiteral("MinuteInterval"), 0).toInt());
    m_hourInterval = static_cast<qint16>(bag.ReadProperty(QStringLiteral("HourInterval"), 0).toInt());
    m_enabled = bag.ReadProperty(QStringLiteral("Enabled"), true).toBool();
    if (m_userMode && m_enabled)
        skipOnError([this] { Rearm(false); }); // a total that overflows leaves the control idle
}

// Each default matches InitProperties, so a control with default settings leaves no entries in the
// bag.
void utimerCTL::WriteProperties(PropertyBag &bag) const
{
    bag.WriteProperty(QStringLiteral("TimerMode"), m_timerMode, 0);
    bag.WriteProperty(QStringLiteral("Interval"), m_interval, 0);
    bag.WriteProperty(QStringLiteral("MinuteInterval"), int(m_minuteInterval), 0);
    bag.WriteProperty(QStringLiteral("HourInterval"), int(m_hourInterval), 0);
    bag.WriteProperty(QStringLiteral("Enabled"), m_enabled, true);
}

void utimerCTL::hostResized(int &width, int &height) const
{
    width = Width;
    height = Height;
}

} // namespace rill
