#include "terminationsignals.h"

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace rill {
namespace {

int wakeSockets[2] = {-1, -1};
QSocketNotifier *watcher = nullptr;

void onSignal(int signal)
{
    const auto byte = char(signal);
    [[maybe_unused]] const ssize_t written = write(wakeSockets[0], &byte, 1);
}

} // namespace

void onTerminationSignals(QObject *context, std::function<void(int)> handler)
{
    if (wakeSockets[0] < 0
        && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeSockets) != 0)
        return;
    delete watcher;
    watcher = new QSocketNotifier(wakeSockets[1], QSocketNotifier::Read, context);
    QObject::connect(watcher, &QObject::destroyed, [] { watcher = nullptr; });
    QObject::connect(watcher, &QSocketNotifier::activated, context, [handler = std::move(handler)] {
        char numbers[16];
        ssize_t count;
        while ((count = read(wakeSockets[1], numbers, sizeof numbers)) > 0) {
            for (ssize_t i = 0; i < count; ++i)
                handler(int(numbers[i]));
        }
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
}

} // namespace rill
