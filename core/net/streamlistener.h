#pragma once

#include "readinessengine.h"
#include "socketrole.h"

#include <QHostAddress>
#include <QObject>
#include <memory>

namespace rill {

class Ticker;

// A listening TCP socket: on every pass of the engine it takes the connections waiting in the
// system's queue, at most MaxAcceptsPerPass, and announces each one (ConnectionRequest) under a
// request identifier that SocketControl::Accept takes (takePending); one that no handler takes
// is closed, which refuses it. So a storm of connects is taken in slices between the other
// sockets' turns: connected clients are not starved, and the storm does not wait behind them.
//
// Accepted connections come with their peer's address (from accept4) and inherit what the
// listener set for them (the bound on unsent bytes, StreamConnection::NotSentInSystemLimit), so
// taking one costs the system no more calls than accepting it and watching it.
//
// Out of file descriptors (EMFILE, ENFILE, or the system short of memory for one), it stops
// asking the engine (the waiting connections would otherwise make every pass spin) and tries
// again AcceptRetryMs later on the Clock's ticker, or as soon as one of the program's sockets
// closes (closeSocketDescriptor). It says so once, when the first try fails, with the process's
// limit, and says that it accepts again once a pass has taken connections without running out
// (events.acceptingChanged), so a listener that takes one client each time a descriptor frees
// says nothing more meanwhile; the clients wait in the system's queue (up to its backlog,
// SOMAXCONN).
class StreamListener final : public SocketRole, private ReadinessHandler
{
public:
    static constexpr int MaxAcceptsPerPass = 256;
    static constexpr int AcceptRetryMs = 100;

    // Listens on port (0: the system chooses); raises 10048 for a busy port.
    StreamListener(SocketEvents &events, quint16 port);
    ~StreamListener() override;

    quint16 localPort() const { return m_port; }
    // Trying again later, for want of descriptors.
    bool isPaused() const { return m_paused; }

    // A connection taken from the system's queue: its descriptor and its peer.
    struct Accepted
    {
        int fd = -1;
        QHostAddress peer;
        quint16 port = 0;
    };
    // The connection announced under requestID, no longer pending (fd -1 for none).
    static Accepted takePending(long requestID);
    static bool isPending(long requestID);
    // A descriptor came free: paused listeners try again (from the event loop).
    static void descriptorFreed();

    void send(const QByteArray &data) override;
    void take(QByteArray &data, qint64) override { data.clear(); }
    bool hasRoomFor(qint64) const override { return true; }
    void setSendLimits(qint64, SendBudget *) override {}
    void release(bool deliverQueued) override;

private:
    void ready(quint32 events) override;
    void acceptConnections();
    void pause();
    void resume();

    SocketEvents &m_events;
    int m_fd = -1;
    quint16 m_port = 0;
    ReadinessEngine::Watch m_watch;
    bool m_paused = false;    // waiting for a descriptor to come free
    bool m_saidPaused = false; // told, and not yet told that it accepts again
    std::unique_ptr<QObject> m_retryContext;
    Ticker *m_retry = nullptr;
};

// Closes a socket's descriptor; a listener that waits for a free descriptor tries again.
void closeSocketDescriptor(int fd);

} // namespace rill
