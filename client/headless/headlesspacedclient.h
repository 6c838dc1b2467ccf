#pragma once

#include "headlessclient.h"
#include "headlessshell.h"
#include "pacedsession.h"
#include "recordformat.h"
#include "statisticsreporter.h"

#include <QObject>
#include <memory>
#include <optional>

namespace rill {

class PayloadReader;
class Ticker;

// rillsend without a window on a paced run (--udp, --stamp, --rate, --bitrate, --connections):
// a PacedSession driven by the command line, through the same shell as HeadlessClient (formats,
// signals, the end and its status).
//
// The run: the payload is read whole (--text, --file or standard input; stamped, an empty one
// is a message of the stamp alone; a datagram that would exceed MaxDatagramPayload is refused,
// 1), the connections are opened and each sends its messages: --every, --rate or --bitrate
// give the pace (--bitrate counts the messages' bytes, stamp and payload, not the packets'
// headers), --count and --duration the number (the deadlines within the duration, exactly);
// without a pace, one message each, or stamped one at a time, each once the last one's echo came
// back, until --count or --duration (or, with neither, one).
//
// After the last send the run waits within lingerMs for the echoes still outstanding and for
// the peers to acknowledge what was sent (TCP), and unstamped, for answers until nothing has
// come for idleMs; echoes that have not come back then are counted lost. A first signal ends
// the sending and the run ends the same way, without waiting for quiet.
//
// Output: unstamped answers as arrival lines on standard output (as HeadlessClient writes
// them; while standard output is full the sockets are not read, so TCP holds the peer back);
// stamped echoes are counted, not written. The statistics lines and the summary carry the
// round trips (roundtripfields.h) and the connections:
//   text  "; connections 10 opened, 0 failed, 0 lost, 10 open"
//   json  ,"connections":{"asked":10,"opened":10,"failed":0,"lost":0,"open":10}
// Connections that could not be made are counted, the first one's failure said in its words;
// the run goes on with the others, and ends with 2. So does a run in which a connection was
// reset or closed by the peer, datagrams were refused by the network (ICMP unreachable), no message could be sent, or stamped, no echo came back at all
// ("no echo came back: is the server echoing?"), whatever else it measured.
class HeadlessPacedClient : public QObject
{
    Q_OBJECT
public:
    static constexpr int PollMs = 5;
    // The most a UDP message (stamp and payload) may hold: an IPv4 datagram's payload.
    static constexpr qint64 MaxDatagramPayload = 65507;

    HeadlessPacedClient(const HeadlessRun &run, const QString &program, int outFd = 1, int errFd = 2);
    ~HeadlessPacedClient() override;

    int exec();

    // The pace of a run's connections, as PacedRun takes it (rateMessages every ratePeriodNs;
    // 0 and 0: none), for a message of messageBytes.
    static std::pair<quint64, quint64> paceOf(const HeadlessRun &run, qint64 messageBytes);

private:
    enum class Phase { Starting, Sending, Finishing, Ending };

    int readPayload();
    void startRun(QByteArray payload);
    void finishSending();
    void checkFinished();
    void done(int status);
    void onInterrupt();
    void onArrival(const QByteArray &data, const ItemSource &source, qint64 wallUs);
    QByteArray addedFields(OutputFormat format, bool summary);
    QString peerText() const;
    qint64 nowMs() const;

    HeadlessRun m_run;
    HeadlessShell m_shell;
    RecordFormat m_record;
    std::unique_ptr<PacedSession> m_session;
    StatisticsReporter m_reporter;
    PayloadReader *m_reader = nullptr;
    QByteArray m_payload;
    Ticker *m_poll = nullptr;
    Phase m_phase = Phase::Starting;
    EchoCounts m_lastEchoes;
    qint64 m_finishStartMs = 0;
    qint64 m_lastActivityMs = 0;
    bool m_failureSaid = false;
    std::optional<int> m_status;
    QByteArray m_line;
};

} // namespace rill
