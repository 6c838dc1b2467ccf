/*
 * Finds and starts a program's window program from the running program's file, read through
 * /proc/self/exe with links resolved. windowProgramPath steps from that file's folder by a
 * relative path fixed at build time, and execWindowProgram execs the result. ranProgramFolder
 * takes the opposite step, but only when the running file's name ends in -window.
 */
#include "windowprogram.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace rill {

namespace {

// The running program's file, as the system has it (links resolved); empty where it cannot be
// read.
QFileInfo runningProgram()
{
    char self[PATH_MAX];
    // One byte is kept back for the terminating null, which readlink does not write.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return QFileInfo();
    self[length] = '\0';
    return QFileInfo(QString::fromLocal8Bit(self));
}

} // namespace

QString windowProgramPath(const QString &program)
{
    const QFileInfo self = runningProgram();
    if (self.filePath().isEmpty())
        return QString();
    // cleanPath folds any '..' steps in the relative folder, so the result is a plain absolute
    // path.
    return QDir::cleanPath(self.absolutePath() + QStringLiteral("/" RILL_WINDOW_PROGRAMS_FROM_BIN "/")
                           + program + QStringLiteral("-window"));
}

QString ranProgramFolder()
{
    const QFileInfo self = runningProgram();
    if (self.filePath().isEmpty())
        return QString();
    if (!self.fileName().endsWith(QLatin1String("-window")))
        return self.absolutePath();
    return QDir::cleanPath(self.absolutePath() + QStringLiteral("/" RILL_BIN_FROM_WINDOW_PROGRAMS));
}

int execWindowProgram(const QString &program, char **argv)
{
    const QByteArray file = windowProgramPath(program).toLocal8Bit();
    if (!file.isEmpty())
        ::execv(file.constData(), argv); // returns only when it failed
    // errno is read before fprintf and strerror can change it.
    const int error = errno;
    std::fprintf(stderr, "%s: cannot start the window: %s%s%s\n", qPrintable(program),
                 file.constData(), file.isEmpty() ? "" : ": ", std::strerror(error));
    return 1;
}

void takeProgramName(const QString &program)
{
    ::prctl(PR_SET_NAME, program.toLocal8Bit().constData(), 0, 0, 0); // cut to 15 bytes
}

} // namespace rill
