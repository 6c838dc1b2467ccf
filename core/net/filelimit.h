#pragma once

namespace rill {

// Raises the process's soft limit on open files to its hard limit, so a server can hold as
// many connections as the system lets it, and reserves the descriptor table for that many
// (reserveDescriptorTable). Returns the soft limit now in force.
long raiseOpenFileLimit();

// Makes the process's descriptor table hold `count` descriptors at once (at most the open-file
// limit and MaxReservedDescriptors; a table is never made smaller), so it is not grown later while
// connections come in. Growing the table of a process with more than one thread waits until
// every processor has passed a quiescent point: tens of milliseconds on a busy machine, each
// time the table doubles, and nothing is accepted meanwhile, so a connect storm overflows the
// listen queue and its clients wait a second to try again. Reserving it once, best before any
// thread starts, costs 8 bytes of kernel memory a descriptor (512 KiB at most) and none of the
// process's own. Where no descriptor can be put there, the table is left as it is.
void reserveDescriptorTable(long count);

constexpr long MaxReservedDescriptors = 65536;

} // namespace rill
