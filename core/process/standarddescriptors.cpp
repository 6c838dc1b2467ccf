/*
 * Opens each closed descriptor from 0 to 2 on /dev/null, reading for input and writing for output
 * and error.
 */
#include "standarddescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace rill {

void openStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // Only EBADF means the number is closed; any other failure leaves fd alone.
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) { // the lowest free number: fd itself
                dup2(null, fd);
                close(null);
            }
        }
    }
}

} // namespace rill
