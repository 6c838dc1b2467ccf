#pragma once

#include <QPointer>
#include <QWidget>
#include <array>
#include <memory>

class QLineEdit;
class QRadioButton;

namespace Ui {
class frmMain1;
}

namespace rill {

class ByteListModel;
class Dialogs;
class HelloBurst;
class PeriodicTimer;
class SocketControl;
class SocketControlArray;
struct RuntimeError;
class utimerCTL;

// The traffic server's window: listens on TCP or UDP (by itself about 2 s after start-up), accepts
// any number of TCP clients on sockets of their own, logs every arrival in List2, connects out
// over sckRemote, and sends text lines and Hello lines to a chosen target.
//
// The initial client area shows only the listener; the other controls come into view when the
// user enlarges the window. List1 (status) and List2 (arrivals) are the server's log and are
// never trimmed.
class frmMain1 : public QWidget
{
    Q_OBJECT
public:
    static const QString DefaultTitle;
    static const QString ErrorSource; // the source that the error report names for our own errors
    static constexpr qint16 MaxConnections = 32767;

    explicit frmMain1(Dialogs &dialogs, QWidget *parent = nullptr);
    ~frmMain1() override;

    // The window's components and state, for the program's tests.
    SocketControlArray &sckLocal() const { return *m_sckLocal; }
    SocketControl &sckRemote() const { return *m_sckRemote; }
    utimerCTL &utimerCTL1() const { return *m_utimerCTL1; }
    PeriodicTimer &Timer1() const { return *m_timer1; }
    ByteListModel &statusLines() const { return *m_list1; }
    ByteListModel &receivedItems() const { return *m_list2; }
    qint16 intConnCount() const { return m_intConnCount; }
    bool blnFirstHello() const { return m_blnFirstHello; }
    HelloBurst &helloBurst() const { return *m_burst; }
    // Timer-mode Hello ticks skipped because the target's send queue was full.
    quint64 helloTicksSkipped() const { return m_helloTicksSkipped; }

    // The error report's text: CR-separated lines, the number in signed form.
    static QString errorReportText(const RuntimeError &error);

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Window
    void load();
    void becomeActive();
    void ShowErrorReport(const RuntimeError &error);
    void showRefusal(const QString &text);
    bool tcpSelected() const;
    bool checkPortBox(QLineEdit *box);

    // Listener and client connections
    void startListening();
    void stopListening();
    void acceptConnection(int index, long requestID);
    void receiveOnListener(int index);

    // Outbound connection
    void connectOut();
    void ConnectTCP();
    void ConnectUDP();
    void disconnectOut();
    void localPortOption(bool ticked);
    void receiveOnRemote();

    // Sending and the Hello generator
    void Send();
    // The socket that Send would use without asking for a client number, or nullptr.
    SocketControl *plainSendTarget() const;
    void clearBox();
    void autoSendSwitch(bool ticked);
    void helloModeChosen();
    void helloTick();
    void startHelloGenerator();
    SocketControl *sendBurstLine(quint64 number);
    bool timerModeSelected() const;

    std::unique_ptr<Ui::frmMain1> ui;
    Dialogs &m_dialogs;
    std::array<QRadioButton *, 2> optSend;
    std::array<QRadioButton *, 2> optHello;

    SocketControlArray *m_sckLocal;
    SocketControl *m_sckRemote;
    utimerCTL *m_utimerCTL1;
    PeriodicTimer *m_timer1;
    ByteListModel *m_list1;
    ByteListModel *m_list2;
    HelloBurst *m_burst;

    qint16 m_intConnCount = 0;
    bool m_refusingConnections = false; // past MaxConnections, said once
    bool m_blnFirstHello = true;
    bool m_shown = false;
    // Send is running: it lets events run only while one of its boxes is open, and a Hello tick
    // that falls then is skipped rather than stacking another Send.
    bool m_sending = false;
    // The socket that took the data of the last Send (nullptr when that Send sent nothing).
    QPointer<SocketControl> m_lastSendTarget;
    quint64 m_helloTicksSkipped = 0;
};

} // namespace rill
