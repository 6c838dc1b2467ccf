#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace rill {

// "Hello: " with the date in the locale's short form and the time of day in its long form
// (without a time-zone name), as Timer mode sends it.
QString timerHelloLine(const QDateTime &now, const QLocale &locale = QLocale());

// "Hello: " with the line number in the signed number form ("Hello:  1"), as a burst sends it;
// every digit of the number exact.
QString burstHelloLine(quint64 number);

} // namespace rill
