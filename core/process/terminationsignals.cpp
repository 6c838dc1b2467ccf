#include "terminationsignals.h"

#include "exitstatus.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rill {
namespace {

int wakeSockets[2] = {-1, -1};
QSocketNotifier *watcher = nullptr;
std::atomic<int> seen{0};
std::atomic<bool> secondEndsAtOnce{true};

// The second signal's line: written from the signal, so everything it needs is made beforehand.
enum class NoteWay { None, Write, Send };
struct Note
{
    NoteWay way = NoteWay::None;
    int fd = -1;
    bool ownFd = false;
    char text[512] = {};
    size_t length = 0;
};
Note notes[2];
std::atomic<int> currentNote{-1}; // index into notes, or -1
std::atomic<const std::atomic<qint64> *> notePending{nullptr};

void writeNote()
{
    const int index = currentNote.load();
    const std::atomic<qint64> *pending = notePending.load();
    if (index < 0 || !pending || pending->load() != 0)
        return;
    const Note &note = notes[index];
    if (note.way == NoteWay::Send)
        [[maybe_unused]] const ssize_t n = ::send(note.fd, note.text, note.length, MSG_DONTWAIT | MSG_NOSIGNAL);
    else if (note.way == NoteWay::Write)
        [[maybe_unused]] const ssize_t n = ::write(note.fd, note.text, note.length);
}

void onSignal(int signal)
{
    const int savedErrno = errno;
    if (seen.fetch_add(1) >= 1 && secondEndsAtOnce.load()) {
        writeNote();
        _exit(EndedBySignal);
    }
    const auto byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(wakeSockets[0], &byte, 1);
    errno = savedErrno;
}

} // namespace

void onTerminationSignals(QObject *context, std::function<void(int)> handler, SecondSignal second)
{
    secondEndsAtOnce = second == SecondSignal::EndsAtOnce;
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
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&action.sa_mask, signal); // one at a time: the count is never raced
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
}

int terminationSignalsSeen()
{
    return seen.load();
}

void setSecondSignalNote(int fd, const QByteArray &line, const std::atomic<qint64> *pending)
{
    clearSecondSignalNote();
    // The slot not in use is filled, then made current; the signal reads one or the other whole.
    const int index = currentNote.load() == 0 ? 1 : 0;
    Note &note = notes[index];
    if (note.ownFd)
        ::close(note.fd);
    note = Note();
    struct stat status = {};
    if (fstat(fd, &status) != 0)
        return;
    if (S_ISSOCK(status.st_mode)) {
        note.way = NoteWay::Send;
        note.fd = fd;
    } else if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        note.way = NoteWay::Write; // a file never makes a write wait long
        note.fd = fd;
    } else {
        // A pipe, a FIFO or a terminal: a description of its own that never waits, so the one
        // shared with the shell keeps its flags.
        const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
        const int own = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own < 0)
            return;
        note.way = NoteWay::Write;
        note.fd = own;
        note.ownFd = true;
    }
    note.length = size_t(qMin<qsizetype>(line.size(), sizeof note.text));
    std::memcpy(note.text, line.constData(), note.length);
    notePending = pending;
    currentNote = index;
}

void clearSecondSignalNote()
{
    currentNote = -1;
    notePending = nullptr;
}

} // namespace rill
