#include "hoplines.h"

#include "numbers.h"

namespace rill {

QString traceHeader(const QString &target)
{
    return QStringLiteral("Tracing Route to ") + target + QStringLiteral(":\r\n\r\n");
}

QString traceCompleteText()
{
    return QStringLiteral("\r\nTrace Route Complete");
}

QString hopTimeText(quint32 roundTripMs)
{
    if (roundTripMs < 10)
        return QStringLiteral("<10 ms");
    if (roundTripMs > 1200)
        return QStringLiteral("*");
    return QString::number(roundTripMs) + QStringLiteral(" ms");
}

QString hopLine(int ttl, quint32 roundTripMs, const QString &address, const QString &name,
                bool withName)
{
    const QChar tab(u'\t');
    QString line = QStringLiteral("Hop #") + tab + QString::number(ttl) + tab
            + hopTimeText(roundTripMs) + tab + address;
    if (withName)
        line += tab + name;
    return line + QStringLiteral("\r\n");
}

QString silentHopLine(int ttl)
{
    const QChar tab(u'\t');
    return QStringLiteral("Hop #") + tab + QString::number(ttl) + tab + QStringLiteral("*") + tab
            + QStringLiteral("Request timed out.\r\n");
}

int settleDataSize(QString &text)
{
    if (!isNumeric(text) || numberValue(text) < 32)
        text = QStringLiteral("32");
    else if (numberValue(text) > 128)
        text = QStringLiteral("128");
    return toInt32(numberValue(text));
}

} // namespace rill
