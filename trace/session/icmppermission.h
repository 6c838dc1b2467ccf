#pragma once

#include <QString>

// How to let this program send ICMP echo requests, for the box that says it may not.
namespace rill {

// The range for net.ipv4.ping_group_range ("low high") that lets group in besides every group
// that current (the setting as /proc/sys/net/ipv4/ping_group_range gives it) lets in: the
// smallest range holding both. A current range that lets no group in ("1 0") or cannot be read
// gives the group alone.
QString pingGroupRangeWith(const QString &current, quint32 group);

// The setting as this machine has it now; empty when it cannot be read.
QString currentPingGroupRange();

// The two ways to allow it: add the group to the range (now, and for good with a file in
// /etc/sysctl.d/), or give the program the raw-socket capability.
QString icmpPermissionHelp(const QString &currentRange, quint32 group, const QString &program);

} // namespace rill
