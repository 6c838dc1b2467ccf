#pragma once

#include "readinessengine.h"
#include "runtimeerror.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <memory>
#include <optional>
#include <vector>

namespace rill {

class Ticker;

// One TCP connection to the first of a host's addresses that answers, the way RFC 8305 ("Happy
// Eyeballs") races them: the addresses are tried in the order given (the resolver's, IPv6 and
// IPv4 alike), the next one starting as soon as the one before it has failed, or attemptDelayMs
// after it started while it still waits; an attempt that waits goes on beside the newer ones. The
// first attempt to connect wins, the others are closed, and its descriptor is handed over by
// won(). When every attempt has failed, lost() gives the error of the first address (the one the
// user most likely meant; a dead IPv6 address before a live IPv4 one says nothing about the
// IPv4 one's refusal, and the other way round).
//
// Each attempt is its own non-blocking socket of the address's family, bound to localPort
// (with address reuse) when that is not 0. A socket that cannot be made (10047 for IPv6 on a
// host without it) or a connect that fails at once (no route) counts as a failed attempt; a
// local port that another socket holds fails with 10048 naming the port. While an earlier
// connection from localPort to the same address and port is still closing, the system refuses
// the same four addresses: that attempt tries again every localPortRetryMs (waiting, not failed;
// the next address starts at once), and localPortHeld() says so.
//
// Each attempt waits for its outcome on the readiness engine (write-readiness), like every other
// socket of the program.
//
// Bounds: one socket per address at most, all of them closed by stop() or the destructor; no
// time limit of its own (the caller's connect time-out ends it with stop()). The delay runs on
// the Clock's tickers, so tests drive it with the virtual clock. won() and lost() come from the
// event loop, never inside start(); each at most once, and nothing after stop().
class ConnectionRace : public QObject
{
    Q_OBJECT
public:
    // RFC 8305's recommended Connection Attempt Delay.
    static constexpr int DefaultAttemptDelayMs = 250;
    // How often an attempt from a local port still held by a closing connection tries again.
    static constexpr int LocalPortRetryMs = 100;

    ConnectionRace(const QList<QHostAddress> &addresses, quint16 port, quint16 localPort,
                   int attemptDelayMs, QObject *parent = nullptr); // attemptDelayMs at least 1
    ~ConnectionRace() override;

    void start();
    // Closes every attempt; nothing is reported after it.
    void stop();

    // The first address's error, once its attempt has failed.
    std::optional<RuntimeError> firstAddressError() const { return m_attempts.front()->error; }
    // Attempts begun so far, and those still waiting for an answer.
    int attemptsStarted() const { return m_next; }
    int attemptsWaiting() const;
    // Whether an attempt is waiting for its local port, held by an earlier connection that is
    // closing, to be let go.
    bool localPortHeld() const;

Q_SIGNALS:
    // The descriptor is the receiver's from now on.
    void won(int fd, const QHostAddress &address);
    void lost(const RuntimeError &firstAddressError);

private:
    struct Attempt final : ReadinessHandler
    {
        Attempt(ConnectionRace *race, size_t index, const QHostAddress &address)
            : race(race), index(index), address(address) {}
        void ready(quint32) override { race->onWritable(index); }

        ConnectionRace *race;
        size_t index;
        QHostAddress address;
        int fd = -1;
        ReadinessEngine::Watch watch;
        std::optional<RuntimeError> error;
        bool localPortHeld = false; // waiting to try again
    };

    // Opens the attempt's socket and starts connecting; false (the error kept) if that failed.
    bool open(size_t index);
    void retry(size_t index);
    void startNext();
    void onWritable(size_t index);
    void close(Attempt &attempt);
    void loseIfNoneWaits(bool later);

    std::vector<std::unique_ptr<Attempt>> m_attempts;
    quint16 m_port;
    quint16 m_localPort;
    int m_attemptDelayMs;
    int m_next = 0;
    bool m_over = false;    // won, lost or stopped
    bool m_stopped = false;
    Ticker *m_delay;
};

} // namespace rill
