#pragma once

#include <QString>

namespace rill {

// rillhost and rillsend each come as two programs: the one the user runs, which reads the
// command line and runs without a window (--headless) on Qt Core and Network alone, and its
// window, a program of its own ("rillhost-window") in the project's private folder beside it
// (WindowProgramsFromBin, relative to the folder that holds the running program: the same in
// the build tree and once installed). So the command-line program neither links nor loads the
// window libraries: a run without a window starts in half the time and holds half the memory,
// and the window loses nothing but one exec.

// Where program's window program is: the folder of the running program (as the system has it,
// links resolved), then WindowProgramsFromBin, then "<program>-window". Empty where the running
// program's own path cannot be read.
QString windowProgramPath(const QString &program);

// Replaces this process with program's window program: the same process, arguments (argv[0]
// too, so it names itself as the user called it), environment and descriptors. Returns only when
// that fails, after one line on standard error naming the window program and the system's
// reason ("rillhost: cannot start the window: /usr/libexec/rillstone/rillhost-window: No such
// file or directory"), with the exit code to end with (1).
int execWindowProgram(const QString &program, char **argv);

// In a window program: gives the process the name of the program the user ran ("rillhost"), as
// ps, top, ss and killall show it, rather than its file's.
void takeProgramName(const QString &program);

// The folder of the program the user ran (links resolved): for a window program
// ("rillsend-window"), the folder that WindowProgramsFromBin leads from (where rillsend is),
// else the running program's own. Empty where the running program's own path cannot be read.
QString ranProgramFolder();

} // namespace rill
