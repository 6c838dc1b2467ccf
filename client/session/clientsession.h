#pragma once

#include "echomatcher.h"
#include "fileimport.h"
#include "itemsource.h"
#include "roundtrips.h"
#include "trafficfigures.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

namespace rill {

class Dialogs;
class PeriodicTimer;
class SocketControl;
class utimerCTL;

// The traffic client without its window: one TCP connection to a server, the payload that goes
// out on it once or on the auto-send timer, and what comes back. The window and the command line
// drive the same session; it shows nothing itself and emits signals instead.
//
// Connection. connectAndWait() closes the socket, connects and lets events run until the
// connection is made or has failed (the socket's Error comes as socketError() meanwhile, so the
// window shows its box inside the wait, as before). A socket closed meanwhile ends the wait as a
// failure. serverClosed() is the server's orderly close. The host is what the socket control takes
// (an IPv4 or IPv6 address, a name, an international name); an IPv6 address in brackets with a
// port ([::1]:8088) connects to that port, whatever port is given apart. A host text that is no
// host fails at once, with socketError() saying what is wrong ("Invalid host: '[::1' has no ']'
// after the IPv6 address") and the socket left closed: nothing is opened or sent.
//
// Payload. Bytes, kept here, any value, no length limit of the session's own; the window's
// payload box shows them and writes the user's edits back (setPayload). payloadReplaced() and
// payloadPrepended() say what changed. importFile() reads a file into the payload on a thread,
// letting events run meanwhile; one import at a time.
//
// Sending. sendOnce() sends the payload once while connected (an empty payload first becomes
// OneShotDefault) and reports what was queued by sentOnce(): the window's log of sends; one that
// finds the socket's send queue without room for the payload (earlier sends still fill it) sends
// nothing and says so by sendQueueFull(). The auto-send loop runs on Timer1 (autoSendTimer()): each tick while connected sends the payload
// whole, with Randomize on first putting one random token in front of it (so the payload grows by
// one or two bytes a send, untrimmed). A tick that finds the socket's send queue without room for
// the whole send sends nothing, leaves the payload alone and counts as skipped: against a peer
// that does not read, memory stays within the queue's bound (SocketControl::SendQueueLimit) and
// nothing queued is dropped. stopAuto() is the window's Stop Auto: the timer stops, two seconds
// of the wall clock pass with events running, and the connection closes.
//
// Receiving. Every arrival is taken from the socket (GetData) and reported by dataReceived(),
// with its source (the server and its address) and the time it was taken (Clock's wall clock);
// while the display gate is open it is also reported by itemToShow(), the window's list item.
// The sends that sentOnce() reports carry the source "sent" and the time they were queued.
// The display cut-off (startDisplayCutOff: the window's two-minute interval timer control) closes
// the gate and empties the display (displayCutOff()) every two minutes while Timer1 is enabled.
// setReceivingPaused(true) stops taking arrivals: the socket then holds at most its read chunk
// (SocketControl::ReadChunkSize) and stops reading, so TCP holds the server back; resuming takes
// what waits. A front end whose output cannot keep up pauses, so its memory stays flat.
//
// Protocol. TCP unless setUdp(true) (while not connected): then "connecting" binds a datagram
// socket of its own to a free port with the server as its remote host and port, at once (a name
// is looked up at the first send); each send is one datagram, each datagram back one arrival,
// and isConnected() holds while the socket is open.
//
// Stamping. With setStamped(true) every send (one-shot or of the loop) carries a stamp header
// (stampheader.h) in front of the payload, and what comes back still shows as it came and is
// also read for echoes of the stamps by the connection's EchoMatcher (a new one at each
// connection): the round trips, on the monotonic clock, go into roundTrips(), the counts into
// echoCounts(); echoes are given up after EchoMatcher::DefaultTimeoutNs (expireEchoes(), which
// the window calls every second).
//
// Everything runs on the thread of the event loop; the waits (connect, Stop Auto, import) let
// other handlers run inside them, as the window's handlers always have.
class ClientSession : public QObject
{
    Q_OBJECT
public:
    // Start Auto's interval text: above LongestIntervalMs it becomes that; one that reads as 0
    // becomes IntervalForNothingMs.
    static constexpr int LongestIntervalMs = 60000;
    static constexpr int IntervalForNothingMs = 3000;
    static constexpr int StopAutoWaitSeconds = 2;
    static constexpr int DisplayCutOffMinutes = 2;

    explicit ClientSession(QObject *parent = nullptr);
    ~ClientSession() override;

    SocketControl &socket() const { return *m_socket; }
    PeriodicTimer &autoSendTimer() const { return *m_timer1; }
    // The display cut-off's timer control; nullptr before startDisplayCutOff().
    utimerCTL *displayCutOffTimer() const { return m_cutOff; }

    // Connection
    // Returns whether the connection was made. Raises nothing: a Connect that the socket refuses
    // outright ends the wait at once as a failure.
    bool connectAndWait(const QString &host, double port);
    void disconnect();
    bool isConnected() const;
    // The server's address and port once connected, for the lines that show where data came
    // from; null before the first connection.
    QHostAddress serverAddress() const { return m_serverAddress; }
    quint16 serverPort() const { return m_serverPort; }
    // Where arrivals come from: "server" and its address and port.
    ItemSource serverSource() const;

    // Payload
    const QByteArray &payload() const { return m_payload; }
    void setPayload(QByteArray bytes);
    // Reads the file into the payload, or leaves the payload as it was and says why. While one
    // import runs, another gives "an import is under way" at once.
    FileRead importFile(const QString &fileName);
    bool isImporting() const { return m_importing; }

    // Sending
    // Returns whether the payload was queued.
    bool sendOnce();
    // Start Auto: the interval text read as above, then the timer started with it (a text that
    // is not a number as a whole, or a negative one, keeps the interval the timer had). Returns
    // the interval text as it reads afterwards.
    QString startAuto(const QString &intervalText);
    // The loop at a number of milliseconds (at least 1), as the command line gives it.
    void startAutoEvery(int intervalMs);
    // A payload sent once in parts as it is read (the command line's file): each part is queued
    // whole or not at all (false: not connected, or no room); the send counts as one item once
    // its last part is queued (streamedSendDone).
    bool sendPart(const QByteArray &part);
    void streamedSendDone() { ++m_itemsOut; }
    // The loop stops; the connection stays.
    void stopSending();
    // Stop Auto: the loop stops, StopAutoWaitSeconds pass, the connection closes.
    void stopAuto();
    bool randomize() const { return m_randomize; }
    void setRandomize(bool on) { m_randomize = on; }
    // Ticks that sent the payload, and those that found the send queue full and sent nothing.
    qint64 autoSends() const { return m_autoSends; }
    qint64 skippedTicks() const { return m_skippedTicks; }

    // Receiving
    bool displayEnabled() const { return m_displayEnabled; }
    void setDisplayEnabled(bool on) { m_displayEnabled = on; }
    // Starts the two-minute cut-off cycle; the dialogs and title serve the timer control's own
    // error box (for settings it refuses, which its fixed settings never are).
    void startDisplayCutOff(Dialogs &dialogs, const QString &defaultTitle);
    bool receivingPaused() const { return m_receivingPaused; }
    void setReceivingPaused(bool paused);
    // Takes an arrival that waits in the socket now, paused or not (for the end of a run).
    void takeWaitingData();

    TrafficFigures figures() const;

    // Protocol and stamping (see above).
    bool isUdp() const { return m_udp; }
    // Refused (false) while a socket is open.
    bool setUdp(bool udp);
    bool isStamped() const { return m_stamped; }
    // Stamped TCP sends go out at once (TCP_NODELAY), not after the peer's acknowledgement.
    void setStamped(bool on);
    RoundTrips &roundTrips() { return m_roundTrips; }
    // The echo counts of every connection so far.
    EchoCounts echoCounts() const;
    void expireEchoes();

    // The program ends: the connection closes and an import being read stops, with nothing.
    void end();

Q_SIGNALS:
    void socketError(int number, const QString &description);
    void serverClosed();
    void payloadReplaced();
    void payloadPrepended(qsizetype bytes);
    void sentOnce(const QByteArray &data, const rill::ItemSource &source, qint64 wallUs);
    void sendQueueFull();
    void autoSent(qint64 sends);
    // Every tick of the loop while connected, whether it sent or found no room: ticks so far.
    void autoTicked(qint64 ticks);
    void dataReceived(const QByteArray &data, const rill::ItemSource &source, qint64 wallUs);
    void itemToShow(const QByteArray &data, const rill::ItemSource &source, qint64 wallUs);
    void displayCutOff();

private:
    void autoSendTick();
    void readArrival(qint64 bytesWaiting);
    void takeArrival(qint64 bytesWaiting);
    void report(const QByteArray &data);
    // Sends the bytes, with a stamp in front while stamping; returns whether they were queued.
    bool sendMessage(const QByteArray &payload);
    qint64 messageSize(qint64 payloadBytes) const;
    void cutOffDisplay();

    SocketControl *m_socket;
    PeriodicTimer *m_timer1;
    utimerCTL *m_cutOff = nullptr;

    QByteArray m_payload;
    bool m_importing = false;
    std::atomic<bool> m_ending{false};
    bool m_randomize = false;
    bool m_displayEnabled = true;
    bool m_receivingPaused = false;
    QHostAddress m_serverAddress;
    quint16 m_serverPort = 0;

    bool m_udp = false;
    bool m_stamped = false;
    RoundTrips m_roundTrips;
    std::unique_ptr<EchoMatcher> m_matcher; // the connection's
    EchoCounts m_earlierEchoes;              // of the connections before it
    QByteArray m_message;

    qint64 m_autoSends = 0;
    qint64 m_skippedTicks = 0;
    qint64 m_bytesIn = 0;
    qint64 m_itemsIn = 0;
    qint64 m_bytesOut = 0;
    qint64 m_itemsOut = 0;
};

} // namespace rill
