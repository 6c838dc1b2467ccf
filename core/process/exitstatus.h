#pragma once

namespace rill {

// How every program ends, window or not, so that a script reads the three alike:
//   Done           the run did what it was asked (or --help, --version were printed)
//   Usage          the command line was wrong (an unknown option, a value that does not fit)
//   Failure        the network failed (a port in use, a connection refused or reset, a name
//                  that does not exist, a target not reached), or an output did (a reader that
//                  went away, a full disk, a reader that did not take what was left within the
//                  bound after a signal)
//   EndedBySignal  a second SIGINT, SIGTERM or SIGHUP ended the program at once, whatever was
//                  still to be written (128 + SIGINT, as a shell reports Ctrl+C)
enum ExitStatus : int { Done = 0, Usage = 1, Failure = 2, EndedBySignal = 130 };

} // namespace rill
