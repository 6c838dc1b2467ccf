/*
 * Raises and drops CAP_NET_RAW by reading and writing the process's capability sets directly.
 * openRawIcmpSocketWithCapability sets the bit in the effective set for the socket call only, and
 * only when the permitted set holds it. dropNetRawCapability clears it from all three sets, then
 * reads them back to check.
 */
#include "netrawcapability.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace rill {
namespace {

// The process's capability sets, through the capget/capset system calls (no libcap needed for
// one capability).
struct CapabilitySets
{
    // Version 3 uses two 32-bit data words; pid 0 addresses the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};

    bool read() { return syscall(SYS_capget, &header, data) == 0; }
    bool write() { return syscall(SYS_capset, &header, data) == 0; }
};

// CAP_NET_RAW is 13, so its bit is in word 0 with mask 1 << 13.
constexpr unsigned NetRawIndex = CAP_NET_RAW / 32;
constexpr std::uint32_t NetRawBit = 1u << (CAP_NET_RAW % 32);

bool setEffective(bool raised)
{
    CapabilitySets sets;
    // Without the permitted bit, nothing is written. The false result tells the caller not to
    // lower the bit afterwards.
    if (!sets.read() || !(sets.data[NetRawIndex].permitted & NetRawBit))
        return false;
    if (raised)
        sets.data[NetRawIndex].effective |= NetRawBit;
    else
        sets.data[NetRawIndex].effective &= ~NetRawBit;
    return sets.write();
}

} // namespace

int openRawIcmpSocketWithCapability(int family)
{
    const bool raised = setEffective(true);
    const int fd = socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          family == AF_INET6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    if (raised)
        setEffective(false);
    return fd;
}

bool dropNetRawCapability(QString *failure)
{
    const auto failed = [failure](const char *call) {
        if (failure)
            *failure = QStringLiteral("%1: %2").arg(QLatin1String(call), QString::fromLocal8Bit(strerror(errno)));
        return false;
    };
    CapabilitySets sets;
    if (!sets.read())
        return failed("capget");
    const auto holds = [&sets] {
        return (sets.data[NetRawIndex].permitted & NetRawBit) || (sets.data[NetRawIndex].effective & NetRawBit);
    };
    // An inheritable bit alone also counts as held, so it is cleared as well.
    const bool held = holds() || (sets.data[NetRawIndex].inheritable & NetRawBit);
    if (!held)
        return true; // nothing to drop
    for (auto *set : {&sets.data[NetRawIndex].effective, &sets.data[NetRawIndex].permitted,
                      &sets.data[NetRawIndex].inheritable})
        *set &= ~NetRawBit;
    if (!sets.write()) {
        // errno is saved because the re-read may change it. A failed capset still counts as
        // success when the re-read shows the bit neither permitted nor effective.
        const int error = errno;
        // Gone anyway? Then nothing is held that matters.
        if (sets.read() && !holds())
            return true;
        errno = error;
        return failed("capset");
    }
    if (!sets.read())
        return failed("capget");
    if (holds()) {
        if (failure)
            *failure = QStringLiteral("capset: the capability is still held");
        return false;
    }
    return true;
}

} // namespace rill
