#pragma once

#include <QMainWindow>
#include <memory>

namespace Ui {
class Form2;
}

namespace rill {

class ByteListModel;
class ClientSession;
class Dialogs;
class PayloadBox;
class PeriodicTimer;
class RoundTripPanel;
class SocketControl;
class StatisticsWindow;
class TrafficSampler;
class utimerCTL;

// The traffic client's window over a ClientSession: it reads and writes its controls, asks the
// session, shows the boxes with their words and titles, and feeds List1 (what came back, while the
// display is on) and List2 (one-shot sends) from the session's signals. The caption of btnConnect
// is the connection state the user sees ("Connect": not connected); the payload box shows and
// edits the session's payload (PayloadBox).
//
// Each item of the lists keeps its source ("server" and its address, or "sent") and its time.
// The statistics window ("rillsend statistics") opens by Ctrl+I or the lists' Statistics…
// entry; a Clear of a list by the user (its buttons, its menu) starts its counts since Clear
// again; the display cut-off, which is the program's own, does not.
//
// Beside the Close menu, the Protocol menu chooses TCP or UDP (while not connected; "&TCP",
// "&UDP", one checked) and the Measure menu holds "&Stamp Payloads" (checkable: every send carries
// a stamp, and the echoes' round trips are measured) and "S&tatistics…" (as Ctrl+I). While
// something was stamped, the statistics window shows the round trips too (RoundTripPanel): the
// session's interval ends with each of the sampler's seconds, a point of its chart.
//
// Started without presets it behaves as it always has: the port box gets 88 and the address is
// asked for once the window shows. The presets (the command line's options) fill the boxes before
// that; with an address preset, the window connects right after start-up, as a click on Connect
// would, instead of asking.
class Form2 : public QMainWindow
{
    Q_OBJECT
public:
    static const QString DefaultTitle;
    // Send Data Once's tool tip after a click that found the send queue full.
    static const QString SendQueueFullTip;

    explicit Form2(Dialogs &dialogs, QWidget *parent = nullptr);
    ~Form2() override;

    // Presets, before the window is shown.
    void presetConnection(const QString &host, quint16 port);
    void presetPayload(const QByteArray &bytes);
    void presetInterval(const QString &milliseconds);
    void presetRandomize(bool on);
    void presetUdp(bool on);
    void presetStamped(bool on);

    ClientSession &session() const { return *m_session; }

    // The window's components, for the program's tests.
    SocketControl &Winsock() const;
    PeriodicTimer &Timer1() const;
    PeriodicTimer &Timer3() const { return *m_timer3; }
    utimerCTL &utimerCTL2() const;
    ByteListModel &receivedItems() const { return *m_received; }
    ByteListModel &sentItems() const { return *m_sent; }
    const QByteArray &payload() const;
    // Auto-send ticks that sent the payload, and those that found the send queue still full of
    // earlier sends and sent nothing.
    qint64 autoSends() const;
    qint64 skippedTicks() const;

    // The statistics window, made at its first opening (nullptr before).
    void showStatistics();
    StatisticsWindow *statisticsWindow() const { return m_statistics; }
    RoundTripPanel *roundTripPanel() const { return m_roundTripPanel; }
    // The menu entries, for the program's tests.
    QAction *tcpEntry() const;
    QAction *udpEntry() const;
    QAction *stampEntry() const;
    QAction *statisticsEntry() const;
    TrafficSampler &trafficSampler() const { return *m_sampler; }

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Window and connection
    void becomeActive();
    void connectOrDisconnect();
    void serverClosed();
    void showSocketError(int number, const QString &description);
    void setConnectedControls(bool enabled);

    // Payload and one-shot sending
    void sendOnce();
    void importTextFile();
    void clearPayload();
    void clearReceived();
    void clearBothLists();
    void clearAll();

    // Auto-send loop
    void startAuto();
    void stopAuto();

    // Protocol and measuring
    void chooseProtocol(bool udp);
    void setStamped(bool on);
    void sampleRoundTrips();
    void addRoundTripPanel();

    // Received-data display
    void refreshCounter();
    void displayCutOff();

    std::unique_ptr<Ui::Form2> ui;
    Dialogs &m_dialogs;
    ClientSession *m_session;
    PeriodicTimer *m_timer3;
    ByteListModel *m_received; // List1
    ByteListModel *m_sent;     // List2
    PayloadBox *m_payload;     // txtdata
    TrafficSampler *m_sampler;
    StatisticsWindow *m_statistics = nullptr;
    RoundTripPanel *m_roundTripPanel; // the statistics window's once it shows it
    bool m_roundTripPanelShown = false;
    bool m_activated = false;
    bool m_connectAtStart = false;
};

} // namespace rill
