/*
 * Builds and runs the server window. The constructor creates the listener array, the outbound
 * socket, a one-shot start timer, the Hello timer and burst, and the two list models, then wires
 * the buttons and socket signals to the window's slots. About two seconds after start-up, the
 * one-shot timer calls startListening. load sets the defaults: the local address, UDP, and zeroed
 * counters. The first show, and every later activation, refills an empty listen-port box with
 * 1025. Closing stops the burst and then closes every socket, so one failed close does not stop
 * the rest.
 */
#include "frmmain1.h"
#include "ui_frmmain1.h"

#include "bytelistmodel.h"
#include "dialogs.h"
#include "helloburst.h"
#include "numbers.h"
#include "periodictimer.h"
#include "propertybag.h"
#include "runtimeerror.h"
#include "servericon.h"
#include "sharedaccesskeys.h"
#include "singlebytevalidator.h"
#include "skin.h"
#include "socketcontrol.h"
#include "socketcontrolarray.h"
#include "utimerctl.h"

#include <QCloseEvent>
#include <QTimer>

namespace rill {

const QString frmMain1::DefaultTitle = QStringLiteral("Rillstone UDP Server");
const QString frmMain1::ErrorSource = QStringLiteral("rillhost");

frmMain1::frmMain1(Dialogs &dialogs, QWidget *parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::frmMain1>()),
      m_dialogs(dialogs),
      m_sckLocal(new SocketControlArray(this)),
      m_sckRemote(new SocketControl(this)),
      m_utimerCTL1(new utimerCTL(dialogs, DefaultTitle, this)),
      m_timer1(new PeriodicTimer(this, false, 0)),
      m_list1(new ByteListModel(this)),
      m_list2(new ByteListModel(this)),
      m_burst(new HelloBurst([this](quint64 number) { return sendBurstLine(number); }, this))
{
    // The generated widgets exist only after setupUi, so the models, validator, option arrays and
    // connections below must all come after it.
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowIcon(serverIcon());
    // Index 0 or 1 of these arrays matches the numeric suffix of the option's name, so code can
    // pick an option by number.
    optSend = {ui->optSend_0, ui->optSend_1};
    optHello = {ui->optHello_0, ui->optHello_1};
    new SharedAccessKeys(this); // Alt+S: Start or Send, whichever can be pressed
    // Only characters that go out as one byte each, so what the box shows is what is sent.
    ui->txtSend->setValidator(new SingleByteValidator(ui->txtSend));
    ui->List1->setModel(m_list1);
    ui->List2->setModel(m_list2);
    m_sckLocal->load(0);

    connect(ui->cmdListen, &QPushButton::clicked, this, &frmMain1::startListening);
    connect(ui->cmdListenClose, &QPushButton::clicked, this, &frmMain1::stopListening);
    connect(m_sckLocal, &SocketControlArray::ConnectionRequest, this, &frmMain1::acceptConnection);
    connect(m_sckLocal, &SocketControlArray::DataArrival, this, &frmMain1::receiveOnListener);

    connect(ui->cmdConnect, &QPushButton::clicked, this, &frmMain1::connectOut);
    connect(ui->cmdDisconnect, &QPushButton::clicked, this, &frmMain1::disconnectOut);
    connect(ui->chkLocalPort, &QCheckBox::clicked, this, &frmMain1::localPortOption);
    connect(m_sckRemote, &SocketControl::DataArrival, this, &frmMain1::receiveOnRemote);

    connect(ui->cmdSend, &QPushButton::clicked, this, &frmMain1::Send);
    // Return both sends and empties the box, while the Send button leaves the text in place for
    // another send.
    connect(ui->txtSend, &QLineEdit::returnPressed, this, [this] {
        Send();
        ui->txtSend->clear();
    });
    connect(ui->cmdSendCR, &QPushButton::clicked, this, &frmMain1::clearBox);
    connect(ui->chkHello, &QCheckBox::clicked, this, &frmMain1::autoSendSwitch);
    for (QRadioButton *option : optHello)
        connect(option, &QRadioButton::clicked, this, &frmMain1::helloModeChosen);
    connect(m_timer1, &PeriodicTimer::timeout, this, &frmMain1::helloTick);

    // The one-shot start of the listener, about 2 seconds from now.
    connect(m_utimerCTL1, &utimerCTL::Timer, this, &frmMain1::startListening);
    m_utimerCTL1->ReadProperties(PropertyBag{{QStringLiteral("TimerMode"), 1},
                                             {QStringLiteral("Interval"), 2000}});
    // Runs after the connections. setChecked emits toggled but not clicked, so checking UDP here
    // fires none of the clicked handlers above.
    load();
}

frmMain1::~frmMain1() = default;

void frmMain1::load()
{
    applySkin(this);
    ui->txtHostIP->setText(SocketControl::LocalIP());
    ui->optUDP->setChecked(true);
    m_intConnCount = 0;
    m_blnFirstHello = true;
}

void frmMain1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Shown for the first time, the window is the program's active window.
    if (!m_shown) {
        m_shown = true;
        // Deferred with a zero-delay timer, so it runs once the event loop resumes after showing,
        // not inside the show itself.
        QTimer::singleShot(0, this, &frmMain1::becomeActive);
    }
}

void frmMain1::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // This runs on every activation, not just the first. A user who empties the port box and comes
    // back to the window gets 1025 again.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        becomeActive();
}

void frmMain1::becomeActive()
{
    if (ui->txtListenPort->text().isEmpty())
        ui->txtListenPort->setText(QStringLiteral("1025"));
}

void frmMain1::closeEvent(QCloseEvent *event)
{
    // The burst stops first, so its callback cannot reach for a socket in the middle of closing.
    m_burst->stop();
    skipOnError([this] { m_sckRemote->Close(); });
    // upperBound is inclusive. With the listener alone it is 0, and only element 0 is closed.
    for (int index = 0; index <= m_sckLocal->upperBound(); ++index)
        skipOnError([&] { (*m_sckLocal)[index].Close(); });
    QWidget::closeEvent(event);
}

QString frmMain1::errorReportText(const RuntimeError &error)
{
    const QChar cr(u'\r');
    // Each line ends in a lone CR. For example, number 5 with description "x" and source
    // "rillhost" gives four CR-terminated lines, the last being "Error Source: rillhost".
    return QStringLiteral("ERROR ENCOUNTERED:") + cr
            + QStringLiteral("Error Number: ") + signedNumberText(error.number) + cr
            + QStringLiteral("Error Description: ") + error.description + cr
            + QStringLiteral("Error Source: ") + error.source + cr;
}

void frmMain1::ShowErrorReport(const RuntimeError &error)
{
    m_dialogs.message(Dialogs::Icon::Critical, QStringLiteral("ERROR!"), errorReportText(error));
}

void frmMain1::showRefusal(const QString &text)
{
    m_dialogs.message(Dialogs::Icon::Critical, QStringLiteral("ERROR"), text);
}

bool frmMain1::tcpSelected() const
{
    return ui->optTCP->isChecked();
}

// The port checks shared by the listener and the outbound connection: refuses an empty text,
// a text that is not a number, and a number outside 1 to 65535 (selecting the text).
bool frmMain1::checkPortBox(QLineEdit *box)
{
    const QString text = box->text();
    if (text.isEmpty()) {
        showRefusal(QStringLiteral("Port number required"));
        return false;
    }
    // "0", "70000" and "8a" are all refused as invalid, and "8088" passes. An empty box is caught
    // above it with its own message.
    if (!isNumeric(text) || numberValue(text) < 1 || numberValue(text) > 65535) {
        showRefusal(QStringLiteral("Invalid port number"));
        // Selecting the whole text lets the user type over the bad value at once.
        box->setSelection(0, int(box->text().size()));
        return false;
    }
    return true;
}

} // namespace rill
