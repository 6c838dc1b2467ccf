/*
 * Builds the client's main window: the socket control, the timers, the two byte lists and the
 * payload box wrapped around the data field, with each button, menu entry and socket signal wired
 * to a slot. The connect button's caption holds the connection state: connectOrDisconnect compares
 * it to the Disconnect caption to choose between closing and connecting, and it changes the
 * caption only once the outcome is known. On the first show the window fills in a missing port and
 * asks for the server's address. A server closing its side closes the window, and closing the
 * window closes the socket.
 */
#include "form2.h"
#include "ui_form2.h"

#include "bytelistmodel.h"
#include "defaultpayload.h"
#include "dialogs.h"
#include "numbers.h"
#include "payloadbox.h"
#include "periodictimer.h"
#include "propertybag.h"
#include "runtimeerror.h"
#include "skin.h"
#include "socketcontrol.h"
#include "utimerctl.h"
#include "waits.h"

#include <QTimer>

namespace rill {

const QString Form2::DefaultTitle = QStringLiteral("Rillstone Client");

namespace {

// These captions are compared as well as shown, so changing either one also changes how
// connectOrDisconnect decides.
const QString ConnectCaption = QStringLiteral("Connect");
const QString DisconnectCaption = QStringLiteral("Disconnect");

} // namespace

// Every helper object is created with this window as its Qt parent and is deleted with it; ui is
// the only one held by a unique_ptr.
Form2::Form2(Dialogs &dialogs, QWidget *parent)
    : QMainWindow(parent),
      ui(std::make_unique<Ui::Form2>()),
      m_dialogs(dialogs),
      m_winsock(new SocketControl(this)),
      m_timer1(new PeriodicTimer(this, true, 0)),
      m_timer3(new PeriodicTimer(this, true, 500)),
      m_utimerCTL2(new utimerCTL(dialogs, DefaultTitle, this)),
      m_received(new ByteListModel(this)),
      m_sent(new ByteListModel(this))
{
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(8.25);
    setFont(font);
    for (QLabel *label : {ui->Label2, ui->Label3, ui->Label4, ui->Label7, ui->Label5})
        label->adjustSize(); // these labels size themselves to their text
    // Created only after setupUi, because ui->txtdata does not exist before that point.
    m_payload = new PayloadBox(ui->txtdata);
    m_payload->setBytes(defaultPayload());
    ui->List1->setModel(m_received);
    ui->List2->setModel(m_sent);
    // The window's fixed size is the central widget's maximum size plus the menu bar's height, so
    // it cannot be resized.
    setFixedSize(ui->centralWidget->maximumSize()
                 + QSize(0, ui->menuBar->sizeHint().height()));

    // Start-up
    applySkin(this, 99);
    ui->Check1->setChecked(true);
    m_utimerCTL2->ReadProperties(PropertyBag{{QStringLiteral("MinuteInterval"), 2}});

    // Socket and timer signals reach the window only through these connections. Each timer's
    // timeout drives exactly one slot: timer1 sends, timer3 refreshes the counter.
    connect(ui->btnConnect, &QPushButton::clicked, this, &Form2::connectOrDisconnect);
    connect(m_winsock, &SocketControl::Closed, this, &Form2::serverClosed);
    connect(m_winsock, &SocketControl::Error, this, &Form2::showSocketError);
    connect(ui->mnuclapp, &QAction::triggered, this, &QWidget::close);

    connect(ui->Command3, &QPushButton::clicked, this, &Form2::sendOnce);
    connect(ui->btnSend, &QPushButton::clicked, this, &Form2::importTextFile);
    // Enter in the payload box imports too, also while the Import button is disabled.
    connect(m_payload, &PayloadBox::importRequested, this, &Form2::importTextFile);
    connect(ui->Command4, &QPushButton::clicked, this, &Form2::clearPayload);
    connect(ui->Command5, &QPushButton::clicked, this, &Form2::clearReceived);
    connect(ui->Command6, &QPushButton::clicked, this, &Form2::clearBothLists);
    connect(ui->Command7, &QPushButton::clicked, this, &Form2::clearAll);

    connect(ui->Command1, &QPushButton::clicked, this, &Form2::startAuto);
    connect(ui->Command2, &QPushButton::clicked, this, &Form2::stopAuto);
    connect(m_timer1, &PeriodicTimer::timeout, this, &Form2::autoSendTick);

    connect(m_winsock, &SocketControl::DataArrival, this, &Form2::readArrival);
    connect(m_timer3, &PeriodicTimer::timeout, this, &Form2::refreshCounter);
    connect(m_utimerCTL2, &utimerCTL::Timer, this, &Form2::displayCutOff);
}

// Defined in this file, where ui_form2.h makes Ui::Form2 a complete type, so that the unique_ptr
// can delete it.
Form2::~Form2() = default;

const QByteArray &Form2::payload() const
{
    // Returns a reference into the PayloadBox, which stays valid only while the box holds those
    // bytes unchanged.
    return m_payload->bytes();
}

void Form2::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // The window becomes active once, right after start-up.
    if (!m_activated) {
        m_activated = true;
        // A zero-delay single shot runs becomeActive after the show event has finished, so the
        // address prompt appears over a window that is already visible. m_activated keeps it from
        // running again when the window is shown a second time.
        QTimer::singleShot(0, this, &Form2::becomeActive);
    }
}

void Form2::closeEvent(QCloseEvent *event)
{
    // Ending the program ends its connection and any import; a connect wait or a file still
    // being read ends with it.
    m_closing = true;
    // m_closing is set before the socket closes, so a connect wait or an import that wakes up
    // during the close already sees it. A failing Close does not stop the window from closing.
    skipOnError([this] { m_winsock->Close(); });
    QMainWindow::closeEvent(event);
}

void Form2::becomeActive()
{
    // Defaults are filled in only where a field is empty, so text already present is kept.
    if (ui->txtPort->text().isEmpty())
        ui->txtPort->setText(QStringLiteral("88"));
    if (ui->txtIP->text().isEmpty()) {
        ui->txtIP->setText(m_dialogs.input(
                QStringLiteral("Please enter the IP address of the Rillstone SERVER that you "
                               "would like to communicate to."),
                QStringLiteral("Rillmark"), QString()));
    }
}

void Form2::connectOrDisconnect()
{
    // A Disconnect caption means the last connect attempt succeeded, so this click closes the
    // socket and disables the sending controls.
    if (ui->btnConnect->text() == DisconnectCaption) {
        skipOnError([this] { m_winsock->Close(); });
        ui->btnConnect->setText(ConnectCaption);
        setConnectedControls(false);
        return;
    }
    // Any earlier socket is closed first, so Connect always starts from a closed state; if Connect
    // throws, started is false and nothing waits.
    skipOnError([this] { m_winsock->Close(); });
    const bool started = skipOnError([this] {
        m_winsock->Connect(ui->txtIP->text(), leadingNumber(ui->txtPort->text()));
    });
    // Wait for the outcome. A Connect that was refused outright, or a socket closed meanwhile,
    // ends the wait as a failed attempt does.
    if (!started)
        return;
    // The loop ends only when the state becomes connected, error or closed. The state is checked
    // before the first wait, so a socket that is already connected goes straight on.
    for (;;) {
        if (m_winsock->State() == SocketControl::StateConnected)
            break;
        waitForEvents();
        const int state = m_winsock->State();
        if (state == SocketControl::StateError || state == SocketControl::StateClosed)
            return;
    }
    // The caption changes only after the connection is made; a failed attempt leaves it reading
    // Connect.
    ui->btnConnect->setText(DisconnectCaption);
    setConnectedControls(true);
}

void Form2::setConnectedControls(bool enabled)
{
    // Payload box, Import and Send Once are switched on and off together with the connection.
    ui->txtdata->setEnabled(enabled);
    ui->btnSend->setEnabled(enabled);
    ui->Command3->setEnabled(enabled);
}

void Form2::serverClosed()
{
    // Closing goes through closeEvent, which also closes the socket.
    close(); // the program's only window: the program ends
}

void Form2::showSocketError(int, const QString &description)
{
    // Only the description is shown; the error number is ignored.
    m_dialogs.message(Dialogs::Icon::Critical, QStringLiteral("Client Winsock Error: "),
                      description);
}

} // namespace rill
