#include "form2.h"
#include "ui_form2.h"

#include "bytelistmodel.h"
#include "clientsession.h"
#include "dialogs.h"
#include "loglistview.h"
#include "numbers.h"
#include "payloadbox.h"
#include "periodictimer.h"
#include "roundtrippanel.h"
#include "clock.h"
#include "skin.h"
#include "statisticswindow.h"
#include "trafficsampler.h"
#include "socketcontrol.h"
#include "utimerctl.h"
#include "windowprogram.h"

#include <QActionGroup>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimer>

namespace rill {

const QString Form2::DefaultTitle = QStringLiteral("Rillstone Client");
const QString Form2::SendQueueFullTip = QStringLiteral(
        "Nothing was sent: earlier sends still fill the send queue. Click again once the server "
        "has read more.");

namespace {

const QString ConnectCaption = QStringLiteral("Connect");
const QString DisconnectCaption = QStringLiteral("Disconnect");

} // namespace

Form2::Form2(Dialogs &dialogs, QWidget *parent)
    : QMainWindow(parent),
      ui(std::make_unique<Ui::Form2>()),
      m_dialogs(dialogs),
      m_session(new ClientSession(this)),
      m_timer3(new PeriodicTimer(this, true, 500)),
      m_received(new ByteListModel(this)),
      m_sent(new ByteListModel(this)),
      m_sampler(new TrafficSampler([this] { return m_session->figures(); }, this)),
      m_roundTripPanel(new RoundTripPanel)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(8.25);
    setFont(font);
    for (QLabel *label : {ui->Label2, ui->Label3, ui->Label4, ui->Label7, ui->Label5})
        label->adjustSize(); // these labels size themselves to their text
    m_payload = new PayloadBox(ui->txtdata, *m_session);
    ui->List1->setModel(m_received);
    ui->List2->setModel(m_sent);
    for (LogListView *list : {ui->List1, ui->List2})
        list->setDialogs(&dialogs); // the lists' boxes are the window's
    setFixedSize(ui->centralWidget->maximumSize()
                 + QSize(0, ui->menuBar->sizeHint().height()));

    // Start-up
    applySkin(this, 99);
    connect(ui->Check1, &QCheckBox::toggled, m_session, &ClientSession::setDisplayEnabled);
    connect(ui->Check2, &QCheckBox::toggled, m_session, &ClientSession::setRandomize);
    ui->Check1->setChecked(true);
    m_session->setRandomize(ui->Check2->isChecked());
    m_session->startDisplayCutOff(dialogs, DefaultTitle);

    connect(ui->btnConnect, &QPushButton::clicked, this, &Form2::connectOrDisconnect);
    connect(m_session, &ClientSession::serverClosed, this, &Form2::serverClosed);
    connect(m_session, &ClientSession::socketError, this, &Form2::showSocketError);
    connect(ui->mnuclapp, &QAction::triggered, this, &QWidget::close);

    connect(ui->Command3, &QPushButton::clicked, this, &Form2::sendOnce);
    connect(m_session, &ClientSession::sentOnce, m_sent,
            qOverload<const QByteArray &, const ItemSource &, qint64>(&ByteListModel::addItem));
    // A click that sent nothing because earlier sends still fill the queue beeps, and the
    // button's tool tip says why until a click sends again.
    connect(m_session, &ClientSession::sendQueueFull, this, [this] {
        m_dialogs.beep();
        ui->Command3->setToolTip(SendQueueFullTip);
    });
    connect(m_session, &ClientSession::sentOnce, this, [this] { ui->Command3->setToolTip(QString()); });
    connect(ui->btnSend, &QPushButton::clicked, this, &Form2::importTextFile);
    // Enter in the payload box imports too, also while the Import button is disabled.
    connect(m_payload, &PayloadBox::importRequested, this, &Form2::importTextFile);
    connect(ui->Command4, &QPushButton::clicked, this, &Form2::clearPayload);
    connect(ui->Command5, &QPushButton::clicked, this, &Form2::clearReceived);
    connect(ui->Command6, &QPushButton::clicked, this, &Form2::clearBothLists);
    connect(ui->Command7, &QPushButton::clicked, this, &Form2::clearAll);

    connect(ui->Command1, &QPushButton::clicked, this, &Form2::startAuto);
    connect(ui->Command2, &QPushButton::clicked, this, &Form2::stopAuto);

    connect(m_session, &ClientSession::itemToShow, m_received,
            qOverload<const QByteArray &, const ItemSource &, qint64>(&ByteListModel::addItem));
    connect(m_timer3, &PeriodicTimer::timeout, this, &Form2::refreshCounter);

    // Statistics: Ctrl+I and the lists' menus open them; the user's Clear of a list starts the
    // counts since Clear again.
    new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_I), this, this, &Form2::showStatistics);
    for (LogListView *list : {ui->List1, ui->List2}) {
        connect(list, &LogListView::statisticsRequested, this, &Form2::showStatistics);
        connect(list->clearAction(), &QAction::triggered, m_sampler, &TrafficSampler::markCleared);
    }
    for (QPushButton *button : {ui->Command5, ui->Command6, ui->Command7})
        connect(button, &QPushButton::clicked, m_sampler, &TrafficSampler::markCleared);
    connect(m_session, &ClientSession::displayCutOff, this, &Form2::displayCutOff);

    // Protocol and measuring: the entries choose one protocol, while not connected.
    auto *protocols = new QActionGroup(this);
    protocols->addAction(ui->mnutcp);
    protocols->addAction(ui->mnuudp);
    connect(ui->mnuudp, &QAction::toggled, this, &Form2::chooseProtocol);
    connect(ui->mnustamp, &QAction::toggled, this, &Form2::setStamped);
    connect(ui->mnustatistics, &QAction::triggered, this, &Form2::showStatistics);
    connect(m_sampler, &TrafficSampler::sampled, this, &Form2::sampleRoundTrips);
}

// The statistics window reads the session (its figures, the client table): it goes first, as
// children go in the order they were made and the session was made before it.
Form2::~Form2()
{
    delete m_statistics;
    if (!m_roundTripPanelShown)
        delete m_roundTripPanel;
}

QAction *Form2::tcpEntry() const { return ui->mnutcp; }
QAction *Form2::udpEntry() const { return ui->mnuudp; }
QAction *Form2::stampEntry() const { return ui->mnustamp; }
QAction *Form2::statisticsEntry() const { return ui->mnustatistics; }

void Form2::chooseProtocol(bool udp)
{
    if (!m_session->setUdp(udp)) { // a socket is open: the entries are disabled then
        const QSignalBlocker blocker(ui->mnuudp);
        ui->mnuudp->setChecked(m_session->isUdp());
        ui->mnutcp->setChecked(!m_session->isUdp());
    }
}

void Form2::setStamped(bool on)
{
    m_session->setStamped(on);
    if (on && m_statistics)
        addRoundTripPanel();
}

// Every second of the sampler: the echoes overdue are given up, and the interval's round trips
// become a point of the chart.
void Form2::sampleRoundTrips()
{
    m_session->expireEchoes();
    const LatencySummary interval = m_session->roundTrips().endInterval();
    m_roundTripPanel->addInterval(Clock::current().monotonicMilliseconds(), interval);
    if (m_roundTripPanelShown && m_roundTripPanel->isVisible())
        m_roundTripPanel->showRun(m_session->roundTrips().run(), m_session->echoCounts());
}

void Form2::addRoundTripPanel()
{
    if (m_roundTripPanelShown || !m_statistics)
        return;
    m_roundTripPanelShown = true;
    m_statistics->addPanel(m_roundTripPanel);
    m_roundTripPanel->showRun(m_session->roundTrips().run(), m_session->echoCounts());
}

void Form2::showStatistics()
{
    if (!m_statistics) {
        m_statistics = new StatisticsWindow(QStringLiteral("rillsend"), *m_sampler, this);
        m_statistics->setWindowIcon(windowIcon());
        m_statistics->setWords([] {
            return StatisticsWindow::Words{{QStringLiteral("item"), QStringLiteral("items")},
                                           {QStringLiteral("send"), QStringLiteral("sends")}};
        });
    }
    if (m_session->isStamped() || m_session->echoCounts().sent > 0)
        addRoundTripPanel();
    m_statistics->open();
}

void Form2::presetUdp(bool on)
{
    ui->mnuudp->setChecked(on);
    ui->mnutcp->setChecked(!on);
}

void Form2::presetStamped(bool on)
{
    ui->mnustamp->setChecked(on);
}

void Form2::presetConnection(const QString &host, quint16 port)
{
    ui->txtIP->setText(host);
    ui->txtPort->setText(QString::number(port));
    m_connectAtStart = true;
}

void Form2::presetPayload(const QByteArray &bytes)
{
    m_session->setPayload(bytes);
}

void Form2::presetInterval(const QString &milliseconds)
{
    ui->Text1->setText(milliseconds);
}

void Form2::presetRandomize(bool on)
{
    ui->Check2->setChecked(on);
}

SocketControl &Form2::Winsock() const
{
    return m_session->socket();
}

PeriodicTimer &Form2::Timer1() const
{
    return m_session->autoSendTimer();
}

utimerCTL &Form2::utimerCTL2() const
{
    return *m_session->displayCutOffTimer();
}

const QByteArray &Form2::payload() const
{
    return m_session->payload();
}

qint64 Form2::autoSends() const
{
    return m_session->autoSends();
}

qint64 Form2::skippedTicks() const
{
    return m_session->skippedTicks();
}

void Form2::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // The window becomes active once, right after start-up.
    if (!m_activated) {
        m_activated = true;
        QTimer::singleShot(0, this, &Form2::becomeActive);
    }
}

void Form2::closeEvent(QCloseEvent *event)
{
    // Ending the program ends its connection and any import; a connect wait or a file still
    // being read ends with it.
    m_session->end();
    QMainWindow::closeEvent(event);
}

void Form2::becomeActive()
{
    if (ui->txtPort->text().isEmpty())
        ui->txtPort->setText(QStringLiteral("88"));
    if (ui->txtIP->text().isEmpty()) {
        ui->txtIP->setText(m_dialogs.input(
                QStringLiteral("Please enter the IP address of the Rillstone SERVER that you "
                               "would like to communicate to."),
                QStringLiteral("Rillmark"), QString()));
    }
    if (std::exchange(m_connectAtStart, false) && ui->btnConnect->text() == ConnectCaption)
        connectOrDisconnect();
}

void Form2::connectOrDisconnect()
{
    if (ui->btnConnect->text() == DisconnectCaption) {
        m_session->disconnect();
        ui->btnConnect->setText(ConnectCaption);
        setConnectedControls(false);
        return;
    }
    if (!m_session->connectAndWait(ui->txtIP->text(), leadingNumber(ui->txtPort->text())))
        return;
    ui->btnConnect->setText(DisconnectCaption);
    setConnectedControls(true);
}

void Form2::setConnectedControls(bool enabled)
{
    ui->mnutcp->setEnabled(!enabled); // the protocol is chosen while not connected
    ui->mnuudp->setEnabled(!enabled);
    ui->txtdata->setEnabled(enabled);
    ui->btnSend->setEnabled(enabled);
    ui->Command3->setEnabled(enabled);
}

void Form2::serverClosed()
{
    close(); // the program's only window: the program ends
}

void Form2::showSocketError(int, const QString &description)
{
    m_dialogs.message(Dialogs::Icon::Critical, QStringLiteral("Client Winsock Error: "),
                      description);
}

void Form2::sendOnce()
{
    m_session->sendOnce(); // what was sent comes back as sentOnce, into List2
}

void Form2::importTextFile()
{
    if (m_session->isImporting())
        return; // one file at a time: a request while one is being read is not taken
    // In the folder of the program the user ran, not in the window program's own.
    const QString fileName = m_dialogs.openFile(ranProgramFolder(),
                                                QStringLiteral("Open File..."),
                                                QStringLiteral("All files (*.txt)|*.txt"));
    if (fileName.isEmpty())
        return;
    // Read only: importing never creates or changes a file. What cannot be read whole (not a
    // regular file, no thread to read it on) leaves the payload as it was, without a box.
    m_session->importFile(fileName);
}

void Form2::clearPayload()
{
    m_session->setPayload(QByteArray());
}

void Form2::clearReceived()
{
    m_received->clear();
}

void Form2::clearBothLists()
{
    m_sent->clear();
    m_received->clear();
}

void Form2::clearAll()
{
    m_session->setPayload(QByteArray());
    m_sent->clear();
    m_received->clear();
}

void Form2::startAuto()
{
    const QString text = m_session->startAuto(ui->Text1->text());
    if (text != ui->Text1->text())
        ui->Text1->setText(text);
    ui->Command1->setEnabled(false);
}

void Form2::stopAuto()
{
    m_session->stopAuto();
    ui->Command2->setEnabled(true);
    ui->Command1->setEnabled(true);
    ui->btnConnect->setText(ConnectCaption);
    m_dialogs.message(Dialogs::Icon::Information, QStringLiteral("Client"),
                      QStringLiteral("Your Connection has been Closed.  Please reconnect."));
}

void Form2::refreshCounter()
{
    ui->Label8->setText(QStringLiteral("Messages In        ") + QString::number(m_received->count()));
}

void Form2::displayCutOff()
{
    m_received->clear();
    ui->Check1->setChecked(false);
}

} // namespace rill
