#pragma once

#include "nameresolver.h"

#include <QString>

namespace rill {

class CommandLine;

// What trace's command line asks for. Without --headless the options preset the window (the
// target is traced, hop names ticked, a lookup run); with it, they drive the command-line front
// end. None given: the window starts as it always has.
struct TraceOptions
{
    bool headless = false;
    QString host;         // to trace to; empty: none
    bool names = false;   // look up the hops' names
    QString lookup;       // a name or address to look up; empty: none
    AddressFamily family = AddressFamily::Any; // -4, -6: of the host's (or the name's) address
    int reportTries = 0;  // --report: tries per hop; 0: a trace route
    int spacingMs = 0;    // --every: between a report's tries of a hop
    int intervalMs = 0;   // --interval: between statistics lines; 0: none (nor a summary)
    bool json = false;
};

// Adds trace's options and its HOST argument to the command line.
void addTraceOptions(CommandLine &commandLine);

// Reads them once the command line has been read. Refuses (one line naming the option and its
// value, exit 1, in the command line's words for its rules and kinds) what does not fit: options
// of the command-line front end without --headless, --count or --every without --report,
// --headless with neither a HOST nor --lookup (or both), --report without a HOST, an empty HOST
// or lookup text, values out of range, -6 with -4.
TraceOptions readTraceOptions(const CommandLine &commandLine);

} // namespace rill
