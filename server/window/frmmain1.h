#pragma once

#include "serversession.h"

#include <QPointer>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>

class QAction;
class QLineEdit;
class QRadioButton;

namespace Ui {
class frmMain1;
}

namespace rill {

class ByteListModel;
class ClientTableModel;
class Dialogs;
class HelloBurst;
class PeriodicTimer;
class SocketControl;
class SocketControlArray;
struct RuntimeError;
class StatisticsWindow;
class TrafficSampler;
class utimerCTL;

// What the command line sets in the window before it starts: the listener's protocol and port
// (listened on at start-up instead of UDP 1025 two seconds later), the outbound connection's host
// and port boxes, and its local port.
struct ServerWindowPresets
{
    std::optional<ServerSession::Protocol> listenProtocol;
    quint16 listenPort = 0;
    std::optional<QString> outboundHost;
    quint16 outboundPort = 0;
    std::optional<quint16> localPort;
    bool echo = false; // the Echo arrivals entry ticked
};

// The traffic server's window over a ServerSession: it reads and writes its controls, asks the
// session to listen, connect, send and run the Hello generator, shows the session's refusals and
// errors in boxes with their exact words, and feeds List1 (status) and List2 (arrivals) from the
// session's signals. The one-shot utimerCTL1 starts the listener about 2 s after start-up.
//
// The initial client area shows only the listener; the other controls come into view when the
// user enlarges the window. List1 and List2 are the server's log and are never trimmed; each item
// keeps its source (client n and its peer, the datagram's sender, the outbound connection, or
// "status" for the server's own lines) and its time. List1 also warns, at most once a second,
// when the system has dropped datagrams.
//
// Both lists' menus hold "&Echo arrivals", a checkable entry (off at start-up) that sends every
// arrival on the listening side back to its sender (ServerSession::setEchoing); echoes add no
// line to either list and count in the statistics as sends.
//
// The statistics window ("rillhost statistics", with the table of clients) opens by Ctrl+I or
// the lists' Statistics… entry; its figures are sampled from start, and a Clear of either list
// (or its own) starts the counts since Clear again and drops the closed clients' rows.
class frmMain1 : public QWidget
{
    Q_OBJECT
public:
    static const QString DefaultTitle;
    static const QString ErrorSource; // the source that the error report names for our own errors
    static constexpr qint16 MaxConnections = ServerSession::MaxConnections;

    explicit frmMain1(Dialogs &dialogs, QWidget *parent = nullptr);
    ~frmMain1() override;

    // Sets the boxes from the command line; a preset listener starts as soon as the event loop
    // runs, and the two-second start does not come.
    void applyPresets(const ServerWindowPresets &presets);

    ServerSession &session() const { return *m_session; }

    // The window's components and state, for the program's tests.
    SocketControlArray &sckLocal() const { return m_session->sckLocal(); }
    SocketControl &sckRemote() const { return m_session->sckRemote(); }
    utimerCTL &utimerCTL1() const { return *m_utimerCTL1; }
    PeriodicTimer &Timer1() const;
    ByteListModel &statusLines() const { return *m_list1; }
    ByteListModel &receivedItems() const { return *m_list2; }
    qint16 intConnCount() const { return m_session->intConnCount(); }
    bool blnFirstHello() const { return m_blnFirstHello; }
    HelloBurst &helloBurst() const;
    // Timer-mode Hello ticks skipped because the target's send queue was full.
    quint64 helloTicksSkipped() const;

    // The error report's text: CR-separated lines, the number in signed form.
    static QString errorReportText(const RuntimeError &error);

    // The statistics window, made at its first opening (nullptr before).
    void showStatistics();
    StatisticsWindow *statisticsWindow() const { return m_statistics; }
    // The lists' Echo arrivals entry.
    QAction *echoAction() const { return m_echoAction; }
    TrafficSampler &trafficSampler() const { return *m_sampler; }

protected:
    bool focusNextPrevChild(bool next) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Window
    void load();
    void becomeActive();
    void ShowErrorReport(const RuntimeError &error);
    void showRefusal(const QString &text);
    static void addStatusLine(ByteListModel &list, const QString &line);
    void listCleared();
    ServerSession::Protocol protocol() const;
    bool checkPortBox(QLineEdit *box);

    // Listener
    void startListening();
    void stopListening();

    // Outbound connection
    void connectOut();
    void disconnectOut();
    void localPortOption(bool ticked);

    // Sending and the Hello generator
    void Send();
    // The socket that Send would use without asking for a client number, or nullptr.
    SocketControl *plainSendTarget() const;
    void clearBox();
    void autoSendSwitch(bool ticked);
    void helloModeChosen();
    void startHelloGenerator();
    SocketControl *sendHelloLine(const QString &line);
    bool timerModeSelected() const;

    std::unique_ptr<Ui::frmMain1> ui;
    Dialogs &m_dialogs;
    std::array<QRadioButton *, 2> optSend;
    std::array<QRadioButton *, 2> optHello;

    ServerSession *m_session;
    utimerCTL *m_utimerCTL1;
    ByteListModel *m_list1;
    ByteListModel *m_list2;
    TrafficSampler *m_sampler;
    StatisticsWindow *m_statistics = nullptr;
    ClientTableModel *m_clientTable = nullptr;
    QAction *m_echoAction;

    bool m_blnFirstHello = true;
    bool m_shown = false;
    // The socket that took the data of the last Send (nullptr when that Send sent nothing).
    QPointer<SocketControl> m_lastSendTarget;
};

} // namespace rill
