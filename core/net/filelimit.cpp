#include "filelimit.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace rill {

long raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    const bool unlimited = limit.rlim_cur == RLIM_INFINITY;
    reserveDescriptorTable(unlimited ? MaxReservedDescriptors : long(limit.rlim_cur));
    return unlimited ? -1 : long(limit.rlim_cur);
}

void reserveDescriptorTable(long count)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && rlim_t(count) > limit.rlim_cur)
        count = long(limit.rlim_cur);
    if (count > MaxReservedDescriptors)
        count = MaxReservedDescriptors;
    if (count <= 0)
        return;
    // The table grows to hold the highest descriptor in use: one put at the top and closed at
    // once leaves it that large, with every lower descriptor still taken lowest first.
    const int source = ::eventfd(0, EFD_CLOEXEC);
    if (source < 0)
        return;
    const int top = ::fcntl(source, F_DUPFD_CLOEXEC, int(count - 1));
    ::close(source);
    if (top >= 0)
        ::close(top);
}

} // namespace rill
