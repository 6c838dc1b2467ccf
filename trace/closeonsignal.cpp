/*
 * Turns SIGTERM, SIGINT and SIGHUP into a close() of the given window: the handler only writes one
 * byte into a nonblocking socket pair, and a QSocketNotifier on the other end, run by the event
 * loop, drains it and closes the window.
 */
#include "closeonsignal.h"

#include <QSocketNotifier>
#include <QWidget>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rill {
namespace {

int wakeSockets[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(wakeSockets[0], &byte, 1);
}

} // namespace

void closeOnTerminationSignals(QWidget *window)
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeSockets) != 0)
        return;
    auto *notifier = new QSocketNotifier(wakeSockets[1], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char bytes[16];
        // Drains all queued bytes, so several signals that arrive together give one close.
        while (read(wakeSockets[1], bytes, sizeof bytes) > 0) {
        }
        window->close();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
}

} // namespace rill
