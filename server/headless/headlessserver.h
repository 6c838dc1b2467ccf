#pragma once

#include "headlessshell.h"
#include "recordformat.h"
#include "serveroptions.h"
#include "socketcontrol.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <memory>
#include <optional>

namespace rill {

class ServerSession;
class SocketControl;
class StatisticsReporter;
class StdinLines;
class Ticker;

// rillhost without a window: a ServerSession driven by the command line's options, through the
// shell that the three programs share (HeadlessShell: formats, signals, the end and its status).
//
// Every arrival is one record on standard output (RecordFormat: a text line, a JSON object, or
// the bytes alone with --raw), and so is every connect, close and reset of a client or of the
// outbound connection (with --raw these go to standard error as notices). Each source's records
// come in the order of its events: a client's close or reset that comes while what it sent
// still waits unread in its socket (standard output was full) is written after that data.
// Notices, statistics and the summary go to standard error, and so does a warning, at most once a
// second, when the system has dropped datagrams (DatagramDropWatch). With --json every line of
// both outputs is a JSON object, the listening port a number ({"type":"listening",
// "protocol":"TCP","port":43211,...}). Lines read from standard input are sent as the send box
// sends them (CR LF appended) to the chosen target, and so are Hello lines; a line with no
// target (no client yet; with --udp, no datagram yet, so no sender to answer) is not sent and is
// counted as skipped. A Hello burst whose target leaves says so and goes on to the clients still
// there, or waits for the next one.
//
// With --echo every arrival on the listening side goes back to its sender (ServerSession::
// setEchoing); the echoes are counted in the statistics as sends, with no record of their own.
// Stamped arrivals are counted per sender and their figures end the statistics lines and the
// summary (StatisticsReporter).
//
// Bounds: standard output never holds up the event loop (OutputStream); records are gathered per
// pass of the event loop (at most BatchBytes before they are handed on; a batch of datagrams,
// one read of the socket, is handed on at its end), and while the output
// holds more than its bound the session takes nothing from its sockets, so memory stays flat
// whatever arrives: TCP peers are held back by the system, datagrams beyond the socket's buffer
// are dropped by the system and counted. Standard input is read only while the target has room
// in its send queue. Nothing here waits on a terminal or a peer, and no display, widget or lock
// file is used, so several copies can run at once.
//
// The end: --duration, the first SIGINT, SIGTERM or SIGHUP, a standard output that fails, or,
// without a listener, nothing left to do (the outbound connection is over; a UDP outbound whose
// standard input ended and whose Hello lines are done, once QuietEndMs pass with nothing
// arriving). No new client is taken; for at most DrainMs what the sockets hold is taken and
// written (after a signal, what finds standard output full is counted, not queued); the
// sockets close, the summary is written, and the shell writes what is queued: after a signal
// within its bound, and what was not written is said with the number of clients it came from.
//
// Exit codes: 0 at the end of the run, 2 when the port cannot be opened, the outbound
// connection cannot be made (or a name for --connect-udp does not exist) or ends in a reset, or
// an output fails or is not all written after a signal ("rillhost: TCP port 8088: Address in
// use"); 130 for a second signal (the shell).
class HeadlessServer : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype BatchBytes = 256 * 1024;
    // The room a batch is given: BatchBytes, then one more chunk of a socket's reads in its
    // longest text form, and its record's head.
    static constexpr qsizetype BatchRoom = BatchBytes + 4 * SocketControl::ReadChunkSize + 4096;
    // At the end, the longest the sockets are read for what their peers had sent.
    static constexpr int DrainMs = 250;
    static constexpr int DrainStepMs = 10;
    // A UDP outbound with nothing left to send ends once nothing has come for this long.
    static constexpr int QuietEndMs = 500;

    explicit HeadlessServer(const ServerOptions &options, QObject *parent = nullptr);
    ~HeadlessServer() override;

    // Opens what the options ask for and runs the event loop until the run ends; returns the
    // exit code.
    int run();

private:
    bool open();
    bool resolveUdpPeer(QString *host, QString *why);
    void startHello();
    void onArrival(const QByteArray &data, const ItemSource &source, qint64 wallUs);
    void onEvent(const ItemSource &source, const QString &event, const QString &detail);
    void writeEvent(const ItemSource &source, const QString &event, const QString &detail);
    void writeHeldEvent(int key);
    SocketControl *socketOf(const ItemSource &source) const;
    static int keyOf(const ItemSource &source);
    void noteQueued(const ItemSource &source);
    void queueFlush();
    void flush();
    bool takeLine(const QByteArray &line);
    SocketControl *sendLine(const QByteArray &data);
    struct Target
    {
        SocketControl *socket;
        int index;
    };
    QList<Target> targets() const;
    SocketControl *fullestTarget() const;
    void waitForRoomOn(SocketControl *socket);
    void burstTargetLeft(const ItemSource &source);
    void checkNothingLeft();
    void end(int status);
    void drainStep();
    void finishEnd();
    bool anyDataWaiting() const;
    void failWith(const QString &what, const QString &why);

    const ServerOptions m_options;
    HeadlessShell m_shell;
    ServerSession *m_session;
    RecordFormat m_format;
    StatisticsReporter *m_statistics = nullptr;
    StdinLines *m_stdin = nullptr;
    Ticker *m_duration = nullptr;
    Ticker *m_quiet = nullptr;
    Ticker *m_drain = nullptr;
    QByteArray m_batch;
    QByteArray m_scratch; // records formed at the end that found no room
    // Events held back until what their source sent before them is written, by source.
    struct HeldEvent
    {
        ItemSource source;
        QString event;
        QString detail;
    };
    QHash<int, HeldEvent> m_held;
    // Where each client's last record ends among standard output's bytes, and the clients
    // whose records could not be queued at the end: for the count of what was not written.
    QHash<int, qint64> m_lastQueuedAt;
    QSet<int> m_droppedFrom;
    bool m_flushQueued = false;
    bool m_inDatagramBatch = false; // its records are handed on at its end
    bool m_heldBack = false; // the session was told to take nothing
    bool m_ending = false;
    bool m_finalTake = false;
    bool m_stdinEnded = false;
    bool m_burstWaitSaid = false;
    int m_status = 0;
    std::optional<int> m_exitStatus;
    qint64 m_drainStartMs = 0;
    qint64 m_arrivalsSinceStep = 0;
    QPointer<SocketControl> m_roomWatched;
    QMetaObject::Connection m_roomWatch[4];
};

} // namespace rill
