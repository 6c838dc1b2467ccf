/*
 * Builds the help text for a program that may not send ICMP echo requests. It reads the kernel's
 * ping_group_range setting, widens that range to take in the user's group, and puts the result
 * into sysctl commands, with setcap given as the other way.
 */
#include "icmppermission.h"

#include <QFile>
#include <QRegularExpression>

namespace rill {

QString pingGroupRangeWith(const QString &current, quint32 group)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList bounds = current.trimmed().split(blanks);
    bool lowRead = false, highRead = false;
    const quint64 low = bounds.value(0).toULongLong(&lowRead);
    const quint64 high = bounds.value(1).toULongLong(&highRead);
    // Empty text, a lone number, unparsable bounds or an empty range such as "1 0" (low > high)
    // give the group alone. Otherwise the range is widened: "100 200" with group 1000 gives "100
    // 1000".
    if (bounds.size() != 2 || !lowRead || !highRead || low > high)
        return QStringLiteral("%1 %1").arg(group);
    return QStringLiteral("%1 %2").arg(qMin<quint64>(low, group)).arg(qMax<quint64>(high, group));
}

QString currentPingGroupRange()
{
    QFile setting(QStringLiteral("/proc/sys/net/ipv4/ping_group_range"));
    if (!setting.open(QIODevice::ReadOnly))
        return QString();
    // simplified() collapses the whitespace between the two bounds and drops the trailing newline,
    // so the text reads like "1 0".
    return QString::fromLatin1(setting.readAll()).simplified();
}

QString icmpPermissionHelp(const QString &currentRange, quint32 group, const QString &program)
{
    const QString range = pingGroupRangeWith(currentRange, group);
    return QStringLiteral("Linux lets a program send ICMP echo requests when its group is in\n"
                          "net.ipv4.ping_group_range (now \"%1\"), or when it has the raw-socket\n"
                          "capability. Add your group (%2) to the range:\n"
                          "    sudo sysctl -w net.ipv4.ping_group_range=\"%3\"\n"
                          "and keep it after a restart:\n"
                          "    echo 'net.ipv4.ping_group_range = %3' | sudo tee /etc/sysctl.d/60-ping-group.conf\n"
                          "or give the program the capability:\n"
                          "    sudo setcap cap_net_raw+p %4")
            .arg(currentRange.isEmpty() ? QStringLiteral("unknown") : currentRange)
            .arg(group)
            .arg(range, program);
}

} // namespace rill
