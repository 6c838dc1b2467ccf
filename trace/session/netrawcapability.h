#pragma once

#include <QString>

// The raw-socket capability (CAP_NET_RAW), as a program given it in its permitted set only
// (setcap cap_net_raw+p) uses it: raised just long enough to open a raw ICMP socket, then
// dropped from the effective and the permitted set, so the program never runs with it.
namespace rill {

// Opens a raw ICMP socket (non-blocking, close-on-exec) of the family (AF_INET: ICMP, AF_INET6:
// ICMPv6) with CAP_NET_RAW raised from the permitted set for the call only. Returns the socket,
// or -1.
int openRawIcmpSocketWithCapability(int family);

// Removes CAP_NET_RAW from the effective and permitted sets (and the inheritable set), for good.
// True when the process no longer holds it afterwards (or never did); false when it still holds
// it, with the call that failed and the system's words in failure ("capset: Operation not
// permitted"). A program must not go on then.
bool dropNetRawCapability(QString *failure = nullptr);

} // namespace rill
