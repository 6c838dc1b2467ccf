#include "hellolines.h"

#include <QRegularExpression>

namespace rill {

QString timerHelloLine(const QDateTime &now, const QLocale &locale)
{
    // Qt's long time format ends in the time-zone name; the line carries the time alone.
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    static const QRegularExpression zone(QStringLiteral("\\s*\\bt+\\b\\s*"));
    timeFormat.replace(zone, QStringLiteral(" "));
    return QStringLiteral("Hello: ") + locale.toString(now.date(), QLocale::ShortFormat)
            + QLatin1Char(' ') + locale.toString(now.time(), timeFormat.trimmed());
}

QString burstHelloLine(quint64 number)
{
    return QStringLiteral("Hello:  ") + QString::number(number);
}

} // namespace rill
