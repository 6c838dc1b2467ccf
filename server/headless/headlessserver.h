#pragma once

#include "recordformat.h"
#include "serveroptions.h"
#include "socketcontrol.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <memory>

namespace rill {

class OutputStream;
class ServerSession;
class SocketControl;
class StatisticsReporter;
class StdinLines;

// rillhost without a window: a ServerSession driven by the command line's options.
//
// Every arrival is one record on standard output (RecordFormat: a text line, a JSON object, or
// the bytes alone with --raw), and so is every connect, close and reset of a client or of the
// outbound connection (with --raw these go to standard error as notices). Notices, statistics
// and the summary go to standard error, and so does a warning, at most once a second, when the
// system has dropped datagrams (DatagramDropWatch). Lines read from standard input are sent as the send box
// sends them (CR LF appended) to the chosen target, and so are Hello lines.
//
// Bounds: standard output never holds up the event loop (OutputStream); records are gathered per
// pass of the event loop (at most BatchBytes before they are handed on), and while the output
// holds more than its bound the session takes nothing from its sockets, so memory stays flat
// whatever arrives: TCP peers are held back by the system, datagrams beyond the socket's buffer
// are dropped by the system and counted. Standard input is read only while the target has room
// in its send queue. Nothing here waits on a terminal or a peer, and no display, widget or lock
// file is used, so several copies can run at once.
//
// Exit codes: 0 at the end of the run (--duration, SIGINT, SIGTERM, SIGHUP; the summary is
// written first, and a second signal ends at once), 2 when the port cannot be opened or the
// outbound connection cannot be made ("rillhost: TCP port 8088: Address in use").
class HeadlessServer : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype BatchBytes = 256 * 1024;
    // The room a batch is given: BatchBytes, then one more chunk of a socket's reads in its
    // longest text form, and its record's head.
    static constexpr qsizetype BatchRoom = BatchBytes + 4 * SocketControl::ReadChunkSize + 4096;

    explicit HeadlessServer(const ServerOptions &options, QObject *parent = nullptr);
    ~HeadlessServer() override;

    // Opens what the options ask for and runs the event loop until the run ends; returns the
    // exit code.
    int run();

private:
    bool open();
    void startHello();
    void onArrival(const QByteArray &data, const ItemSource &source, qint64 wallUs);
    void onEvent(const ItemSource &source, const QString &event, const QString &detail);
    void queueFlush();
    void flush();
    void notice(const QString &text);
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
    void end(int exitCode);
    int failWith(const QString &what, const QString &why);

    const ServerOptions m_options;
    std::unique_ptr<OutputStream> m_out;
    std::unique_ptr<OutputStream> m_err;
    ServerSession *m_session;
    RecordFormat m_format;
    StatisticsReporter *m_statistics = nullptr;
    StdinLines *m_stdin = nullptr;
    QByteArray m_batch;
    bool m_flushQueued = false;
    bool m_heldBack = false; // the session was told to take nothing
    bool m_ending = false;
    int m_signals = 0;
    QPointer<SocketControl> m_roomWatched;
    QMetaObject::Connection m_roomWatch[4];
};

} // namespace rill
